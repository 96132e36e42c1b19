// Whole-file reading and writing on Windows-form paths.
#pragma once
#include <string>

namespace kes {

// The file's bytes unchanged. Not opened: KesException "Can't open file '<path>'" (code 1) when
// throwOnError, else empty. A failing size query throws std::filesystem::filesystem_error.
std::string ReadFileContents(const std::u16string& path, bool throwOnError);

// The same, each byte widened to one wide character.
std::u16string ReadFileContentsW(const std::u16string& path, bool throwOnError);

// Replaces the file with the text, one byte per character (binary, no line-end translation).
// True when the whole text was written and the file closed.
bool WriteFileContents(const std::u16string& path, const std::u16string& text, bool throwOnError);

}  // namespace kes
