/*
 * Takes a setup from bytes in memory to a running process: open or make a private folder, save the
 * bytes through its descriptor, check the signature of the saved file, start it. A folder
 * descriptor that is returned belongs to the caller, who closes it. The order matters: the folder
 * is made private before anything is written into it, and the start does no checking of its own,
 * so the check must come first. The folder and save steps report failure through the thread's last
 * error, translated from errno by ErrorOf.
 */
#include "shared/foundation/KSSetupFile.h"

#include "platform/file/Path.h"
#include "platform/rt/WinError.h"
#include "platform/security/WinTrust.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

using namespace win;

namespace {

constexpr const WCHAR* kPublisherFile = u"publisher.cer";

// Folds errno into a few Windows codes. A link met by O_NOFOLLOW (ELOOP) and a name already taken
// (EEXIST) both read as access denied; anything not listed, a full disk included, becomes a write
// fault.
DWORD ErrorOf(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENOTDIR:
    case EEXIST:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_WRITE_FAULT;
    }
}

// The signature check of a file; with `signer`, the signer's certificate of a file that passed.
LONG VerifyFile(const std::u16string& path, std::string* signer) {
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is checked for the whole chain, not just for the signer's certificate.
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // VERIFY keeps the provider's state open, so that the signer can be read from it; the CLOSE
    // call below frees it and has to run whatever the result was.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(nullptr, &action, &data);
    if (result == ERROR_SUCCESS && signer) {
        CRYPT_PROVIDER_SGNR* first =
            WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
        CRYPT_PROVIDER_CERT* leaf = WTHelperGetProvCertFromChain(first, 0);
        // The certificate bytes belong to the provider's state, so they are copied out before the
        // state is closed.
        if (leaf && leaf->pCert)
            signer->assign(reinterpret_cast<const char*>(leaf->pCert->pbCertEncoded), leaf->pCert->cbCertEncoded);
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return result;
}

// Whose setups this program runs: the signer of the running program when it is signed, else
// the trust folder's publisher certificate; empty when there is neither.
std::string ExpectedPublisher(const WCHAR* programLabel) {
    WCHAR program[MAX_PATH] = {};
    std::string signer;
    if (GetModuleFileNameW(nullptr, program, MAX_PATH) != 0) {
        const LONG own = VerifyFile(program, &signer);
        if (own == ERROR_SUCCESS) return signer;
        // A program whose own signature fails names no one.
        if (own != TRUST_E_NOSIGNATURE && own != CRYPT_E_FILE_ERROR) {
            kes::Log::Err(u"Unable to verify the {} program's signature, error {:#010x}", programLabel,
                          static_cast<DWORD>(own));
            return "";
        }
    }
    const std::string path = ToLinuxPath(KSGetTrustFolder() + kPublisherFile);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string der;
    char buffer[4096];
    // The size is tested after each read: sixteen full buffers make 65536 bytes, and a seventeenth
    // is read but not appended.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && der.size() < 65536;) der.append(buffer, n);
    ::close(fd);
    // The context is made only to prove that the bytes parse as a certificate; the result is the
    // file's own bytes, for comparison with a signer.
    PCCERT_CONTEXT context = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!context) return "";
    CertFreeCertificateContext(context);
    return der;
}

