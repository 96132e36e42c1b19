// The layout of the desktop settings block that the agent shares with the session programs, and
// the names of its objects. Every program of the system reads and writes it with this layout.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstddef>

constexpr const win::WCHAR* KS_DESKTOP_SETTINGS_MEMORY = u"Global\\KSDESKTOP_SETTINGS_MEMORY";
constexpr const win::WCHAR* KS_DESKTOP_SETTINGS_MUTEX = u"Global\\KSDESKTOP_SETTINGS_MUTEX";
constexpr const win::WCHAR* KS_DESKTOP_SETTINGS_EVENT = u"Global\\KSDESKTOP_SETTINGS_EVENT";
constexpr const win::WCHAR* KS_DESKTOP_SETTINGS_EVENT_WOW64 = u"Global\\KSDESKTOP_SETTINGS_EVENT_WOW64";

constexpr win::DWORD KS_DESKTOP_SETTINGS_SIZE = 585868;
constexpr int KS_DESKTOP_SETTINGS_USERS = 24;
constexpr int KS_DESKTOP_SETTINGS_PRINTERS = 16;
constexpr int KS_DESKTOP_SETTINGS_NAME_CHARS = 64;      // user and domain fields, terminator included
constexpr int KS_DESKTOP_SETTINGS_PRINTER_CHARS = 512;  // one printer name, terminator included

// Header flags: the agent sets them, the session program that handles one clears it.
enum DesktopSettingsFlags : win::DWORD {
    DesktopPrintersChanged = 0x02,
    DesktopDriveMappingsChanged = 0x04,  // never set
    DesktopIdleTimeChanged = 0x08,
    DesktopLockWorkstation = 0x10,
    DesktopConfigurationChanged = 0x20,
    DesktopIdleCancel = 0x40,
};

// Packed to two bytes: no padding anywhere (the asserts below prove the offsets), and the
// wide-character fields keep the alignment that pointers to them need.
#pragma pack(push, 2)

// No program of the system writes or reads these; they stay zero (one holds a password).
struct DesktopDriveMapping {
    win::WCHAR user[64];
    win::WCHAR password[64];
    win::WCHAR drive[4];
    win::WCHAR uncPath[260];
    win::WCHAR description[64];
};

struct DesktopUserRecord {
    win::WCHAR user[KS_DESKTOP_SETTINGS_NAME_CHARS];    // empty: a free record
    win::WCHAR domain[KS_DESKTOP_SETTINGS_NAME_CHARS];  // empty: a local account
    win::DWORD idleTimeout;                             // seconds
    win::WORD printerCount;                             // 0 to 16
    win::WORD driveMappingCount;                        // stays 0
    win::BYTE lockRequest;
    win::BYTE disconnected;
    win::BYTE locked;
    win::BYTE reserved1;
    // The three policy fields are user-writable here; the agent reads them only from its own
    // copy (CKSDesktopSettings::GetUserPolicy).
    win::BYTE logoutAfterDisconnect;
    win::BYTE reserved2[3];
    win::DWORD logoutDelay;  // seconds
    win::BYTE shutdownAtLogoff;
    win::BYTE idleReported;
    win::BYTE reserved3[668];
    DesktopDriveMapping driveMappings[2];
    win::BYTE reserved4[580];
    win::WCHAR defaultPrinter[KS_DESKTOP_SETTINGS_PRINTER_CHARS];  // empty: none
    win::BYTE reserved5[3648];
    win::WCHAR printers[KS_DESKTOP_SETTINGS_PRINTERS][KS_DESKTOP_SETTINGS_PRINTER_CHARS];
    win::BYTE reserved6[2];
};

struct DesktopSettingsBlock {
    win::DWORD size;  // KS_DESKTOP_SETTINGS_SIZE, as created
    win::DWORD flags;  // DesktopSettingsFlags
    win::WCHAR agentId[33];
    win::WORD rpcPort;
    DesktopUserRecord users[KS_DESKTOP_SETTINGS_USERS];
};

#pragma pack(pop)

static_assert(sizeof(DesktopDriveMapping) == 912);
static_assert(offsetof(DesktopDriveMapping, user) == 0);
static_assert(offsetof(DesktopDriveMapping, password) == 128);
static_assert(offsetof(DesktopDriveMapping, drive) == 256);
static_assert(offsetof(DesktopDriveMapping, uncPath) == 264);
static_assert(offsetof(DesktopDriveMapping, description) == 784);

static_assert(sizeof(DesktopUserRecord) == 24408);
static_assert(offsetof(DesktopUserRecord, user) == 0);
static_assert(offsetof(DesktopUserRecord, domain) == 128);
static_assert(offsetof(DesktopUserRecord, idleTimeout) == 256);
static_assert(offsetof(DesktopUserRecord, printerCount) == 260);
static_assert(offsetof(DesktopUserRecord, driveMappingCount) == 262);
static_assert(offsetof(DesktopUserRecord, lockRequest) == 264);
static_assert(offsetof(DesktopUserRecord, disconnected) == 265);
static_assert(offsetof(DesktopUserRecord, locked) == 266);
static_assert(offsetof(DesktopUserRecord, reserved1) == 267);
static_assert(offsetof(DesktopUserRecord, logoutAfterDisconnect) == 268);
static_assert(offsetof(DesktopUserRecord, reserved2) == 269);
static_assert(offsetof(DesktopUserRecord, logoutDelay) == 272);
static_assert(offsetof(DesktopUserRecord, shutdownAtLogoff) == 276);
static_assert(offsetof(DesktopUserRecord, idleReported) == 277);
static_assert(offsetof(DesktopUserRecord, reserved3) == 278);
static_assert(offsetof(DesktopUserRecord, driveMappings) == 946);
static_assert(offsetof(DesktopUserRecord, driveMappings) + sizeof(DesktopDriveMapping) == 1858);
static_assert(offsetof(DesktopUserRecord, reserved4) == 2770);
static_assert(offsetof(DesktopUserRecord, defaultPrinter) == 3350);
static_assert(offsetof(DesktopUserRecord, reserved5) == 4374);
static_assert(offsetof(DesktopUserRecord, printers) == 8022);
static_assert(offsetof(DesktopUserRecord, reserved6) == 24406);

static_assert(sizeof(DesktopSettingsBlock) == KS_DESKTOP_SETTINGS_SIZE);
static_assert(offsetof(DesktopSettingsBlock, size) == 0);
static_assert(offsetof(DesktopSettingsBlock, flags) == 4);
static_assert(offsetof(DesktopSettingsBlock, agentId) == 8);
static_assert(offsetof(DesktopSettingsBlock, rpcPort) == 74);
static_assert(offsetof(DesktopSettingsBlock, users) == 76);
static_assert(KS_DESKTOP_SETTINGS_SIZE == 76 + KS_DESKTOP_SETTINGS_USERS * sizeof(DesktopUserRecord));
