// A second process for the desktop settings tests, doing what a session program does with the
// block. Commands come one a line on standard input, each after a tag of the caller's; every
// answer is one line "TAG WORD ... TAG$", WORD being the command's. Waits are bounded.
//
//   open                      opens the block: "open ok" or "open refused"
//   bytes OFFSET LENGTH       "bytes OFFSET HEX" of the block as mapped here
//   wait-change USER DOMAIN   says "waiting", waits for the settings event, resets it, takes its
//                             user's record and clears the idle-time flag as the session program
//                             does: "change index=N flags=HEX idle=SECONDS", the seconds read
//                             at byte 256 of the record ("-" is an empty domain)
//   hold / release            takes and gives back the block's mutex: "held", "released"
//   close                     closes the block and its objects: "closed"
//   quit
#include "agent/core/settings/KSDesktopSettings.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

using namespace win;

namespace {

constexpr DWORD kBound = 10000;

std::string g_tag;

// The tag again at the end, with a "$", tells the caller the line is whole.
void Say(const std::string& line) { std::cout << g_tag << " " << line << " " << g_tag << "$" << std::endl; }

std::string Hex(const BYTE* bytes, std::size_t n) {
    std::string out;
    char buffer[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
        out += buffer;
    }
    return out;
}

}  // namespace

int main() {
    std::unique_ptr<CKSDesktopSettings> settings;
    HANDLE held = nullptr;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> g_tag >> command;
        if (command == "open") {
            settings = std::make_unique<CKSDesktopSettings>(false);
            Say(settings->GetBlock() ? "open ok" : "open refused");
        } else if (command == "bytes") {
            std::size_t offset = 0, length = 0;
            in >> offset >> length;
            if (!settings || !settings->GetBlock() || offset + length > KS_DESKTOP_SETTINGS_SIZE) {
                Say("bytes none");
                continue;
            }
            const BYTE* block = reinterpret_cast<const BYTE*>(settings->GetBlock());
            Say("bytes " + std::to_string(offset) + " " + Hex(block + offset, length));
        } else if (command == "wait-change") {
            std::string user, domain;
            in >> user >> domain;
            if (domain == "-") domain.clear();
            HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
            if (!settings || !event) {
                Say("change none");
                continue;
            }
            Say("waiting");
            const DWORD woken = WaitForSingleObject(event, kBound);
            ResetEvent(event);
            CloseHandle(event);
            if (woken != WAIT_OBJECT_0) {
                Say("change timeout");
                continue;
            }
            const std::u16string u = Utf8ToUtf16(user), d = Utf8ToUtf16(domain);
            DesktopUserRecord record{};
            const int index = settings->GetUserSettings(u.c_str(), d.c_str(), &record);
            DWORD flags = 0;
            {
                CKSDesktopSettings::BlockLock lock(*settings, u"wait-change");
                flags = settings->GetBlock()->flags;
                settings->GetBlock()->flags &= ~static_cast<DWORD>(DesktopIdleTimeChanged);
            }
            DWORD idle = 0;
            std::memcpy(&idle, reinterpret_cast<const BYTE*>(&record) + 256, sizeof idle);
            char buffer[96];
            std::snprintf(buffer, sizeof buffer, "change index=%d flags=%08x idle=%u", index, flags, idle);
            Say(buffer);
        } else if (command == "hold") {
            held = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_MUTEX);
            Say(held && WaitForSingleObject(held, kBound) == WAIT_OBJECT_0 ? "held" : "held none");
        } else if (command == "release") {
            Say(held && ReleaseMutex(held) ? "released" : "released none");
            if (held) CloseHandle(held);
            held = nullptr;
        } else if (command == "close") {
            settings.reset();
            Say("closed");
        } else if (command == "quit") {
            break;
        }
    }
    return 0;
}
