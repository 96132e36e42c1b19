// Test helper: a code-signing PKI made at test time with the openssl tool, and files signed the
// way platform/security's WinVerifyTrust reads them (content, detached DER CMS, trailer).
#pragma once
#include "support/TestPki.h"

#include <string>

namespace kes::test {

class CodeSigningPki {
public:
    // Makes, in the folder: an authority "Test Code CA" with an openssl ca database, the signers
    // "publisher" and "revoked" it issues for code signing (the latter then revoked), "server"
    // it issues for server use only, and "foreign" issued by an authority no one trusts; then
    // the CA's CRL, and one that ran out in 2020. "other" is a second code signer of the CA, with the publisher's subject.
    // Ok() says whether every step worked.
    explicit CodeSigningPki(std::string folder);
    bool Ok() const { return m_ok; }

    // Puts the CA (ca.crt) into the trust folder, with its CRL (ca.crl) when asked, and the
    // publisher's certificate in DER as "publisher.cer" when asked.
    bool Trust(const std::string& trustFolder, bool withCrl, bool withPublisherFile) const;
    // The publisher's certificate in DER.
    std::string PublisherDer() const;

    const TestCertificate& Authority() const { return m_ca; }
    const TestCertificate& Publisher() const { return m_publisher; }
    const TestCertificate& Revoked() const { return m_revoked; }
    const TestCertificate& Other() const { return m_other; }
    const TestCertificate& Foreign() const { return m_foreign; }
    const TestCertificate& Server() const { return m_server; }
    const std::string& Crl() const { return m_crl; }
    const std::string& ExpiredCrl() const { return m_expiredCrl; }

private:
    TestCertificate Issue(const std::string& name);
    std::string m_folder, m_config;
    TestCertificate m_ca, m_foreignCa, m_publisher, m_revoked, m_other, m_foreign, m_server;
    std::string m_crl, m_expiredCrl;
    bool m_ok = false;
};

// Writes `content` followed by its detached signature by `signer` and the trailer to `out`;
// the message also carries the certificates of the PEM file `extraCertificates` when given.
bool WriteSignedFile(const std::string& content, const TestCertificate& signer, const std::string& out,
                     const std::string& extraCertificates = "");
// The same signature layout around bytes of the caller's (a DER that is no CMS, say).
std::string WithSignatureTrailer(const std::string& content, const std::string& der);

}  // namespace kes::test
