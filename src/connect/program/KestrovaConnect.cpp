// The client program: its one application object, made by static initialisation, run by the
// framework's entry over a Linux main.
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/CommandLine.h"
#include "platform/rt/Module.h"
#include "platform/text/Text.h"
#include "platform/ui/window/WinUser.h"

#include <string>

namespace {
CKSKestrovaConnect theApp;
}  // namespace

// The text after the program name, quoted as Windows passes it to the entry.
int main(int argc, char** argv) {
    std::u16string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += u' ';
        commandLine += win::QuoteCommandLineArgument(win::Utf8ToUtf16(argv[i]));
    }
    return mfc::AfxWinMain(win::GetModuleHandleW(nullptr), nullptr, commandLine.data(), win::SW_SHOWDEFAULT);
}
