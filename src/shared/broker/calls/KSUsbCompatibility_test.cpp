// A resource's USB facts as the broker sends them: lease, redirector version checks and the
// authorised device tables.
#include "shared/broker/calls/KSUsbCompatibility.h"
#include "shared/broker/calls/BrokerReplyTest.h"

#include <climits>
#include <vector>

using namespace kes::test;

namespace {

CKSVersion V(const char16_t* text) { return CKSVersion(text); }

// Copies the list from head to tail, so comparing with a vector checks the order as well as the
// content. GetNext moves the position on, and a null position ends the loop, so an empty list
// gives an empty vector.
std::vector<std::int32_t> Items(const CKSList<std::int32_t>& list) {
    std::vector<std::int32_t> out;
    for (POSITION p = list.GetHeadPosition(); p;) out.push_back(list.GetNext(p));
    return out;
}

}  // namespace

// 4294968 is the first whole number of seconds whose milliseconds exceed 4294967295. Real leases
// give multiples of 1000, so the "no limit" value 4294967295 can't be mistaken for one.
TEST(KSLeaseToMilliseconds, NoLimitNegativeAndLongLeases) {
    struct Case {
        std::int32_t seconds;
        std::uint64_t ms;
    } cases[] = {
        {3600, 3600000u},          {-1, 4294967295u},   {0, 0},
        {-2, 0},                   {INT32_MIN, 0},      {4294968, 4294968000u},  // would wrap in 32 bits
        {INT32_MAX, 2147483647000u},
    };
    for (const Case& c : cases) EXPECT_EQ(KSLeaseToMilliseconds(c.seconds), c.ms) << c.seconds;
}

// The parts start at 9, a value that "5.1" doesn't contain, so a 9 left in build and revision
// shows that they were not written, not even with zero.
TEST(KSReadUsbVersionText, PartsNotReachedKeepTheirValues) {
    CKSVersion v;
    v.m_major = 9, v.m_minor = 9, v.m_build = 9, v.m_revision = 9;
    EXPECT_EQ(KSReadUsbVersionText(u"5.1", v), 2);
    EXPECT_EQ(v.m_major, 5);
    EXPECT_EQ(v.m_minor, 1);
    EXPECT_EQ(v.m_build, 9);
    EXPECT_EQ(v.m_revision, 9);

    // The same object is read again: four parts now replace the mix of 5, 1, 9 and 9 left by the
    // first text.
    EXPECT_EQ(KSReadUsbVersionText(u"6.2.0.17", v), 4);
    EXPECT_EQ(v.m_revision, 17);

    CKSVersion untouched;
    EXPECT_EQ(KSReadUsbVersionText(u"abc", untouched), 0);
    // The 7 is stored before the "x" fails to match the dot, so the count is 1 and the 3 is never
    // reached.
    EXPECT_EQ(KSReadUsbVersionText(u"7x.3", untouched), 1);  // stops at the first text that is no "."
    EXPECT_EQ(untouched.m_major, 7);
    EXPECT_EQ(untouched.m_minor, 0);
}

TEST(KSIsUsbVersionCompatible, Table) {
    struct Case {
        const char16_t* local;
        const char16_t* resource;
        bool supported;
    } cases[] = {
        {u"6.2.0", u"5.1", true},    {u"6.2.0", u"2.5", true},   {u"6.2.0", u"4.1", false},
        {u"6.2.0", u"4.0", true},    {u"6.2.0", u"3.1", true},   {u"6.2.0", u"2.1", true},
        {u"6.2.0", u"2.0.9", true},  // minor 0 passes
        {u"6.2.0", u"3.2", false},   {u"5.3.0", u"2.7.2", true}, {u"5.3.0", u"2.8", false},
        {u"5.3.0", u"5.9", true},    {u"5.3.0", u"6.1", false},  {u"0.0.0", u"4.1", true},
        {u"4.1.3", u"4.1.3.8", true}, {u"4.1.3", u"4.1.4", false}, {u"4.2.3", u"4.1.3", false},
    };
    // The texts are char16_t, so the failure message copies them unit by unit into narrow strings,
    // which works because they hold only ASCII characters.
    for (const Case& c : cases)
        EXPECT_EQ(KSIsUsbVersionCompatible(V(c.local), V(c.resource)), c.supported)
            << std::string(c.local, c.local + std::char_traits<char16_t>::length(c.local)) << " / "
            << std::string(c.resource, c.resource + std::char_traits<char16_t>::length(c.resource));
}

