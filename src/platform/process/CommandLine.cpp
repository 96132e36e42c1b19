/*
 * Splits a Windows command line into its arguments and quotes single strings so that splitting
 * gives them back. The program at the front has no escapes while later arguments do, so a line is
 * built from one program form followed by argument forms, with blanks between them.
 */
#include "platform/process/CommandLine.h"

namespace win {
namespace {

// Only these two separate arguments; a newline stays part of the argument.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

// An empty or all-blank line gives an empty list; otherwise the first entry is the program.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) return args;

    // The program: no escapes, a quote toggles the quoted part.
    {
        std::u16string program;
        bool quoted = false;
        for (; i < n; ++i) {
            const char16_t c = line[i];
            if (c == u'"') {
                quoted = !quoted;
            } else if (!quoted && IsBlank(c)) {
                break;
            } else {
                program.push_back(c);
            }
        }
        args.push_back(std::move(program));
    }

    for (;;) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool quoted = false;
        while (i < n) {
            const char16_t c = line[i];
            if (c == u'\\') {
                // The whole run is counted first, because its meaning depends on whether a quote
                // follows it.
                std::size_t count = 0;
                while (i < n && line[i] == u'\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    arg.append(count / 2, u'\\');
                    // Three backslashes and a quote give one backslash and a literal quote; two
                    // give one backslash and leave the quote as a delimiter.
                    if (count % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                    // An even count leaves the quote to the next turn, which toggles.
                } else {
                    arg.append(count, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                // A doubled quote is literal only inside quotes, and the quoted part goes on after
                // it. Outside, the pair opens and closes, so "" alone yields an empty argument.
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && IsBlank(c)) break;
            arg.push_back(c);
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::u16string QuoteCommandLineArgument(std::u16string_view argument) {
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos)
        return std::u16string(argument);
    std::u16string out = u"\"";
    // Backslashes are held back until the next character shows whether they need doubling.
    std::size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // One backslash before a quote becomes three: two for itself, one to escape the quote.
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Before the closing quote every backslash must be doubled.
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

std::u16string QuoteCommandLineProgram(std::u16string_view program) {
    // The program must not contain a quote, as its rules cannot express one. Trailing backslashes
    // need no doubling here.
    if (!program.empty() && program.find_first_of(u" \t") == std::u16string_view::npos)
        return std::u16string(program);
    return u"\"" + std::u16string(program) + u"\"";
}

}  // namespace win
