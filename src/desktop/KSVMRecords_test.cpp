/*
 * Checks the lookup tables and the XML-RPC conversions of the virtual-machine records. Reader
 * tests build structs, append them to the fixture's m_array and pass that array on through
 * Value(); writer tests let the code fill the same array and then open its items. One test does
 * both in turn, so the writer's output becomes the reader's input. Lists and texts that get
 * overwritten start with a marker entry or text, which shows whether the call replaced or kept it.
 */
#include "desktop/KSVMRecords.h"

#include "shared/broker/rpc/KSRpcArgs.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string Text(const CKSString& text) { return std::u16string(static_cast<const win::WCHAR*>(text)); }

class VMRecords : public kes::test::TempRoot {
protected:
    // Wraps the fixture's array as the value a reader takes; the tests call it after appending
    // their items.
    CKSRpcValue Value() { return CKSRpcValue(nullptr, CKSString(u"LIST"), m_array.GetArray()); }
    CKSRpcArgsArray m_array;
};

TEST_F(VMRecords, TypeFamilyAndStateTablesAnswerBothWaysWithoutCase) {
    EXPECT_EQ(KSGetVMType(u"vmware_esx"), 3);
    EXPECT_EQ(KSGetVMType(u"XenEnterprise"), 8);
    // XENENT is the name of a family and not of a type, so the type lookup has to miss it although
    // the family lookup below finds it.
    EXPECT_EQ(KSGetVMType(u"XENENT"), 0);
    EXPECT_EQ(KSGetVMType(nullptr), 0);
    EXPECT_EQ(Text(KSGetVMTypeName(3)), u"VMWARE_ESX");
    // The valid types end at 8, so 9 and -1 probe just outside each end of the table.
    EXPECT_EQ(Text(KSGetVMTypeName(9)), u"UNKNOWN");
    EXPECT_EQ(Text(KSGetVMTypeName(-1)), u"UNKNOWN");
    // The position is the type number. The tenth entry stands for type 9, which lies past the
    // table and must fall back to family 0.
    const std::vector<std::int32_t> families = {0, 1, 1, 1, 1, 2, 2, 4, 5, 0};
    for (std::int32_t type = 0; type < 10; ++type) EXPECT_EQ(KSGetVMTypeFamily(type), families[type]) << type;
    EXPECT_EQ(Text(KSGetVMFamilyName(KSGetVMTypeFamily(6))), u"MSVS");
    // Family 3 is within the table's bounds but has no name, unlike a number that is simply too
    // large.
    EXPECT_EQ(Text(KSGetVMFamilyName(3)), u"UNKNOWN");
    EXPECT_EQ(KSGetVMFamily(u"xenent"), 5);
    EXPECT_EQ(KSGetVMFamily(nullptr), 0);
    EXPECT_EQ(KSGetVMState(u"suspended"), 2);
    // The fallback for states is 6 and not 0, since 0 would report the machine as stopped.
    EXPECT_EQ(KSGetVMState(u"gone"), 6);
    EXPECT_EQ(KSGetVMState(nullptr), 6);
    EXPECT_EQ(Text(KSGetVMStateName(4)), u"NOTRESPONDING");
    EXPECT_EQ(Text(KSGetVMStateName(7)), u"UNKNOWN");
}

TEST_F(VMRecords, GuestNamesCompareExactly) {
    // "winxp" differs from a known code only in case and must come back unchanged, as must the
    // unlisted "OS2".
    const struct {
        const win::WCHAR* code;
        const win::WCHAR* name;
    } cases[] = {{u"WINXP", u"Win XP"},       {u"winxp", u"winxp"},          {u"WINXPHOME", u"Windows XP Home"},
                 {u"NETWARE6", u"Netware 6"}, {u"OS2", u"OS2"},              {u"", u""}};
    for (const auto& c : cases) {
        // The old text must be gone in every case, including the empty code, which has to leave an
        // empty name.
        CKSString name(u"old");
        KSGetGuestOSName(c.code, name);
        EXPECT_EQ(Text(name), c.name) << std::string(c.code, c.code + std::u16string(c.code).size());
    }
}

