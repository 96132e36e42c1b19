// Windows command lines: how a program's command line splits into its arguments, and how an
// argument is quoted so that it splits back unchanged. Children are always started from an
// argument vector made this way, never through a shell.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace win {

// The C runtime's rules: arguments are separated by blanks and tabs. The first one (the program)
// runs to the next blank, or from a quote to the next quote, backslashes taken as they stand.
// In the others 2n backslashes before a quote give n backslashes and the quote opens or
// closes a quoted part, 2n+1 give n backslashes and a literal quote, other backslashes stand as
// they are, and "" inside a quoted part is a literal quote.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// The argument as it must appear on a command line for SplitCommandLine to give it back: as it
// is when it has no blank, tab, newline or quote and is not empty, else in quotes with
// backslashes doubled before a quote and at the end and quotes escaped.
std::u16string QuoteCommandLineArgument(std::u16string_view argument);

// The program part of a command line: in quotes when it has a blank or tab or is empty (a
// program name cannot hold a quote, and its backslashes are never escapes).
std::u16string QuoteCommandLineProgram(std::u16string_view program);

}  // namespace win
