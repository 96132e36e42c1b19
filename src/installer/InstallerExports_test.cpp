// The installer library as the setup programs see it: loaded by path, called through its exports.
#include "platform/file/Path.h"
#include "platform/process/Wow64.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "shared/foundation/KSRegistry.h"
#include "support/TempRoot.h"

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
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

constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// The names the library's dynamic symbol table defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        for (std::size_t at = s.sh_offset + sizeof(Elf64_Sym); at < s.sh_offset + s.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + at, sizeof symbol);
            if (symbol.st_shndx == SHN_UNDEF) continue;
            names.insert(image.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

class InstallerExports : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        const std::string dir = ToLinuxPath(u"C:\\Setup");
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(KES_INSTALLER_DLL, dir + "/KSINSTALLER.dll");
    }
    void TearDown() override {
        Unload();
        test::SetWow64Guest(false);
        TempRoot::TearDown();
    }
    void Load() {
        m_module = LoadLibraryW(u"C:\\Setup\\KSINSTALLER.dll");
        ASSERT_NE(m_module, nullptr) << GetLastError();
    }
    void Unload() {
        if (!m_module) return;
        EXPECT_TRUE(FreeLibrary(m_module));
        EXPECT_EQ(test::LoadCount(m_module), 0);
        m_module = nullptr;
    }
    template <typename F>
    F Proc(const char* name) {
        FARPROC proc = GetProcAddress(m_module, name);
        EXPECT_NE(proc, nullptr) << name;
        return ProcCast<F>(proc);
    }
    static std::string AgentLog() {
        std::ifstream in(ToLinuxPath(u"C:\\Setup\\logs\\KestrovaAgent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    HMODULE m_module = nullptr;
};

TEST_F(InstallerExports, OnlyTheSixteenActionsAreExported) {
    const std::set<std::string> expected = {
        "ConfigureKestrovaAgent", "ConfigureKestrovaConnect", "GetBoolConfig",         "GetIntConfig",
        "GetStringConfig",        "InitializeLog",            "IsBrokerAddressSpecified", "RegisterAgent",
        "RegisterKestrovaUpdate", "RemoveUserinitValue",      "UnloadFromFirewall",    "UnregisterAgent",
        "UnregisterKestrovaUpdate", "WriteBoolConfig",        "WriteIntConfig",        "WriteStringConfig"};
    EXPECT_EQ(DefinedDynamicSymbols(KES_INSTALLER_DLL), expected);
    Load();
    EXPECT_EQ(GetProcAddress(m_module, "DllMain"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    Unload();
    EXPECT_EQ(::dlopen(ToLinuxPath(u"C:\\Setup\\KSINSTALLER.dll").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(InstallerExports, TheAgentLogStartsOnlyOnceTheAgentConfigurationIsMade) {
    Load();
    auto initializeLog = Proc<void (*)(std::int32_t, const char*)>("InitializeLog");
    auto getBool = Proc<bool (*)(const char*, const char*)>("GetBoolConfig");
    auto writeString = Proc<void (*)(const char*, const char*, const char*)>("WriteStringConfig");
    initializeLog(2, "C:\\Setup");
    initializeLog(7, "C:\\Setup");
    writeString("agent", "broker_address", "before");
    EXPECT_FALSE(std::filesystem::exists(ToLinuxPath(u"C:\\Setup\\logs\\KestrovaAgent.log")));

    EXPECT_TRUE(getBool("agent", "auto_discover"));
    initializeLog(2, "C:\\Setup");
    writeString("agent", "broker_address", "cb1");
    initializeLog(1, "C:\\Other");  // the first log stays the only one
    const std::string log = AgentLog();
    EXPECT_NE(log.find("INF: ------ Running installer ------"), std::string::npos) << log;
    EXPECT_NE(log.find("INF: Running 32 bit windows"), std::string::npos) << log;
    EXPECT_EQ(log.find("64 bit"), std::string::npos) << log;
    EXPECT_NE(log.find("TRC: Writing config: 'broker_address'->'cb1'"), std::string::npos) << log;
    EXPECT_EQ(log.find("before"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(ToLinuxPath(u"C:\\Other")));
}

TEST_F(InstallerExports, AWow64InstallerSaysSoInItsLog) {
    test::SetWow64Guest(true);
    Load();
    Proc<bool (*)(const char*, const char*)>("GetBoolConfig")("agent", "auto_discover");
    Proc<void (*)(std::int32_t, const char*)>("InitializeLog")(2, "C:\\Setup");
    EXPECT_NE(AgentLog().find("INF: Running 64 bit windows"), std::string::npos) << AgentLog();
}

TEST_F(InstallerExports, TextsArriveInTheThreadsCodePageAndResultsAreOneByte) {
    Load();
    Proc<void (*)(const char*, const char*)>("ConfigureKestrovaAgent")(
        "C:\\dl\\Setup.exe", "/CBADDRESS=\"b\xc3\xbcro.example\" /AGENTPORT=8443");
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false, true);
    WCHAR address[64] = {};
    ASSERT_TRUE(key.ReadString(u"BrokerAddress", address, sizeof address));
    EXPECT_EQ(std::u16string(address), u"b\u00fcro.example");
    DWORD port = 0;
    EXPECT_TRUE(key.ReadDWORD(u"RpcPort", &port));
    EXPECT_EQ(port, 8443u);

    // The result byte, read as the setup programs read it; null texts are empty ones.
    auto specified = Proc<unsigned char (*)(const char*, const char*)>("IsBrokerAddressSpecified");
    EXPECT_EQ(specified("C:\\dl\\Setup_cb1_17.exe", nullptr), 1);
    EXPECT_EQ(specified(nullptr, nullptr), 0);
    auto getString = Proc<void (*)(const char*, const char*, char*, DWORD)>("GetStringConfig");
    char buffer[6];
    std::memset(buffer, 'x', sizeof buffer);
    getString("agent", "broker_address", buffer, 5);
    EXPECT_EQ(std::memcmp(buffer, "b\xc3\xbcr\0x", 6), 0);
    getString("agent", "broker_address", nullptr, 6);
    getString(nullptr, nullptr, buffer, 6);
    EXPECT_EQ(Proc<std::int32_t (*)(const char*, const char*)>("GetIntConfig")(nullptr, nullptr), 0);

    // The service actions: nothing to remove is success; a registration defines the service.
    EXPECT_EQ(Proc<unsigned char (*)()>("UnregisterAgent")(), 1);
    EXPECT_EQ(Proc<unsigned char (*)()>("UnregisterKestrovaUpdate")(), 1);
    EXPECT_EQ(Proc<unsigned char (*)(const char*)>("RegisterKestrovaUpdate")("C:\\Program Files\\Kestrova\\KestrovaUpdate.exe"), 1);
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\KestrovaUpdate"));
    EXPECT_EQ(Proc<unsigned char (*)()>("UnregisterKestrovaUpdate")(), 1);
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\KestrovaUpdate"));
}

}  // namespace
