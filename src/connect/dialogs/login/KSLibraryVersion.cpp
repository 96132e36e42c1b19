/*
 * Turns the file version of a library into four numbers and a dotted text that is cut to fit its
 * buffer.
 */
#include "connect/dialogs/login/KSLibraryVersion.h"

#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSVersion.h"

#include <string>

void KSReadLibraryVersion(const win::WCHAR* path, std::int32_t (&version)[4], win::WCHAR (&text)[32]) {
    CKSVersion read;
    win::DWORD error = 0;
    // When the read fails, version keeps the values the caller passed in, and the text is built
    // from those.
    if (KSGetFileVersion(read, path, &error)) {
        version[0] = read.m_major;
        version[1] = read.m_minor;
        version[2] = read.m_build;
        version[3] = read.m_revision;
    }
    const std::string written = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                                std::to_string(version[2]) + "." + std::to_string(version[3]);
    // Copies at most 31 characters, so the last of the 32 places is left for the terminator.
    // Digits, dots and signs are ASCII, so widening each one is exact.
    std::size_t i = 0;
    for (; i < written.size() && i < 31; ++i) text[i] = static_cast<win::WCHAR>(written[i]);
    text[i] = 0;
}
