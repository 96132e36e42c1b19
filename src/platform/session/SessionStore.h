// The session table and the records of the session area, under <root>/session: the table
// ("sessions", replaced as a whole), the user configuration ("userconfig"), and the logs of sent
// messages and shutdown requests.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace win {

enum WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
};

// Client protocol types (WTSClientProtocolType, a USHORT).
constexpr USHORT WTS_PROTOCOL_TYPE_CONSOLE = 0;
constexpr USHORT WTS_PROTOCOL_TYPE_ICA = 1;
constexpr USHORT WTS_PROTOCOL_TYPE_RDP = 2;

namespace detail {

// One row of the session table.
struct SessionRecord {
    DWORD id = 0;
    std::u16string station;  // window-station name ("Console", "RDP-Tcp#3", "Services")
    WTS_CONNECTSTATE_CLASS state = WTSActive;
    std::u16string user;     // a Linux account name
    std::u16string domain;   // flat domain name
    USHORT protocol = WTS_PROTOCOL_TYPE_CONSOLE;
    DWORD clientFamily = 0;
    std::array<BYTE, 20> clientAddress{};
    bool signedOn = false;
    bool locked = false;
    int answer = 0;          // WTSSendMessageW's answer when waiting; 0: none set
    ULONGLONG lastInput = 0; // platform tick of the last input that programs of the session saw
};

struct SessionTable {
    DWORD console = 0xFFFFFFFF;
    std::vector<SessionRecord> sessions;  // ascending ids
    SessionRecord* Find(DWORD id);
};

// The table as it stands; an unreadable or missing table is empty.
SessionTable ReadSessionTable();
// Reads, changes and writes back the table under the machine-wide table lock; the last error
// (ERROR_ACCESS_DENIED for a caller that may not write it) when it could not be written. `change`
// answers false (and sets the last error) to leave the table unchanged.
template <typename Change>
bool ChangeSessionTable(Change change);
bool ChangeSessionTableWith(bool (*apply)(SessionTable&, void*), void* context);
void SortSessions(SessionTable& table);

template <typename Change>
bool ChangeSessionTable(Change change) {
    return ChangeSessionTableWith([](SessionTable& t, void* c) { return (*static_cast<Change*>(c))(t); }, &change);
}

struct SentMessage {
    DWORD session = 0;
    std::u16string title;
    std::u16string message;
    DWORD style = 0;
    DWORD timeout = 0;
    bool wait = false;
    DWORD response = 0;
};

void RecordMessage(const SentMessage& message);
std::vector<SentMessage> ReadMessages();
void RecordShutdown(DWORD flags);
std::vector<DWORD> ReadShutdowns();
// LockWorkStation's requests, by session.
void RecordLock(DWORD session);
std::vector<DWORD> ReadLocks();
// Under the table lock; a class given again for the same user (any case) replaces the old value.
bool WriteUserConfig(const std::u16string& user, DWORD configClass, const std::vector<BYTE>& value);
std::optional<std::vector<BYTE>> ReadUserConfig(const std::u16string& user, DWORD configClass);

}  // namespace detail
}  // namespace win
