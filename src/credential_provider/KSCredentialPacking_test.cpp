#include "credential_provider/KSCredentialPacking.h"

#include "platform/com/Com.h"
#include "platform/security/Credentials.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace win;

namespace {

class CredentialPacking : public kes::test::TempRoot {};

std::u16string At(const BYTE* buffer, std::uintptr_t offset, USHORT bytes) {
    return std::u16string(reinterpret_cast<const char16_t*>(buffer + offset), bytes / 2);
}

TEST_F(CredentialPacking, UnlockMessageTypesAndPackedLayout) {
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        HRESULT hr;
        int type;
    } cases[] = {
        {CPUS_UNLOCK_WORKSTATION, S_OK, 7},
        {CPUS_LOGON, S_OK, 2},
        {CPUS_CREDUI, S_OK, 0},
        {CPUS_CHANGE_PASSWORD, E_FAIL, 0},
    };
    for (const auto& c : cases) {
        KERB_INTERACTIVE_UNLOCK_LOGON logon;
        ASSERT_EQ(KSInitUnlockLogon(u"KESHOST", u"daemon", u"pw", c.scenario, logon), c.hr);
        if (FAILED(c.hr)) continue;
        EXPECT_EQ(static_cast<int>(logon.Logon.MessageType), c.type);
        BYTE* packed = nullptr;
        DWORD size = 0;
        ASSERT_EQ(KSPackUnlockLogon(logon, &packed, &size), S_OK);
        ASSERT_EQ(size, 64u + 14 + 12 + 4);
        DWORD type = 0;
        std::memcpy(&type, packed, 4);
        EXPECT_EQ(type, static_cast<DWORD>(c.type));
        const struct {
            std::size_t at;
            USHORT length;
            std::uintptr_t offset;
            std::u16string text;
        } strings[] = {{8, 14, 64, u"KESHOST"}, {24, 12, 78, u"daemon"}, {40, 4, 90, u"pw"}};
        for (const auto& s : strings) {
            UNICODE_STRING u{};
            std::memcpy(&u, packed + s.at, sizeof u);
            EXPECT_EQ(u.Length, s.length);
            EXPECT_EQ(u.MaximumLength, s.length);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(u.Buffer), s.offset);
            EXPECT_EQ(At(packed, s.offset, s.length), s.text);
        }
        LUID id{1, 1};
        std::memcpy(&id, packed + 56, sizeof id);
        EXPECT_EQ(id.LowPart, 0u);
        EXPECT_EQ(id.HighPart, 0);
        CoTaskMemFree(packed);
    }
    KERB_INTERACTIVE_UNLOCK_LOGON logon;
    EXPECT_EQ(KSInitUnlockLogon(u"D", nullptr, u"pw", CPUS_LOGON, logon), E_INVALIDARG);
    const std::u16string longest(32767, u'a');
    EXPECT_EQ(KSInitUnlockLogon(u"D", longest.c_str(), u"pw", CPUS_LOGON, logon), S_OK);
    const std::u16string tooLong(32768, u'a');
    EXPECT_EQ(KSInitUnlockLogon(u"D", tooLong.c_str(), u"pw", CPUS_LOGON, logon), INTSAFE_E_ARITHMETIC_OVERFLOW);
}

TEST_F(CredentialPacking, CredentialBufferOfDomainUserAndPassword) {
    BYTE* packed = nullptr;
    DWORD size = 0;
    ASSERT_EQ(KSPackCredentials(u"CORP", u"daemon", u"pw ", &packed, &size), S_OK);
    WCHAR user[64], domain[64], password[64];
    DWORD un = 64, dn = 64, pn = 64;
    ASSERT_TRUE(CredUnPackAuthenticationBufferW(0, packed, size, user, &un, domain, &dn, password, &pn));
    EXPECT_EQ(std::u16string(domain), u"CORP");
    EXPECT_EQ(std::u16string(user), u"daemon");
    EXPECT_EQ(std::u16string(password), u"pw ");
    CoTaskMemFree(packed);
    EXPECT_EQ(KSPackCredentials(u"CORP", u"daemon", nullptr, &packed, &size), E_INVALIDARG);
    test::FailCredentialPacking(true);
    EXPECT_EQ(KSPackCredentials(u"CORP", u"daemon", u"pw", &packed, &size), E_FAIL);
    EXPECT_EQ(packed, nullptr);
    test::FailCredentialPacking(false);
}

TEST_F(CredentialPacking, PasswordProtectedUnlessTheDialogOrAlreadyProtected) {
    CKSString out;
    ASSERT_EQ(KSProtectIfNeeded(u"secret", CPUS_LOGON, out), S_OK);
    CRED_PROTECTION_TYPE type = CredUnprotected;
    std::u16string sealed(static_cast<const WCHAR*>(out));
    ASSERT_TRUE(CredIsProtectedW(sealed.data(), &type));
    EXPECT_EQ(type, CredForSystemProtection);
    WCHAR back[32];
    DWORD n = 32;
    ASSERT_TRUE(CredUnprotectW(FALSE, sealed.data(), static_cast<DWORD>(sealed.size() + 1), back, &n));
    EXPECT_EQ(std::u16string(back), u"secret");

    CKSString again;
    ASSERT_EQ(KSProtectIfNeeded(sealed.c_str(), CPUS_UNLOCK_WORKSTATION, again), S_OK);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(again)), sealed);  // not twice
    ASSERT_EQ(KSProtectIfNeeded(u"secret", CPUS_CREDUI, again), S_OK);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(again)), u"secret");
    ASSERT_EQ(KSProtectIfNeeded(u"", CPUS_LOGON, again), S_OK);
    EXPECT_TRUE(again.IsEmpty());
}

}  // namespace
