/*
 * Stands in for a message box: the text goes to a log file and to stderr, and the answer is IDOK
 * at once. A record is one line of six tab-separated fields, escaped on writing and restored on
 * reading, so tests can read back the boxes of several processes. Writer and reader must agree on
 * the field order.
 */
#include "platform/ui/MessageBox.h"

#include "platform/process/Process.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace win {
namespace {

std::string RecordFile() { return PlatformPath("ui/messageboxes.log"); }

// Tabs and line ends inside a text would split a record: they are written as \t, \n, \r.
std::string Field(std::u16string_view text) {
    std::string out;
    // Working on UTF-8 bytes is fine here, as bytes of longer sequences are all 0x80 or above and
    // cannot match these four. The backslash is escaped too, or a text holding a real backslash
    // and n would come back as a line end.
    for (char c : Utf16ToUtf8(text)) {
        if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
            out += '\\';
            out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
        } else {
            out += c;
        }
    }
    return out;
}

std::u16string Unfield(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash with nothing after it is kept as it is.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char e = field[++i];
        out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
    return Utf8ToUtf16(out);
}

// One write under an exclusive lock, so that boxes of several processes never mix.
void Append(const std::string& record) {
    const int fd = ::open(RecordFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A log that cannot be opened loses the record, but the box still gets its answer.
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    // A write may take only part of the record; the rest follows under the same lock, so the
    // pieces stay together.
    for (std::size_t done = 0; done < record.size();) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    const std::u16string shownCaption = caption ? caption : u"Error";
    const std::u16string shownText = text ? text : u"";
    const int answer = IDOK;
    // Ample room: the four numbers, three tabs and the terminator need at most 55 characters.
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%u\t%lu\t%d\t%u", static_cast<unsigned>(type),
                  static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(owner)), answer,
                  static_cast<unsigned>(GetCurrentProcessId()));
    Append(Field(shownCaption) + "\t" + Field(shownText) + "\t" + numbers + "\n");
    // stderr gets the text unescaped, so a message may span several lines there.
    const std::string shown = Utf16ToUtf8(shownCaption) + ": " + Utf16ToUtf8(shownText) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
    return answer;
}

namespace test {

std::vector<MessageBoxRecord> MessageBoxRecords() {
    std::vector<MessageBoxRecord> records;
    // If the file cannot be opened, the loop reads nothing and the list comes back empty.
    std::ifstream in(RecordFile(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        // Empty fields are kept, so an empty text still leaves six fields. The views point into
        // line and must be used before the next getline.
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1))
            fields.push_back(rest.substr(0, tab));
        fields.push_back(rest);
        if (fields.size() != 6) continue;
        MessageBoxRecord r;
        r.caption = Unfield(fields[0]);
        r.text = Unfield(fields[1]);
        r.style = static_cast<UINT>(std::stoul(std::string(fields[2])));
        r.owner = static_cast<ULONG_PTR>(std::stoull(std::string(fields[3])));
        r.answer = std::stoi(std::string(fields[4]));
        r.processId = static_cast<DWORD>(std::stoul(std::string(fields[5])));
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace test
}  // namespace win
