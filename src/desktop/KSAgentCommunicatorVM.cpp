// The virtual-machine host client of CKSAgentCommunicator.
#include "desktop/KSAgentCommunicator.h"

#include "platform/rt/Clock.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/KSBrokerCall.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSSecureRpcArgs.h"
#include "shared/devices/KSWmi.h"

#include <xmlrpc-c/base.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kes::desktop::detail;

namespace {

// Reported when a request is refused here, before anything is posted: an unknown VM type or an
// empty device list.
constexpr std::int32_t kLocalRefusal = 104;
// The xmlrpc-c fault code for a method the server does not have. GetVMList takes it as the sign to
// fall back to "VM.List".
constexpr std::int32_t kUnknownMethod = -506;

void SetError(std::int32_t* errorCode, CKSString* errorText, std::int32_t code, const CKSString& text) {
    if (errorCode) *errorCode = code;
    if (errorText) *errorText = text;
}

// A call with the token; null (with the error given) when the token cannot be made.
std::unique_ptr<CKSBrokerCall> SecureCall(CKSRpcCommunicator& communicator, std::int32_t* errorCode,
                                          CKSString* errorText) {
    // The request makes its token while it is constructed, so its error code has to be looked at
    // before the request is handed to a call.
    auto request = std::make_unique<CKSSecureRpcArgs>();
    if (request->GetErrorCode() != 0) {
        SetError(errorCode, errorText, request->GetErrorCode(), request->GetErrorText());
        return nullptr;
    }
    return std::make_unique<CKSBrokerCall>(communicator, nullptr, std::move(request));
}

// Readers below test with this first when an absent member should leave the caller's value alone
// or get a default other than what a plain read gives.
bool Has(CKSRpcArgs& reply, const win::WCHAR* name) { return HasMember(reply, name); }

// Reads a number that may arrive as an int or as a double, so 50 and 50.0 both give 50. An absent
// member, or one of another type, gives 0.
double MemberDouble(CKSRpcArgs& reply, const win::WCHAR* name) {
    xmlrpc_value* value = reply.GetMember(name).GetValue();
    if (!value) return 0;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    double result = 0;
    // xmlrpc_read_double faults on an int value, so ints are read by their own function and then
    // widened.
    if (xmlrpc_value_type(value) == XMLRPC_TYPE_INT) {
        int number = 0;
        xmlrpc_read_int(&env, value, &number);
        result = number;
    } else {
        xmlrpc_read_double(&env, value, &result);
    }
    // A failed read sets the fault in this local environment. It ends here as a 0 and does not
    // reach the caller's error outs.
    if (env.fault_occurred) result = 0;
    xmlrpc_env_clean(&env);
    return result;
}

// "%d.%d.%d.%d"; parts that are missing are 0.
CKSVersion ParseVersion(const CKSString& text) {
    CKSVersion version;
    int parts[4] = {};
    // "6.5" gives 6, 5, 0, 0. Scanning stops at the first part that is not a number, and the parts
    // after it stay 0.
    std::sscanf(text.ToStdString().c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    version.m_major = parts[0];
    version.m_minor = parts[1];
    version.m_build = parts[2];
    version.m_revision = parts[3];
    return version;
}

// GetVMList checks this before it passes the member on to KSReadVMList, so an absent list and one
// of another type are both turned away.
bool IsArrayMember(CKSRpcArgs& reply, const win::WCHAR* name) {
    xmlrpc_value* value = reply.GetMember(name).GetValue();
    return value && xmlrpc_value_type(value) == XMLRPC_TYPE_ARRAY;
}

// Turns the host's architecture name into the Windows PROCESSOR_ARCHITECTURE code. The comparison
// ignores case, so "amd64" gives 9. A name that is not in the table gives 0xFFFF, the Windows
// value for an unknown architecture.
std::uint16_t Architecture(const CKSString& text) {
    const struct {
        const win::WCHAR* name;
        std::uint16_t code;
    } table[] = {{u"INTEL", 0}, {u"MIPS", 1},  {u"ALPHA", 2},         {u"PPC", 3},
                 {u"IA64", 6},  {u"AMD64", 9}, {u"IA32_ON_WIN64", 10}};
    for (const auto& row : table)
        if (win::_wcsicmp(text, row.name) == 0) return row.code;
    return 0xFFFF;
}

// Sizes come as decimal text, because the standard XML-RPC int has 32 bits and a partition can be
// larger than that: "500000000000" would not fit. Reading stops at the first character that is not
// a digit, and empty text gives 0.
std::uint64_t DecimalBytes(const CKSString& text) {
    const std::string digits = text.ToStdString();
    return digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, 10);
}

}  // namespace

