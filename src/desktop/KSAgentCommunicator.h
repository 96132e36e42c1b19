// The session program's XML-RPC client of the agent on this machine: "Agent.Register" at
// start-up and "Agent.SessionNotification" for the session's idle events, on 127.0.0.1 at the
// port the agent publishes in the desktop settings block, with the message token.
#pragma once
#include "desktop/KSDeviceInventory.h"
#include "desktop/KSVMHostRecords.h"
#include "desktop/KSVMRecords.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/transport/KSRpcCommunicator.h"
#include "shared/foundation/KSString.h"

#include <cstddef>
#include <cstdint>

// What "Agent.Register" answers.
struct KSAgentRegistration {
    win::DWORD versionMajor = 0;
    win::DWORD versionMinor = 0;
    win::DWORD versionBuild = 0;
    win::DWORD versionRevision = 0;
    CKSString agentId;
    CKSString agentInstanceId;
    win::DWORD capabilities = 0;
};

class CKSAgentCommunicator : public CKSRpcCommunicator {
public:
    // Error code of a notification without an event.
    static constexpr std::int32_t kUnknownEvent = 111;

    // Switches the process's security token on, for the life of the process.
    CKSAgentCommunicator(const win::WCHAR* address = nullptr, win::USHORT port = 8080);
    ~CKSAgentCommunicator() override;

    // The outs may be null. False with the fault, the reply's ERROR and ERROR_TEXT, or the
    // failed check of the reply's token.
    bool Register(KSAgentRegistration& result, std::int32_t* errorCode, CKSString* errorText);
    // An event code 0 posts nothing and fails with 111.
    bool SessionNotification(std::int32_t eventCode, const win::WCHAR* user, const win::WCHAR* domain,
                             std::int32_t* errorCode, CKSString* errorText);

    // The client of a virtual-machine host agent; nothing in the program calls it. Each posts one
    // call with the token and CALL_GUID; false with the fault or the reply's ERROR and ERROR_TEXT
    // in the outs (both may be null).
    bool Connect(KSAGENTINFO& info, std::int32_t* errorCode = nullptr, CKSString* errorText = nullptr);
    bool GetVersion(CKSVersion& version, std::int32_t& productId, std::int32_t* errorCode = nullptr,
                    CKSString* errorText = nullptr);
    bool GetServerInformation(KSSERVERINFO& info, std::int32_t* errorCode = nullptr, CKSString* errorText = nullptr);
    // A null list posts the call and reads nothing.
    bool GetVMHandlers(CKSList<KSVMHANDLERINFO>* handlers, std::int32_t* errorCode = nullptr,
                       CKSString* errorText = nullptr);
    bool GetHandlerConfig(CKSList<KSVNAINFO>& adapters, std::int32_t* errorCode = nullptr,
                          CKSString* errorText = nullptr);
    // "VM.FastList", or "VM.List" without parameters from a host that lacks it.
    bool GetVMList(CKSList<KSVMINFO>& list, std::int32_t* errorCode = nullptr, CKSString* errorText = nullptr);
    bool GetVMStatus(const win::WCHAR* vmi, KSVMSTATUS& status, std::int32_t* errorCode = nullptr,
                     CKSString* errorText = nullptr);
    bool CreateVM(std::int32_t vmType, const win::WCHAR* guestOS, const win::WCHAR* displayName,
                  const win::WCHAR* directory, bool createDirectory, std::int32_t totalRam, std::int32_t cpuCount,
                  const CKSDeviceList& devices, const CKSList<KSNETADAPTERINFO>& adapters, CKSString& vmi,
                  std::int32_t* errorCode = nullptr, CKSString* errorText = nullptr);
    bool DeleteVM(const win::WCHAR* vmi, bool deleteDisks, std::int32_t* errorCode = nullptr,
                  CKSString* errorText = nullptr);
    // The members of startParameters (but its token) follow VMI.
    bool StartVM(const win::WCHAR* vmi, CKSRpcArgs* startParameters, std::int32_t* errorCode = nullptr,
                 CKSString* errorText = nullptr);
    bool StopVM(const win::WCHAR* vmi, std::int32_t* errorCode = nullptr, CKSString* errorText = nullptr);
    bool ResetVM(const win::WCHAR* vmi, std::int32_t* errorCode = nullptr, CKSString* errorText = nullptr);
    bool SetDeviceConfig(const win::WCHAR* vmi, const CKSDeviceList& devices, std::int32_t* errorCode = nullptr,
                         CKSString* errorText = nullptr);
    bool AttachFloppy(const win::WCHAR* vmi, const win::BYTE* image, std::size_t length,
                      std::int32_t* errorCode = nullptr, CKSString* errorText = nullptr);
    bool DetachFloppy(const win::WCHAR* vmi, std::int32_t* errorCode = nullptr, CKSString* errorText = nullptr);
    bool AttachCD(const win::WCHAR* vmi, CKSString& cdId, std::int32_t* errorCode = nullptr,
                  CKSString* errorText = nullptr);
    bool DetachCD(const win::WCHAR* vmi, const win::WCHAR* cdId, std::int32_t* errorCode = nullptr,
                  CKSString* errorText = nullptr);
    bool Log(const win::WCHAR* level, const win::WCHAR* message, std::int32_t* errorCode = nullptr,
             CKSString* errorText = nullptr);
    bool ValidateCredentials(const win::WCHAR* user, const win::WCHAR* password, std::int32_t* errorCode = nullptr,
                             CKSString* errorText = nullptr);

    CKSString m_agentInstanceId;  // sent by "Agent.Log" when not empty
};
