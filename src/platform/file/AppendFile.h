// A text file that is opened, appended to and closed again for every piece of text, as a log is:
// between two appends another process may rename or delete it, and the next append goes to the
// file then at its path. Reopen() keeps the file open between appends instead while it is still
// the file at its path, which a stat of the path tells.
//
//   win::AppendFile file;
//   file.SetPath(u"C:\\logs\\agent.log");
//   std::optional<std::uint64_t> size = file.OpenExisting();  // nullopt: no such file yet
//   if (!file.IsOpen() && !size) file.Open();                  // made when missing
//   file.Append(u"a line\n");                                  // CR LF in the file
//   file.Close();
//
// The Windows-form path is mapped to its Linux path once, and mapped again only when the file or
// a folder on its way is missing; so an append costs an open, an fstat, a write and a close, or
// with Reopen() a stat and a write. The
// text is 8-bit in text mode, as a C runtime stream in the classic locale writes it (LF as
// CR LF, characters above 255 as '?'), and goes out in one write. Not thread-safe: its owner
// serialises its use.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace win {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Closes the file; the new path is mapped by the next open.
    void SetPath(std::u16string path);
    const std::u16string& Path() const { return m_path; }

    // Opens the file for appending when it exists, without making it; its size in bytes, or
    // nullopt when there is no such file (or no path, or a folder in its place). A file that is
    // there but may not be written (read-only, no rights) is measured and left closed.
    std::optional<std::uint64_t> OpenExisting();
    // OpenExisting, except that a file still open stays open when it is still the one at the path
    // and may still be written: its size then comes from a stat of the path. Each write through
    // it lands in the file at the path as it was at this call, as with a fresh open.
    std::optional<std::uint64_t> Reopen();
    // Opens the file for appending, making it when missing under the name the last OpenExisting
    // looked for (which maps the path afresh when it finds no file). False when it cannot.
    bool Open();
    bool IsOpen() const { return m_fd >= 0; }
    // The whole text in one write; false on an error (some of it may be written).
    bool Append(std::u16string_view text);
    // Bytes already in the file's form (see ToBytes) in one write; false on an error, with
    // `written` the bytes that made it to the file.
    bool AppendBytes(std::string_view bytes, std::size_t& written);
    // Wide text in the file's form, added to `out`: 8-bit, LF as CR LF, above 255 as '?'.
    static void ToBytes(std::string& out, std::u16string_view text);
    void Close();

private:
    // open(2) on the mapped path, mapping it afresh and trying again once when the file or a
    // folder on the way is missing and the mapping was made before this call.
    int OpenMapped(int flags);

    std::u16string m_path;
    // Keeps `fd` as the open file, with the identity it has on its device.
    void Keep(int fd, const struct stat& st);

    std::string m_linux;  // the mapping of m_path, empty until made
    int m_fd = -1;
    std::uint64_t m_device = 0;  // the open file's identity, while m_fd is open
    std::uint64_t m_inode = 0;
};

}  // namespace win
