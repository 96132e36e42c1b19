/*
 * Checks SID text conversion, identity override, access decisions and descriptor packing against
 * fixed expected values. The helpers from Identity.h build SIDs, identities and ACLs as byte
 * vectors, and the tests reinterpret those bytes as the Win32 structures. Made-up identities stand
 * in for real accounts, so the access cases do not depend on who runs the tests; only the identity
 * test reads the effective uid of the process.
 */
#include "platform/security/Identity.h"
#include "platform/security/Security.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace win;
using namespace win::detail;

namespace {

// Read, write and execute get one bit each and all is their union, so a granted mask can be read
// off directly. Bit 0x8 lies outside the mapping.
constexpr GENERIC_MAPPING kMapping = {0x1, 0x2, 0x4, 0x7};

TEST(Sid, TextFormsRoundTripAndUidsMapStably) {
    struct Case {
        SidBytes sid;
        const char16_t* text;
    } cases[] = {
        {EveryoneSid(), u"S-1-1-0"},
        {LocalSystemSid(), u"S-1-5-18"},
        {AdministratorsSid(), u"S-1-5-32-544"},
        {SidForUid(0), u"S-1-5-18"},
    };
    // Going both ways catches a formatter and a parser that share the same mistake, since the text
    // is also compared with a literal.
    for (auto& c : cases) {
        EXPECT_EQ(SidToString(c.sid.data()), c.text);
        SidBytes back;
        ASSERT_TRUE(StringToSid(c.text, back));
        EXPECT_EQ(back, c.sid);
    }
    EXPECT_EQ(SidForUid(1000), SidForUid(1000));
    EXPECT_NE(SidForUid(1000), SidForUid(1001));
    // Searching backwards from position 0 makes this a prefix test: the rest of the SID is left
    // open.
    EXPECT_EQ(SidToString(SidForUid(1000).data()).rfind(u"S-1-5-21-", 0), 0u);
    // Each text breaks one rule: empty, no authority, no number after the last dash, wrong letter,
    // unknown revision, trailing character, and a sub-authority of 2^32, one more than a DWORD
    // holds.
    for (const char16_t* bad : {u"", u"S-1", u"S-1-5-", u"X-1-5-18", u"S-2-5-18", u"S-1-5-18x", u"S-1-5-4294967296"}) {
        SidBytes sid;
        EXPECT_FALSE(StringToSid(bad, sid)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
    }
}

TEST(Identity, RealUserUnlessATestSetsAnother) {
    Identity real = CurrentIdentity();
    EXPECT_EQ(real.uid, ::geteuid());
    EXPECT_EQ(real.administrator, ::geteuid() == 0);
    EXPECT_EQ(real.userSid, SidForUid(::geteuid()));
    {
        test::ScopedIdentity as(test::MakeIdentity(u"carol", 1003, false));
        Identity who = CurrentIdentity();
        EXPECT_EQ(who.userName, u"carol");
        EXPECT_FALSE(who.administrator);
        EXPECT_TRUE(TokenHasSid(who, UsersSid().data()));
        EXPECT_FALSE(TokenHasSid(who, AdministratorsSid().data()));
    }
    // The override ends with the block above, so the real identity must be back here.
    EXPECT_EQ(CurrentIdentity().userSid, real.userSid);
}

TEST(AccessCheck, FirstMatchingEntryDecidesEachRight) {
    Identity user = test::MakeIdentity(u"dave", 1004, false);
    Identity admin = test::MakeIdentity(u"erin", 1005, true);
    // Entry order matters: the denial of 0x2 comes before the allowance of 0x7, which leaves 0x7 &
    // ~0x2 = 0x5 for MAXIMUM_ALLOWED. The administrator gets the same 0x5, so administrators are
    // not exempt from a denial to Users.
    auto dacl = BuildAcl({{ACCESS_DENIED_ACE_TYPE, 0, 0x2, UsersSid()},
                          {ACCESS_ALLOWED_ACE_TYPE, 0, 0x7, EveryoneSid()},
                          {ACCESS_ALLOWED_ACE_TYPE, INHERIT_ONLY_ACE, 0x8, EveryoneSid()}});
    auto* acl = reinterpret_cast<const ACL*>(dacl.data());
    struct Case {
        const Identity* who;
        ACCESS_MASK desired;
        ACCESS_MASK granted;
    } cases[] = {
        {&user, 0x1, 0x1},
        {&user, 0x2, 0},             // denied before the allow
        {&user, 0x3, 0},             // all of it or nothing
        {&user, 0x8, 0},             // inherit-only entries do not count here
        {&user, GENERIC_READ, 0x1},  // generic rights are mapped
        {&user, MAXIMUM_ALLOWED, 0x5},
        {&admin, MAXIMUM_ALLOWED, 0x5},
    };
    for (auto& c : cases)
        EXPECT_EQ(GrantedAccess(*c.who, nullptr, acl, c.desired, kMapping), c.granted) << std::hex << c.desired;
    EXPECT_EQ(GrantedAccess(user, nullptr, nullptr, 0x7, kMapping), 0x7u);  // no DACL: no protection
    // The owner may always read and change the DACL.
    auto empty = BuildAcl({});
    // An empty DACL grants nothing by itself, unlike the null one above, so WRITE_DAC can come
    // only from ownership.
    EXPECT_EQ(GrantedAccess(user, user.userSid.data(), reinterpret_cast<const ACL*>(empty.data()), WRITE_DAC,
                            kMapping),
              WRITE_DAC);
}

TEST(SecurityDescriptor, AbsoluteToSelfRelativeKeepsTheParts) {
    BYTE aclBuf[64];
    auto* acl = reinterpret_cast<PACL>(aclBuf);
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuf, ACL_REVISION));
    SidBytes users = UsersSid();
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x20019, users.data()));
    SidBytes admins = AdministratorsSid();
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0xF003F, admins.data()));
    // 8 + 2 * (8 + 16) = 56 bytes used; a third entry does not fit.
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 1, admins.data()));
    EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);

    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, admins.data(), FALSE));
    DWORD size = 0;
    // The first call has no buffer and just learns the size; the second fills a vector of exactly
    // that size.
    EXPECT_FALSE(MakeSelfRelativeSD(&sd, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> rel(size);
    ASSERT_TRUE(MakeSelfRelativeSD(&sd, rel.data(), &size));
    EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), size);
    EXPECT_TRUE(IsValidSecurityDescriptor(rel.data()));

    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(rel.data(), &present, &dacl, nullptr));
    ASSERT_TRUE(present);
    ASSERT_EQ(dacl->AceCount, 2);
    auto aces = ReadAcl(dacl);
    EXPECT_EQ(aces[0].sid, users);
    // Checking the second entry's mask as well as the first one's SID shows that packing kept the
    // order.
    EXPECT_EQ(aces[1].mask, 0xF003Fu);
    PSID owner = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(rel.data(), &owner, nullptr));
    EXPECT_TRUE(EqualSid(owner, admins.data()));

    // A corrupt ACL inside a descriptor is refused, not walked past its end.
    reinterpret_cast<ACL*>(rel.data() + reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(rel.data())->Dacl)
        ->AceCount = 9;
    EXPECT_FALSE(IsValidSecurityDescriptor(rel.data()));
}

}  // namespace