// Members the reply lacks leave their fields in info unchanged, apart from the version, which is
// reset.
bool CKSAgentCommunicator::Connect(KSAGENTINFO& info, std::int32_t* errorCode, CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    // SecureCall has already filled the outs when it returns null, and Invoke is given the same
    // outs, so no error needs setting here.
    if (!call || !call->Invoke("Agent.Connect", errorCode, errorText)) return false;
    CKSRpcArgs& reply = call->Reply();
    // The reply's own token is checked before any member is copied, so info is untouched when the
    // check fails.
    if (!reply.CheckSecurityToken()) {
        SetError(errorCode, errorText, reply.GetErrorCode(), reply.GetErrorText());
        return false;
    }
    if (Has(reply, u"HOST_NAME")) info.strHostName = MemberText(reply, u"HOST_NAME");
    if (Has(reply, u"AGENT_VERSION")) {
        info.version = ParseVersion(MemberText(reply, u"AGENT_VERSION"));
    } else {
        // Without this, an info that is used again would keep the version of the host it described
        // before.
        info.version = CKSVersion();
    }
    if (Has(reply, u"AGENT_UUID")) info.strAgentId = MemberText(reply, u"AGENT_UUID");
    if (Has(reply, u"VM_HANDLERS")) info.strVMHandlers = MemberText(reply, u"VM_HANDLERS");
    if (Has(reply, u"PRODUCT_ID")) info.nProductId = reply.GetMember(u"PRODUCT_ID").GetInt();
    return true;
}

// Both outs keep their old values when the reply lacks the matching member, and the method still
// returns true. A caller that must notice this should set them beforehand.
bool CKSAgentCommunicator::GetVersion(CKSVersion& version, std::int32_t& productId, std::int32_t* errorCode,
                                      CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call || !call->Invoke("Agent.Version", errorCode, errorText)) return false;
    CKSRpcArgs& reply = call->Reply();
    if (Has(reply, u"AGENT_VERSION")) version = ParseVersion(MemberText(reply, u"AGENT_VERSION"));
    if (Has(reply, u"PRODUCT_ID")) productId = reply.GetMember(u"PRODUCT_ID").GetInt();
    return true;
}