// Refuses a descriptor of a folder that is not this account's, and makes it private.
int PrivateFolder(int fd) {
    struct stat st;
    // Takes over the descriptor: it comes back on success and is closed on refusal. Owner and mode
    // are read from the open descriptor, so a folder swapped in under the same path meanwhile has
    // no effect.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        // Set before the close, which could change errno.
        SetLastError(ErrorOf(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::u16string KSSetupFileName(const WCHAR* path) {
    const std::u16string text = path ? path : u"";
    const std::size_t slash = text.find_last_of(u"/\\");
    return slash == std::u16string::npos ? text : text.substr(slash + 1);
}

bool KSIsPlainFileName(const std::u16string& name) {
    // Expects a name already cut by KSSetupFileName, so separators are not looked for here. "."
    // and ".." would name folders, and a quote would end the quoted name on a command line.
    if (name.empty() || name == u"." || name == u"..") return false;
    for (const char16_t c : name)
        if (c < 0x20 || c == 0x7F || c == u'"') return false;
    return true;
}

int KSOpenSetupFolder(const std::u16string& folder) {
    const std::string linux = ToLinuxPath(folder);
    if (linux.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    // Only the last two levels are made: for "/a/b/c" that is "/a/b" and "/a/b/c", while "/a" must
    // exist.
    const std::string parent = linux.substr(0, linux.rfind('/'));
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        SetLastError(ErrorOf(errno));
        return -1;
    }
    if (::mkdir(linux.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(ErrorOf(errno));
        return -1;
    }
    // An existing folder was accepted above without a look; O_NOFOLLOW and O_DIRECTORY now refuse
    // a link or a plain file in its place.
    const int fd = ::open(linux.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorOf(errno));
        return -1;
    }
    return PrivateFolder(fd);
}

int KSMakeSetupFolder(const std::u16string& parent, std::u16string& made) {
    std::u16string base = parent;
    while (!base.empty() && (base.back() == u'\\' || base.back() == u'/')) base.pop_back();
    const std::string linux = ToLinuxPath(base);
    if (linux.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    // mkdtemp makes the folder exclusively (mode 0700) under a name no one could plant before.
    std::vector<char> name(linux.begin(), linux.end());
    const std::string pattern = "/KSSetup.XXXXXX";
    // mkdtemp writes the name it chose over the X's, so it needs a writable, terminated buffer.
    name.insert(name.end(), pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        SetLastError(ErrorOf(errno));
        return -1;
    }
    const int fd = ::open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorOf(errno));
        return -1;
    }
    // With "/tmp" as the parent, 4 + 1 characters are skipped, leaving the "KSSetup." name without
    // its slash.
    const std::string leaf(name.data() + linux.size() + 1);
    // Set before the last check, so `made` counts only when the descriptor returned is valid.
    made = base + u"\\" + Utf8ToUtf16(leaf);
    return PrivateFolder(fd);
}

bool KSSaveSetupFile(int folder, const std::u16string& name16, const char* bytes, std::uint64_t size) {
    const std::string name = Utf16ToUtf8(name16);
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        SetLastError(ErrorOf(errno));
        return false;
    }
    // O_EXCL makes the open fail if something has taken the name again since the unlink.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(ErrorOf(errno));
        return false;
    }
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so a full disk is reported in its place.
            SetLastError(ErrorOf(n < 0 ? errno : ENOSPC));
            ::close(fd);
            ::unlinkat(folder, name.c_str(), 0);
            return false;
        }
        done += static_cast<std::uint64_t>(n);
    }
    // Read-only, still runnable by its owner.
    const bool ok = ::fchmod(fd, 0500) == 0 && ::close(fd) == 0;
    if (!ok) {
        SetLastError(ErrorOf(errno));
        ::unlinkat(folder, name.c_str(), 0);
    }
    return ok;
}

KSSetupCheck KSCheckSetupFile(const std::u16string& path, const WCHAR* programLabel) {
    KSSetupCheck check;
    const std::string publisher = ExpectedPublisher(programLabel);
    std::string signer;
    check.trust = VerifyFile(path, &signer);
    check.noPublisher = publisher.empty();
    // The whole DER certificate is compared, so another certificate of the same publisher counts
    // as someone else's. A failed signature leaves this false and shows only in `trust`.
    check.otherPublisher = check.trust == ERROR_SUCCESS && !publisher.empty() && signer != publisher;
    check.passed = !publisher.empty() && check.trust == ERROR_SUCCESS && signer == publisher;
    return check;
}

bool KSStartSetupFile(const std::u16string& path, const std::u16string& commandLine, DWORD creationFlags,
                      PROCESS_INFORMATION& process) {
    // CreateProcessW may write into its command line, so it gets a terminated copy of its own.
    std::vector<WCHAR> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    process = PROCESS_INFORMATION{};
    return CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, creationFlags, nullptr, nullptr,
                          &startup, &process) != FALSE;
}
