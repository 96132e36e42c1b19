/*
 * Makes test keys and certificates by running openssl, with every authority and leaf file placed
 * in one folder under the given name. An authority from MakeAuthority is passed to MakeLeaf, whose
 * result can go to MakeCombinedPem. A failed tool run is printed to stderr and gives a
 * TestCertificate with empty paths, so callers check for that before going on.
 */
#include "support/TestPki.h"

#include "support/PeerProcess.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kes::test {
namespace {

// The tool's output is shown only on failure, which keeps passing tests quiet.
bool Run(const std::vector<std::string>& argv) {
    std::string output;
    const int status = RunProgram(argv, &output);
    if (status != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), status, output.c_str());
        return false;
    }
    return true;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TestPki::TestPki(std::string folder) : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_folder);
}

// Reusing a name overwrites the earlier files, so names must differ between authorities and leaves
// alike.
TestCertificate TestPki::MakeAuthority(const std::string& name) {
    TestCertificate made{m_folder + "/" + name + ".crt", m_folder + "/" + name + ".key"};
    if (!Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2",
              "-keyout", made.key, "-out", made.certificate, "-subj", "/CN=" + name,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
        return {};
    return made;
}

// Works in two steps: a new key with a signing request, then the signature. The extensions travel
// in a file of their own that is given to the signing step.
TestCertificate TestPki::MakeLeaf(const std::string& name, const std::string& subject,
                                  const std::string& altNames, const TestCertificate& authority) {
    TestCertificate made{m_folder + "/" + name + ".crt", m_folder + "/" + name + ".key"};
    const std::string request = m_folder + "/" + name + ".csr";
    const std::string extensions = m_folder + "/" + name + ".ext";
    {
        // The inner scope closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream ext(extensions);
        ext << "basicConstraints=critical,CA:FALSE\n"
            << "extendedKeyUsage=serverAuth,clientAuth\n";
        if (!altNames.empty()) ext << "subjectAltName=" << altNames << "\n";
    }
    if (!Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", made.key,
              "-out", request, "-subj", subject}))
        return {};
    std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", request, "-out", made.certificate,
                                     "-days", "2", "-sha256", "-extfile", extensions};
    // Empty authority paths select self-signing with the leaf's own key. The result of a failed
    // MakeAuthority looks the same, so check it first.
    if (authority.certificate.empty()) {
        sign.insert(sign.end(), {"-signkey", made.key});
    } else {
        // Creates the authority's serial number file when it does not exist yet, as on its first
        // leaf.
        sign.insert(sign.end(), {"-CA", authority.certificate, "-CAkey", authority.key, "-CAcreateserial"});
    }
    if (!Run(sign)) return {};
    return made;
}

std::string TestPki::MakeCombinedPem(const TestCertificate& leaf, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << ReadAll(leaf.key) << ReadAll(leaf.certificate);
    return path;
}

}  // namespace kes::test
