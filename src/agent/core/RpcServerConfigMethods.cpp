/*
 * Answers two broker requests: one reads the machine's printers, the other applies settings for a
 * user and for the machine. RpcServerConfigSet checks user and domain before it changes anything,
 * then runs its steps in a fixed order: desktop settings, time zone, registry and local accounts,
 * CPU thresholds. A step can end the request by handing back a reply; a malformed printer list, a
 * bad time zone record and a time zone change attempt, failed or successful, do so, and the later
 * steps then do not run. Other failures are only logged, so a final answer of 0 does not prove
 * that each step succeeded.
 */
#include "agent/core/RpcServerConfigMethods.h"

#include "agent/core/KSAgent.h"
#include "agent/core/RpcLocalConfig.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/rpc/AccountNames.h"
#include "agent/rpc/RpcReply.h"
#include "agent/rpc/RpcRequest.h"
#include "platform/rt/WinError.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Printers.h"
#include "platform/sysinfo/TimeZone.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/foundation/KSTime.h"
#include "shared/logging/Log.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

using namespace win;
using kes::Log;

namespace {

// The exact size a TIMEZONE_WIN value must have. The record is 172 bytes in the Windows layout
// with 16-bit characters.
constexpr std::size_t kTimeZoneBytes = sizeof(TIME_ZONE_INFORMATION);
// Ends in a separator because the zone's name is appended directly to form the key.
constexpr const WCHAR* kTimeZonesKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\";

std::u16string Who(const WCHAR* name) { return Log::Obfuscate(EscapeLogText(name)); }

// The reply struct for the registry, which drops it after sending; traced first.
xmlrpc_value* Finish(CKSRpcArgs& reply) {
    xmlrpc_value* value = reply.GetStruct();
    if (!value) return MakeRpcResultF(1000, 0);
    // `reply` is a local object of the calling method and is gone when that method returns. The
    // reference added here is the one the registry drops later, so the struct outlives `reply`.
    xmlrpc_INCREF(value);
    return LogRpcResponse(value);
}

// A zone name of the record, read within its 32 units whether it is terminated or not.
std::u16string ZoneName(const WCHAR (&name)[32]) { return std::u16string(name, wcsnlen(name, 32)); }

// Daylight time starts at DaylightDate and ends at StandardDate, which is why the two dates are
// printed in that order. The names come from the sender's record, so they are read within their 32
// units and escaped.
void LogZone(const WCHAR* what, const TIME_ZONE_INFORMATION& z) {
    Log::Dig(u"{} time zone({}), bias({}) DST start({}/{}+{}:00+({})), end({}/{}+{}:00+({}))", what,
             EscapeLogText(ZoneName(z.StandardName).c_str()), z.Bias, z.DaylightDate.wMonth, z.DaylightDate.wDay,
             z.DaylightDate.wHour, z.DaylightBias, z.StandardDate.wMonth, z.StandardDate.wDay, z.StandardDate.wHour,
             z.StandardBias);
}

// The Windows REG_TZI_FORMAT record of a zone's "TZI" value (no padding in its natural layout).
struct RegTziFormat {
    LONG Bias;
    LONG StandardBias;
    LONG DaylightBias;
    SYSTEMTIME StandardDate;
    SYSTEMTIME DaylightDate;
};
// Three LONGs and two SYSTEMTIMEs are 12 + 32 = 44 bytes. The registry bytes are read straight
// over the struct, so another layout would shift the fields.
static_assert(sizeof(RegTziFormat) == 44);

// Completes the record's transition dates and biases from the zone's registry entry.
void AdjustFromRegistry(TIME_ZONE_INFORMATION& zone) {
    const std::u16string name = ZoneName(zone.StandardName);
    Log::Dig(u"Reading time zone({}) information", EscapeLogText(name.c_str()));
    RegTziFormat tzi{};
    DWORD size = sizeof tzi;
    // Starts as an error so that a name refused below, empty or with a separator, ends in the same
    // log line as a key that cannot be read.
    DWORD error = ERROR_FILE_NOT_FOUND;
    // A name is one key below "Time Zones"; a separator would let the sender choose another key.
    if (!name.empty() && name.find(u'\\') == std::u16string::npos) {
        CKSRegistry key((std::u16string(kTimeZonesKey) + name).c_str(), HKEY_LOCAL_MACHINE, false, true);
        // `size` goes in as the room available and comes back as the size read. A value of another
        // length is rejected, since part of the struct would then not come from the registry.
        if (key.ReadData(u"TZI", reinterpret_cast<BYTE*>(&tzi), &size) && size == sizeof tzi)
            error = ERROR_SUCCESS;
        else
            error = key.m_lastError ? static_cast<DWORD>(key.m_lastError) : ERROR_INVALID_DATA;
    }
    // The record is left untouched on failure and ApplyTimeZone goes on with what the sender
    // supplied.
    if (error != ERROR_SUCCESS) {
        Log::Err(u"Unable to adjust time zone({}) information, error {}", EscapeLogText(name.c_str()), error);
        return;
    }
    // Bias is not taken over: the sender's own value stays in the record, and only the two
    // seasonal biases and the listed date fields are replaced.
    zone.StandardBias = tzi.StandardBias;
    zone.DaylightBias = tzi.DaylightBias;
    zone.StandardDate.wMonth = tzi.StandardDate.wMonth;
    zone.StandardDate.wDay = tzi.StandardDate.wDay;
    zone.StandardDate.wHour = tzi.StandardDate.wHour;
    zone.DaylightDate.wMonth = tzi.DaylightDate.wMonth;
    zone.DaylightDate.wDay = tzi.DaylightDate.wDay;
    zone.DaylightDate.wHour = tzi.DaylightDate.wHour;
    LogZone(u"Adjusted", zone);
}

// The TIMEZONE_WIN step: a reply when it ends the request, none when the request goes on.
xmlrpc_value* ApplyTimeZone(CKSRpcValue member) {
    // The length doubles as the error state. It stays 0 for a value that is not base64 and is set
    // back to 0 on a decoding fault, so a single size check below catches each of these cases.
    std::size_t length = 0;
    const unsigned char* bytes = nullptr;
    // A separate environment keeps a decoding fault out of the request's own; it is turned into a
    // 104 reply instead.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    if (xmlrpc_value_type(member.GetValue()) == XMLRPC_TYPE_BASE64)
        xmlrpc_read_base64(&env, member.GetValue(), &length, &bytes);
    if (env.fault_occurred) length = 0;
    xmlrpc_env_clean(&env);
    TIME_ZONE_INFORMATION wanted{};
    if (bytes && length == kTimeZoneBytes) std::memcpy(&wanted, bytes, kTimeZoneBytes);
    // xmlrpc_read_base64 hands over a buffer that the caller must free. This comes before the size
    // check so that the early return does not leak it; freeing null is harmless.
    std::free(const_cast<unsigned char*>(bytes));
    if (length != kTimeZoneBytes)
        return MakeRpcResultW(104, u"Invalid %s data size: %d", u"TIMEZONE_WIN", static_cast<int>(length));

    TIME_ZONE_INFORMATION current{};
    KSGetTimeZoneInformation(&current);
    LogZone(u"Current", current);
    LogZone(u"New", wanted);
    // Windows files this zone under "GMT Standard Time", the name AdjustFromRegistry needs as a
    // key. The field is cleared first because the new name is shorter (17 units against 19) and is
    // copied without a terminator; otherwise "GMT Standard Timeme" would remain.
    if (_wcsicmp(ZoneName(wanted.StandardName).c_str(), u"Greenwich Mean Time") == 0) {
        std::memset(wanted.StandardName, 0, sizeof wanted.StandardName);
        std::char_traits<WCHAR>::copy(wanted.StandardName, u"GMT Standard Time", 17);
    }
    // Runs after the renaming, so a GMT record is compared under its Windows name. On a match
    // nullptr lets the request go on to the later steps, and no earlier zone is reported.
    if (ZoneName(wanted.StandardName) == ZoneName(current.StandardName) && wanted.Bias == current.Bias &&
        wanted.DaylightBias == current.DaylightBias) {
        Log::Trc(u"New time zone({}) matches current time zone, not changed",
                 EscapeLogText(ZoneName(wanted.StandardName).c_str()));
        return nullptr;
    }
    // A month or day of 0 means that the record lacks a usable transition date. One such field is
    // enough to fetch both dates and both seasonal biases from the registry.
    if (wanted.DaylightDate.wMonth == 0 || wanted.DaylightDate.wDay == 0 || wanted.StandardDate.wMonth == 0 ||
        wanted.StandardDate.wDay == 0)
        AdjustFromRegistry(wanted);

    TIME_ZONE_INFORMATION previous{};
    CKSString errorText;
    if (!KSSetTimeZoneInformation(&wanted, &previous, &errorText)) {
        // Read before anything else is called, since building the reply could replace the thread's
        // last error.
        const DWORD error = GetLastError();
        return MakeRpcResultW(1000, u"%s, error %d", static_cast<const WCHAR*>(errorText), static_cast<int>(error));
    }
    Log::Trc(u"Changed local time zone from {} to {}", EscapeLogText(ZoneName(previous.StandardName).c_str()),
             EscapeLogText(ZoneName(wanted.StandardName).c_str()));
    // The reply carries the zone that was in force before the change, in the same binary form in
    // which the new one arrived. Returning it ends the request.
    CKSRpcArgs reply;
    reply.SetBase64(u"TIMEZONE_WIN", reinterpret_cast<const BYTE*>(&previous), kTimeZoneBytes);
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}

// One CPU threshold pair of CPU_UTILIZATION: the percent as an unsigned 16-bit value and the
// duration in milliseconds (0 unless it was read and is valid).
void ReadCpuPair(CKSRpcArgs& cpu, const WCHAR* percentName, const WCHAR* durationName, const WCHAR* which,
                 std::uint16_t& percent, std::uint32_t& durationMs) {
    // Both outputs are set first, so each early return leaves defined values and a duration of 0,
    // which marks the pair as unusable.
    percent = 0;
    durationMs = 0;
    CKSRpcValue percentValue = cpu.GetMember(percentName);
    if (!percentValue.GetValue()) return;
    const std::int32_t asked = percentValue.GetInt();
    // Stored before the range check, so a rejected value still shows up in the caller's trace and
    // warning. Asking for 150 yields percent 150 with duration 0, which does not start a monitor.
    percent = static_cast<std::uint16_t>(asked);
    if (asked < 1 || asked > 100) {
        Log::Wrn(u"Unable to start {} CPU threshold monitor, threshold({}) out of range", which, asked);
        return;
    }
    CKSRpcValue durationValue = cpu.GetMember(durationName);
    if (!durationValue.GetValue()) {
        Log::Wrn(u"Unable to start {} CPU threshold monitor, missing duration", which);
        return;
    }
    // Seconds are multiplied in 64 bits, because the product can exceed 32. 4294967 seconds still
    // fit as 4294967000 ms; 4294968 seconds give more than the 4294967295 allowed and are refused.
    const std::int64_t ms = static_cast<std::int64_t>(durationValue.GetInt()) * 1000;
    if (ms <= 0 || ms > std::numeric_limits<std::uint32_t>::max()) {
        Log::Wrn(u"Unable to start {} CPU threshold monitor, invalid duration", which);
        return;
    }
    durationMs = static_cast<std::uint32_t>(ms);
}

// Either starts the user's monitor or stops it; there is no outcome that leaves a running one as
// it was, unless there is no agent. LOW_PERCENT 20 with LOW_DURATION 60 and no high pair gives 20,
// 60000, 0, 0 and starts it. An empty struct stops it.
void ApplyCpuThresholds(CKSAgent* agent, CKSRpcValue member, const CKSString& user, const CKSString& domain) {
    std::unique_ptr<CKSRpcArgs> cpu;
    if (xmlrpc_value_type(member.GetValue()) == XMLRPC_TYPE_STRUCT)
        cpu = std::make_unique<CKSRpcArgs>(member.GetValue(), false);
    else
        cpu = std::make_unique<CKSRpcArgs>();  // anything else reads as an empty struct
    std::uint16_t lowPercent = 0, highPercent = 0;
    std::uint32_t lowMs = 0, highMs = 0;
    ReadCpuPair(*cpu, u"LOW_PERCENT", u"LOW_DURATION", u"low", lowPercent, lowMs);
    ReadCpuPair(*cpu, u"HIGH_PERCENT", u"HIGH_DURATION", u"high", highPercent, highMs);
    Log::Trc(u"CPU: low({}%), dur({}), and high({}%), dur({})", lowPercent, lowMs, highPercent, highMs);
    if (!agent) return;
    // One complete pair is enough. The other pair is passed along as read, possibly with a percent
    // but a duration of 0.
    if ((lowPercent && lowMs) || (highPercent && highMs)) {
        agent->StartCpuMonitor(user, domain, lowPercent, lowMs, highPercent, highMs);
        return;
    }
    // Warns only if something was sent but no pair was complete; all zeros is the plain way to ask
    // for a stop. The monitor is stopped in both cases.
    if (lowPercent || lowMs || highPercent || highMs)
        Log::Wrn(u"Invalid {} parameters specified", u"CPU_UTILIZATION");
    agent->StopCpuMonitor(user, domain);
}

// The per-user desktop settings step: true when the request goes on, else `reply` ends it.
bool ApplyDesktopSettings(CKSAgent* agent, RpcRequest& request, const CKSString& user, const CKSString& domain,
                          xmlrpc_value*& reply) {
    // Without an agent or its shared block these settings are skipped, not refused: the time zone
    // and the steps after it do not need the block.
    CKSDesktopSettings* settings = agent ? agent->m_pDesktopSettings.get() : nullptr;
    if (!settings || !settings->GetBlock()) {
        Log::Err(u"Unable to access shared memory, skipping printer, display and idle time for {}@{}", Who(user),
                 Who(domain));
        return true;
    }
    if (user.IsEmpty()) return true;
    bool changed = false;
    CKSRpcArgs& args = request.Args();
    CKSRpcValue printers = args.GetMember(u"PRINTER_LIST");
    if (printers.GetValue()) {
        // A value of the wrong type ends the whole request here, before time zone, registry or
        // accounts are touched. A bad entry inside a proper array is treated more mildly below.
        if (xmlrpc_value_type(printers.GetValue()) != XMLRPC_TYPE_ARRAY) {
            reply = MakeRpcError(111, u"Invalid printer list parameter struct");
            return false;
        }
        CKSRpcArgsArray list(printers.GetValue(), false);
        auto slots = std::make_unique<WCHAR[][KS_DESKTOP_SETTINGS_PRINTER_CHARS]>(KS_DESKTOP_SETTINGS_PRINTERS);
        WCHAR defaultPrinter[KS_DESKTOP_SETTINGS_PRINTER_CHARS] = {};
        WORD count = 0;
        std::int32_t code = 0;
        CKSString text;
        // A parse failure is logged but does not stop the step, because `count` still covers the
        // entries read before the bad one. With a good entry, a bad one and another good one,
        // count is 1 and the first printer is stored.
        if (!ParsePrinterList(list, slots.get(), defaultPrinter, &count, &code, &text))
            Log::Err(u"Unable to get printers settings, error {}, {}", code, EscapeLogText(text));
        if (count == 0) Log::Dig(u"No printers specified for {}@{}", Who(user), Who(domain));
        bool stored = false;
        {
            // Held from the store until the flag is set, so the session program sees both at once.
            CKSDesktopSettings::BlockLock lock(*settings, u"SetPrinters");
            if (lock.Held() && settings->SetPrinters(user, domain, slots.get(), defaultPrinter, count)) {
                settings->SetFlags(DesktopPrintersChanged);
                stored = true;
            }
        }
        if (stored) {
            Log::Dig(u"Set {} printers for {}@{}", count, Who(user), Who(domain));
            Log::Dig(u"Desktop printer settings changed");
            changed = true;
        } else {
            Log::Err(u"Unable to set printer settings, error {}, {}", code, EscapeLogText(text));
        }
    }
    CKSRpcValue idle = args.GetMember(u"IDLE_TIMEOUT");
    if (idle.GetValue()) {
        // A value that is not a usable integer leaves an error code on `idle`, and the idle time
        // then stays as it is. The code is checked after GetInt because that call is what sets it.
        const std::int32_t seconds = idle.GetInt();
        if (idle.GetErrorCode() == 0 && settings->SetIdleTime(user, domain, static_cast<DWORD>(seconds))) {
            Log::Dig(u"Desktop idle time setting changed to {} sec", seconds);
            changed = true;
        }
    }
    // Signals once for both settings, after the printers' lock has been released, so that a woken
    // reader does not have to wait for it.
    if (changed) {
        Log::Trc(u"Desktop settings changed, signaled event");
        settings->SignalChange();
    }
    return true;
}

// REGISTRY_KEYS, LOCAL_USERS and LOCAL_GROUPS: the array member handed to its function.
struct ArrayStep {
    const WCHAR* member;
    bool (*apply)(CKSRpcArgsArray&, std::int32_t*, CKSString*);
    const WCHAR* invalid;
    const WCHAR* empty;
    const WCHAR* done;
    const WCHAR* failed;
};

// Nothing in here can end the request: a missing member is passed over silently, and a value that
// is no array, an empty one or a failing `apply` only leaves a log line. The next row runs in each
// case.
void ApplyArray(CKSRpcArgs& args, const ArrayStep& step) {
    CKSRpcValue value = args.GetMember(step.member);
    if (!value.GetValue()) return;
    CKSRpcArgsArray array(value.GetValue(), false);
    if (array.GetErrorCode() != 0) {
        Log::Err(step.invalid, array.GetErrorCode(), EscapeLogText(array.GetErrorText()));
        return;
    }
    if (array.GetItemCount() == 0) {
        Log::Trc(step.empty);
        return;
    }
    std::int32_t code = 0;
    CKSString text;
    if (step.apply(array, &code, &text))
        Log::Trc(step.done);
    else
        Log::Err(step.failed, code, EscapeLogText(text));
}

// The rows run from top to bottom, so the group step works on the local accounts as the user step
// left them.
const ArrayStep kArraySteps[] = {
    {u"REGISTRY_KEYS", &SetRegistryKeys, u"Invalid registry key list, error {}, {}", u"No registry keys provided",
     u"Successfully modified registry", u"Unable to modify registry, error {}, {}"},
    {u"LOCAL_USERS", &KSSetLocalUserValues, u"Invalid local users list, error {}, {}", u"No local users provided",
     u"Successfully processed local user information", u"Unable to process local user information, error {}, {}"},
    {u"LOCAL_GROUPS", &SetLocalGroups, u"Invalid local group list, error {}, {}", u"No local group provided",
     u"Successfully modified local groups", u"Unable to modify local groups, error {}, {}"},
};

// Whether the spooler knows no printer at all, which lists as an empty list, not a failure.
bool NoPrinters() {
    DWORD needed = 0, returned = 0;
    // Called without a buffer, the function only reports the bytes it would need. Even one printer
    // needs some, so 0 is read as an empty list.
    EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &returned);
    return needed == 0;
}

}  // namespace

