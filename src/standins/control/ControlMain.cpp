// The control panel as it opens one applet: "control NAME.cpl" loads the library from the system
// folder and, on this one thread, sends CPL_INIT, CPL_GETCOUNT, CPL_INQUIRE for each item,
// CPL_DBLCLK on the first, then CPL_STOP for each item and CPL_EXIT, and frees the library.
#include "platform/file/KnownFolders.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/shell/Cpl.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace win;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: control NAME.cpl\n");
        return 2;
    }
    WCHAR system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    const std::u16string name = Utf8ToUtf16(argv[1]);
    // A bare name is looked for in the system folder, as the control panel does.
    const std::u16string path =
        name.find_first_of(u"\\/:") == std::u16string::npos ? std::u16string(system) + u"\\" + name : name;
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "control: cannot load %s (error %lu)\n", Utf16ToUtf8(path).c_str(),
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    auto applet = ProcCast<APPLET_PROC>(GetProcAddress(module, "CPlApplet"));
    if (applet == nullptr) {
        std::fprintf(stderr, "control: %s has no CPlApplet\n", Utf16ToUtf8(path).c_str());
        FreeLibrary(module);
        return 1;
    }
    int status = 0;
    if (applet(nullptr, CPL_INIT, 0, 0) == 0) {
        std::fprintf(stderr, "control: the applet refused CPL_INIT\n");
        status = 1;
    } else {
        const auto count = static_cast<int>(applet(nullptr, CPL_GETCOUNT, 0, 0));
        std::vector<CPLINFO> items(static_cast<std::size_t>(count > 0 ? count : 0));
        for (int i = 0; i < count; ++i) applet(nullptr, CPL_INQUIRE, i, reinterpret_cast<LPARAM>(&items[i]));
        if (count > 0) {
            const LONG_PTR data = items[0].lData;
            applet(nullptr, CPL_DBLCLK, 0, data);
        }
        for (int i = 0; i < count; ++i) {
            const LONG_PTR data = items[static_cast<std::size_t>(i)].lData;
            applet(nullptr, CPL_STOP, i, data);
        }
        applet(nullptr, CPL_EXIT, 0, 0);
    }
    FreeLibrary(module);
    return status;
}
