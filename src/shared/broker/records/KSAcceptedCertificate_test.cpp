/*
 * Feeds built login replies to the certificate reader and checks the list, the error code and the
 * error text it leaves behind. The fixture keeps all three between reads, so a test can seed the
 * list or read twice and see what was replaced and what was left alone.
 */
#include "shared/broker/records/KSAcceptedCertificate.h"
#include "shared/broker/calls/BrokerReplyTest.h"

#include <string>

using namespace kes::test;

namespace {

// A null name or user leaves that member out of the struct altogether, which is not the same as
// sending an empty text.
std::string Cert(int id, const char* name, const char* user) {
    std::string members = Member("CERT_ID", Int(id));
    if (name) members += Member("DISPLAY_NAME", Str(name));
    if (user) members += Member("USERNAME", Str(user));
    return Value(Struct(members));
}

class KSAcceptedCertificateTest : public TempRoot {
protected:
    bool Read(const std::string& members, std::int32_t code) {
        ParsedReply reply(Struct(members));
        CKSRpcArgs args(reply.value);
        // Stands for the code the login call ended with; the reader may overwrite it, so it is set
        // anew for each read.
        errorCode = code;
        return KSReadAcceptedCertificates(args, list, errorCode, errorText);
    }
    CKSList<_KSAcceptedCertificate> list;
    std::int32_t errorCode = 0;
    CKSString errorText;
};

}  // namespace

// Of the four items, 4 has no display name and the bare 7 is no struct, so 3 and 5 remain in their
// order. Carol shows that a missing user name doesn't drop an entry. The code stays 135 after a
// successful read.
TEST_F(KSAcceptedCertificateTest, EntriesNeedIdAndDisplayName) {
    ASSERT_TRUE(Read(Member("ACCEPTED_CERT_LIST",
                            Array(Cert(3, "Alice (sign)", "alice") + Cert(4, nullptr, "bob") + Cert(5, "Carol", nullptr) +
                                  Value(Int(7)))),
                     135));
    ASSERT_EQ(list.GetCount(), 2);
    POSITION p = list.GetHeadPosition();
    const _KSAcceptedCertificate& a = list.GetNext(p);
    const _KSAcceptedCertificate& c = list.GetNext(p);
    EXPECT_EQ(a.m_id, 3);
    EXPECT_EQ(std::u16string(a.m_displayName), u"Alice (sign)");
    EXPECT_EQ(std::u16string(a.m_userName), u"alice");
    EXPECT_EQ(c.m_id, 5);
    EXPECT_TRUE(c.m_userName.IsEmpty());
    EXPECT_EQ(errorCode, 135);
}

// The seeded entry 99 shows whether the list was touched. After the last read the count is 2 and
// the head is 1, so the new entries replaced it; appending would have given 3 entries with 99 in
// front.
TEST_F(KSAcceptedCertificateTest, ReadOnlyAfterSuccessOrTheCertificateAnswer) {
    _KSAcceptedCertificate old;
    old.m_id = 99;
    list.AddTail(old);
    const std::string twoCerts = Member("ACCEPTED_CERT_LIST", Array(Cert(1, "A", "a") + Cert(2, "B", "b")));
    EXPECT_TRUE(Read(twoCerts, 17));
    EXPECT_EQ(list.GetCount(), 1);  // another error: the list is not touched
    EXPECT_TRUE(Read(Member("NAME", Str("x")), 0));
    EXPECT_EQ(list.GetCount(), 1);  // no member: not touched either
    EXPECT_TRUE(Read(twoCerts, 0));
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetHead().m_id, 1);
}

// The code goes in as 0, so a non-zero code afterwards can only come from the fault of the text
// member.
TEST_F(KSAcceptedCertificateTest, NotAnArrayFailsWithItsFault) {
    EXPECT_FALSE(Read(Member("ACCEPTED_CERT_LIST", Str("none")), 0));
    EXPECT_NE(errorCode, 0);
    EXPECT_FALSE(errorText.IsEmpty());
}
