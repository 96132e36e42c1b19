// The two serialization forms the logon screen unpacks, and what it refuses.
#include "standins/logonui/LogonSerialization.h"

#include "platform/security/Credentials.h"
#include "platform/security/Identity.h"
#include "platform/security/Lsa.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace win;

namespace {

class Unpacking : public kes::test::TempRoot {
protected:
    // A fixture member is built before the test body and destroyed after it, so Protect and the
    // unpacking that opens its result both run within this identity's lifetime.
    test::ScopedIdentity m_system{test::MakeIdentity(u"SYSTEM", 0, true)};
};

// The text is taken by value because CredProtectW is given a pointer to writable characters. The
// first call asks for the length, the second fills the buffer.
std::u16string Protect(std::u16string text) {
    DWORD chars = 0;
    CredProtectW(FALSE, text.data(), static_cast<DWORD>(text.size() + 1), nullptr, &chars, nullptr);
    std::u16string sealed(chars, u'\0');
    EXPECT_TRUE(CredProtectW(FALSE, text.data(), static_cast<DWORD>(text.size() + 1), sealed.data(), &chars, nullptr));
    // chars counts the terminator too. It is cut off because Kerberos() writes size() * 2 bytes,
    // and a null left here would become part of the password in the message.
    sealed.resize(chars - 1);
    return sealed;
}

// The Kerberos message with offsets, then domain, user and password.
std::vector<BYTE> Kerberos(KERB_LOGON_SUBMIT_TYPE type, const std::u16string& domain, const std::u16string& user,
                           const std::u16string& password) {
    KERB_INTERACTIVE_UNLOCK_LOGON logon{};
    logon.Logon.MessageType = type;
    // Room for the fixed structure is reserved first, so that the texts land behind it and their
    // offsets count from the start of the message.
    std::vector<BYTE> out(sizeof logon);
    auto place = [&](const std::u16string& text, UNICODE_STRING& to) {
        to.Length = to.MaximumLength = static_cast<USHORT>(text.size() * 2);
        // The offset must be taken before the insert, while out.size() is still the place where
        // this text will begin. With domain "D" and user "kim.lee", the domain sits at sizeof
        // logon with length 2, and the user at sizeof logon + 2 with length 14.
        to.Buffer = reinterpret_cast<PWSTR>(static_cast<std::uintptr_t>(out.size()));
        const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
        out.insert(out.end(), bytes, bytes + text.size() * 2);
    };
    place(domain, logon.Logon.LogonDomainName);
    place(user, logon.Logon.UserName);
    place(password, logon.Logon.Password);
    // The structure is copied in last, since its lengths and offsets are known only after the
    // three texts are placed.
    std::memcpy(out.data(), &logon, sizeof logon);
    return out;
}

std::vector<BYTE> Packed(std::u16string domainUser, std::u16string password) {
    DWORD size = 0;
    CredPackAuthenticationBufferW(0, domainUser.data(), password.data(), nullptr, &size);
    std::vector<BYTE> out(size);
    EXPECT_TRUE(CredPackAuthenticationBufferW(0, domainUser.data(), password.data(), out.data(), &size));
    return out;
}

// The bytes are a by-value parameter, so the buffer that rgbSerialization points to lives until
// the call returns. The unpacked texts are copies and outlast it.
bool Unpack(std::vector<BYTE> bytes, logonui::LogonCredentials& out, ULONG package = KES_NEGOTIATE_PACKAGE_ID) {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
    s.ulAuthenticationPackage = package;
    s.cbSerialization = static_cast<ULONG>(bytes.size());
    s.rgbSerialization = bytes.data();
    return logonui::UnpackSerialization(s, out);
}

TEST_F(Unpacking, BothFormsGiveTheAccountAndTheClearPassword) {
    // The cases cover both forms with protected and plain passwords, and with and without a
    // domain. The user and the clear password must come out the same each time.
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        std::u16string domain;
    } cases[] = {
        {"a logon message", Kerberos(KerbInteractiveLogon, u"KESBOX", u"kim.lee", Protect(u"pass word")), u"KESBOX"},
        {"an unlock message", Kerberos(KerbWorkstationUnlockLogon, u"", u"kim.lee", u"pass word"), u""},
        {"a packed buffer", Packed(u"KESBOX\\kim.lee", Protect(u"pass word")), u"KESBOX"},
        {"a packed buffer without a domain", Packed(u"kim.lee", u"pass word"), u""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        logonui::LogonCredentials out;
        // An assertion rather than an expectation: after a refusal the comparisons below would say
        // nothing useful.
        ASSERT_TRUE(Unpack(c.bytes, out));
        EXPECT_EQ(out.user, u"kim.lee");
        EXPECT_EQ(out.domain, c.domain);
        EXPECT_EQ(out.password, u"pass word");
        out.Wipe();
        EXPECT_TRUE(out.password.empty());
    }
}

TEST_F(Unpacking, OtherPackagesFormsAndTextsOutsideTheBufferAreRefused) {
    // One object serves every refusal, so the checks at the end see what the last one left behind.
    logonui::LogonCredentials out;
    EXPECT_FALSE(Unpack(Kerberos(KerbInteractiveLogon, u"D", u"kim.lee", u"pw"), out, 0x4641)) << "another package";
    EXPECT_FALSE(Unpack(Kerberos(KerbSmartCardLogon, u"D", u"kim.lee", u"pw"), out)) << "a smart-card message";
    EXPECT_FALSE(Unpack(Kerberos(KerbInteractiveLogon, u"D", u"", u"pw"), out)) << "no user";
    std::vector<BYTE> beyond = Kerberos(KerbInteractiveLogon, u"D", u"kim.lee", u"pw");
    // This cuts off the "w" of the password, the last text placed. Its length still says 4 bytes
    // where only 2 remain, so TextAt refuses it, while domain and user still fit.
    beyond.resize(beyond.size() - 2);
    EXPECT_FALSE(Unpack(beyond, out)) << "a text past the end";
    for (const std::uint32_t raw : {0u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        // A message type no enumerator has: never read as the enum (the undefined-behaviour
        // sanitizer stops at such a load).
        std::vector<BYTE> odd = Kerberos(KerbInteractiveLogon, u"D", u"kim.lee", u"pw");
        // The message type is the first field of the structure, so overwriting the first four
        // bytes replaces it without forming an invalid enum value here.
        std::memcpy(odd.data(), &raw, sizeof raw);
        EXPECT_FALSE(Unpack(odd, out)) << raw;
    }
    // Forty bytes are enough for reading the leading four but fewer than the fixed structure, so
    // the size check has to stop it.
    std::vector<BYTE> shortMessage(40, 0);
    EXPECT_FALSE(Unpack(shortMessage, out)) << "shorter than the message";
    EXPECT_TRUE(out.user.empty());
    EXPECT_TRUE(out.password.empty());
}

}  // namespace
