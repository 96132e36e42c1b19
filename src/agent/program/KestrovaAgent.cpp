// The agent program: the Windows entry over a Linux main. The service module _Module is made by
// static initialisation before wWinMain runs.
#include "agent/core/KSAgentService.h"
#include "agent/core/cmdline/BuildFactoryWindows.h"
#include "agent/core/cmdline/KSAgentCommandLine.h"
#include "agent/core/cmdline/KSAgentServiceWrapper.h"
#include "platform/process/CommandLine.h"
#include "platform/rt/Module.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/WinUser.h"

#include <memory>
#include <string>

using namespace win;

int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 1;
    version.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    if (!VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask)) {
        MessageBoxW(nullptr, kOldWindowsText, kAgentServiceName, MB_OK);
        return -1;
    }
    const auto wrapper = std::make_shared<CKSAgentServiceWrapper>(_Module, instance);
    BuildFactoryWindows factory(wrapper);
    return RunServiceCommand(factory, commandLine);
}

// The text after the program name, quoted as Windows passes it to the entry.
int main(int argc, char** argv) {
    std::u16string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += u' ';
        commandLine += QuoteCommandLineArgument(Utf8ToUtf16(argv[i]));
    }
    return wWinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOWDEFAULT);
}
