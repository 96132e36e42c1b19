/*
 * Publishes the listener's certificate as a PEM file that other accounts can read. The text is
 * taken from KesSSL, written in full to a temporary file in the same folder and then renamed onto
 * the final name, so readers never meet a half-written file.
 */
#include "shared/broker/rpc/KSAgentCertificate.h"

#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/logging/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool KSWriteAgentPublicCertificate(const std::u16string& folder) {
    const std::string pem = kes::KesSSL::GetServerCertificatePem();
    std::u16string path = folder;
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
    path += KS_AGENT_PUBLIC_CERTIFICATE;
    if (pem.empty()) {
        kes::Log::Err(u"No listener certificate to write to '{}'", path);
        return false;
    }
    // An installation without a PEM file of its own may have no certificate folder yet.
    const std::string folderPath = win::ToLinuxPath(folder);
    // Creates the last folder level only. The result is ignored because the folder usually exists;
    // a real problem shows up when mkstemp fails.
    if (!folderPath.empty()) ::mkdir(folderPath.c_str(), 0755);
    const std::string target = win::ToLinuxPath(path);
    if (target.empty()) {
        kes::Log::Err(u"Unable to write the listener certificate to '{}', no such folder", path);
        return false;
    }
    // A new file beside it, made exclusively, then renamed over the old one.
    std::string temporary = target + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    // mkstemp creates the file for its owner only, so the mode is widened explicitly; fchmod is
    // not subject to the umask.
    bool written = fd >= 0 && ::fchmod(fd, 0644) == 0;
    // write may accept fewer bytes than asked, so the loop continues from done; an interrupted
    // call is repeated.
    for (std::size_t done = 0; written && done < pem.size();) {
        const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    // Saved before close, which may change errno.
    const int error = written ? 0 : errno;
    if (fd >= 0) ::close(fd);
    if (written && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
    if (fd >= 0) ::unlink(temporary.c_str());
    kes::Log::Err(u"Unable to write the listener certificate to '{}', error {}", path,
                  win::Utf8ToUtf16(std::strerror(error ? error : errno)));
    return false;
}
