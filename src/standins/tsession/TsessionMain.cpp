// The session console tool: changes the root's session table as a user's sign-in, lock, unlock
// and sign-out would, and tells the running services that take session changes. It stands in for
// the sign-in of the desktop's own system; nobody is signed on to this machine by it.
//
//   tsession logon  <id> <user> [<domain>]   (adds session <id> when it is new: the console when
//                                             there is none, else "RDP-Tcp#<id>";
//                                             the domain is this computer's name unless given)
//   tsession lock   <id>
//   tsession unlock <id>
//   tsession logoff <id>
//
// Only root may change the table.
#include "platform/session/Wts.h"
#include "platform/rt/Clock.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace win;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: tsession logon ID USER [DOMAIN] | lock ID | unlock ID | logoff ID\n");
    return 2;
}

int Fail(const char* what, DWORD id) {
    std::fprintf(stderr, "ERROR: %s of session %u failed, error %u\n", what, static_cast<unsigned>(id),
                 static_cast<unsigned>(GetLastError()));
    return 1;
}

// A session id: decimal digits only, not the "current session" value.
bool ParseId(const char* text, DWORD& id) {
    if (!text || !*text || std::strlen(text) > 9) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    id = static_cast<DWORD>(std::strtoul(text, nullptr, 10));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    DWORD id = 0;
    if (!ParseId(argv[2], id)) return Usage();
    const std::string verb = argv[1];
    if (::geteuid() != 0) {
        std::fprintf(stderr, "ERROR: only root may change the session table\n");
        return 1;
    }
    if (verb == "logon") {
        if (argc < 4 || argc > 5 || !*argv[3]) return Usage();
        const std::u16string user = Utf8ToUtf16(argv[3]);
        std::u16string domain = argc == 5 ? Utf8ToUtf16(argv[4]) : std::u16string();
        if (argc == 4) {
            // A local account signs on to this computer's own domain.
            WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
            DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
            if (GetComputerNameW(name, &size)) domain.assign(name, size);
        }
        if (!test::Sessions().Find(id)) {
            // A new session with nobody on it yet, the sign-in comes next: the console when the
            // machine has none, else a remote one.
            const bool console = test::Sessions().console == 0xFFFFFFFF;
            const std::u16string station = console ? u"Console" : u"RDP-Tcp#" + Utf8ToUtf16(std::to_string(id));
            if (!test::AddSession(test::MakeSession(id, station, WTSActive, u"", u"",
                                                    console ? WTS_PROTOCOL_TYPE_CONSOLE : WTS_PROTOCOL_TYPE_RDP)) ||
                (console && !test::SetConsoleSession(id)))
                return Fail("creation", id);
        }
        if (!test::LogOnSession(id, user, domain)) return Fail("sign-in", id);
        // The sign-in is the user's input: the session's idle time counts from here.
        if (!test::SetSessionLastInput(id, GetTickCount64())) return Fail("input time", id);
    } else if (argc != 3) {
        return Usage();
    } else if (!test::Sessions().Find(id)) {
        std::fprintf(stderr, "ERROR: there is no session %u\n", static_cast<unsigned>(id));
        return 1;
    } else if (verb == "lock") {
        if (!test::LockSession(id)) return Fail("lock", id);
    } else if (verb == "unlock") {
        if (!test::UnlockSession(id)) return Fail("unlock", id);
    } else if (verb == "logoff") {
        if (!test::LogOffSession(id)) return Fail("sign-out", id);
    } else {
        return Usage();
    }
    std::printf("session %u: %s\n", static_cast<unsigned>(id), verb.c_str());
    return 0;
}