TEST_F(VMRecords, HandlerDisplayNamesCarryTheVersionAndKeepTheTextForUnknownTypes) {
    // Type 5 appears three times because versions 1.1 and 1.0 have names of their own while 2.3
    // uses the format. "3.5.1" shows that only major and minor are printed.
    const struct {
        std::int32_t type;
        const win::WCHAR* version;
        const win::WCHAR* name;
    } cases[] = {
        {5, u"1.1.0.0", u"Microsoft Virtual Server 2005"},
        {5, u"1.0", u"Microsoft Virtual Server"},
        {5, u"2.3", u"Microsoft Virtual Server 2.3"},
        {3, u"3.5.1", u"VMware ESX 3.5"},
        {8, u"4.0", u"XenServer 4.0"},
        {0, u"1.0", u"kept"},
        {9, u"1.0", u"kept"},
    };
    for (const auto& c : cases) {
        // Types 0 and 9 have to leave this text alone, so it doubles as their expected result.
        CKSString text(u"kept");
        KSGetVMHandlerDisplayName(c.type, CKSVersion(c.version), text);
        EXPECT_EQ(Text(text), c.name) << c.type;
    }
}

TEST_F(VMRecords, VMListSkipsItemsWithoutIdentifierAndReadsTheTypeFromHandlerOrFamily) {
    // Builds one struct of text members and appends it, so the order of the calls below is the
    // order of the list read back.
    auto add = [this](std::vector<std::pair<const win::WCHAR*, const win::WCHAR*>> members) {
        CKSRpcArgs item;
        for (auto& [name, value] : members) item.SetString(name, value);
        m_array.Append(item.GetStruct());
    };
    // The handler name and VM_TYPE disagree on purpose: the result must be 2 from the handler, not
    // 5 from the family. The padded texts check the trimming, and " WINXP " finds its display name
    // only if it is trimmed before the lookup.
    add({{u"VMI", u"vm-1"}, {u"VM_PATH", u"/vm/one.vmx"}, {u"DIRECTORY_NAME", u"  one  "},
         {u"VM_HANDLER_NAME", u"vmware_ws"}, {u"VM_TYPE", u"MSVS"}, {u"GUEST_OS", u" WINXP "},
         {u"DISPLAY_NAME", u" One "}});
    add({{u"VM_PATH", u"/vm/none.vmx"}});  // no identifier
    add({{u"VMI", u""}});                  // empty identifier
    // XENENT is a known family, but the reader maps only VMWARE and MSVS to a type, so 0 is
    // expected.
    add({{u"VMI", u"vm-2"}, {u"VM_TYPE", u"XENENT"}});
    add({{u"VMI", u"vm-3"}, {u"VM_TYPE", u"msvs"}, {u"GUEST_OS", u"winxp"}});
    add({{u"VMI", u"vm-4"}, {u"VM_TYPE", u"vmware"}});
    CKSList<KSVMINFO> list;
    // Would make the count 5 if the reader appended without clearing first.
    KSVMINFO stale;
    stale.strVMI = u"stale";
    list.AddTail(stale);
    ASSERT_TRUE(KSReadVMList(Value(), list));
    // Six items go in and two are dropped for want of an identifier, which leaves four.
    ASSERT_EQ(list.GetCount(), 4);
    POSITION position = list.GetHeadPosition();
    const KSVMINFO& one = list.GetNext(position);
    EXPECT_EQ(Text(one.strVMI), u"vm-1");
    EXPECT_EQ(Text(one.strVMPath), u"/vm/one.vmx");
    EXPECT_EQ(Text(one.strDirectoryName), u"one");
    EXPECT_EQ(one.nVMType, 2);
    EXPECT_EQ(Text(one.strGuestOS), u"WINXP");
    EXPECT_EQ(Text(one.strGuestOSName), u"Win XP");
    EXPECT_EQ(Text(one.strDisplayName), u"One");
    const KSVMINFO& two = list.GetNext(position);
    EXPECT_EQ(Text(two.strVMI), u"vm-2");
    EXPECT_EQ(two.nVMType, 0);
    EXPECT_TRUE(two.strVMPath.IsEmpty());
    const KSVMINFO& three = list.GetNext(position);
    EXPECT_EQ(three.nVMType, 5);
    EXPECT_EQ(Text(three.strGuestOSName), u"winxp");
    EXPECT_EQ(list.GetNext(position).nVMType, 1);
}

