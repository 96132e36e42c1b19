/*
 * Collects facts about the client machine and writes them as named members into call arguments
 * supplied by the caller. The list functions build one struct per entry, gather these in an array
 * and attach the array at the end; an empty viewer, certificate or display list is left out rather
 * than sent empty. Device details come from the registry and the display list from the Windows
 * display API. The remaining functions map numbers or names to fixed texts and touch no shared
 * state.
 */
#include "shared/broker/calls/KSClientFacts.h"

#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/sysinfo/Display.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <cstring>
#include <iterator>

using namespace win;

// Sends the name, type and version of each viewer; the local path stays on the client.
void KSAddViewers(const CKSList<KSVIEWERINFO>& viewers, CKSRpcArgs& args) {
    if (viewers.IsEmpty()) return;
    CKSRpcArgsArray list;
    for (POSITION p = viewers.GetHeadPosition(); p;) {
        const KSVIEWERINFO& viewer = viewers.GetNext(p);
        // A new struct for each viewer, so no member carries over from the one before.
        CKSRpcArgs item;
        item.SetString(u"VIEWER", viewer.name);
        item.SetString(u"TYPE", viewer.type);
        item.SetString(u"VERSION", viewer.version);
        list.Append(item.GetStruct());
    }
    args.SetValue(u"VIEWERS", list.GetArray());
}

// A null list is treated like an empty one. Each certificate carries its subject as a nested array
// of name and value pairs, which keeps the order and allows the same name twice.
void KSAddCertificateList(const CKSList<_KSCertificate>* certificates, CKSRpcArgs& args) {
    if (!certificates || certificates->IsEmpty()) return;
    CKSRpcArgsArray list;
    for (POSITION p = certificates->GetHeadPosition(); p;) {
        const _KSCertificate& certificate = certificates->GetNext(p);
        CKSRpcArgs item;
        item.SetInt(u"CERT_ID", static_cast<std::uint32_t>(certificate.m_id));
        CKSRpcArgsArray subject;
        for (POSITION q = certificate.m_subject.GetHeadPosition(); q;) {
            const CKSNamedValue& attribute = certificate.m_subject.GetNext(q);
            CKSRpcArgs pair;
            pair.SetString(u"OID_NAME", attribute.m_name);
            pair.SetString(u"OID_VALUE", attribute.m_value);
            subject.Append(pair.GetStruct());
        }
        // Set even when the subject has no attributes, so CERT_SUBJECT is present in each entry.
        item.SetValue(u"CERT_SUBJECT", subject.GetArray());
        list.Append(item.GetStruct());
    }
    args.SetValue(u"CERT_LIST", list.GetArray());
}

