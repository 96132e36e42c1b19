#include "shared/foundation/FileContents.h"

#include "platform/file/FileStream.h"
#include "platform/file/Path.h"
#include "shared/foundation/KesException.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace kes {
namespace {

constexpr std::int32_t kFileError = 1;

KesException OpenError(const std::u16string& path) {
    return KesException(u"Can't open file '" + path + u"'", kFileError);
}

KesException SizeError(const std::u16string& path) {
    return KesException(u"Can't get size of file '" + path + u"'", kFileError);
}

// For a stream just opened: asks the size (the standard query throws on error; all bits set
// means unknown) and reads that many characters.
template <typename Text, typename Stream>
Text ReadAll(Stream& in, const std::u16string& path, bool throwOnError) {
    if (!in.is_open()) {
        if (throwOnError) throw OpenError(path);
        return {};
    }
    const std::uintmax_t size = std::filesystem::file_size(win::ToLinuxPath(path));
    if (size == static_cast<std::uintmax_t>(-1)) {
        if (throwOnError) throw SizeError(path);
        return {};
    }
    Text data(static_cast<std::size_t>(size), 0);
    in.read(data.data(), static_cast<std::streamsize>(size));
    // A file that shrank since the size query gives what it still holds, not trailing zeros.
    data.resize(static_cast<std::size_t>(in.gcount()));
    in.close();
    return data;
}

}  // namespace

std::string ReadFileContents(const std::u16string& path, bool throwOnError) {
    std::ifstream in;
    win::OpenFileStream(in, path.c_str(), std::ios_base::in | std::ios_base::binary);
    return ReadAll<std::string>(in, path, throwOnError);
}

std::u16string ReadFileContentsW(const std::u16string& path, bool throwOnError) {
    win::wifstream in;
    in.open(path, std::ios_base::in | std::ios_base::binary);
    return ReadAll<std::u16string>(in, path, throwOnError);
}

bool WriteFileContents(const std::u16string& path, const std::u16string& text, bool throwOnError) {
    win::wofstream out;
    out.open(path, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
    if (!out.is_open()) {
        if (throwOnError) throw OpenError(path);
        return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // A short write (a full disk) is a failure, not a success.
    return !out.fail();
}

}  // namespace kes