bool CKSAgentCommunicator::GetServerInformation(KSSERVERINFO& info, std::int32_t* errorCode, CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call || !call->Invoke("Server.Information", errorCode, errorText)) return false;
    CKSRpcArgs& reply = call->Reply();
    if (Has(reply, u"HOST_NAME")) info.strHostName = MemberText(reply, u"HOST_NAME");
    if (Has(reply, u"PROCESSOR_ARCHITECTURE"))
        info.wProcessorArchitecture = Architecture(MemberText(reply, u"PROCESSOR_ARCHITECTURE"));
    // Pairs each integer member with the address of its field in info, so one loop reads them all.
    // A new integer needs one more row here.
    const struct {
        const win::WCHAR* name;
        std::int32_t* field;
    } numbers[] = {{u"NUMBER_PROCESSORS", &info.nNumberOfProcessors},
                   {u"ACTIVEPROCESSOR_MASK", &info.nActiveProcessorMask},
                   {u"NUMBER_PROCESSES", &info.nNumberOfProcesses},
                   {u"NUMBER_THREADS", &info.nNumberOfThreads},
                   {u"AVAILABLE_RAM", &info.nAvailableRam},
                   {u"AVAILABLE_VIRTUAL_RAM", &info.nAvailableVirtualRam},
                   {u"MEMORY_LOAD", &info.nMemoryLoad},
                   {u"TOTAL_RAM", &info.nTotalRam},
                   {u"TOTAL_VIRTUAL_RAM", &info.nTotalVirtualRam}};
    // A field whose member is absent keeps the value the caller passed in.
    for (const auto& n : numbers)
        if (Has(reply, n.name)) *n.field = reply.GetMember(n.name).GetInt();
    if (Has(reply, u"CPU_PERCENT")) info.dCpuPercent = MemberDouble(reply, u"CPU_PERCENT");
    if (Has(reply, u"OS")) info.strOS = MemberText(reply, u"OS");
    if (Has(reply, u"OS_VERSION")) info.strOSVersion = MemberText(reply, u"OS_VERSION");
    if (Has(reply, u"DATETIME")) {
        int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
        // The day comes before the month: a text that starts with 05/03 means 5 March. Parts that
        // cannot be read stay 0.
        std::sscanf(MemberText(reply, u"DATETIME").ToStdString().c_str(), "%d/%d/%d %d:%d:%d UTC", &day, &month,
                    &year, &hour, &minute, &second);
        win::SYSTEMTIME time{};
        time.wYear = static_cast<win::WORD>(year);
        time.wMonth = static_cast<win::WORD>(month);
        time.wDay = static_cast<win::WORD>(day);
        time.wHour = static_cast<win::WORD>(hour);
        time.wMinute = static_cast<win::WORD>(minute);
        time.wSecond = static_cast<win::WORD>(second);
        // The round trip fills the day of the week.
        win::FILETIME fileTime{};
        // SystemTimeToFileTime ignores wDayOfWeek, and the way back computes it. If the parts form
        // no valid date, the first conversion fails and time stays as parsed, with a weekday of 0.
        if (win::SystemTimeToFileTime(&time, &fileTime)) win::FileTimeToSystemTime(&fileTime, &time);
        info.dateTime = time;
    }
    if (Has(reply, u"PARTITION_LIST")) {
        // Partitions are added to the end of the list in info, which is not emptied first.
        ForEachStruct(reply.GetMember(u"PARTITION_LIST"), [&info](CKSRpcArgs& item) {
            KSSERVERPARTITIONINFO partition;
            partition.strVolume = MemberText(item, u"PARTITION_VOLUME");
            partition.strLabel = MemberText(item, u"PARTITION_LABEL");
            partition.strVMHandlers = MemberText(item, u"PARTITION_VM_HANDLERS");
            // Size and free space are sent as text and go through DecimalBytes to keep all 64
            // bits.
            partition.nSize = DecimalBytes(MemberText(item, u"PARTITION_SIZE"));
            partition.nFree = DecimalBytes(MemberText(item, u"PARTITION_FREE"));
            info.partitions.AddTail(partition);
        });
    }
    return true;
}

bool CKSAgentCommunicator::GetVMHandlers(CKSList<KSVMHANDLERINFO>* handlers, std::int32_t* errorCode,
                                         CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call || !call->Invoke("VM.Handlers", errorCode, errorText)) return false;
    if (!handlers) return true;
    // Emptied as soon as the call has succeeded, so a reply without a handler list gives an empty
    // list and true. When the call fails, the caller's list is left as it was.
    handlers->RemoveAll();
    CKSRpcArgs& reply = call->Reply();
    if (!Has(reply, u"VM_HANDLER_LIST")) return true;
    return ForEachStruct(reply.GetMember(u"VM_HANDLER_LIST"), [handlers](CKSRpcArgs& item) {
        KSVMHANDLERINFO handler;
        handler.strName = MemberText(item, u"VM_HANDLER_NAME");
        // The type is derived from the name the host sent. It must be set before the display name
        // is looked up below.
        handler.nVMType = KSGetVMType(handler.strName);
        handler.version = ParseVersion(MemberText(item, u"VM_HANDLER_VERSION"));
        handler.nCapabilities = Has(item, u"CAPABILITIES") ? item.GetMember(u"CAPABILITIES").GetInt() : 0;
        // A host that gives no limits is taken to allow one processor, and its RAM limit is stored
        // as -1.
        handler.nMaxCpu = Has(item, u"MAX_CPU") ? item.GetMember(u"MAX_CPU").GetInt() : 1;
        handler.nMaxRam = Has(item, u"MAX_RAM") ? item.GetMember(u"MAX_RAM").GetInt() : -1;
        handler.strDescription = MemberText(item, u"VM_HANDLER_DESCRIPTION");
        // Needs both the type and the version, so it comes after they are read.
        KSGetVMHandlerDisplayName(handler.nVMType, handler.version, handler.strDisplayName);
        handlers->AddTail(handler);
    });
}

