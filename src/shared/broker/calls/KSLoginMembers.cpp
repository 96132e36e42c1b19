// The members both broker logins send alike: the encrypted password and this machine's facts.
#include "shared/broker/calls/KSLoginMembers.h"

#include "platform/rt/WinError.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Locale.h"
#include "platform/sysinfo/TimeZone.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSTime.h"
#include "shared/logging/Log.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace win;

namespace {

// The same maker text as the policy call sends.
constexpr const char* kManufacturer = "Kestrova";

// Tries the fully qualified DNS name first and the NetBIOS name second. CLIENT_NAME is left out
// when both fail.
void AddComputerName(CKSRpcArgs& request) {
    WCHAR name[512] = {};
    DWORD size = 512;
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, name, &size)) {
        kes::Log::Wrn(u"Unable to get fully qualified computer name, reson {}, try non-qualified", GetLastError());
        // A NetBIOS name has at most 15 characters, so 16 units hold it with its terminating zero.
        WCHAR netbios[16] = {};
        size = 16;
        // Clears what the failed call may have left, so that the test for an empty name below
        // tells whether the fallback worked.
        name[0] = 0;
        if (GetComputerNameW(netbios, &size)) std::memcpy(name, netbios, sizeof(netbios));
        name[15] = 0;
    }
    if (name[0] == 0) {
        kes::Log::Err(u"Unable to get computer name, error {}", GetLastError());
        return;
    }
    request.SetString(u"CLIENT_NAME", name);
}

void AddLanguage(CKSRpcArgs& request) {
    WCHAR language[256] = {};
    // The function returns the number of characters written, and 0 means failure. The login goes
    // on without LANGUAGE in that case.
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLISHDISPLAYNAME, language, 256) <= 0) {
        kes::Log::Wrn(u"Unable to get locale information, error {}", GetLastError());
        return;
    }
    request.SetString(u"LANGUAGE", language);
}

void AddTimeZone(CKSRpcArgs& request) {
    TIME_ZONE_INFORMATION zone;
    std::memset(&zone, 0, sizeof(zone));
    // Zeroed again because a failed call may have filled part of the structure. TIMEZONE_WIN is
    // sent either way, as zeros after a failure.
    if (!KSGetTimeZoneInformation(&zone)) std::memset(&zone, 0, sizeof(zone));
    // Sends the structure's raw memory, 172 bytes, so its Windows layout is the wire format and
    // must not change.
    request.SetBase64(u"TIMEZONE_WIN", reinterpret_cast<const BYTE*>(&zone), sizeof(zone));
}

void AddMachineIdentity(CKSRpcArgs& request) {
    CKSWmi wmi(u"root\\CIMV2", true);
    CKSString serial;
    if (wmi.GetBIOSSerialNumber(serial) && !serial.IsEmpty()) request.SetString(u"SERIAL_NUMBER", serial);

    CKSString mac;
    // The second method runs only when the WMI query fails; the reason is logged before it is
    // tried.
    if (!wmi.GetMACAddress(mac)) {
        kes::Log::Dig(u"Unable to get MAC address using WPI, using alternate method, reason {:#010X}, {}",
                      static_cast<std::uint32_t>(wmi.GetLastResult()), wmi.GetErrorText());
        DWORD error = 0;
        WCHAR buffer[64] = {};
        if (KSGetMacAddress(buffer, 64, &error)) {
            mac = buffer;
        } else {
            // Drops anything the failed query may have left, so the check below omits MAC_ADDRESS.
            mac.Empty();
            kes::Log::Err(u"Unable to get MAC address using alternate method, error {}", error);
        }
    }
    if (!mac.IsEmpty()) request.SetString(u"MAC_ADDRESS", mac);

    DWORD chassis = 0;
    if (wmi.GetChassisType(chassis)) {
        CKSRpcArgs attributes;
        // Sends the name and not the number: type 9 goes out as "Laptop", and a type out of the
        // table as "Undefined".
        attributes.SetString(u"CHASSISTYPE", KSChassisTypeName(static_cast<std::int32_t>(chassis)));
        request.SetValue(u"CLIENT_ATTRIBUTES", attributes.GetStruct());
    }
}

}  // namespace

namespace kes::broker {

// The text encrypted as the broker reads SECURE_PASSWORD, as base64 member `name`.
bool AddEncryptedMember(CKSRpcArgs& request, const WCHAR* name, const CKSString& text, std::int32_t& errorCode,
                        CKSString& errorText) {
    std::vector<BYTE> encrypted;
    if (!CKSBrokerCommunicator::EncryptPassword(text, encrypted, &errorCode, &errorText)) {
        // Replaces a zero code, so a caller that gets false does not also see a code that means
        // success.
        if (errorCode == 0) errorCode = ERROR_INVALID_PARAMETER;
        return false;
    }
    request.SetBase64(name, encrypted.data(), encrypted.size());
    // Overwrites the encrypted bytes before the vector frees them; this has to come after
    // SetBase64 has read them.
    std::fill(encrypted.begin(), encrypted.end(), BYTE(0));
    return true;
}

// Adds the facts in a fixed order and has no failure result: a helper that cannot find its fact
// logs it or leaves the member out, and the login continues. ownId goes out as CLIENT_UUID, while
// computerId becomes DEVICE_UUID through KSAddDeviceInfo.
void AddLoginClientFacts(CKSRpcArgs& request, const CKSString& ownId, const CKSString& computerId,
                         const CKSList<KSVIEWERINFO>& viewers, const CKSString& clientName, const char* clientVersion) {
    request.SetStringA(u"MANUFACTURER", kManufacturer);
    request.SetString(u"CLIENT_UUID", ownId);
    request.SetString(u"CLIENT", clientName);
    // A null version is sent as empty text, so the member is present in both cases.
    request.SetStringA(u"CLIENT_VERSION", clientVersion ? clientVersion : "");
    KSAddDeviceInfo(computerId, request);
    request.SetString(u"OS", KSGetOSFamilyName());
    AddComputerName(request);
    AddLanguage(request);
    AddTimeZone(request);
    KSAddDisplayList(request);
    KSAddViewers(viewers, request);
    AddMachineIdentity(request);
}

}  // namespace kes::broker