// DISPLAY_COUNT is set in every case, but DISPLAY_LIST just when at least one entry was built. The
// two can differ: with two attached displays, one of them unreadable, the count is 2 and the list
// has one entry.
void KSAddDisplayList(CKSRpcArgs& args) {
    CKSRpcArgsArray displays;
    std::int32_t count = 0;
    DISPLAY_DEVICEW device{};
    // Windows requires the structure size to be filled in before the call.
    device.cb = sizeof device;
    for (DWORD index = 0; EnumDisplayDevicesW(nullptr, index, &device, 0); ++index) {
        // Adapters without a desktop are skipped before counting, so count numbers the attached
        // displays and not the device indexes.
        if (!(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
        ++count;
        DEVMODEW mode{};
        mode.dmSize = sizeof mode;
        mode.dmDriverExtra = 0;
        if (!EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode)) {
            // The display has already been counted, so the number in the message starts at 1.
            kes::Log::Err(u"Unable to get display({}) settings, error {}", count, GetLastError());
            continue;
        }
        CKSRpcArgs item;
        // The bits in dmFields tell which values Windows filled in. A value without its bit is
        // left out instead of being sent as a misleading zero.
        if (mode.dmFields & DM_BITSPERPEL) item.SetInt(u"BITSPERPEL", mode.dmBitsPerPel);
        if (mode.dmFields & DM_PELSHEIGHT) item.SetInt(u"PELSHEIGHT", mode.dmPelsHeight);
        if (mode.dmFields & DM_PELSWIDTH) item.SetInt(u"PELSWIDTH", mode.dmPelsWidth);
        if (mode.dmFields & DM_POSITION) {
            CKSString position;
            // Coordinates are signed: a display to the left of the primary one can give "-1920,0".
            position.Format(u"%d,%d", static_cast<int>(mode.display.dmPosition.x),
                            static_cast<int>(mode.display.dmPosition.y));
            item.SetString(u"POSITION", position);
        }
        if (mode.dmFields & DM_DISPLAYORIENTATION) {
            std::uint32_t degrees = 0;
            switch (mode.display.dmDisplayOrientation) {
                case DMDO_90: degrees = 90; break;
                case DMDO_180: degrees = 180; break;
                case DMDO_270: degrees = 270; break;
                default: degrees = 0; break;
            }
            item.SetInt(u"ORIENTATION", degrees);
        }
        item.SetString(u"NAME", device.DeviceName);
        displays.Append(item.GetStruct());
    }
    if (displays.GetItemCount() > 0) args.SetValue(u"DISPLAY_LIST", displays.GetArray());
    args.SetInt(u"DISPLAY_COUNT", static_cast<std::uint32_t>(count));
}

namespace {

// A BIOS text of at most 64 characters, trimmed; empty when it cannot be read.
CKSString ReadBiosText(CKSRegistry& bios, const WCHAR* name) {
    // Room for 64 characters and the terminator. ReadString is given the size in bytes, which is
    // 130 here.
    WCHAR buffer[65] = {};
    if (!bios.ReadString(name, buffer, sizeof buffer)) return CKSString();
    CKSString text(buffer);
    text.Trim();
    return text;
}

}  // namespace

// Each member is added only when its text is not empty. If the registry key cannot be opened, the
// UUID is still sent.
void KSAddDeviceInfo(const CKSString& computerUuid, CKSRpcArgs& args) {
    CKSRegistry bios(u"HARDWARE\\DESCRIPTION\\System\\BIOS", HKEY_LOCAL_MACHINE, false, true);
    if (bios.m_hKey) {
        CKSString device = ReadBiosText(bios, u"SystemFamily");
        // The product name stands in when the family is missing or blank; a family made of spaces
        // is trimmed to nothing and so counts as missing.
        if (device.IsEmpty()) device = ReadBiosText(bios, u"SystemProductName");
        if (!device.IsEmpty()) args.SetString(u"DEVICE", device);
        CKSString version = ReadBiosText(bios, u"BIOSVersion");
        if (!version.IsEmpty()) args.SetString(u"DEVICE_VERSION", version);
    }
    if (!computerUuid.IsEmpty()) args.SetString(u"DEVICE_UUID", computerUuid);
}

// Ids 10 and 11 share one name, so the id cannot be recovered from the text. Ids outside 5 to 15
// give "UNKNOWN".
const WCHAR* KSGetOSFamilyName() {
    switch (KSGetWindowsVersionId()) {
        case 5: return u"WIN2008";
        case 6: return u"WIN2008R2";
        case 7: return u"WIN7";
        case 8: return u"WIN8";
        case 9: return u"WIN8.1";
        case 10:
        case 11: return u"WIN2012R2";
        case 12: return u"WIN10";
        case 13: return u"WIN10SRV";
        case 14: return u"WIN2022";
        case 15: return u"WIN11";
        default: return u"UNKNOWN";
    }
}

// Chassis types start at 1 while the table starts at 0: type 1 is "Other", 9 is "Laptop" and 24 is
// "SealedCasePC". Types 0 and 25 give "Undefined", which differs from "Unknown", the name of type
// 2. The order of the table is therefore part of the mapping.
const WCHAR* KSChassisTypeName(std::int32_t chassisType) {
    static const WCHAR* const kNames[] = {
        u"Other",          u"Unknown",           u"Desktop",          u"LowProfileDesktop",
        u"PizzaBox",       u"MiniTower",         u"Tower",            u"Portable",
        u"Laptop",         u"Notebook",          u"HandHeld",         u"DockingStation",
        u"AllinOne",       u"SubNotebook",       u"SpaceSaving",      u"LunchBox",
        u"MainSystemChassis", u"ExpansionChassis", u"SubChassis",     u"BusExpansionChassis",
        u"PeripheralChassis", u"StorageChassis", u"RackMountChassis", u"SealedCasePC"};
    if (chassisType < 1 || chassisType > static_cast<std::int32_t>(std::size(kNames))) return u"Undefined";
    return kNames[chassisType - 1];
}

// Compares the whole name, letter case included: "UBUNTU" matches, "Ubuntu" and "UBUNTU 22" do
// not. FREEBSD counts as a match too. Null is turned away first because a string view cannot be
// built from it.
bool KSIsLinuxOsName(const WCHAR* osName) {
    if (!osName) return false;
    static const WCHAR* const kNames[] = {u"CENTOS", u"FEDORA",   u"REDHAT",   u"OPENSUSE", u"SUSEENT", u"SUSE",
                                          u"MANDRIVA", u"MANDRAKE", u"UBUNTU", u"DEBIAN",   u"LINUX",   u"FREEBSD"};
    const std::u16string_view text(osName);
    for (const WCHAR* name : kNames)
        if (text == name) return true;
    return false;
}