bool CKSAgentCommunicator::GetHandlerConfig(CKSList<KSVNAINFO>& adapters, std::int32_t* errorCode,
                                            CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call || !call->Invoke("Handler.Config.Get", errorCode, errorText)) return false;
    CKSRpcArgs& reply = call->Reply();
    if (!Has(reply, u"HANDLER_VNA_LIST")) return true;
    // Emptied after the check for the member, unlike in GetVMHandlers: a reply without the adapter
    // list returns true and leaves the caller's entries in place.
    adapters.RemoveAll();
    return ForEachStruct(reply.GetMember(u"HANDLER_VNA_LIST"), [&adapters](CKSRpcArgs& item) {
        KSVNAINFO adapter;
        adapter.nVMType = KSGetVMType(MemberText(item, u"VM_HANDLER_NAME"));
        adapter.strVNAdapterName = MemberText(item, u"ETH_VN_ADAPTER_NAME");
        adapter.strAdapterName = MemberText(item, u"ETH_ADAPTER_NAME");
        adapters.AddTail(adapter);
    });
}

// Tries "VM.FastList" with a token first, and posts a second, hand-built call when the host
// answers that it has no such method. Any other error ends the attempt and goes to the caller.
bool CKSAgentCommunicator::GetVMList(CKSList<KSVMINFO>& list, std::int32_t* errorCode, CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call) return false;
    // The first call reports into locals, so a fault that merely leads to the fallback does not
    // appear in the caller's outs.
    std::int32_t code = 0;
    CKSString text;
    if (call->Invoke("VM.FastList", &code, &text)) {
        CKSRpcArgs& reply = call->Reply();
        if (!IsArrayMember(reply, u"VM_LIST")) return false;
        return KSReadVMList(reply.GetMember(u"VM_LIST"), list);
    }
    // An error other than the missing method is final, and is now copied to the outs.
    if (code != kUnknownMethod) {
        SetError(errorCode, errorText, code, text);
        return false;
    }
    // An older host: "VM.List" takes no parameter at all.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // CKSBrokerCall is bypassed because its request carries a token. The call is serialized by
    // hand into this buffer, with an empty parameter array. Each step runs only while env has no
    // fault, so one check after sending covers them all.
    xmlrpc_mem_block* buffer = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    xmlrpc_value* params = env.fault_occurred ? nullptr : xmlrpc_array_new(&env);
    if (!env.fault_occurred) xmlrpc_serialize_call(&env, buffer, "VM.List", params);
    // Serializing leaves the reference to params with this function, so it is released here
    // whether or not serializing worked.
    if (params) xmlrpc_DECREF(params);
    xmlrpc_value* result = nullptr;
    if (!env.fault_occurred)
        result = SendRequest(&env, XMLRPC_MEMBLOCK_CONTENTS(char, buffer), XMLRPC_MEMBLOCK_SIZE(char, buffer), false,
                             true);
    // The buffer holds the text being sent, so it can be freed only after SendRequest has
    // returned.
    if (buffer) XMLRPC_MEMBLOCK_FREE(char, buffer);
    bool ok = false;
    if (env.fault_occurred) {
        SetError(errorCode, errorText, env.fault_code, CKSString(env.fault_string ? env.fault_string : ""));
    } else {
        // The wrapper lives in this block, so it is gone before result is released below.
        CKSRpcArgs reply(result, false);
        // A reply without a transport fault can still carry the host's own error.
        // CheckResponseError returns true in that case and is given the outs.
        if (!CKSRpcCommunicator::CheckResponseError(reply, errorCode, errorText) && IsArrayMember(reply, u"VM_LIST"))
            ok = KSReadVMList(reply.GetMember(u"VM_LIST"), list);
    }
    KSReleaseRpcResult(result);
    xmlrpc_env_clean(&env);
    return ok;
}