TEST_F(VMRecords, ReadersRefuseAValueThatIsNoArrayAndEmptyTheList) {
    CKSRpcArgs item;
    // Holds a struct where the readers need an array.
    CKSRpcValue notArray(nullptr, CKSString(u"S"), item.GetStruct());
    CKSList<KSVMINFO> vms;
    vms.AddTail(KSVMINFO{});
    EXPECT_FALSE(KSReadVMList(notArray, vms));
    EXPECT_EQ(vms.GetCount(), 0);
    CKSList<KSNETADAPTERINFO> adapters;
    adapters.AddTail(KSNETADAPTERINFO{});
    // A value made without any content has to be refused in the same way as one of the wrong type.
    EXPECT_FALSE(KSReadNetAdapters(CKSRpcValue(), adapters));
    EXPECT_EQ(adapters.GetCount(), 0);
}

TEST_F(VMRecords, AdapterReaderDefaultsToDynamicMacAndBridged) {
    CKSRpcArgs empty;
    // An empty address counts as none, so the MAC must come out dynamic; the missing card number
    // and connection type give 0 and bridged.
    empty.SetString(u"ETH_MAC_ADDRESS", u"");
    m_array.Append(empty.GetStruct());
    CKSRpcArgs fixed;
    // Sent as text rather than as an int, to check that the reader still gets the number 3.
    fixed.SetString(u"ETH_CARD_NUMBER", u"3");
    fixed.SetString(u"ETH_CONNECTION_TYPE", u"hostonly");
    fixed.SetString(u"ETH_MAC_ADDRESS", u"00:50:56:01:02:03");
    fixed.SetString(u"ETH_ADAPTER_NAME", u"eth0");
    m_array.Append(fixed.GetStruct());
    CKSRpcArgs forced;
    forced.SetString(u"ETH_MAC_ADDRESS", u"00:50:56:01:02:04");
    // Contradicts the guess made from the address, which would be false; the explicit flag has to
    // win.
    forced.SetBool(u"ETH_MAC_DYNAMIC", true);
    forced.SetString(u"ETH_CONNECTION_TYPE", u"Nat");
    m_array.Append(forced.GetStruct());
    CKSList<KSNETADAPTERINFO> list;
    ASSERT_TRUE(KSReadNetAdapters(Value(), list));
    ASSERT_EQ(list.GetCount(), 3);
    POSITION position = list.GetHeadPosition();
    const KSNETADAPTERINFO& first = list.GetNext(position);
    EXPECT_TRUE(first.bMacDynamic);
    EXPECT_EQ(first.nConnectionType, KS_NET_BRIDGED);
    EXPECT_EQ(first.nCardNumber, 0);
    const KSNETADAPTERINFO& second = list.GetNext(position);
    EXPECT_FALSE(second.bMacDynamic);
    EXPECT_EQ(second.nConnectionType, KS_NET_HOSTONLY);
    EXPECT_EQ(second.nCardNumber, 3);
    EXPECT_EQ(Text(second.strAdapterName), u"eth0");
    const KSNETADAPTERINFO& third = list.GetNext(position);
    EXPECT_TRUE(third.bMacDynamic);
    EXPECT_EQ(third.nConnectionType, KS_NET_NAT);
}

