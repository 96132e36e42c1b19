/*
 * Sets up a broker endpoint and gathers the identity facts that its calls send. Both constructors
 * hand port 443 to the base class and end in Init, which stores the ids and reads the account, the
 * USB redirector version and the computer UUID. An account or UUID that cannot be read ends up
 * empty and does not stop construction.
 */
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/devices/KSUSBApi.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

namespace {

// The process's account. The token user; the turn of a flat domain into its DNS name belongs
// to the account helpers and is not done here yet.
bool ReadProcessAccount(CKSString& name, CKSString& domain) {
    if (KSGetTokenUser(name, domain, nullptr)) return true;
    // Clears both, so that a failed read cannot leave a name without its domain.
    name.Empty();
    domain.Empty();
    return false;
}

bool ReadComputerUuid(CKSString& uuid, win::HRESULT& result, CKSString& errorText) {
    CKSWmi wmi(u"root\\CIMV2", true);
    if (wmi.GetComputerUUID(uuid)) return true;
    uuid.Empty();
    // Code and text have to be fetched here, because the WMI object ends with this function.
    result = wmi.GetLastResult();
    errorText = wmi.GetErrorText();
    return false;
}

}  // namespace

CKSBrokerCommunicator::CKSBrokerCommunicator(const win::WCHAR* ownId, const win::WCHAR* instanceId,
                                             const win::WCHAR* clientName, const win::WCHAR* address,
                                             bool autoDiscover, bool pinIp, const KSENCLOSUREINFO* enclosure)
    : CKSRpcCommunicator(address, 443, pinIp, clientName) {
    // Copied, so the caller's record need not outlive this object.
    if (enclosure) m_enclosure = *enclosure;
    Init(autoDiscover, ownId, instanceId);
}

CKSBrokerCommunicator::CKSBrokerCommunicator(const win::WCHAR* address, bool autoDiscover, bool pinIp)
    : CKSRpcCommunicator(address, 443, pinIp, u"KestrovaClient") {
    Init(autoDiscover, nullptr, nullptr);
}

CKSBrokerCommunicator::~CKSBrokerCommunicator() = default;

void CKSBrokerCommunicator::Init(bool autoDiscover, const win::WCHAR* ownId, const win::WCHAR* instanceId) {
    m_strOwnId = ownId ? ownId : u"";
    m_strInstanceId = instanceId ? instanceId : u"";
    SetAutoDiscover(autoDiscover);
    ReadProcessAccount(m_strAccountName, m_strAccountDomain);
    KSGetUSBRedirectorVersion(&m_usbRedirectorVersion);
    win::HRESULT result = 0;
    CKSString errorText;
    if (!ReadComputerUuid(m_strComputerId, result, errorText)) {
        // The cast prints a negative HRESULT as its usual eight hex digits: -2147467259 becomes
        // 0x80004005.
        kes::Log::Wrn(u"Unable to retrieve computer UUID, error {:#010x}, {}", static_cast<std::uint32_t>(result),
                      errorText);
        m_strComputerId.Empty();
    }
}

bool CKSBrokerCommunicator::SetBrokerAddress(const win::WCHAR* address, std::int64_t ttlSeconds,
                                             std::int64_t ttlStartSeconds) {
    return SetAddress(address, 443, ttlSeconds, ttlStartSeconds, true);
}

void CKSBrokerCommunicator::SetViewerPath(const win::WCHAR* type, const win::WCHAR* path) {
    if (!type) return;
    // GetNext moves the position on before the comparison, and the loop does not stop at a match,
    // so several viewers of one type all get the path. A null path empties it.
    for (POSITION position = m_viewers.GetHeadPosition(); position;) {
        KSVIEWERINFO& viewer = m_viewers.GetNext(position);
        if (viewer.type == type) viewer.path = path ? path : u"";
    }
}

bool CKSBrokerCommunicator::EncryptPassword(const win::WCHAR* text, std::vector<win::BYTE>& encrypted,
                                            std::int32_t* errorCode, CKSString* errorText) {
    return KSEncryptPassword(text, encrypted, errorCode, errorText);
}