bool CKSAgentCommunicator::GetVMStatus(const win::WCHAR* vmi, KSVMSTATUS& status, std::int32_t* errorCode,
                                       CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call) return false;
    // A null id is sent as an empty string, so the member is present in every request.
    call->Request().SetString(u"VMI", vmi ? vmi : u"");
    if (!call->Invoke("VM.Status", errorCode, errorText)) return false;
    CKSRpcArgs& reply = call->Reply();
    // Clears values from an earlier query. It happens after the call has succeeded, so a failed
    // query keeps the last known status.
    status = KSVMSTATUS();
    // A reply without a state is reported as unknown, and the call still counts as a success.
    status.nState = Has(reply, u"STATUS") ? KSGetVMState(MemberText(reply, u"STATUS")) : KS_VM_STATE_UNKNOWN;
    status.dRamPercent = MemberDouble(reply, u"RAM_PERCENT");
    status.dCpuPercent = MemberDouble(reply, u"CPU_PERCENT");
    status.nDiskUsage = reply.GetMember(u"DISK_USAGE").GetInt();
    status.nRamUsage = reply.GetMember(u"RAM_USAGE").GetInt();
    return true;
}

bool CKSAgentCommunicator::CreateVM(std::int32_t vmType, const win::WCHAR* guestOS, const win::WCHAR* displayName,
                                    const win::WCHAR* directory, bool createDirectory, std::int32_t totalRam,
                                    std::int32_t cpuCount, const CKSDeviceList& devices,
                                    const CKSList<KSNETADAPTERINFO>& adapters, CKSString& vmi,
                                    std::int32_t* errorCode, CKSString* errorText) {
    // The host is sent the name of the type's family as VM_TYPE, not the number the caller passed.
    const CKSString family = KSGetVMFamilyName(KSGetVMTypeFamily(vmType));
    // Refused with code 104 before the devices are converted or a token is made.
    if (family == u"UNKNOWN") {
        SetError(errorCode, errorText, kLocalRefusal, CKSString(u"UNKNOWN VM type creation not allowed."));
        return false;
    }
    CKSRpcArgsArray deviceArray;
    // The devices are converted before the call is built, so a list that cannot be converted stops
    // the method with nothing posted.
    if (!devices.IsEmpty() && !KSAddDeviceListToArray(devices, deviceArray, false)) return false;
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call) return false;
    CKSRpcArgs& request = call->Request();
    request.SetString(u"GUEST_OS", guestOS ? guestOS : u"");
    request.SetString(u"DISPLAY_NAME", displayName ? displayName : u"");
    request.SetInt(u"TOTAL_RAM", static_cast<std::uint32_t>(totalRam));
    request.SetInt(u"CPU_COUNT", static_cast<std::uint32_t>(cpuCount));
    request.SetString(u"DIRECTORY_NAME", directory ? directory : u"");
    request.SetBool(u"CREATE_DIRECTORY", createDirectory);
    request.SetString(u"VM_TYPE", family);
    // Empty device and adapter lists are left out of the request rather than sent as empty arrays.
    if (!devices.IsEmpty()) request.SetValue(u"DEVICE_LIST", deviceArray.GetArray());
    if (!adapters.IsEmpty()) {
        CKSRpcArgsArray adapterArray;
        KSAddNetAdaptersToArray(adapters, adapterArray);
        request.SetValue(u"ETH_LIST", adapterArray.GetArray());
    }
    if (!call->Invoke("VM.Create", errorCode, errorText)) return false;
    vmi = MemberText(call->Reply(), u"VMI");
    // A create call that succeeds but returns no id counts as a failure, since the caller could
    // not address the new machine.
    return !vmi.IsEmpty();
}

