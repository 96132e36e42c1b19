/*
 * Performs one update check and, when the broker names a newer client, installs it. Run waits for
 * the network, asks the broker for its policy with pauses between the attempts, and passes the
 * download path to Upgrade. Upgrade fetches the installer, saves it in a private folder, checks
 * its signature, starts it and ends the process. Both take the broker settings from the service
 * object's configuration, and Run stops early without that object. Winsock has to be up first, so
 * Run calls StartWinsock, and the destructor releases it.
 */
#include "connect/update/KSKestrovaUpdate.h"

#include "connect/update/KSKestrovaUpdateService.h"
#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "platform/net/Winsock.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/security/WinTrust.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSSetupFile.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/Log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace win;

namespace {

constexpr const WCHAR* kClientName = u"KestrovaConnect";
// Used for the download when the communicator reports port 0.
constexpr USHORT kBrokerPort = 443;

// The broker's certificate is checked as the client checks it: the system store plus the
// client key's BrokerCAFile, verification off only with BrokerCertificateCheck 0.
kes::KesSSLClientTrust BrokerTrust(CKSConnectConfig& config) {
    kes::KesSSLClientTrust trust;
    trust.verifyServer = config.GetDWORD(u"BrokerCertificateCheck", 1) != 0;
    // The size is handed over in bytes, not characters: 261 characters of two bytes make 522.
    WCHAR file[MAX_PATH + 1] = {};
    if (config.ReadString(u"BrokerCAFile", file, sizeof file)) trust.caFile = file;
    return trust;
}

// What a failed check means, for the one line that reports it.
const WCHAR* CheckReason(const KSSetupCheck& check) {
    // The two publisher flags go before the trust code. With trust 0 and otherPublisher set, the
    // switch alone would reach its default and call the signature invalid, hiding the real reason.
    if (check.noPublisher) return u"no publisher certificate to check it against";
    if (check.otherPublisher) return u"signed by another publisher";
    switch (check.trust) {
    case TRUST_E_NOSIGNATURE: return u"not signed";
    case TRUST_E_BAD_DIGEST: return u"changed after it was signed";
    case CERT_E_UNTRUSTEDROOT: return u"signed under an authority this machine does not trust";
    case CERT_E_REVOKED: return u"the signer's certificate is revoked";
    case CERT_E_EXPIRED: return u"the signer's certificate is out of its validity";
    case CERT_E_WRONG_USAGE: return u"the signer's certificate is not for code signing";
    // The signature may be sound: what failed is the revocation check, which an administrator
    // mends with a current revocation list.
    case CRYPT_E_REVOCATION_OFFLINE:
        return u"the revocation of the signer's certificate could not be checked (no current revocation list of its "
               u"authority)";
    case CRYPT_E_NO_REVOCATION_CHECK: return u"the revocation of the signer's certificate could not be checked";
    default: return u"the signature is not valid";
    }
}

CKSString VersionText(const CKSVersion& v) {
    CKSString text;
    text.Format(u"%d.%d.%d.%d", v.m_major, v.m_minor, v.m_build, v.m_revision);
    return text;
}

}  // namespace

CKSKestrovaUpdate::~CKSKestrovaUpdate() {
    if (m_bWinsockStarted) WSACleanup();
}

bool CKSKestrovaUpdate::StartWinsock() {
    // A repeated call must not start Winsock again, because the destructor makes a single
    // WSACleanup.
    if (m_bWinsockStarted) return true;
    kes::Log::Inf(u"Initializing Kestrova Update service");
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        kes::Log::Err(u"Socket error: {}, Unable to start winsock", kes::SystemUtils::GetInstance()->GetLastSocketError());
        // The pair belongs together: ERROR_SERVICE_SPECIFIC_ERROR tells the service manager to
        // read the second code, here 1. WinMain also returns that second code from the process.
        if (CKSKestrovaUpdateService* service = CKSKestrovaUpdateService::GetInstance())
            service->SetExitCodes(ERROR_SERVICE_SPECIFIC_ERROR, 1);
        return false;
    }
    m_bWinsockStarted = true;
    return true;
}

