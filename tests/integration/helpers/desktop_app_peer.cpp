// The session program as an ordinary account runs it, for the tests across processes: the
// program's application object made under a test identity, then the framework's entry.
//   desktop_app_peer USER UID
// Its exit code is the program's.
#include "desktop/KSKestrovaDesktop.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/rt/Module.h"
#include "platform/security/Identity.h"
#include "platform/text/Text.h"
#include "platform/ui/window/WinUser.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    win::test::SetIdentity(win::test::MakeIdentity(win::Utf8ToUtf16(argv[1]), static_cast<unsigned>(std::atoi(argv[2])), false));
    CKSKestrovaDesktop app;
    std::u16string commandLine;
    return mfc::AfxWinMain(win::GetModuleHandleW(nullptr), nullptr, commandLine.data(), win::SW_SHOWDEFAULT);
}
