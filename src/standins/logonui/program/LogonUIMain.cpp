// LogonUI: the logon screen of the console session (src/standins/logonui/LogonScreen.h), run as
// LocalSystem. Its lines go to standard output; SIGINT or SIGTERM closes it.
//
//   LogonUI
//
// The window is headless, or on the X server that KESTROVA_UI and DISPLAY choose.
#include "standins/logonui/LogonScreen.h"
#include "platform/com/Com.h"
#include "platform/security/Identity.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/Message.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace win;

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: LogonUI\n");
        return 2;
    }
    auto print = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    if (!detail::CurrentIdentity().localSystem) {
        print("LogonUI runs as LocalSystem only");
        return 1;
    }
    // The signals are taken by one thread, which closes the window.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int status = 0;
    {
        logonui::LogonScreen screen(print);
        std::atomic<bool> ending{false};
        std::thread waiter([&] {
            int signal = 0;
            sigwait(&stops, &signal);
            if (!ending) {
                print("closing at signal " + std::to_string(signal));
                screen.Close();
            }
        });
        if (screen.Start()) {
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                if (screen.Window() && IsDialogMessageW(screen.Window(), &msg)) continue;
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        } else {
            status = 1;
        }
        ending = true;
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    print("logon screen closed");
    return status;
}