// `slots` must have room for KS_DESKTOP_SETTINGS_PRINTERS names and `defaultPrinter` for one name.
// `*count` and the filled slots are valid on failure too, which ApplyDesktopSettings relies on. An
// entry without a readable FQNAME is skipped; an entry that is no struct or a name that is too
// long stops the parsing with error 111.
bool ParsePrinterList(CKSRpcArgsArray& list, WCHAR (*slots)[KS_DESKTOP_SETTINGS_PRINTER_CHARS], WCHAR* defaultPrinter,
                      WORD* count, std::int32_t* errorCode, CKSString* errorText) {
    defaultPrinter[0] = 0;
    *count = 0;
    const std::int32_t total = list.GetItemCount();
    for (std::int32_t j = 0; j < total; ++j) {
        CKSRpcValue item = list.GetItem(j);
        CKSRpcArgs entry(item.GetValue(), false);
        if (!item.GetValue() || entry.GetErrorCode() != 0) {
            // Both outputs are optional. When the item itself could not be fetched its own error
            // is reported, otherwise the one from reading it as a struct.
            if (errorCode) *errorCode = 111;
            if (errorText)
                errorText->Format(u"Invalid printer %d settings, error %d, %s", j,
                                  item.GetValue() ? entry.GetErrorCode() : item.GetErrorCode(),
                                  static_cast<const WCHAR*>(item.GetValue() ? entry.GetErrorText() : item.GetErrorText()));
            return false;
        }
        CKSRpcValue name = entry.GetMember(u"FQNAME");
        const WCHAR* text = name.GetValue() ? name.GetString() : nullptr;
        if (!text) {
            Log::Err(u"{} parameter unspecified, printer {}", u"FQNAME", j);
            continue;
        }
        const std::size_t length = std::char_traits<WCHAR>::length(text);
        // One unit of each slot is kept for the terminator, so a name may have at most
        // KS_DESKTOP_SETTINGS_PRINTER_CHARS - 1 units.
        if (length > KS_DESKTOP_SETTINGS_PRINTER_CHARS - 1) {
            if (errorCode) *errorCode = 111;
            if (errorText) errorText->Format(u"%s value too long", u"FQNAME");
            return false;
        }
        // Indexed by *count and not by j, so skipped entries leave no gaps: if entry 0 has no
        // name, entry 1 goes into slot 0.
        WCHAR* slot = slots[*count];
        // Clearing the slot also supplies the terminator, as the copy below moves only the name's
        // own units, and no remains of older data stay behind the name.
        std::memset(slot, 0, sizeof(WCHAR) * KS_DESKTOP_SETTINGS_PRINTER_CHARS);
        std::char_traits<WCHAR>::copy(slot, text, length);
        ++*count;
        Log::Dig(u"Specified printer: {})", EscapeLogText(slot));
        CKSRpcValue isDefault = entry.GetMember(u"DEFAULT");
        // An empty defaultPrinter means that none has been chosen yet, so the first entry marked
        // DEFAULT wins and later marks are ignored.
        if (!defaultPrinter[0] && isDefault.GetValue() && isDefault.GetBool()) {
            std::char_traits<WCHAR>::copy(defaultPrinter, slot, length + 1);
            Log::Dig(u"Specified default printer({})", EscapeLogText(defaultPrinter));
        }
        // Checked right after a slot is filled, so the next pass cannot write beyond the last one.
        // A full table is still a success, and the warning appears only if entries are left over.
        if (*count == KS_DESKTOP_SETTINGS_PRINTERS) {
            if (j + 1 < total) Log::Wrn(u"Exceeded max printer limit, total printers: {}", KS_DESKTOP_SETTINGS_PRINTERS);
            return true;
        }
    }
    return true;
}

