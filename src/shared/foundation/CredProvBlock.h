// The command channel between the agent and the credential provider: the shared block, the
// command event and the result events, with the block's layout byte by byte. Both peers run as
// LocalSystem and create or open the block and the command event, whichever comes first; the
// agent makes one result event per command that travels through the block.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstddef>

constexpr const win::WCHAR* KS_CRED_PROV_MEMORY_BLOCK = u"Global\\KESTROVA_CRED_PROV_MEMORY_BLOCK";
// The command event: manual reset, initially not set; set and at once reset for each command.
constexpr const win::WCHAR* KS_CRED_PROV_EVENT = u"Global\\KESTROVA_CRED_PROV_EVENT";
constexpr const char* KS_CRED_PROV_EVENT_A = "Global\\KESTROVA_CRED_PROV_EVENT";
// A command's result event (auto reset) is this prefix and the agent's command counter, from 1.
constexpr const win::WCHAR* KS_CRED_PROV_RESULT_EVENT_PREFIX = u"Global\\KESTROVA_CREDPROV_RESULT_EVENT_";
constexpr win::DWORD KS_CRED_PROV_BLOCK_SIZE = 5136;  // backed by the paging file, read and write
constexpr int KS_CRED_PROV_TEXT_CHARS = 512;          // every text field, terminator included

enum CredProvCommand : win::DWORD {
    CREDPROV_LOGIN = 1,
    CREDPROV_LOGOUT = 2,  // carried out by the agent itself
    CREDPROV_LOCK = 3,    // carried out by the agent itself
    CREDPROV_UNLOCK = 4,
};

enum CredProvResult : win::DWORD {
    CREDPROV_SUCCESS = 0,
    CREDPROV_LOGON_FAILED = 1,
    CREDPROV_MULTIPLE_OPERATION_ERROR = 2,
};

// The block as both peers map it; texts are UTF-16 with a terminator. The present bytes are
// the agent's own and the provider does not read them.
struct CredProvBlock {
    win::BYTE userPresent;
    win::BYTE reserved1;
    win::WCHAR user[KS_CRED_PROV_TEXT_CHARS];
    win::BYTE passwordPresent;
    win::BYTE reserved2;
    // Zeroed by the provider as soon as it has copied it, and by the agent once its wait ends.
    win::WCHAR password[KS_CRED_PROV_TEXT_CHARS];
    win::BYTE domainPresent;
    win::BYTE reserved3;
    win::WCHAR domain[KS_CRED_PROV_TEXT_CHARS];  // empty: the computer itself
    win::BYTE padding[2];
    win::DWORD command;  // CredProvCommand
    win::WCHAR resultEventName[KS_CRED_PROV_TEXT_CHARS];
    win::DWORD result;  // CredProvResult, written by the provider
    win::WCHAR message[KS_CRED_PROV_TEXT_CHARS];
};

static_assert(offsetof(CredProvBlock, userPresent) == 0);
static_assert(offsetof(CredProvBlock, user) == 2);
static_assert(offsetof(CredProvBlock, passwordPresent) == 1026);
static_assert(offsetof(CredProvBlock, password) == 1028);
static_assert(offsetof(CredProvBlock, domainPresent) == 2052);
static_assert(offsetof(CredProvBlock, domain) == 2054);
static_assert(offsetof(CredProvBlock, padding) == 3078);
static_assert(offsetof(CredProvBlock, command) == 3080);
static_assert(offsetof(CredProvBlock, resultEventName) == 3084);
static_assert(offsetof(CredProvBlock, result) == 4108);
static_assert(offsetof(CredProvBlock, message) == 4112);
static_assert(sizeof(CredProvBlock) == KS_CRED_PROV_BLOCK_SIZE);

// The names both peers log; "UNKNOWN" for any other value.
const win::WCHAR* CredProvCommandName(win::DWORD command);
const win::WCHAR* CredProvResultName(win::DWORD result);
