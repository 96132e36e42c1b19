// The update program: the Windows entry over a Linux main. The module _Module is made by static
// initialisation before wWinMain runs.
#include "connect/update/KSKestrovaUpdateService.h"
#include "platform/process/CommandLine.h"
#include "platform/rt/Module.h"
#include "platform/text/Text.h"
#include "platform/ui/window/WinUser.h"

#include <string>

using namespace win;

CKSKestrovaUpdateService _Module;

int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    _Module.Init(nullptr, instance);
    return _Module.WinMain(commandLine);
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
