/*
 * Tests credential packing, credential protection and the LSA package look-up from the caller's
 * side. The first two tests ask for the size with a null buffer, allocate it, call again, then
 * open the result and compare. Next to the good path they break one thing at a time, such as a
 * flag, a size or a digit, and check the error. The protection test has to run as root, because
 * sealing under the machine key is refused to any other effective user.
 */
#include "platform/security/Credentials.h"

#include "platform/rt/WinError.h"
#include "platform/security/Lsa.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

class Credentials : public kes::test::TempRoot {};

TEST_F(Credentials, PackSizesLayoutAndUnpack) {
    std::u16string user = u"CORP\\daemon";
    // The trailing space shows that nothing trims the password on its way through.
    std::u16string password = u"pass word ";
    DWORD size = 0;
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, user.data(), password.data(), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The header, 11 units of name and 10 of password at two bytes each: 58, with no terminators.
    EXPECT_EQ(size, 16 + 22 + 20u);
    std::vector<BYTE> packed(size);
    // One byte short must fail and put the full size back.
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, user.data(), password.data(), packed.data(), &shortSize));
    EXPECT_EQ(shortSize, size);
    ASSERT_TRUE(CredPackAuthenticationBufferW(0, user.data(), password.data(), packed.data(), &size));
    const DWORD header[4] = {0x4250434B, 22, 20, 0};
    EXPECT_EQ(std::memcmp(packed.data(), header, sizeof header), 0);
    EXPECT_EQ(std::memcmp(packed.data() + 16, user.data(), 22), 0);
    // The password starts at 16 + 22 = 38.
    EXPECT_EQ(std::memcmp(packed.data() + 38, password.data(), 20), 0);
    EXPECT_FALSE(CredPackAuthenticationBufferW(1, user.data(), password.data(), packed.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    WCHAR u[64], d[64], p[64];
    DWORD un = 64, dn = 64, pn = 64;
    ASSERT_TRUE(CredUnPackAuthenticationBufferW(0, packed.data(), size, u, &un, d, &dn, p, &pn));
    EXPECT_EQ(std::u16string(u), u"daemon");
    EXPECT_EQ(std::u16string(d), u"CORP");
    EXPECT_EQ(std::u16string(p), password);
    un = 64;
    // Room for 2 units, while the password needs 10 and a terminator, hence the 11 below.
    pn = 2;
    EXPECT_FALSE(CredUnPackAuthenticationBufferW(0, packed.data(), size, u, &un, nullptr, nullptr, p, &pn));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(pn, 11u);
    // The header's lengths still add up to 58, more than the 57 bytes given.
    EXPECT_FALSE(CredUnPackAuthenticationBufferW(0, packed.data(), size - 1, u, &un, nullptr, nullptr, p, &pn));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    // The switch outlives the test, so it is turned off again at the end.
    test::FailCredentialPacking(true);
    EXPECT_FALSE(CredPackAuthenticationBufferW(0, user.data(), password.data(), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    test::FailCredentialPacking(false);
}

TEST_F(Credentials, ProtectedTextOpensOnlyAsItWasProtected) {
    std::u16string secret = u"s3cret ";
    DWORD chars = 0;
    // The count includes the terminator, which is not sealed.
    EXPECT_FALSE(CredProtectW(FALSE, secret.data(), static_cast<DWORD>(secret.size() + 1), nullptr, &chars, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<WCHAR> sealed(chars);
    CRED_PROTECTION_TYPE type = CredUnprotected;
    ASSERT_TRUE(CredProtectW(FALSE, secret.data(), static_cast<DWORD>(secret.size() + 1), sealed.data(), &chars, &type));
    EXPECT_EQ(type, CredForSystemProtection);
    EXPECT_EQ(std::u16string(sealed.data()).find(secret), std::u16string::npos);
    ASSERT_TRUE(CredIsProtectedW(sealed.data(), &type));
    EXPECT_EQ(type, CredForSystemProtection);
    ASSERT_TRUE(CredIsProtectedW(secret.data(), &type));
    EXPECT_EQ(type, CredUnprotected);
    // Refused before any size is answered, so chars keeps its value.
    EXPECT_FALSE(CredProtectW(FALSE, sealed.data(), chars, nullptr, &chars, nullptr));  // already protected
    EXPECT_FALSE(CredProtectW(TRUE, secret.data(), 8, nullptr, &chars, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    WCHAR back[32];
    DWORD backChars = 32;
    ASSERT_TRUE(CredUnprotectW(FALSE, sealed.data(), static_cast<DWORD>(sealed.size()), back, &backChars));
    EXPECT_EQ(std::u16string(back), secret);
    // Index 8 is the fourth digit after the five marker units, the low half of the blob's second
    // byte. It stays valid hex, so the text still decodes, and the blob is then refused for its
    // changed magic.
    sealed[8] = sealed[8] == u'0' ? u'1' : u'0';  // damaged
    backChars = 32;
    EXPECT_FALSE(CredUnprotectW(FALSE, sealed.data(), static_cast<DWORD>(sealed.size()), back, &backChars));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // This text has no marker, so it fails before anything is decrypted.
    EXPECT_FALSE(CredUnprotectW(FALSE, secret.data(), 8, back, &backChars));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(Credentials, NegotiateThroughAnUntrustedConnection) {
    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    char name[] = "Negotiate";
    // Length without the terminator, then the size with it.
    LSA_STRING package{9, 10, name};
    ULONG id = 0;
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &package, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, KES_NEGOTIATE_PACKAGE_ID);
    char other[] = "Kerberos";
    LSA_STRING kerberos{8, 9, other};
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &kerberos, &id), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
    // Deregistering ends the handle, for look-ups and for a second deregistration alike.
    EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &package, &id), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_INVALID_HANDLE);
}

}  // namespace
