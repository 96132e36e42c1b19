/*
 * Builds a throwaway signing PKI by running openssl, and signs files with the certificates it
 * issued. The constructor does the work in a fixed order: authorities, the CA's database and
 * config, the issued certificates, then revocation and the CRLs. Every step reports through Run or
 * an empty path, and the last expression gathers these into m_ok. Signing is separate from the
 * class and needs only a certificate and key pair.
 */
#include "support/CodeSigning.h"

#include "support/PeerProcess.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kes::test {
namespace {

// Output is captured and printed only on failure, which keeps passing tests quiet. argv must hold
// at least the program name.
bool Run(const std::vector<std::string>& argv) {
    std::string output;
    const int status = RunProgram(argv, &output);
    if (status != 0) {
        std::fprintf(stderr, "%s %s failed (%d): %s\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "",
                     status, output.c_str());
        return false;
    }
    return true;
}

// A file that can't be opened gives an empty string, which WriteSignedFile takes as a failed
// signature.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// Used twice: as the [signing] section of the CA config and as the -extfile of the foreign
// certificate, so both kinds of signer carry the same extensions.
constexpr const char* kSigningExtensions =
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=codeSigning\n";

}  // namespace

CodeSigningPki::CodeSigningPki(std::string folder) : m_folder(std::move(folder)) {
    namespace fs = std::filesystem;
    fs::create_directories(m_folder + "/issued");
    TestPki pki(m_folder);
    m_ca = pki.MakeAuthority("ca");
    m_foreignCa = pki.MakeAuthority("foreign-ca");
    // m_ok is still false here, so an authority that could not be made ends the setup with Ok()
    // false.
    if (m_ca.certificate.empty() || m_foreignCa.certificate.empty()) return;
    m_config = m_folder + "/ca.cnf";
    // openssl ca needs its database, serial and CRL number files to exist beforehand. The numbers
    // are hexadecimal and count up: publisher gets 1000, revoked 1001, other 1002, server 1003.
    WriteAll(m_folder + "/index.txt", "");
    WriteAll(m_folder + "/serial", "1000\n");
    WriteAll(m_folder + "/crlnumber", "1000\n");
    // unique_subject = no lets the CA issue several certificates with one subject; otherwise the
    // second signer would be refused. copy_extensions = none means that extensions come only from
    // the section named by -extensions, not from the request.
    WriteAll(m_config,
             "[ca]\ndefault_ca = test_ca\n"
             "[test_ca]\n"
             "database = " + m_folder + "/index.txt\n"
             "new_certs_dir = " + m_folder + "/issued\n"
             "certificate = " + m_ca.certificate + "\n"
             "private_key = " + m_ca.key + "\n"
             "serial = " + m_folder + "/serial\n"
             "crlnumber = " + m_folder + "/crlnumber\n"
             "default_md = sha256\ndefault_days = 2\ndefault_crl_days = 2\n"
             "policy = any\nunique_subject = no\ncopy_extensions = none\n"
             "[any]\ncommonName = supplied\n"
             "[signing]\n" + std::string(kSigningExtensions) +
             "[server]\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Issue reads m_config and the database files, so these calls must come after the writes
    // above.
    m_publisher = Issue("publisher");
    m_revoked = Issue("revoked");
    m_other = Issue("other");
    {
        // The server certificate: issued by the same CA for another use.
        const std::string request = m_folder + "/server.csr";
        m_server = {m_folder + "/server.crt", m_folder + "/server.key"};
        if (!Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", m_server.key,
                  "-out", request, "-subj", "/CN=server"}) ||
            !Run({"openssl", "ca", "-batch", "-notext", "-config", m_config, "-extensions", "server", "-in", request,
                  "-out", m_server.certificate}))
            m_server = {};
    }
    {
        const std::string request = m_folder + "/foreign.csr";
        const std::string extensions = m_folder + "/signing.ext";
        WriteAll(extensions, kSigningExtensions);
        m_foreign = {m_folder + "/foreign.crt", m_folder + "/foreign.key"};
        // Signed with openssl x509 because the ca config is bound to the first authority. The
        // subject equals the publisher's, so a check by name alone would not tell the two apart.
        if (!Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", m_foreign.key,
                  "-out", request, "-subj", "/CN=Kestrova Publisher"}) ||
            !Run({"openssl", "x509", "-req", "-in", request, "-out", m_foreign.certificate, "-days", "2", "-sha256",
                  "-extfile", extensions, "-CA", m_foreignCa.certificate, "-CAkey", m_foreignCa.key,
                  "-CAcreateserial"}))
            m_foreign = {};
    }
    m_crl = m_folder + "/ca.crl";
    m_expiredCrl = m_folder + "/expired.crl";
    // The chain stops at the first failure, and its order matters: the revocation must enter the
    // database before -gencrl, or neither CRL would list the revoked certificate. The second CRL
    // holds the same entry but is valid only from 1 to 2 January 2020.
    m_ok = !m_publisher.certificate.empty() && !m_revoked.certificate.empty() && !m_other.certificate.empty() && !m_server.certificate.empty() &&
           !m_foreign.certificate.empty() &&
           Run({"openssl", "ca", "-batch", "-config", m_config, "-revoke", m_revoked.certificate}) &&
           Run({"openssl", "ca", "-batch", "-config", m_config, "-gencrl", "-out", m_crl}) &&
           Run({"openssl", "ca", "-batch", "-config", m_config, "-gencrl", "-crl_lastupdate", "20200101000000Z",
                "-crl_nextupdate", "20200102000000Z", "-out", m_expiredCrl});
}

