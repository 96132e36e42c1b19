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

// Whether the argument is the password option ("-pwd", "-password", "-p", or with "/").
bool IsPasswordOption(const char* argument) {
    if (argument[0] != '-' && argument[0] != '/') return false;
    std::string name(argument + 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name == "pwd" || name == "password" || name == "p";
}

// Every account of the machine reads a process's arguments (/proc/<pid>/cmdline): once the
// command line is taken, the password's bytes in the argument area are overwritten in place.
void HidePasswords(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (!IsPasswordOption(argv[i])) continue;
        for (char* c = argv[i + 1]; *c; ++c) *c = 'x';
        ++i;
    }
}
}  // namespace

// The text after the program name, quoted as Windows passes it to the entry.
int main(int argc, char** argv) {
    std::u16string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += u' ';
        commandLine += win::QuoteCommandLineArgument(win::Utf8ToUtf16(argv[i]));
    }
    HidePasswords(argc, argv);
    return mfc::AfxWinMain(win::GetModuleHandleW(nullptr), nullptr, commandLine.data(), win::SW_SHOWDEFAULT);
}
