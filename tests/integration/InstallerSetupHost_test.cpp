// The setup programs' stand-in loads the installer library by path and calls its actions; what
// they write is read back with the registry tool, as an administrator would.
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

constexpr const char* kAgentKey = "HKLM\\System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// Name -> "TYPE value" of every value of the key, as `reg query` lists them.
std::map<std::string, std::string> Query(const std::string& key) {
    std::string output;
    EXPECT_EQ(kes::test::RunProgram({KES_REG_TOOL, "query", key}, &output), 0) << output;
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, type, value;
        if (words >> name >> type && type.rfind("REG_", 0) == 0) {
            std::getline(words >> std::ws, value);
            values[name] = type + " " + value;
        }
    }
    return values;
}

class InstallerSetupHost : public kes::test::TempRoot {};

TEST_F(InstallerSetupHost, ConfigureKestrovaAgentLeavesTheAgentKeyTheActionWrites) {
    std::string output;
    ASSERT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "ConfigureKestrovaAgent",
                                     "C:\\dl\\Setup_cb2_1.exe", "/CBADDRESS=\"cb1\" /AGENTPORT=8443 /CONNECTLOGIN=true",
                                     "--", "IsBrokerAddressSpecified", "C:\\dl\\Setup.exe", "", "--",
                                     "GetStringConfig", "agent", "broker_address"},
                                    &output),
              0)
        << output;
    EXPECT_EQ(output,
              "ConfigureKestrovaAgent: done\nIsBrokerAddressSpecified: false\nGetStringConfig: cb2\n");
    const auto values = Query(kAgentKey);
    EXPECT_EQ(values.at("BrokerAddress"), "REG_SZ cb2");
    EXPECT_EQ(values.at("AutoDiscover"), "REG_DWORD 0x0");
    EXPECT_EQ(values.at("RpcPort"), "REG_DWORD 0x20fb");
    EXPECT_EQ(values.count("AgentID"), 1u);

    // A second setup run with a bad port keeps the first one's.
    ASSERT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "ConfigureKestrovaAgent", "C:\\dl\\Setup.exe",
                                     "/AGENTPORT=65537"},
                                    &output),
              0);
    EXPECT_EQ(Query(kAgentKey).at("RpcPort"), "REG_DWORD 0x20fb");

    // A missing export or library is reported, not called.
    EXPECT_EQ(kes::test::RunProgram({KES_SETUP_HOST, KES_INSTALLER_DLL, "NoSuchAction"}, &output), 2);
    EXPECT_EQ(kes::test::RunProgram({KES_SETUP_HOST, "/nonexistent/KSINSTALLER.dll", "UnregisterAgent"}, &output), 1);
}

}  // namespace
