// Test helper: keys and certificates made at test time with the openssl tool (RSA 2048, SHA-256),
// valid for two days: authorities, and leaves signed by one of them or by themselves.
#pragma once
#include <string>

namespace kes::test {

struct TestCertificate {
    std::string certificate;  // PEM file paths; empty when the tool failed
    std::string key;
};

class TestPki {
public:
    explicit TestPki(std::string folder);  // the folder is created

    // An authority that may sign leaves: <name>.crt and <name>.key.
    TestCertificate MakeAuthority(const std::string& name);
    // A leaf with an openssl -subj subject ("/CN=localhost") and subjectAltName entries
    // ("DNS:localhost,IP:127.0.0.1", may be empty), signed by the authority, or self-signed
    // when the authority's paths are empty.
    TestCertificate MakeLeaf(const std::string& name, const std::string& subject, const std::string& altNames,
                             const TestCertificate& authority);
    // Key and certificate in one PEM file, key first.
    std::string MakeCombinedPem(const TestCertificate& leaf, const std::string& path);

    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
};

}  // namespace kes::test
