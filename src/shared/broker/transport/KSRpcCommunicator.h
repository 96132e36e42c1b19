// One XML-RPC endpoint: a broker (or the local agent) at an address and port, with the time to
// live of an address found by DNS discovery. Posts serialised calls over HTTPS to "/RPC2",
// turns transport failures into faults, rediscovers the broker when the address expires and
// checks whether an address answers as a broker.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"
#include "shared/broker/transport/KSDns.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <xmlrpc-c/base.h>

#include <cstddef>
#include <cstdint>

class CKSRpcArgs;

// The fault code of a call that could not be sent at all.
constexpr std::int32_t KS_RPC_NETWORK_ERROR = -504;

class CKSRpcCommunicator : public IKSDnsCallback {
public:
    class IKSCallback {
    public:
        virtual void OnAddressChanged(const win::WCHAR* address, win::USHORT port) = 0;

    protected:
        ~IKSCallback() = default;
    };

    static constexpr int kRequestPathSize = 512;
    // A discovery waits this long for one running on another endpoint before it looks again.
    static constexpr int kDiscoveryWaitSeconds = 120;
    // The version page is never awaited without a bound: a broker that accepts and never
    // answers would hang the check. Used when the caller gives no time-out.
    static constexpr int kVersionPageTimeoutSeconds = 30;

    CKSRpcCommunicator(const win::WCHAR* address, win::USHORT port, bool pinIp, const win::WCHAR* clientName);
    // The candidate check of DNS discovery: a TCP test, then the version page.
    std::int32_t PortCheck(const win::WCHAR* host, win::WORD port, CKSString& errorText, int timeoutSeconds) override;
    virtual ~CKSRpcCommunicator();
    CKSRpcCommunicator(const CKSRpcCommunicator&) = delete;
    CKSRpcCommunicator& operator=(const CKSRpcCommunicator&) = delete;

    // True when the address changed; the time to live and its start are stored in every case.
    virtual bool SetAddress(const win::WCHAR* address, win::USHORT port, std::int64_t ttlSeconds,
                            std::int64_t ttlStartSeconds, bool notify);

    // Posts the call; the parsed reply (release with KSReleaseRpcResult) or null with the fault
    // in env. The call bytes are zeroed before it returns, on every path.
    xmlrpc_value* SendRequest(xmlrpc_env* env, char* bytes, std::size_t count, bool shortTimeout, bool retry);
    // True when the reply is an error: the wrapper's own fault, or a nonzero int ERROR with
    // ERROR_TEXT. Both outs may be null.
    static bool CheckResponseError(CKSRpcArgs& reply, std::int32_t* errorCode, CKSString* errorText);
    // 0 when host:port answers as a broker, else an error code. Null host and port 0 mean the
    // current address; only that check may rediscover.
    std::int32_t CheckConnection(const win::WCHAR* host, win::USHORT port, CKSVersion* version, CKSString* errorText,
                                 int timeoutSeconds, bool autoDetect);
    bool AutoDetectAddress(bool tryCurrentFirst);
    bool RestoreConfiguredAddress();
    bool IsBrokerAddress(const win::WCHAR* address);

    // Copies under the lock, for callers on other threads.
    CKSString GetAddress();
    CKSString GetConfiguredAddress();
    CKSString GetResolvedAddress();
    win::USHORT GetPort();
    std::int64_t GetTtl();
    std::int64_t GetTtlStart();

    void SetClientName(const win::WCHAR* clientName);  // under the lock
    CKSString GetClientName();
    // The language of system error texts (default LANG_USER_DEFAULT, 1024).
    void SetLangId(win::DWORD langId);                  // under the lock
    win::DWORD GetLangId();
    void SetAutoDiscover(bool autoDiscover);            // under the lock
    bool GetAutoDiscover();
    // Set by programs before calls are made; not locked.
    void SetCallback(IKSCallback* callback) { m_pCallback = callback; }
    void SetCertificateFolder(const win::WCHAR* folder) { m_strCertificateFolder = folder; }
    // How the broker's certificate is checked: verified, with an optional extra CA file.
    void SetTrust(const kes::KesSSLClientTrust& trust) { m_trust = trust; }
    const kes::KesSSLClientTrust& GetTrust() const { return m_trust; }

    const CKSString& GetClusterId() const { return m_strClusterId; }
    const CKSString& GetBrokerPublicKey() const { return m_strBrokerPublicKey; }
    const CKSString& GetTrustedBrokers() const { return m_strTrustedBrokers; }
    const CKSVersion& GetBrokerVersion() const { return m_brokerVersion; }
    CKSVersion& GetBrokerVersion() { return m_brokerVersion; }  // the agent writes its text
    const win::WCHAR* GetRequestPath() const { return m_szRequestPath; }
    bool GetPinIp() const { return m_bPinIp; }
    win::CRITICAL_SECTION* GetLock() { return &m_lock; }

    // Seconds since the system started (tick count / 1000), the clock of the time to live.
    static std::int64_t NowSeconds();

    // The request text of a DMP dump: the values of PASSWORD, ENCRYPTED_PASSWORD, PIN, TOKEN,
    // SECURE_PASSWORD and CREDENTIALS starred, at every occurrence. Stops at a zero byte.
    static void MaskSecrets(char* text, std::size_t length);

protected:

    // The version page "/index.pl?action=cb_version" from host:port; the reply text (empty
    // when none) and the HTTP client's error code, text and TLS state.
    struct VersionPage {
        std::string body;
        int errorCode = 0;
        CKSString errorText;
        bool sslFailure = false;
        bool sslInitialized = false;
    };
    VersionPage GetVersionPage(const win::WCHAR* host, win::USHORT port, int timeoutSeconds);
    bool AddressExpired() const;  // under the lock

    CKSString m_strAddress;            // where requests go
    CKSString m_strConfiguredAddress;  // the name last given to SetAddress
    CKSString m_strResolvedAddress;    // its IP text, empty when not resolved
    win::USHORT m_nPort = 0;
    std::int64_t m_nTtl = 0;           // seconds; 0 never expires
    std::int64_t m_nTtlStart = 0;      // seconds since the system started
    CKSString m_strClusterId;          // filled by the agent's registration
    CKSString m_strBrokerPublicKey;
    CKSString m_strTrustedBrokers;
    IKSCallback* m_pCallback = nullptr;  // not owned
    bool m_bInCallback = false;
    CKSString m_strClientName;         // the User-Agent of every request
    CKSVersion m_brokerVersion;
    win::WCHAR m_szRequestPath[kRequestPathSize + 1] = {};
    bool m_bPinIp = false;
    win::CRITICAL_SECTION m_lock{};
    bool m_bAutoDiscover = false;
    win::DWORD m_langId = 0;           // LANG_USER_DEFAULT
    CKSString m_strCertificateFolder;
    kes::KesSSLClientTrust m_trust;
};