namespace {

// The calls that send VMI and read nothing.
bool PostVmi(CKSRpcCommunicator& communicator, const char* method, const win::WCHAR* vmi, std::int32_t* errorCode,
             CKSString* errorText, const std::function<void(CKSRpcArgs&)>& members = nullptr) {
    // Sets VMI first, then lets members add what the method needs, then posts. The callback runs
    // before this function returns, so callers may capture their locals by reference.
    auto call = SecureCall(communicator, errorCode, errorText);
    if (!call) return false;
    call->Request().SetString(u"VMI", vmi ? vmi : u"");
    // A call without further members passes no function, and an empty std::function throws when it
    // is called.
    if (members) members(call->Request());
    return call->Invoke(method, errorCode, errorText);
}

}  // namespace

bool CKSAgentCommunicator::DeleteVM(const win::WCHAR* vmi, bool deleteDisks, std::int32_t* errorCode,
                                    CKSString* errorText) {
    return PostVmi(*this, "VM.Delete", vmi, errorCode, errorText,
                   [deleteDisks](CKSRpcArgs& request) { request.SetBool(u"DELETE_DISKS", deleteDisks); });
}

bool CKSAgentCommunicator::StartVM(const win::WCHAR* vmi, CKSRpcArgs* startParameters, std::int32_t* errorCode,
                                   CKSString* errorText) {
    return PostVmi(*this, "VM.Start", vmi, errorCode, errorText, [startParameters](CKSRpcArgs& request) {
        // Without start parameters the request carries VMI and no further member from here.
        if (!startParameters) return;
        const std::int32_t count = startParameters->GetMemberCount();
        CKSRpcValue member = startParameters->GetFirstMember();
        // Walks the members with the cursor that startParameters keeps itself, so the caller's own
        // position in it is moved. The loop ends at the count, or earlier at a member without a
        // value.
        for (std::int32_t i = 0; i < count && member.GetValue(); ++i, member = startParameters->GetNextMember())
            request.SetValue(member.GetName(), member.GetValue());
    });
}

bool CKSAgentCommunicator::StopVM(const win::WCHAR* vmi, std::int32_t* errorCode, CKSString* errorText) {
    return PostVmi(*this, "VM.Stop", vmi, errorCode, errorText);
}

bool CKSAgentCommunicator::ResetVM(const win::WCHAR* vmi, std::int32_t* errorCode, CKSString* errorText) {
    return PostVmi(*this, "VM.Reset", vmi, errorCode, errorText);
}

bool CKSAgentCommunicator::SetDeviceConfig(const win::WCHAR* vmi, const CKSDeviceList& devices,
                                           std::int32_t* errorCode, CKSString* errorText) {
    // An empty list is refused here, so this call cannot be used to remove all devices from a
    // machine.
    if (devices.IsEmpty()) {
        SetError(errorCode, errorText, kLocalRefusal, CKSString(u"Device list is empty"));
        return false;
    }
    CKSRpcArgsArray deviceArray;
    if (!KSAddDeviceListToArray(devices, deviceArray, false)) return false;
    // The array is captured by reference, which holds because PostVmi uses the function before it
    // returns.
    return PostVmi(*this, "VM.Device.Config.Set", vmi, errorCode, errorText, [&deviceArray](CKSRpcArgs& request) {
        request.SetValue(u"DEVICE_LIST", deviceArray.GetArray());
    });
}

bool CKSAgentCommunicator::AttachFloppy(const win::WCHAR* vmi, const win::BYTE* image, std::size_t length,
                                        std::int32_t* errorCode, CKSString* errorText) {
    return PostVmi(*this, "VM.Floppy.Attach", vmi, errorCode, errorText, [image, length](CKSRpcArgs& request) {
        // A null image forces the length to 0, whatever length the caller gave, so no bytes are
        // read through the null pointer.
        request.SetBase64(u"FLOPPY_IMAGE", image, image ? length : 0);
    });
}