// The -1 is put straight into the fields of the local version. With minor -1, 4.7.3 passes against
// 4.1.3, where the builds are still equal; with build -1 too, 4.7.9 passes. The major has no such
// exception here, so 3.7.9 fails.
TEST(KSIsUsbVersionCompatible, UnknownLocalMinorOrBuildMatchesAny) {
    CKSVersion local = V(u"4.1.3");
    local.m_minor = -1;
    EXPECT_TRUE(KSIsUsbVersionCompatible(local, V(u"4.7.3")));
    local.m_build = -1;
    EXPECT_TRUE(KSIsUsbVersionCompatible(local, V(u"4.7.9")));
    EXPECT_FALSE(KSIsUsbVersionCompatible(local, V(u"3.7.9")));
}

class KSUsbVersionMemberTest : public LoggedTest {
protected:
    // The flags start at the opposite of what the reader may write: a true `supported` proves that
    // it was set, and a false `usbEnabled` proves that it was cleared.
    struct Result {
        CKSVersion version;
        bool usbEnabled = true;
        bool supported = false;
    };
    // Reads one struct made of the given members as resource R1, the id that the expected log
    // texts name. The result is returned by value, so it outlives the parsed reply.
    Result Read(const std::string& members, const char16_t* local) {
        ParsedReply reply(Struct(members));
        CKSRpcArgs resource(reply.value);
        Result r;
        KSReadUsbVersionMember(resource, CKSString(u"R1"), V(local), r.version, r.usbEnabled, r.supported);
        return r;
    }
};

// The struct has another member but no USB_VERSION. Local 6.2.0 does refuse some versions, such as
// 4.1, so passing here comes from the absence and not from a lenient local side.
TEST_F(KSUsbVersionMemberTest, MissingIsSupportedWhateverTheLocalVersion) {
    Result r = Read(Member("NAME", Str("x")), u"6.2.0");
    EXPECT_TRUE(r.supported);
    EXPECT_TRUE(r.usbEnabled);
    EXPECT_TRUE(Logged("USB version unspecified for resource(R1)"));
}

// Text that yields no numbers leaves the major at 0, which the compatibility check takes as
// unknown, so USB stays supported even against 6.2.0.
TEST_F(KSUsbVersionMemberTest, BlankOrUnreadableTextIsLoggedAndPassesWithZeroNumbers) {
    Result blank = Read(Member("USB_VERSION", Str("  ")), u"6.2.0");
    EXPECT_TRUE(blank.supported);
    EXPECT_TRUE(Logged("USB version blank for resource(R1)"));

    Result bad = Read(Member("USB_VERSION", Str("abc")), u"6.2.0");
    EXPECT_TRUE(bad.supported);
    EXPECT_TRUE(Logged("Unable to parse USB version(abc) for resource(R1)"));

    // A member of the wrong type, here an integer, must not become a version: the 4 doesn't turn
    // up as the major.
    Result notText = Read(Member("USB_VERSION", Int(4)), u"6.2.0");
    EXPECT_TRUE(notText.supported);
    EXPECT_EQ(notText.version.m_major, 0);
}

// The spaces around 4.1 don't hinder the parsing. The version is still stored when it is refused,
// so a caller can see which one turned USB off.
TEST_F(KSUsbVersionMemberTest, IncompatibleVersionTurnsUsbOff) {
    Result r = Read(Member("USB_VERSION", Str(" 4.1 ")), u"6.2.0");
    EXPECT_EQ(r.version.m_major, 4);
    EXPECT_EQ(r.version.m_minor, 1);
    EXPECT_FALSE(r.supported);
    EXPECT_FALSE(r.usbEnabled);

    Result ok = Read(Member("USB_VERSION", Str("5.1.2.3")), u"6.2.0");
    EXPECT_TRUE(ok.supported);
    EXPECT_TRUE(ok.usbEnabled);
    EXPECT_EQ(ok.version.m_revision, 3);
}

