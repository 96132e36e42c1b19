// The credential provider's tests: a root with the provider and the fake password provider
// registered, the agent and client keys as a case needs them, and the provider's log.
#pragma once
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "support/LogonHost.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kes::test {

inline constexpr const char16_t* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
inline constexpr const char16_t* kClientKey = u"Software\\Kestrova\\Kestrova Connect";
inline constexpr win::DWORD kAllLevels = 0x3F;  // on, ERR to DIG

class ProviderFixture : public TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        std::filesystem::create_directories(RootPath() + "/drive_c/logs");
        LogonHost::Fake().Reset();
        LogonHost::RegisterProvider();
    }
    void TearDown() override {
        ASSERT_TRUE(UnloadProvider());
        TempRoot::TearDown();
    }

    // Every object given back and the library unloaded.
    bool UnloadProvider() {
        m_host.reset();
        LogonHost probe;
        return probe.Unload();
    }

    static void SetDword(const char16_t* path, const char16_t* name, win::DWORD value) {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key,
                                       nullptr),
                  win::ERROR_SUCCESS);
        ASSERT_EQ(win::RegSetValueExW(key, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), sizeof value),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(key);
    }
    static void SetString(const char16_t* path, const char16_t* name, const std::u16string& value) {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key,
                                       nullptr),
                  win::ERROR_SUCCESS);
        ASSERT_EQ(win::RegSetValueExW(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                                      static_cast<win::DWORD>((value.size() + 1) * sizeof(char16_t))),
                  win::ERROR_SUCCESS);
        win::RegCloseKey(key);
    }
    static bool ValueExists(win::HKEY root, const char16_t* path, const char16_t* name) {
        win::HKEY key = nullptr;
        if (win::RegOpenKeyExW(root, path, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) return false;
        const bool found = win::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == win::ERROR_SUCCESS;
        win::RegCloseKey(key);
        return found;
    }
    static bool KeyExists(win::HKEY root, const char16_t* path) {
        win::HKEY key = nullptr;
        if (win::RegOpenKeyExW(root, path, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) return false;
        win::RegCloseKey(key);
        return true;
    }

    // A key with the log going to C:\logs at every level, and its sign-on setting.
    static void MakeKey(const char16_t* path, win::DWORD signOn) {
        SetString(path, u"TraceFileLocation", u"C:\\logs\\");
        SetDword(path, u"TraceLevel", kAllLevels);
        SetDword(path, u"SignOnEnabled", signOn);
    }

    std::string ReadLog() const { return ReadLog(RootPath()); }
    static std::string ReadLog(const std::string& root) {
        std::ifstream in(root + "/drive_c/logs/KSLogon.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    LogonHost& Host() {
        if (!m_host) m_host = std::make_unique<LogonHost>();
        return *m_host;
    }

    std::unique_ptr<LogonHost> m_host;
};

}  // namespace kes::test