bool CKSAgentCommunicator::DetachFloppy(const win::WCHAR* vmi, std::int32_t* errorCode, CKSString* errorText) {
    return PostVmi(*this, "VM.Floppy.Detach", vmi, errorCode, errorText);
}

bool CKSAgentCommunicator::AttachCD(const win::WCHAR* vmi, CKSString& cdId, std::int32_t* errorCode,
                                    CKSString* errorText) {
    // Does not go through PostVmi, because that helper keeps the reply to itself and the id of the
    // attached CD is needed here.
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call) return false;
    call->Request().SetString(u"VMI", vmi ? vmi : u"");
    call->Request().SetBool(u"VM_TOOLS", true);
    if (!call->Invoke("VM.CD.Attach", errorCode, errorText)) return false;
    // When the reply has no id, cdId keeps its old value and the method still returns true.
    if (Has(call->Reply(), u"ID")) cdId = MemberText(call->Reply(), u"ID");
    return true;
}

bool CKSAgentCommunicator::DetachCD(const win::WCHAR* vmi, const win::WCHAR* cdId, std::int32_t* errorCode,
                                    CKSString* errorText) {
    // The id is the one AttachCD returned. Null is sent as an empty string.
    return PostVmi(*this, "VM.CD.Detach", vmi, errorCode, errorText,
                   [cdId](CKSRpcArgs& request) { request.SetString(u"ID", cdId ? cdId : u""); });
}

bool CKSAgentCommunicator::Log(const win::WCHAR* level, const win::WCHAR* message, std::int32_t* errorCode,
                               CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call) return false;
    CKSRpcArgs& request = call->Request();
    // Left out while the instance id is empty, instead of sending an empty member.
    if (!m_agentInstanceId.IsEmpty()) request.SetString(u"AGENT_INSTANCE_UUID", m_agentInstanceId);
    request.SetString(u"LEVEL", level ? level : u"");
    CKSString mac;
    {
        // The inner block ends the WMI object before the message is built and posted.
        CKSWmi wmi(u"root\\CIMV2", false);
        // A failed lookup does not stop the log call. The text is emptied so that nothing left in
        // it becomes a prefix.
        if (!wmi.GetMACAddress(mac)) mac.Empty();
    }
    CKSString text(message ? message : u"");
    // With a MAC address found, a message "started" goes out as the address in square brackets, a
    // space and then "started". Otherwise it goes out unchanged.
    if (!mac.IsEmpty()) text.Format(u"[%s] %s", static_cast<const win::WCHAR*>(mac), message ? message : u"");
    request.SetString(u"MESSAGE", text);
    return call->Invoke("Agent.Log", errorCode, errorText);
}

bool CKSAgentCommunicator::ValidateCredentials(const win::WCHAR* user, const win::WCHAR* password,
                                               std::int32_t* errorCode, CKSString* errorText) {
    auto call = SecureCall(*this, errorCode, errorText);
    if (!call) return false;
    // User and password are joined by a colon, and null counts as empty: "ann" with a null
    // password gives "ann:".
    std::u16string text = std::u16string(user ? user : u"") + u":" + (password ? password : u"");
    std::vector<win::BYTE> bytes;
    // Each UTF-16 unit is written low byte first, whatever the byte order of the machine: "A"
    // becomes 0x41, 0x00. Four characters thus give eight bytes.
    for (char16_t c : text) {
        bytes.push_back(static_cast<win::BYTE>(c & 0xFF));
        bytes.push_back(static_cast<win::BYTE>(c >> 8));
    }
    // Has to come before the fill below, which zeroes the bytes read here.
    call->Request().SetBase64(u"CREDENTIALS", bytes.data(), bytes.size());
    // The call buffer is wiped when the call ends; the copies here go too.
    std::fill(bytes.begin(), bytes.end(), 0);
    std::fill(text.begin(), text.end(), u'\0');
    return call->Invoke("Agent.ValidateCredentials", errorCode, errorText);
}
