/*
 * Builds a throwaway SoftHSM token by running the command line tools against a configuration in a
 * folder named after the process id. The constructor reports trouble through m_skip instead of
 * throwing, so a test checks Skip before using the token. Tokens of one process share that folder,
 * so only one can be in use at a time.
 */
#include "support/SoftHsm.h"

#include "support/PeerProcess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace kes::test {
namespace {

namespace fs = std::filesystem;

std::string Folder() { return "/tmp/kes-softhsm-" + std::to_string(::getpid()); }

}  // namespace

const std::string& UseSoftHsmConfig() {
    // The static initialiser runs once, so the variable is set a single time and later calls only
    // return the path.
    static const std::string path = [] {
        std::string p = Folder() + "/softhsm2.conf";
        ::setenv("SOFTHSM2_CONF", p.c_str(), 1);
        return p;
    }();
    return path;
}

SoftHsmToken::SoftHsmToken(const std::string& label, const std::vector<std::string>& certificates) {
    const std::string& config = UseSoftHsmConfig();
    if (!fs::exists(kModule) || !fs::exists("/usr/bin/softhsm2-util") || !fs::exists("/usr/bin/pkcs11-tool")) {
        m_skip = "softhsm2 or opensc is not installed";
        return;
    }
    m_folder = Folder();
    std::error_code ignored;
    // Clears what an earlier token left; the configuration file lies in the same folder and is
    // therefore written again below.
    fs::remove_all(m_folder, ignored);
    fs::create_directories(m_folder + "/tokens");
    std::ofstream(config) << "directories.tokendir = " << m_folder << "/tokens\nobjectstore.backend = file\n"
                          << "log.level = ERROR\nslots.removable = false\n";
    std::string output;
    if (RunProgram({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "12345678",
                    "--pin", "1234"},
                   &output) != 0) {
        m_skip = "softhsm2-util failed: " + output;
        return;
    }
    // Object ids count up in the order of the list: "01", then "02".
    int id = 1;
    for (const std::string& certificate : certificates) {
        if (RunProgram({"/usr/bin/pkcs11-tool", "--module", kModule, "--token-label", label, "--login", "--pin", "1234",
                        "--write-object", certificate, "--type", "cert", "--id", "0" + std::to_string(id++)},
                       &output) != 0) {
            m_skip = "pkcs11-tool failed: " + output;
            return;
        }
    }
}

SoftHsmToken::~SoftHsmToken() {
    // Empty when the tools were not found, in which case nothing was created.
    if (m_folder.empty()) return;
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

}  // namespace kes::test
