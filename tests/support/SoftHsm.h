// Test helper: a SoftHSM2 token for PKCS #11 tests, made with softhsm2-util and filled with
// pkcs11-tool (opensc) under a private SOFTHSM2_CONF. SoftHSM reads the variable when it is
// initialised, so one configuration path serves the whole test program: call UseSoftHsmConfig
// before any thread starts. Each token replaces the configuration's token folder.
#pragma once
#include <string>
#include <vector>

namespace kes::test {

// Sets SOFTHSM2_CONF for the process and its children; returns the path.
const std::string& UseSoftHsmConfig();

class SoftHsmToken {
public:
    static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

    // A token with the label holding the DER certificate files, stored as public objects.
    SoftHsmToken(const std::string& label, const std::vector<std::string>& certificates);
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    // Empty when the token is ready; otherwise why it is not.
    const std::string& Skip() const { return m_skip; }

private:
    std::string m_folder;
    std::string m_skip;
};

}  // namespace kes::test