TEST_F(VMRecords, AdaptersSurviveAWriteAndReadAndEmptyNamesAreLeftOut) {
    CKSList<KSNETADAPTERINFO> list;
    ASSERT_TRUE(KSSetDefaultNetAdapters(list));
    KSNETADAPTERINFO nat;
    nat.nCardNumber = 1;
    nat.nConnectionType = KS_NET_NAT;
    nat.strMacAddress = u"00:0c:29:aa:bb:cc";
    nat.strAdapterName = u"vmnet8";
    nat.strVNAdapterName = u"VMnet8";
    list.AddTail(nat);
    KSNETADAPTERINFO odd;
    // No connection name belongs to 9, so it has to be written as UNKNOWN.
    odd.nConnectionType = 9;
    list.AddTail(odd);
    ASSERT_TRUE(KSAddNetAdaptersToArray(list, m_array));
    ASSERT_EQ(m_array.GetItemCount(), 3);
    CKSRpcArgs first(m_array.GetItem(0).GetValue());
    // The four are card number, connection type, MAC address and the dynamic flag; the two
    // optional names are missing because they are empty.
    EXPECT_EQ(first.GetMemberCount(), 4);  // no adapter names
    EXPECT_EQ(Text(first.GetMember(u"ETH_CONNECTION_TYPE").GetString()), u"BRIDGED");
    EXPECT_TRUE(first.GetMember(u"ETH_MAC_DYNAMIC").GetBool());
    CKSRpcArgs third(m_array.GetItem(2).GetValue());
    EXPECT_EQ(Text(third.GetMember(u"ETH_CONNECTION_TYPE").GetString()), u"UNKNOWN");

    CKSList<KSNETADAPTERINFO> read;
    ASSERT_TRUE(KSReadNetAdapters(Value(), read));
    ASSERT_EQ(read.GetCount(), 3);
    POSITION position = read.GetHeadPosition();
    const KSNETADAPTERINFO& bridged = read.GetNext(position);
    EXPECT_TRUE(bridged.bMacDynamic);
    EXPECT_EQ(bridged.nConnectionType, KS_NET_BRIDGED);
    const KSNETADAPTERINFO& back = read.GetNext(position);
    EXPECT_EQ(back.nCardNumber, 1);
    EXPECT_EQ(back.nConnectionType, KS_NET_NAT);
    // The flag was written as false and the address is set, so both sources agree on a fixed
    // address.
    EXPECT_FALSE(back.bMacDynamic);
    EXPECT_EQ(Text(back.strMacAddress), u"00:0c:29:aa:bb:cc");
    EXPECT_EQ(Text(back.strAdapterName), u"vmnet8");
    EXPECT_EQ(Text(back.strVNAdapterName), u"VMnet8");
}

TEST_F(VMRecords, IPSettingsAreWrittenOneStructPerEntry) {
    CKSList<KSVMIPCONFIG> list;
    KSVMIPCONFIG config;
    config.strAdapterName = u"Local Area Connection";
    config.strIPAddress = u"10.0.0.5";
    config.strSubnetMask = u"255.255.255.0";
    config.strGatewayAddress = u"10.0.0.1";
    list.AddTail(config);
    // The same record is changed and added again. The first entry must keep its own values, which
    // the checks of its adapter name and its false USE_DHCP below confirm.
    config.bUseDhcp = true;
    config.strAdapterName = u"Second";
    list.AddTail(config);
    ASSERT_TRUE(KSAddIPConfigToArray(list, m_array));
    ASSERT_EQ(m_array.GetItemCount(), 2);
    CKSRpcArgs first(m_array.GetItem(0).GetValue());
    // All five members are present although nothing was left empty on purpose; the writer has no
    // optional ones.
    EXPECT_EQ(first.GetMemberCount(), 5);
    EXPECT_EQ(Text(first.GetMember(u"VM_ADAPTER_NAME").GetString()), u"Local Area Connection");
    EXPECT_FALSE(first.GetMember(u"USE_DHCP").GetBool());
    EXPECT_EQ(Text(first.GetMember(u"VM_IP").GetString()), u"10.0.0.5");
    EXPECT_EQ(Text(first.GetMember(u"VM_SUBNET_MASK").GetString()), u"255.255.255.0");
    EXPECT_EQ(Text(first.GetMember(u"VM_GATEWAY_IP").GetString()), u"10.0.0.1");
    CKSRpcArgs second(m_array.GetItem(1).GetValue());
    EXPECT_TRUE(second.GetMember(u"USE_DHCP").GetBool());
    EXPECT_EQ(Text(second.GetMember(u"VM_ADAPTER_NAME").GetString()), u"Second");
}

}  // namespace