// Returns empty paths when either step fails; the constructor tests the certificate path for that.
TestCertificate CodeSigningPki::Issue(const std::string& name) {
    const std::string request = m_folder + "/" + name + ".csr";
    TestCertificate made{m_folder + "/" + name + ".crt", m_folder + "/" + name + ".key"};
    // The same subject for every signer: only the certificate itself tells them apart.
    if (!Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", made.key, "-out",
              request, "-subj", "/CN=Kestrova Publisher"}) ||
        !Run({"openssl", "ca", "-batch", "-notext", "-config", m_config, "-extensions", "signing", "-in", request,
              "-out", made.certificate}))
        return {};
    return made;
}

// Only adds or overwrites files. A call without the CRL on a folder that already has ca.crl leaves
// that file in place, so use a fresh folder for each case.
bool CodeSigningPki::Trust(const std::string& trustFolder, bool withCrl, bool withPublisherFile) const {
    std::filesystem::create_directories(trustFolder);
    if (!WriteAll(trustFolder + "/ca.crt", ReadAll(m_ca.certificate))) return false;
    if (withCrl && !WriteAll(trustFolder + "/ca.crl", ReadAll(m_crl))) return false;
    if (withPublisherFile && !WriteAll(trustFolder + "/publisher.cer", PublisherDer())) return false;
    return true;
}

// Converts the PEM certificate anew on each call, through a file in the PKI folder; empty when the
// conversion fails.
std::string CodeSigningPki::PublisherDer() const {
    const std::string der = m_folder + "/publisher.der";
    if (!Run({"openssl", "x509", "-in", m_publisher.certificate, "-outform", "DER", "-out", der})) return "";
    return ReadAll(der);
}

// Layout: content, DER, 8-byte length, 8-byte marker. The last 16 bytes have a fixed size, so the
// signature can be found from the end of the file.
std::string WithSignatureTrailer(const std::string& content, const std::string& der) {
    std::string out = content + der;
    std::uint64_t size = der.size();
    // Least significant byte first: a DER of 300 bytes (0x12C) gives 2C 01 and then six zero
    // bytes.
    for (int i = 0; i < 8; ++i, size >>= 8) out.push_back(static_cast<char>(size & 0xFF));
    out += "KSCMSIG1";
    return out;
}

bool WriteSignedFile(const std::string& content, const TestCertificate& signer, const std::string& out,
                     const std::string& extraCertificates) {
    const std::string plain = out + ".content";
    const std::string der = out + ".p7s";
    if (!WriteAll(plain, content)) return false;
    // -binary keeps openssl from converting line endings, so the signature covers the exact bytes
    // of content. Without -nodetach the message leaves the content out, which is why the trailer
    // function puts it in front.
    std::vector<std::string> command = {"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-nosmimecap",
                                        "-outform", "DER", "-in", plain, "-signer", signer.certificate,
                                        "-inkey", signer.key, "-out", der};
    if (!extraCertificates.empty()) {
        command.push_back("-certfile");
        command.push_back(extraCertificates);
    }
    const bool signed_ = Run(command);
    const std::string signature = ReadAll(der);
    ::unlink(plain.c_str());
    ::unlink(der.c_str());
    // The target is written only after a successful signing; the two work files are already gone
    // in either case.
    return signed_ && !signature.empty() && WriteAll(out, WithSignatureTrailer(content, signature));
}

}  // namespace kes::test
