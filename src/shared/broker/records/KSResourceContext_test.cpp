// The client's records: their made values, copies, the USB device check and the viewer names.
#include "shared/broker/records/KSResourceContext.h"
#include "shared/broker/records/KSUserPolicy.h"

#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

using win::Utf16ToUtf8;

namespace {

class ClientRecords : public kes::test::TempRoot {};

// A default-made record must need no further setup, so the test checks numbers, flags, nested
// records and maps. The kind and type are compared with plain 0, which pins KIND_OFFERED and
// TYPE_DESKTOP to that value.
TEST_F(ClientRecords, NewResourceHasItsMadeValues) {
    CKSResourceContext r;
    EXPECT_TRUE(r.m_displayName.IsEmpty());
    EXPECT_EQ(r.m_hostAgentPort, 8080);
    EXPECT_EQ(r.m_hostUsbPort, 0);
    EXPECT_EQ(r.m_lease, 0u);
    EXPECT_EQ(r.m_kind, 0);
    EXPECT_EQ(r.m_type, 0);
    EXPECT_EQ(r.m_message.m_kind, 0);
    // Width and height start at -1, not 0, unlike the other numbers checked here.
    EXPECT_EQ(r.m_message.m_width, -1);
    EXPECT_EQ(r.m_message.m_height, -1);
    EXPECT_FALSE(r.m_allowRelease || r.m_assigned || r.m_offered || r.m_allowInvite || r.m_clientPrompt ||
                 r.m_configurable);
    EXPECT_EQ(r.m_resourceInfo.m_assignmentKind, 0);
    EXPECT_EQ(r.m_resourceInfo.m_statusCode, 0);
    EXPECT_EQ(r.m_connectionInfo.m_hostAgentPort, 8080);
    EXPECT_EQ(r.m_connectionInfo.m_hostUsbPort, 0);
    EXPECT_FALSE(r.m_connectionInfo.m_usbSession);
    EXPECT_EQ(r.m_connectionInfo.m_viewerType.m_type, 0);
    EXPECT_EQ(r.m_connectionInfo.m_vpn.m_type, 0);
    EXPECT_TRUE(r.m_usbPolicy.m_usbEnabled);
    EXPECT_TRUE(r.m_usbPolicy.m_usbVersionSupported);
    EXPECT_FALSE(r.m_usbPolicy.m_allowAll);
    EXPECT_FALSE(r.m_usbPolicy.m_powerControlEnabled);
    EXPECT_EQ(r.m_usbPolicy.m_usbVersion.m_major, 0);
    // The map is constructed with 10, yet its table is expected to have 17 slots, so the argument
    // is not the table size itself.
    EXPECT_EQ(r.m_usbPolicy.m_vendorProducts.GetHashTableSize(), 17u);
    EXPECT_TRUE(r.m_usbPolicy.m_classSubclasses.IsEmpty());
}

// Checks the value semantics that keeping resources in lists depends on: strings share one buffer,
// while a change to a copy's USB maps or message must not reach the original.
TEST_F(ClientRecords, CopiesShareStringsAndOwnTheirMapsAndMessage) {
    CKSResourceContext original;
    original.m_displayName = u"Desk 1";
    original.m_usbPolicy.m_vendorProducts[0x046D].AddTail(0xC077);
    original.m_message.m_text = u"Hello";
    original.m_message.m_kind = CKSMessage::KIND_TEXT;

    CKSList<CKSResourceContext> list;
    list.AddTail(original);
    CKSResourceContext& copy = list.GetHead();
    // Compares the pointers, not the texts, so equal text in two separate buffers would fail.
    EXPECT_EQ(static_cast<const win::WCHAR*>(copy.m_displayName),
              static_cast<const win::WCHAR*>(original.m_displayName));  // one shared buffer

    copy.m_usbPolicy.m_vendorProducts[0x046D].AddTail(1);
    // Indexing alone inserts key 3 with an empty list, so the copy's class map is no longer empty
    // while the original's must still be.
    copy.m_usbPolicy.m_classSubclasses[3];
    copy.m_message.m_kind = CKSMessage::KIND_URL;
    // The copy now lists 0xC077 and 1 under this vendor; a count of 2 here would mean that both
    // records share one list.
    EXPECT_EQ(original.m_usbPolicy.m_vendorProducts[0x046D].GetCount(), 1);
    EXPECT_TRUE(original.m_usbPolicy.m_classSubclasses.IsEmpty());
    EXPECT_EQ(original.m_message.m_kind, CKSMessage::KIND_TEXT);

    // Default construction followed by assignment exercises operator=, where AddTail above started
    // from an existing record.
    CKSResourceContext assigned;
    assigned = original;
    EXPECT_EQ(assigned.m_usbPolicy.m_vendorProducts.GetCount(), 1);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(assigned.m_message.m_text)), "Hello");
    // Destroys the copy that shared the name's buffer; the original's text must survive that.
    list.RemoveAll();
    EXPECT_EQ(Utf16ToUtf8(std::u16string(original.m_displayName)), "Desk 1");
}