class KSUsbAuthorizedTypesTest : public LoggedTest {
protected:
    // The maps belong to the fixture and not to this call, so a second Read in a test starts from
    // the tables the first one left. That is how the tests tell refilling from adding.
    void Read(const std::string& members) {
        ParsedReply reply(Struct(members));
        CKSRpcArgs resource(reply.value);
        KSReadUsbAuthorizedTypes(resource, CKSString(u"R7"), classes, vendors);
    }
    // The lookup is checked as well as copied, because an empty vector alone could mean either a
    // class without listed subclasses or a class with no entry.
    std::vector<std::int32_t> Class(std::int32_t c) {
        CKSList<std::int32_t> list;
        EXPECT_TRUE(classes.Lookup(c, list)) << c;
        return Items(list);
    }
    static std::string Type(const std::string& members) { return Value(Struct(members)); }

    KSUsbAuthorizationMap classes;
    KSUsbAuthorizationMap vendors;
};

// Subclasses of one class gather under one key in the order sent, so 8 gets 6 and then 2.
TEST_F(KSUsbAuthorizedTypesTest, ClassesCollectSubclassesAndAClassAloneAllowsAll) {
    Read(Member("USB_AUTHORIZED_TYPES",
                Array(Type(Member("USB_CLASS", Int(8)) + Member("USB_SUBCLASS", Int(6))) +
                      Type(Member("USB_CLASS", Int(8)) + Member("USB_SUBCLASS", Int(2))) +
                      Type(Member("USB_CLASS", Int(3)) + Member("USB_SUBCLASS", Int(1))))));
    EXPECT_EQ(Class(8), (std::vector<std::int32_t>{6, 2}));
    EXPECT_EQ(Class(3), (std::vector<std::int32_t>{1}));
    EXPECT_TRUE(vendors.IsEmpty());

    // The second item names class 8 without a subclass. It empties the list that already held 6,
    // and the key stays with an empty list, which stands for every subclass.
    Read(Member("USB_AUTHORIZED_TYPES",
                Array(Type(Member("USB_CLASS", Int(8)) + Member("USB_SUBCLASS", Int(6))) +
                      Type(Member("USB_CLASS", Int(8))))));
    EXPECT_EQ(classes.GetCount(), 1);  // the earlier table was replaced
    EXPECT_TRUE(Class(8).empty());
}

// Only the first two items are complete, and both go under 0x046d in the order sent. 0x1234 lacks
// a product id, 5 lacks a vendor id and 9 is no struct, so none of these adds an entry, and none
// stops the reading of the others.
TEST_F(KSUsbAuthorizedTypesTest, VendorsNeedBothIdsAndOtherItemsAreSkipped) {
    Read(Member("USB_AUTHORIZED_TYPES",
                Array(Type(Member("USB_VENDOR_ID", Int(0x046d)) + Member("USB_PRODUCT_ID", Int(0xc52b))) +
                      Type(Member("USB_VENDOR_ID", Int(0x046d)) + Member("USB_PRODUCT_ID", Int(0xc077))) +
                      Type(Member("USB_VENDOR_ID", Int(0x1234))) + Type(Member("USB_PRODUCT_ID", Int(5))) +
                      Value(Int(9)))));
    CKSList<std::int32_t> products;
    ASSERT_TRUE(vendors.Lookup(0x046d, products));
    EXPECT_EQ(Items(products), (std::vector<std::int32_t>{0xc52b, 0xc077}));
    EXPECT_EQ(vendors.GetCount(), 1);  // 0x1234 got no entry
    EXPECT_TRUE(classes.IsEmpty());
    EXPECT_TRUE(Logged("Invalid USB product id for resource(R7)"));
    EXPECT_TRUE(Logged("Invalid USB vendor id for resource(R7)"));
}

// The tables are seeded by hand, so that entries surviving both a text member and a missing one
// can be seen.
TEST_F(KSUsbAuthorizedTypesTest, NotAnArrayOrMissingLeavesTheTables) {
    classes[8].AddTail(6);
    vendors[1].AddTail(2);
    Read(Member("USB_AUTHORIZED_TYPES", Str("all")));
    Read(Member("NAME", Str("x")));
    EXPECT_EQ(Class(8), (std::vector<std::int32_t>{6}));
    EXPECT_EQ(vendors.GetCount(), 1);

    // An empty array is still an array: both tables are refilled from nothing and end up empty,
    // unlike after the two reads above.
    Read(Member("USB_AUTHORIZED_TYPES", Array("")));
    EXPECT_TRUE(classes.IsEmpty());
    EXPECT_TRUE(vendors.IsEmpty());
}
