// The parsed client command line: the record a second instance hands to the first through the
// shared block "KSC_COMMAND_PARAMS_BLOCK". Its layout is what both processes read.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct KSCOMMANDPARAMS {
    win::WCHAR m_address[256];        // without the port
    win::WCHAR m_usbAddress[256];
    std::uint16_t m_port;             // 443 unless the address carried ":port"
    win::WCHAR m_xyLocIuid[64];
    win::WCHAR m_userName[256];
    win::WCHAR m_password[256];
    win::WCHAR m_domain[256];
    win::WCHAR m_machine[256];        // the desktop to pick
    win::WCHAR m_connectionFile[260]; // lower case
    bool m_anyMachine;
    bool m_logout;
    bool m_exit;
    bool m_closeAll;
    bool m_noPrompt;
    std::uint8_t m_reserved;
};
#pragma pack(pop)

static_assert(sizeof(KSCOMMANDPARAMS) == 3728);
static_assert(offsetof(KSCOMMANDPARAMS, m_usbAddress) == 512);
static_assert(offsetof(KSCOMMANDPARAMS, m_port) == 1024);
static_assert(offsetof(KSCOMMANDPARAMS, m_xyLocIuid) == 1026);
static_assert(offsetof(KSCOMMANDPARAMS, m_userName) == 1154);
static_assert(offsetof(KSCOMMANDPARAMS, m_password) == 1666);
static_assert(offsetof(KSCOMMANDPARAMS, m_domain) == 2178);
static_assert(offsetof(KSCOMMANDPARAMS, m_machine) == 2690);
static_assert(offsetof(KSCOMMANDPARAMS, m_connectionFile) == 3202);
static_assert(offsetof(KSCOMMANDPARAMS, m_anyMachine) == 3722);
static_assert(offsetof(KSCOMMANDPARAMS, m_logout) == 3723);
static_assert(offsetof(KSCOMMANDPARAMS, m_exit) == 3724);
static_assert(offsetof(KSCOMMANDPARAMS, m_closeAll) == 3725);
static_assert(offsetof(KSCOMMANDPARAMS, m_noPrompt) == 3726);
static_assert(offsetof(KSCOMMANDPARAMS, m_reserved) == 3727);