// Runs the check against one policy with four kinds of entry. Classes are tried first and vendors
// second, and a match in either map is enough.
TEST_F(ClientRecords, UsbDeviceCheck) {
    KSUSBPOLICY policy;
    // Indexing without AddTail leaves an empty list under the key, which allows every id; a key
    // that is absent allows nothing.
    policy.m_classSubclasses[8];                      // mass storage, every subclass
    policy.m_classSubclasses[3].AddTail(1);           // HID boot interface only
    policy.m_vendorProducts[0x046D].AddTail(0xC077);  // one mouse of one vendor
    policy.m_vendorProducts[0x1050];                  // every product of another vendor
    const struct {
        int usbClass, subclass, vendor, product;
        bool allowed;
    } cases[] = {
        {8, 6, 0x1234, 1, true},      // a class with an empty list allows any vendor
        {3, 1, 0x1111, 2, true},      // listed subclass
        {3, 0, 0x1111, 2, false},     // class known, subclass not, vendor unknown
        {3, 0, 0x046D, 0xC077, true}, // class does not allow it, the vendor list does
        {3, 0, 0x046D, 0xC078, false},
        {9, 0, 0x1050, 0x0407, true},
        {9, 0, 0x2222, 1, false},     // in neither map
        {255, 255, 0x0A28, 1, false}, // our own redirector device
    };
    // For 3/0 046D:C077, class 3 is found but lists only subclass 1, so the check goes on to the
    // vendor map, where C077 is listed. With C078 both lookups fail and the device is refused.
    for (const auto& c : cases)
        EXPECT_EQ(policy.IsDeviceAuthorized(c.usbClass, c.subclass, c.vendor, c.product), c.allowed)
            << c.usbClass << "/" << c.subclass << " " << c.vendor << ":" << c.product;

    // The redirector's row above would be refused anyway, being in neither map. Only with
    // allow-all set does the refusal show that this exclusion is tested before m_allowAll.
    KSUSBPOLICY all;
    all.m_allowAll = true;
    EXPECT_TRUE(all.IsDeviceAuthorized(9, 0, 0x2222, 1));
    EXPECT_FALSE(all.IsDeviceAuthorized(255, 255, 0x0A28, 1));
    // Product 2 differs from the excluded device in one field and is allowed, so a match on class,
    // subclass and vendor is not enough to exclude a device.
    EXPECT_TRUE(all.IsDeviceAuthorized(255, 255, 0x0A28, 2));
}

// Covers the numbers with a fixed name, then some without one: 0, 8 and 19 must answer UNKNOWN
// even though a name is stored.
TEST_F(ClientRecords, ViewerTypeNames) {
    const struct {
        int type;
        const char* name;
    } cases[] = {{1, "RDP"},       {2, "VNC"},        {3, "REAL_VNC"}, {4, "REAL_ENT_VNC"}, {5, "TIGHT_VNC"},
                 {6, "ULTRA_VNC"}, {7, "TIGER_VNC"},  {10, "HPRGS"},   {11, "NX"},          {16, "PCOIP"},
                 {17, "TGX"},      {18, "DCV"},       {0, "UNKNOWN"},  {8, "UNKNOWN"},      {19, "UNKNOWN"}};
    for (const auto& c : cases) {
        KSViewerType viewer;
        viewer.m_type = c.type;
        viewer.m_name = u"SCYLD";  // kept only for the generic type
        EXPECT_EQ(Utf16ToUtf8(std::u16string(viewer.GetName())), c.name) << c.type;
    }
    // Type 20 is the one number whose answer comes from m_name.
    KSViewerType generic;
    generic.m_type = 20;
    generic.m_name = u"RAP_VDI";
    EXPECT_EQ(Utf16ToUtf8(std::u16string(generic.GetName())), "RAP_VDI");
}

// Reset must clear both the bits and the valid flag, or a failed broker call would leave the
// previous policy in force.
TEST_F(ClientRecords, UserPolicyReset) {
    CKSUserPolicy policy;
    EXPECT_FALSE(policy.m_valid);
    // The two bits give 0x40 | 0x1 = 0x41, and IsSet masks that with 0x40, so the second bit does
    // not disturb the answer.
    policy.m_flags = CKSUserPolicy::ALLOW_INVITATIONS | CKSUserPolicy::USB_ENABLED;
    policy.m_valid = true;
    EXPECT_TRUE(policy.IsSet(CKSUserPolicy::ALLOW_INVITATIONS));
    policy.Reset();
    EXPECT_EQ(policy.m_flags, 0u);
    EXPECT_FALSE(policy.m_valid);
}

}  // namespace
