// The installer library as the setup programs see it: loaded by path, called through its exports,
// each setup run in a process of its own (the setup-host program), since the library keeps its
// configurations and log until the process ends.
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "shared/foundation/KSRegistry.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace win;

// The names the library's dynamic symbol table defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& file) {
    // Reads the ELF file directly instead of loading it, so the section offsets below index
    // straight into the image.
    std::ifstream in(file, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A missing or very short file gives an empty set, which then fails the comparison with the
    // expected names.
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr header;
    // Copied out because the bytes of a string carry no alignment promise for the ELF structs; the
    // section headers and symbols are handled the same way.
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        // In a dynamic symbol section, sh_link is the index of the section holding the names.
        const Elf64_Shdr& strings = sections[s.sh_link];
        // Starts at the second entry, because entry 0 of an ELF symbol table is reserved and names
        // nothing. With 24-byte entries, a section of 72 bytes gives the symbols at offsets 24 and
        // 48.
        for (std::size_t at = s.sh_offset + sizeof(Elf64_Sym); at < s.sh_offset + s.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + at, sizeof symbol);
            // Undefined symbols are those the library imports, not ones it offers.
            if (symbol.st_shndx == SHN_UNDEF) continue;
            // st_name is an offset into the string section, where each name ends with a zero byte,
            // so a pointer to its start is enough.
            names.insert(image.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

// Gives each test a copy of the library under C:\Setup in its own root. Setup() runs calls against
// that copy in a child process, and what they leave behind is checked through the log, the
// registry or the printed output.
class InstallerExports : public kes::test::TempRoot {
protected:
    // One setup run: the calls in order on one load; the output, with the exit code checked.
    static std::string Setup(std::vector<std::string> calls, const std::vector<std::string>& environment = {}) {
        // The env program takes NAME=value arguments before the command, so the settings reach
        // only the child and not the test process.
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(KES_SETUP_HOST);
        argv.push_back("C:\\Setup\\KSINSTALLER.dll");
        // The calls form one flat argument list, in which "--" separates one export and its
        // arguments from the next.
        argv.insert(argv.end(), calls.begin(), calls.end());
        std::string output;
        // EXPECT is needed here, as the ASSERT forms return without a value and this function
        // returns the output.
        EXPECT_EQ(kes::test::RunProgram(argv, &output), 0) << output;
        return output;
    }
    void SetUp() override {
        TempRoot::SetUp();
        const std::string dir = ToLinuxPath(u"C:\\Setup");
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(KES_INSTALLER_DLL, dir + "/KSINSTALLER.dll");
    }
    // A missing log reads as empty text, so a check that something is absent proves little unless
    // another check finds an expected line.
    static std::string AgentLog() {
        std::ifstream in(ToLinuxPath(u"C:\\Setup\\logs\\KestrovaAgent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(InstallerExports, OnlyTheSixteenActionsAreExportedAndResultsAreOneByte) {
    const std::set<std::string> expected = {
        "ConfigureKestrovaAgent", "ConfigureKestrovaConnect", "GetBoolConfig",         "GetIntConfig",
        "GetStringConfig",        "InitializeLog",            "IsBrokerAddressSpecified", "RegisterAgent",
        "RegisterKestrovaUpdate", "RemoveUserinitValue",      "UnloadFromFirewall",    "UnregisterAgent",
        "UnregisterKestrovaUpdate", "WriteBoolConfig",        "WriteIntConfig",        "WriteStringConfig"};
    // Comparing whole sets catches an extra export as well as a missing one.
    EXPECT_EQ(DefinedDynamicSymbols(KES_INSTALLER_DLL), expected);

    // Calls that make no configuration, so that this process's load holds no state of a root.
    HMODULE module = LoadLibraryW(u"C:\\Setup\\KSINSTALLER.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);
    // Read straight after the failed lookup, before another call can replace the error.
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The result byte, read as the setup programs read it; null texts are empty ones.
    auto specified = ProcCast<unsigned char (*)(const char*, const char*)>(GetProcAddress(module, "IsBrokerAddressSpecified"));
    ASSERT_NE(specified, nullptr);
    // Each of the first two calls supplies an address through one argument only, with the other
    // null, so either source must be enough alone.
    EXPECT_EQ(specified("C:\\dl\\Setup_cb1_17.exe", nullptr), 1);
    EXPECT_EQ(specified(nullptr, "/CBADDRESS=\"cb\xc3\xbc\""), 1);
    EXPECT_EQ(specified(nullptr, nullptr), 0);
    auto getString = ProcCast<void (*)(const char*, const char*, char*, DWORD)>(GetProcAddress(module, "GetStringConfig"));
    ASSERT_NE(getString, nullptr);
    // Three calls that must write nothing: a null buffer with a size, a real buffer of size 0, and
    // null names with room for four bytes. The buffer has to keep its four marks.
    getString("agent", "broker_address", nullptr, 6);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    getString("agent", "broker_address", buffer, 0);
    getString(nullptr, nullptr, buffer, 4);
    EXPECT_EQ(std::memcmp(buffer, "xxxx", 4), 0);
    EXPECT_TRUE(FreeLibrary(module));
    // The single FreeLibrary must balance the single load, leaving the library unloaded in this
    // process.
    EXPECT_EQ(test::LoadCount(module), 0);
}

TEST_F(InstallerExports, TheAgentLogStartsOnlyOnceTheAgentConfigurationIsMade) {
    // Both InitializeLog calls come before the first call that names the agent, so no log file may
    // appear, not even after the later write.
    Setup({"InitializeLog", "2", "C:\\Setup", "--", "InitializeLog", "7", "C:\\Setup", "--", "WriteStringConfig",
           "agent", "broker_address", "before"});
    EXPECT_FALSE(std::filesystem::exists(ToLinuxPath(u"C:\\Setup\\logs\\KestrovaAgent.log")));

    // Here GetBoolConfig names the agent first, so the following InitializeLog does open the log.
    // This is a new process, which is why "before" from the earlier run must not show up in it.
    Setup({"GetBoolConfig", "agent", "auto_discover", "--", "InitializeLog", "2", "C:\\Setup", "--",
           "WriteStringConfig", "agent", "broker_address", "cb1", "--", "InitializeLog", "1", "C:\\Other"});
    const std::string log = AgentLog();
    EXPECT_NE(log.find("INF: ------ Running installer ------"), std::string::npos) << log;
    EXPECT_NE(log.find("INF: Running 32 bit windows"), std::string::npos) << log;
    EXPECT_EQ(log.find("64 bit"), std::string::npos) << log;
    EXPECT_NE(log.find("TRC: Writing config: 'broker_address'->'cb1'"), std::string::npos) << log;
    EXPECT_EQ(log.find("before"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(ToLinuxPath(u"C:\\Other")));  // the first log stays the only one
}

TEST_F(InstallerExports, AWow64InstallerSaysSoInItsLog) {
    // Same order as a working log start; only the child's environment differs, and it must change
    // the reported 32 bit to 64 bit.
    Setup({"GetBoolConfig", "agent", "auto_discover", "--", "InitializeLog", "2", "C:\\Setup"},
          {"KESTROVA_WOW64_GUEST=1"});
    EXPECT_NE(AgentLog().find("INF: Running 64 bit windows"), std::string::npos) << AgentLog();
}

TEST_F(InstallerExports, TextsArriveInTheThreadsCodePage) {
    // The address is passed as UTF-8 bytes, and the 5 given to GetStringConfig is the buffer size,
    // including the terminating zero.
    const std::string output = Setup({"ConfigureKestrovaAgent", "C:\\dl\\Setup.exe",
                                      "/CBADDRESS=\"b\xc3\xbcro.example\" /AGENTPORT=8443", "--", "GetStringConfig",
                                      "agent", "broker_address", "5", "--", "UnregisterAgent", "--",
                                      "RegisterKestrovaUpdate", "C:\\Program Files\\Kestrova\\KestrovaUpdate.exe"});
    // Five bytes hold four: "b", the two of "ü" and "r".
    EXPECT_EQ(output, "ConfigureKestrovaAgent: done\nGetStringConfig: b\xc3\xbcr\nUnregisterAgent: true\n"
                      "RegisterKestrovaUpdate: true\n");
    // The registry must hold the complete address, with the two bytes of "ü" turned into the
    // single unit U+00FC; the cut to four bytes affects only the text handed back. The value also
    // has to be readable after UnregisterAgent has run.
    CKSRegistry key(u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters", HKEY_LOCAL_MACHINE, false, true);
    WCHAR address[64] = {};
    ASSERT_TRUE(key.ReadString(u"BrokerAddress", address, sizeof address));
    EXPECT_EQ(std::u16string(address), u"b\u00fcro.example");
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\KestrovaUpdate"));
    // Runs in a second process, so the removal can rely only on what the first one left in the
    // registry.
    EXPECT_EQ(Setup({"UnregisterKestrovaUpdate"}), "UnregisterKestrovaUpdate: true\n");
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\KestrovaUpdate"));
}

}  // namespace
