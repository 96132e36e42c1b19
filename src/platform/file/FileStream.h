// Files opened by Windows-form paths: the C runtime's FILE* opening, wide file streams and
// narrow standard streams.
//
// A wide file stream carries win::WCHAR characters over an 8-bit file, as the C runtime's
// classic locale does: each byte read becomes the character of that value, each character
// written becomes one byte (characters above 255 are written as '?'). In text mode (no
// std::ios_base::binary) LF is written as CR LF and CR LF is read as LF. The streams are
// std::basic_istream/basic_ostream of char16_t, so unformatted input and output, operator<<
// of characters and texts, and std::getline with an explicit delimiter work; the standard
// library has no char16_t locale facets, so formatted numbers, std::endl and getline without
// a delimiter do not (format numbers into the text first, end lines with u'\n').
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdio>
#include <fstream>
#include <ios>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace win {

// _wfsopen share flags. Linux has no share modes: every file is opened shared.
constexpr int _SH_DENYRW = 0x10;
constexpr int _SH_DENYWR = 0x20;
constexpr int _SH_DENYRD = 0x30;
constexpr int _SH_DENYNO = 0x40;

// C runtime: mode "r", "w", "a" with "+" and "t"/"b" (text is the default) and "x"
// (exclusive creation). Text mode translates line ends as above. Null and errno on failure;
// a folder cannot be opened (EACCES), as on Windows.
FILE* _wfopen(LPCWSTR path, LPCWSTR mode);
FILE* _wfsopen(LPCWSTR path, LPCWSTR mode, int shareFlag);

// The file buffer under the wide streams: reads or writes (not both), no seeking.
class wfilebuf : public std::basic_streambuf<char16_t> {
public:
    wfilebuf();
    ~wfilebuf() override;
    wfilebuf(const wfilebuf&) = delete;
    wfilebuf& operator=(const wfilebuf&) = delete;

    // Modes as std::basic_filebuf: in, out (truncating), app, with binary and ate.
    wfilebuf* open(LPCWSTR path, std::ios_base::openmode mode);
    wfilebuf* close();  // null when not open or when flushing or closing failed
    bool is_open() const { return m_fd >= 0; }

protected:
    int_type underflow() override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool Flush();

    int m_fd = -1;
    bool m_text = false;
    bool m_reading = false;
    bool m_writing = false;
    bool m_carryCR = false;  // a CR read last, waiting to see whether LF follows
    char16_t m_in[4097];
    char16_t m_out[1024];
};

// A wide file stream of one direction: Stream is std::basic_istream<char16_t> or
// std::basic_ostream<char16_t>, Direction the mode bit it always opens with.
template <typename Stream, std::ios_base::openmode Direction>
class basic_wfstream : public Stream {
public:
    basic_wfstream() : Stream(&m_buf) {}
    explicit basic_wfstream(LPCWSTR path, std::ios_base::openmode mode = Direction) : Stream(&m_buf) {
        open(path, mode);
    }
    void open(LPCWSTR path, std::ios_base::openmode mode = Direction) {
        if (m_buf.open(path, mode | Direction))
            this->clear();
        else
            this->setstate(std::ios_base::failbit);
    }
    void open(const std::u16string& path, std::ios_base::openmode mode = Direction) { open(path.c_str(), mode); }
    bool is_open() const { return m_buf.is_open(); }
    void close() {
        if (!m_buf.close()) this->setstate(std::ios_base::failbit);
    }
    wfilebuf* rdbuf() const { return const_cast<wfilebuf*>(&m_buf); }

private:
    wfilebuf m_buf;
};

using wifstream = basic_wfstream<std::basic_istream<char16_t>, std::ios_base::in>;
using wofstream = basic_wfstream<std::basic_ostream<char16_t>, std::ios_base::out>;

// Narrow standard streams on a Windows-form path. They do not translate line ends (use them
// in binary mode, or _wfopen / the wide streams for text mode). Failure sets the fail state,
// which throws when the stream's exception mask asks for it; folders are refused for reading.
void OpenFileStream(std::ifstream& stream, LPCWSTR path, std::ios_base::openmode mode = std::ios_base::in);
void OpenFileStream(std::ofstream& stream, LPCWSTR path, std::ios_base::openmode mode = std::ios_base::out);

}  // namespace win
