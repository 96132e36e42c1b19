/*
 * Keeps downloaded programs in a folder private to this account and answers who signed a file and
 * whose signature is expected. KSOpenPrivateFolder gives the descriptor that KSSaveFileExclusive
 * writes through; the caller closes it. KSGetExpectedPublisher uses KSVerifyFileSignature on the
 * running program, and a caller compares its answer with the signer of the saved file. Nothing
 * here makes that comparison or starts a program, and an empty publisher has to be treated as a
 * refusal.
 */
#include "shared/foundation/KSSignedFile.h"

#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/security/WinTrust.h"
#include "shared/logging/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using namespace win;

namespace {

constexpr const WCHAR* kPublisherFile = u"publisher.cer";

// Several causes share one code: a link, a wrong owner's permissions and a taken name all read as
// access denied. ENOSPC is not listed and becomes a write fault.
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

}  // namespace

int KSOpenPrivateFolder(const std::u16string& folder) {
    const std::string linux = ToLinuxPath(folder);
    if (linux.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    const std::string parent = linux.substr(0, linux.rfind('/'));
    // An existing parent is fine and keeps its mode; a missing grandparent makes this fail.
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        SetLastError(ErrorOf(errno));
        return -1;
    }
    if (::mkdir(linux.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(ErrorOf(errno));
        return -1;
    }
    // Every later check uses this descriptor and not the path, so what was checked is what the
    // caller gets.
    const int fd = ::open(linux.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorOf(errno));
        return -1;
    }
    struct stat st;
    // Ownership comes first: the mode of a folder that belongs to another account is not touched.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        SetLastError(ErrorOf(errno));
        return -1;
    }
    return fd;
}

bool KSSaveFileExclusive(int folder, const std::string& name, const char* bytes, std::uint64_t size) {
    // Removes the name itself, so a link goes and its target stays. A missing file is the normal
    // case.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        SetLastError(ErrorOf(errno));
        return false;
    }
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(ErrorOf(errno));
        return false;
    }
    std::uint64_t done = 0;
    while (done < size) {
        // A write may take only part of the bytes; `done` moves on by what was taken and the loop
        // offers the rest.
        const ssize_t n = ::write(fd, bytes + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The error is stored before the clean-up calls, which may change errno.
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

LONG KSVerifyFileSignature(const std::u16string& path, std::string* signer) {
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(nullptr, &action, &data);
    // `signer` is left untouched unless the check passed, so a caller should start with an empty
    // string.
    if (result == ERROR_SUCCESS && signer) {
        CRYPT_PROVIDER_SGNR* first =
            WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
        CRYPT_PROVIDER_CERT* leaf = WTHelperGetProvCertFromChain(first, 0);
        if (leaf && leaf->pCert)
            signer->assign(reinterpret_cast<const char*>(leaf->pCert->pbCertEncoded), leaf->pCert->cbCertEncoded);
    }
    // Frees what the VERIFY call kept; the signer has been copied out by now.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return result;
}

std::string KSGetExpectedPublisher() {
    WCHAR program[MAX_PATH] = {};
    std::string signer;
    if (GetModuleFileNameW(nullptr, program, MAX_PATH) != 0) {
        const LONG own = KSVerifyFileSignature(program, &signer);
        if (own == ERROR_SUCCESS) return signer;
        // A program whose own signature fails names no one.
        if (own != TRUST_E_NOSIGNATURE && own != CRYPT_E_FILE_ERROR) {
            kes::Log::Err(u"Unable to verify the running program's signature, error {:#010x}", static_cast<DWORD>(own));
            return "";
        }
    }
    const std::string path = ToLinuxPath(KSGetTrustFolder() + kPublisherFile);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string der;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && der.size() < 65536;) der.append(buffer, n);
    ::close(fd);
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()));
    // A file that is no certificate counts as no publisher.
    if (!context) return "";
    CertFreeCertificateContext(context);
    return der;
}