// Lists printers only if the request sets PRINTER_LIST to true; otherwise the answer is just ERROR
// 0. If the listing fails, the member is left out and ERROR is still 0, so the caller has to look
// for PRINTER_LIST itself.
xmlrpc_value* RpcServerConfigGet(xmlrpc_env*, xmlrpc_value* params, void*) {
    RpcRequest request(params, u"Server.Config.Get");
    if (request.Refused()) return request.Refusal();

    CKSRpcArgs reply;
    if (request.GetBool(u"PRINTER_LIST", false)) {
        CKSList<KSPRINTERINFO> printers;
        const bool listed = KSGetPrinters(printers);
        // Saved at once, because NoPrinters calls the spooler again and could replace the error
        // that is logged below.
        const DWORD error = GetLastError();
        if (listed || NoPrinters()) {
            CKSRpcArgsArray list;
            for (POSITION at = printers.GetHeadPosition(); at;) {
                const KSPRINTERINFO& p = printers.GetNext(at);
                CKSRpcArgs printer;
                printer.SetString(u"FQNAME", p.printerName);
                printer.SetString(u"SERVER_NAME", p.serverName);
                printer.SetString(u"SHARE_NAME", p.shareName);
                printer.SetString(u"DESCRIPTION", p.comment);
                printer.SetString(u"LOCATION", p.location);
                // Sent for the default printer only; a missing DEFAULT means false.
                if (p.isDefault) printer.SetBool(u"DEFAULT", true);
                list.Append(printer.GetStruct());
            }
            reply.SetValue(u"PRINTER_LIST", list.GetArray());
        } else {
            Log::Err(u"Unable to get connected printer list, error {}", error);
        }
    }
    reply.SetInt(u"ERROR", 0);
    return Finish(reply);
}

