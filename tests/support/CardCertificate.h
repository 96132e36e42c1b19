// Test helper: self-signed certificates as a smart card carries them, made with the openssl tool
// (P-256 keys, fast to make): an openssl -subj subject, an optional user principal name in an
// other-name of the subject alternative name, no key identifiers, and a chosen validity.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kes::test {

struct CardCertificate {
    std::string der;  // certificate file (DER); empty when the tool failed
    std::string key;  // private key (PEM)
    std::vector<std::uint8_t> bytes;  // the DER certificate
};

// Files <folder>/<name>.der and <name>.key; `days` of validity from now (9000 reaches 2051).
CardCertificate MakeCardCertificate(const std::string& folder, const std::string& name, const std::string& subject,
                                    const std::string& upn, int days = 2);

}  // namespace kes::test
