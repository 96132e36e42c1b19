/*
 * Places the redirector's files under the platform root and drives its service and its text files.
 * Installing copies a binary into the system folder and puts a ".version" file beside it; the
 * service variant also defines the service from the same image path. Stopping goes through the
 * service manager and polls the state. The override and the call record are plain files under
 * "usbredirector" in the platform path, through which a test exchanges text with the library.
 */
#include "support/UsbRedirector.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/rt/Root.h"
#include "platform/service/Service.h"
#include "platform/sync/Wait.h"
#include "platform/process/Thread.h"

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
    // The old version file goes first, so that a null version leaves none behind from an earlier
    // install.
    std::filesystem::remove(target + ".version");
    if (version) std::ofstream(target + ".version") << version << "\n";
}

void InstallUsbRedirectorService(const char* version) {
    const std::u16string image = win::KnownFolderPath(win::KnownFolder::System) + u"\\ksusbredirectorsrv.exe";
    const std::string target = win::ToLinuxPath(image);
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(KES_KSUSBREDIRECTORSRV_PATH, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(target + ".version");
    if (version) std::ofstream(target + ".version") << version << "\n";
    win::test::ServiceDefinition definition;
    definition.name = u"ksusbredirectorsrv";
    definition.imagePath = image;
    win::test::DefineService(definition);
}

void StopUsbRedirectorService() {
    win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT);
    if (!manager) return;
    if (win::SC_HANDLE service =
            win::OpenServiceW(manager, u"ksusbredirectorsrv", win::SERVICE_STOP | win::SERVICE_QUERY_STATUS)) {
        win::SERVICE_STATUS status{};
        // Control fails when the service is not running, and the wait is then skipped. Otherwise
        // the state is polled up to 3000 times with 10 ms between, about 30 seconds.
        if (win::ControlService(service, win::SERVICE_CONTROL_STOP, &status)) {
            // Bounded: a service that does not stop fails the test that started it.
            for (int i = 0; i < 3000; ++i) {
                if (win::QueryServiceStatus(service, &status) && status.dwCurrentState == win::SERVICE_STOPPED) break;
                win::Sleep(10);
            }
        }
        win::CloseServiceHandle(service);
    }
    win::CloseServiceHandle(manager);
}

void WriteUsbOverride(const std::string& text) {
    const std::string path = win::PlatformPath("usbredirector/override");
    const std::string temporary = win::PlatformPath("usbredirector/override.new");
    {
        // The inner block closes the stream before the rename, so the whole text is written by the
        // time the file takes its final name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

void RemoveUsbOverride() { std::filesystem::remove(win::PlatformPath("usbredirector/override")); }

// A record that does not exist yet gives an empty list.
std::vector<std::string> UsbCalls() {
    std::vector<std::string> lines;
    std::ifstream in(win::PlatformPath("usbredirector/calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kes::test