// `user` is the agent and may be null, in which case the steps that need it are skipped. Name and
// domain are checked completely before the first change, so a refusal for either leaves the
// machine as it was.
xmlrpc_value* RpcServerConfigSet(xmlrpc_env*, xmlrpc_value* params, void* user) {
    auto* agent = static_cast<CKSAgent*>(user);
    RpcRequest request(params, u"Server.Config.Set");
    if (request.Refused()) return request.Refusal();
    CKSRpcArgs& args = request.Args();

    CKSString userName, domain;
    bool hasUser = false;
    // A missing USERNAME is allowed and leaves the user-bound steps out. One that is present but
    // blank, or cannot be read as a string, is refused with 104.
    if (!args.GetMember(u"USERNAME").GetValue()) {
        Log::Trc(u"{} parameter unspecified", u"USERNAME");
    } else {
        userName = request.GetString(u"USERNAME").value_or(CKSString());
        userName.Trim();
        if (userName.IsEmpty()) {
            Log::Err(u"Required {} parameter is empty", u"USERNAME");
            return MakeRpcResultW(104, u"%s parameter is empty", u"USERNAME");
        }
        // The name reaches the account database and the desktop settings: one that cannot be
        // an account's refuses the request.
        if (!IsValidAccountName(std::u16string_view(userName, userName.GetLength()))) {
            Log::Err(u"Invalid {} parameter({})", u"USERNAME", EscapeLogText(userName));
            return MakeRpcResultF(104, KS_IDS_INVALID_PARAMETERS);
        }
        hasUser = true;
    }
    if (!args.GetMember(u"DOMAIN").GetValue()) {
        Log::Wrn(u"Required {} parameter unspecified", u"DOMAIN");
    } else {
        domain = request.GetString(u"DOMAIN").value_or(CKSString());
        domain.Trim();
        // `hasUser` is settled above, so USERNAME has to be handled first. A blank DOMAIN passes
        // even without a user and is later replaced by the computer name.
        if (!hasUser && !domain.IsEmpty()) {
            Log::Err(u"Domain without username specified");
            return MakeRpcError(104, u"Domain without username specified");
        }
        if (!domain.IsEmpty() && !IsValidDomainName(std::u16string_view(domain, domain.GetLength()))) {
            Log::Err(u"Invalid {} parameter({})", u"DOMAIN", EscapeLogText(domain));
            return MakeRpcResultF(104, KS_IDS_INVALID_PARAMETERS);
        }
        // A name with a dot is taken as a DNS name already. For a short one such as CORP the DNS
        // name is looked up; if that fails or yields nothing, the short name stays in use.
        if (!domain.IsEmpty() && domain.Find(u'.') < 0) {
            Log::Dig(u"Received domain({}) from broker, lookup DNS name", Who(domain));
            CKSString dnsName;
            DWORD error = 0;
            KSGetDnsDomainName(dnsName, domain, &error);
            if (error != 0)
                Log::Wrn(u"Unable to get fully qualified domain name for {}, error {}", Who(domain), error);
            else if (!dnsName.IsEmpty())
                domain = dnsName;
        }
    }
    {
        // Only the members' names are logged, not their values, and they are escaped because the
        // sender chooses them.
        std::u16string names;
        for (CKSRpcValue m = args.GetFirstMember(); m.GetValue(); m = args.GetNextMember()) {
            if (!names.empty()) names += u", ";
            names += EscapeLogText(m.GetName());
        }
        Log::Trc(u"Received params({}) for {}@{}", names, Who(userName), Who(domain));
    }
    // Comes after the domain checks, so it covers a missing and a blank DOMAIN alike: the user is
    // then taken as a local account of this computer. The buffer holds the 15 characters of a
    // NetBIOS name and its terminator. If the lookup fails, the request goes on with an empty
    // domain.
    if (domain.IsEmpty()) {
        WCHAR computer[16] = {};
        DWORD size = 16;
        if (GetComputerNameW(computer, &size)) {
            domain = computer;
            Log::Dig(u"Domain unspecified, using computer name({}) instead", Who(domain));
        } else {
            Log::Wrn(u"Unable to get computer name, error {}", GetLastError());
        }
    }

    // Set only when ApplyDesktopSettings returns false, so it must not be used otherwise.
    xmlrpc_value* early = nullptr;
    if (!ApplyDesktopSettings(agent, request, userName, domain, early)) return early;

    CKSRpcValue zone = args.GetMember(u"TIMEZONE_WIN");
    if (zone.GetValue())
        if (xmlrpc_value* ended = ApplyTimeZone(zone)) return ended;

    for (const ArrayStep& step : kArraySteps) ApplyArray(args, step);

    CKSRpcValue cpu = args.GetMember(u"CPU_UTILIZATION");
    // Thresholds belong to a user and domain, so without USERNAME the member is ignored, and no
    // monitor is started or stopped.
    if (cpu.GetValue() && hasUser) ApplyCpuThresholds(agent, cpu, userName, domain);

    return MakeRpcError(0, nullptr);
}
