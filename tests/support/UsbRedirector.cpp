#include "support/UsbRedirector.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/rt/Root.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kes::test {

void InstallUsbRedirector(const char* version, UsbRedirectorBuild build) {
    const std::string folder = win::ToLinuxPath(win::KnownFolderPath(win::KnownFolder::System));
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/usbrdrapi.dll";
    const char* source = build == UsbRedirectorBuild::Full ? KES_USBRDRAPI_PATH : KES_USBRDRAPI_NOSERVICECALL_PATH;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(target + ".version");
    if (version) std::ofstream(target + ".version") << version << "\n";
}

void WriteUsbOverride(const std::string& text) {
    const std::string path = win::PlatformPath("usbredirector/override");
    const std::string temporary = win::PlatformPath("usbredirector/override.new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

void RemoveUsbOverride() { std::filesystem::remove(win::PlatformPath("usbredirector/override")); }

std::vector<std::string> UsbCalls() {
    std::vector<std::string> lines;
    std::ifstream in(win::PlatformPath("usbredirector/calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kes::test