void CKSKestrovaUpdate::Run() {
    if (!StartWinsock()) return;
    CKSKestrovaUpdateService* service = CKSKestrovaUpdateService::GetInstance();
    if (!service) return;
    CKSConnectConfig& config = service->GetConfig();

    kes::Log::Trc(u"Waiting for network...");
    DWORD networkError = 0;
    CKSString networkText;
    // Waits up to 3,600,000 ms, one hour, since a service started at boot can run before the
    // network is up.
    if (!KSWaitForNetwork(kNetworkWaitMs, &networkError, &networkText)) {
        kes::Log::Err(u"Unable to acertain network availability, error {}, {}", networkError, networkText);
        return;
    }

    // The client's communicator: pinned address, the client's name, DNS discovery on.
    auto communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, true, true);
    communicator->SetOwnId(config.GetClientID());
    communicator->SetClientName(kClientName);
    communicator->SetAutoDiscover(true);
    // Trust and address are set before the first GetPolicy call, so the first request already runs
    // under the configured certificate rules.
    communicator->SetTrust(BrokerTrust(config));
    communicator->SetBrokerAddress(config.GetBrokerAddress(), 0, 0);
    auto policy = std::make_unique<CKSGeneralPolicy>();

    kes::Log::Trc(u"Getting broker({}) policy", kes::Log::Obfuscate(communicator->GetAddress()));
    const ULONGLONG start = GetTickCount64();
    ULONGLONG elapsed = 0;
    DWORD wait = kFirstWaitMs;
    std::int32_t errorCode = 0;
    CKSString errorText;
    bool got = false;
    // If the calls themselves took no time, the pauses would be 5, 25, 45 and 65 seconds, then
    // five of 10, then 30, 50 and 70. That is 340 seconds in all, past the limit of 300, so the
    // loop ends there.
    for (;;) {
        // Cleared on each pass, so that the final message reports the last attempt and not a
        // leftover of an earlier one.
        errorCode = 0;
        errorText = u"";
        if (communicator->GetPolicy(kClientKind, kOwnVersion, *policy, &errorCode, &errorText)) {
            got = true;
            break;
        }
        // A network error with no address at all leaves nobody to ask, so it ends the loop at once
        // instead of after minutes of retries.
        if (errorCode == KS_RPC_NETWORK_ERROR && communicator->GetAddress().IsEmpty()) break;
        kes::Log::Dig(u"Unable to get policy from broker, error {}, {}, next attempt in {} sec", errorCode, errorText,
                      wait / 1000);
        Sleep(wait);
        // elapsed still holds the time of the previous pass here, because it is renewed on the
        // next line. After the 65 second pause it is 75 seconds, inside the window, so the next
        // pause drops to 10.
        wait = elapsed >= kWindowFromMs && elapsed <= kWindowToMs ? kWindowWaitMs : wait + kWaitGrowthMs;
        elapsed = GetTickCount64() - start;
        // Tested after the pause, so no further attempt follows the one that crosses the limit.
        if (elapsed >= kGiveUpMs) break;
    }
    if (!got) {
        kes::Log::Err(u"Unable to get policy from broker({}), error {}, {}",
                      kes::Log::Obfuscate(communicator->GetAddress()), errorCode, errorText);
        return;
    }

    CKSString own(kOwnVersion);
    const CKSVersion ownVersion(own);
    // Strictly greater: an equal or older version in the policy starts nothing, so the client is
    // not downgraded.
    if (policy->m_updateVersion.Compare(ownVersion) > 0) {
        kes::Log::Trc(u"Found new version({}) of Kestrova Connect, upgrading", VersionText(policy->m_updateVersion));
        Upgrade(communicator->GetAddress(), communicator->GetPort(), policy->m_clientUrl);
    } else {
        kes::Log::Trc(u"No new version of Kestrova Connect");
    }
}

void CKSKestrovaUpdate::Upgrade(const WCHAR* address, USHORT port, const WCHAR* clientPath) {
    kes::Log::Trc(u"Upgrading Kestrova Connect");
    CKSKestrovaUpdateService* service = CKSKestrovaUpdateService::GetInstance();
    CKSHttp http(kClientName, 0);
    http.SetUseSsl(true);
    if (service) http.m_trust = BrokerTrust(service->GetConfig());
    std::uint64_t size = 0;
    // The body is used until the file is saved, which is why FreeResponse waits until after
    // KSSaveSetupFile.
    const char* body = http.GetFile(address, clientPath, port ? port : kBrokerPort, &size);
    if (!body || size == 0) {
        kes::Log::Err(u"Unable to retrieve upgrade file, error {}, {}", http.GetErrorCode(), http.GetErrorText());
        return;
    }

    // Only the path's last component names the file, in a new private folder of this account's
    // temporary folder: nothing planted there in advance can be the file that runs.
    const std::u16string name = KSSetupFileName(clientPath);
    WCHAR temp[MAX_PATH + 1] = {};
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small. Up to
    // 260 characters fit beside the terminator, so a larger result means that temp holds no usable
    // path.
    const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    std::u16string folder;
    int dir = -1;
    if (!KSIsPlainFileName(name)) {
        // The error is set by hand so that the shared failure message below has a reason to print,
        // as no system call failed here.
        SetLastError(ERROR_INVALID_NAME);
    } else if (tempLength == 0 || tempLength > MAX_PATH) {
        SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
        dir = KSMakeSetupFolder(std::u16string(temp, tempLength), folder);
    }
    const bool saved = dir >= 0 && KSSaveSetupFile(dir, name, body, size);
    // Read before close and FreeResponse, which may overwrite the last error.
    const DWORD saveError = GetLastError();
    if (dir >= 0) ::close(dir);
    http.FreeResponse();
    const std::u16string path = folder + u"\\" + name;
    if (!saved) {
        if (!folder.empty()) ::rmdir(ToLinuxPath(folder).c_str());
        kes::Log::Err(u"Unable to save upgrade file, error {}", saveError);
        return;
    }

    const KSSetupCheck check = KSCheckSetupFile(path, u"update");
    // The check stands between saving and starting, so a file that fails it is not run. The file
    // is deleted before its folder because rmdir removes only an empty one.
    if (!check.passed) {
        kes::Log::Err(u"Upgrade file({}) failed the signature check, error {:#010x}, {}", path.c_str(),
                      static_cast<DWORD>(check.trust), CheckReason(check));
        ::unlink(ToLinuxPath(path).c_str());
        ::rmdir(ToLinuxPath(folder).c_str());
        return;
    }

    // The quotes keep a path with blanks in one piece. The silent switches matter because nobody
    // can answer a prompt in a service's session.
    const std::u16string commandLine = u"\"" + path + u"\" /NORUN /SP- /VERYSILENT /SUPPRESSMSGBOXES";
    PROCESS_INFORMATION process{};
    if (!KSStartSetupFile(path, commandLine, DETACHED_PROCESS | NORMAL_PRIORITY_CLASS, process)) {
        kes::Log::Err(u"Unable to start upgrade process, error {}", GetLastError());
        return;
    }
    kes::Log::Trc(u"Started upgrade process");
    // Closing the handles does not end the installer, which runs on by itself.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // The installer replaces the client and this program: the process ends here, without a
    // final service status, its log closed first.
    if (service) service->GetLog().Close();
    // _Exit runs no destructors and does not flush the C streams, so they are flushed by hand
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
}
