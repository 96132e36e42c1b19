// The XML-RPC wrappers over replies parsed from XML text and structs we build and serialise.
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcMethod.h"
#include "shared/broker/rpc/KSRpcValue.h"

#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <climits>
#include <memory>
#include <string>

namespace {

// A null text becomes "(null)", so a text that is unexpectedly missing shows up as a failed
// comparison and not as a crash.
std::u16string Text(const win::WCHAR* text) { return text ? std::u16string(text) : std::u16string(u"(null)"); }

// One parsed reply, released at the end of the test.
struct Reply {
    // Reply owns the parsed value, and a wrapper constructed on it only borrows it. In the tests
    // the Reply therefore has to live as long as a wrapper that has not attached with its own
    // reference.
    xmlrpc_value* value = nullptr;
    int faultCode = 0;
    // Puts the given element into a complete response, so the values come out of the library's
    // real parser. It need not be a struct: some tests pass an array to get a wrong shape.
    explicit Reply(const std::string& structXml) {
        const std::string xml = "<?xml version=\"1.0\"?><methodResponse><params><param><value>" + structXml +
                                "</value></param></params></methodResponse>";
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const char* faultString = nullptr;
        xmlrpc_parse_response2(&env, xml.data(), xml.size(), &value, &faultCode, &faultString);
        if (env.fault_occurred) {
            // Marks the test as failed but does not end it. A CKSRpcArgs made from the null value
            // would then hold a new empty struct, so the checks that follow may fail as well.
            ADD_FAILURE() << "unparsable reply: " << env.fault_string;
            value = nullptr;
        }
        xmlrpc_env_clean(&env);
    }
    ~Reply() { KSReleaseRpcResult(value); }
};

// A received request: the parameter list of a parsed call.
struct Request {
    xmlrpc_value* params = nullptr;
    // Takes whole param elements, so a test can build a request with none, one or two parameters.
    explicit Request(const std::string& paramsXml) {
        const std::string xml = "<?xml version=\"1.0\"?><methodCall><methodName>Agent.Do</methodName><params>" +
                                paramsXml + "</params></methodCall>";
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const char* method = nullptr;
        xmlrpc_parse_call(&env, xml.data(), xml.size(), &method, &params);
        EXPECT_FALSE(env.fault_occurred) << (env.fault_string ? env.fault_string : "");
        // The parser allocates the method name for the caller, and the tests have no use for it.
        std::free(const_cast<char*>(method));
        xmlrpc_env_clean(&env);
    }
    ~Request() { KSReleaseRpcResult(params); }
};

// Name and value go in without escaping: value must be a complete typed element, and special
// characters must already be written as entities.
std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

std::string Serialize(xmlrpc_value* value) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block* block = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    xmlrpc_serialize_value(&env, block, value);
    // Built from pointer and size, since the block's content is not a null-terminated string, and
    // copied before the block is freed.
    std::string xml(XMLRPC_MEMBLOCK_CONTENTS(char, block), XMLRPC_MEMBLOCK_SIZE(char, block));
    XMLRPC_MEMBLOCK_FREE(char, block);
    xmlrpc_env_clean(&env);
    // Without the line breaks the library puts between elements.
    for (std::size_t at; (at = xml.find("\r\n")) != std::string::npos;) xml.erase(at, 2);
    return xml;
}

class RpcValues : public kes::test::TempRoot {};

TEST_F(RpcValues, ErrorMemberAndMissingMember) {
    Reply reply("<struct>" + Member("ERROR", "<int>0</int>") + "</struct>");
    CKSRpcArgs args(reply.value);
    // A struct from a reply is borrowed, so args must not release it; Reply does that.
    EXPECT_FALSE(args.IsOwned());
    CKSRpcValue error = args.GetMember(u"ERROR");
    EXPECT_EQ(error.GetInt(), 0);
    EXPECT_EQ(error.GetErrorCode(), 0);
    EXPECT_EQ(args.GetErrorCode(), 0);

    CKSRpcValue missing = args.GetMember(u"ERROR_TEXT");
    EXPECT_EQ(missing.GetValue(), nullptr);
    EXPECT_EQ(missing.GetErrorCode(), XMLRPC_INDEX_ERROR);
    EXPECT_FALSE(missing.GetErrorText().IsEmpty());
    EXPECT_EQ(args.GetErrorCode(), XMLRPC_INDEX_ERROR);
    EXPECT_EQ(Text(args.GetErrorText()), Text(missing.GetErrorText()));
    // Reading a value without a value changes nothing.
    EXPECT_EQ(missing.GetInt(), 0);
    EXPECT_EQ(missing.GetString(), nullptr);
    EXPECT_FALSE(missing.GetBool());
    EXPECT_EQ(missing.GetErrorCode(), XMLRPC_INDEX_ERROR);

    // A later successful lookup leaves the struct's recorded fault in place.
    EXPECT_EQ(args.GetMember(u"ERROR").GetErrorCode(), 0);
    EXPECT_EQ(args.GetErrorCode(), XMLRPC_INDEX_ERROR);
}

// The lookup for optional members: a missing one is absent without a fault, anywhere; a
// struct that is not one still reports the library's fault.
TEST_F(RpcValues, FindMemberMakesNoFaultForAMissingMember) {
    Reply reply("<struct>" + Member("ERROR", "<int>7</int>") + "</struct>");
    CKSRpcArgs args(reply.value);
    CKSRpcValue found = args.FindMember(u"ERROR");
    ASSERT_NE(found.GetValue(), nullptr);
    EXPECT_EQ(found.GetInt(), 7);
    CKSRpcValue missing = args.FindMember(u"ERROR_TEXT");
    EXPECT_EQ(missing.GetValue(), nullptr);
    EXPECT_EQ(missing.GetErrorCode(), 0);
    EXPECT_TRUE(missing.GetErrorText().IsEmpty());
    EXPECT_EQ(args.GetErrorCode(), 0);
    EXPECT_TRUE(args.GetErrorText().IsEmpty());

    // A fault recorded earlier stays as it was.
    args.GetMember(u"ERROR_TEXT");
    const CKSString recorded = args.GetErrorText();
    EXPECT_EQ(args.GetErrorCode(), XMLRPC_INDEX_ERROR);
    EXPECT_EQ(args.FindMember(u"OTHER").GetValue(), nullptr);
    EXPECT_EQ(args.GetErrorCode(), XMLRPC_INDEX_ERROR);
    EXPECT_EQ(Text(args.GetErrorText()), Text(recorded));

    Reply notStruct("<array><data><value><int>1</int></value></data></array>");
    // The constructor refuses the array and leaves no struct behind. The fault below therefore
    // comes from the lookup's own check for a null struct.
    CKSRpcArgs wrong(notStruct.value);
    CKSRpcValue fault = wrong.FindMember(u"ERROR");
    EXPECT_EQ(fault.GetValue(), nullptr);
    EXPECT_NE(fault.GetErrorCode(), 0);
}

TEST_F(RpcValues, IntegersStrictAndLenient) {
    // Lenient reading also takes a string: it skips leading blanks, accepts a sign and stops at
    // the first character that is no digit, so "42ab7" gives 42 and "  -17x" gives -17. No digits
    // give 0 without an error, and a number out of range becomes INT_MAX or INT_MIN. A boolean is
    // refused even then.
    struct Case {
        const char* xml;
        bool strict;
        std::int32_t expected;
        std::int32_t error;
    } cases[] = {
        {"<int>42</int>", true, 42, 0},
        {"<i4>-5</i4>", false, -5, 0},
        {"<string>42</string>", true, 0, XMLRPC_TYPE_ERROR},
        {"<string>42</string>", false, 42, 0},
        {"<string>42ab7</string>", false, 42, 0},
        {"<string>  -17x</string>", false, -17, 0},
        {"<string>+8</string>", false, 8, 0},
        {"<string>abc</string>", false, 0, 0},
        {"<string></string>", false, 0, 0},
        {"<string>99999999999</string>", false, INT_MAX, 0},
        {"<string>-99999999999</string>", false, INT_MIN, 0},
        {"<boolean>1</boolean>", false, 0, XMLRPC_TYPE_ERROR},
        {"<double>1.5</double>", true, 0, XMLRPC_TYPE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xml) + (c.strict ? " strict" : " lenient"));
        Reply reply("<struct>" + Member("N", c.xml) + "</struct>");
        CKSRpcArgs args(reply.value);
        CKSRpcValue value = args.GetMember(u"N");
        // Strict is what a fresh value starts with; lenient reading has to be asked for.
        EXPECT_TRUE(value.IsStrictType());
        value.SetStrictType(c.strict);
        EXPECT_EQ(value.GetInt(), c.expected);
        EXPECT_EQ(value.GetErrorCode(), c.error);
        // A value that carries an error answers 0 from then on.
        if (c.error) {
            EXPECT_EQ(value.GetInt(), 0);
        }
    }
}

TEST_F(RpcValues, StringsAndBooleans) {
    // The literal is split before the "e" because a hex escape takes as many hex digits as follow,
    // and \x9Fe would be read as one number.
    Reply reply("<struct>" + Member("S", "<string>Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC &amp; 1</string>") +
                Member("B", "<boolean>1</boolean>") + Member("I", "<int>3</int>") + "</struct>");
    CKSRpcArgs args(reply.value);
    EXPECT_EQ(Text(args.GetMember(u"S").GetString()), u"Grüße € & 1");
    EXPECT_TRUE(args.GetMember(u"B").GetBool());
    CKSRpcValue notText = args.GetMember(u"I");
    EXPECT_EQ(notText.GetString(), nullptr);
    EXPECT_EQ(notText.GetErrorCode(), XMLRPC_TYPE_ERROR);
    // Looked up again, because a type error stays in the value that made it and notText already
    // carries one.
    CKSRpcValue notBool = args.GetMember(u"I");
    EXPECT_FALSE(notBool.GetBool());
    EXPECT_EQ(notBool.GetErrorCode(), XMLRPC_TYPE_ERROR);
}

// xmlrpc-c 1.33 takes characters of the Basic Multilingual Plane only: a text beyond it is
// refused with the library's fault and the member is not set.
// The library refuses such characters itself; they cross it in a form of ours.
TEST_F(RpcValues, TextBeyondTheBasicPlaneIsKeptWhole) {
    CKSRpcArgs args;
    // U+1F600 takes two UTF-16 units. What the setter does to get it past the library has to be
    // undone by GetString, so that the text comes back unchanged.
    args.SetString(u"FACE", u"smile \U0001F600");
    EXPECT_EQ(args.GetErrorCode(), 0) << args.GetErrorText().ToStdString();
    EXPECT_EQ(args.GetMemberCount(), 1);
    EXPECT_EQ(Text(args.GetMember(u"FACE").GetString()), u"smile \U0001F600");
}

TEST_F(RpcValues, StringTextOutlivesTheReply) {
    std::unique_ptr<CKSRpcValue> held;
    const win::WCHAR* text = nullptr;
    {
        auto reply = std::make_unique<Reply>("<struct>" + Member("NAME", "<string>desktop-7</string>") + "</struct>");
        CKSRpcArgs args(reply->value);
        // The value moves to the heap so that it can outlive args. It was handed the shared text
        // cache, which is why the pointer from GetString still works after the block.
        held = std::make_unique<CKSRpcValue>(args.GetMember(u"NAME"));
        text = held->GetString();
    }
    // The reply and its wrapper are gone; the text belongs to the value we hold.
    EXPECT_EQ(Text(text), u"desktop-7");
}

TEST_F(RpcValues, StringTextOfATemporaryValueLivesWithTheStruct) {
    CKSRpcArgs args;
    args.SetString(u"A", u"one");
    // The value is a temporary that dies at the end of this statement. The pointer stays good
    // because the text lies in the cache that args holds too.
    const win::WCHAR* first = args.GetMember(u"A").GetString();
    args.SetString(u"A", u"two");  // the first value is no longer in the struct
    const win::WCHAR* second = args.GetMember(u"A").GetString();
    EXPECT_EQ(Text(first), u"one");
    EXPECT_EQ(Text(second), u"two");
    // Compares addresses, not characters: the same library value must find its cached text again.
    EXPECT_EQ(args.GetMember(u"A").GetString(), second);  // read again, not kept twice

    CKSRpcArgsArray array;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* text = xmlrpc_string_new(&env, "item text");
    array.Append(text);
    // Append took a reference of its own, so the item stays alive in the array after this release.
    xmlrpc_DECREF(text);
    xmlrpc_env_clean(&env);
    const win::WCHAR* itemText = array.GetItem(0).GetString();
    EXPECT_EQ(Text(itemText), u"item text");
}

TEST_F(RpcValues, SettersSendTheSpecifiedTypes) {
    CKSRpcArgs args;
    ASSERT_TRUE(args.IsOwned());
    ASSERT_NE(args.GetStruct(), nullptr);
    args.SetString(u"TEXT", u"Zoë");
    args.SetStringA(u"NARROW", "plain");
    args.SetInt(u"ALL_BITS", 0xFFFFFFFFu);
    args.SetUShort(u"PORT", 65535);
    args.SetUInt64(u"BIG", UINT64_MAX);
    args.SetDouble(u"RATIO", 0.5);
    args.SetBool(u"FLAG", true);
    const win::BYTE bytes[] = {0x00, 0xFF, 0x10};
    // The zero byte in front shows that the count decides the length; treated as text, the data
    // would end at once.
    args.SetBase64(u"BYTES", bytes, sizeof bytes);
    args.SetBase64(u"EMPTY", u"", 0);
    args.SetBase64(u"WIDE", u"ü€", 2);
    // Ignored: null names and null texts.
    args.SetString(nullptr, u"x");
    args.SetString(u"NULL_TEXT", nullptr);
    args.SetStringA(u"NULL_NARROW", nullptr);
    EXPECT_EQ(args.GetErrorCode(), 0);
    // Ten names were set above. The three ignored calls added neither a member nor a fault.
    EXPECT_EQ(args.GetMemberCount(), 10);

    EXPECT_EQ(Text(args.GetMember(u"TEXT").GetString()), u"Zoë");
    // The unsigned value comes back negative, as its 32 bits are sent as a signed integer. The
    // port fits and keeps its value.
    EXPECT_EQ(args.GetMember(u"ALL_BITS").GetInt(), -1);
    EXPECT_EQ(args.GetMember(u"PORT").GetInt(), 65535);
    EXPECT_EQ(Text(args.GetMember(u"BIG").GetString()), u"18446744073709551615");

    // Reading back through the wrapper does not show the element types, so the rest is checked on
    // the XML that would be sent.
    const std::string xml = Serialize(args.GetStruct());
    EXPECT_NE(xml.find("<name>BIG</name><value><string>18446744073709551615</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>ALL_BITS</name><value><i4>-1</i4>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>PORT</name><value><i4>65535</i4>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>FLAG</name><value><boolean>1</boolean>"), std::string::npos) << xml;
    // Only the element is checked, because the digits after it are the library's way of writing a
    // double.
    EXPECT_NE(xml.find("<name>RATIO</name><value><double>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>TEXT</name><value><string>Zo\xC3\xAB</string>"), std::string::npos) << xml;
    // The bytes 00 FF 10 split into the six-bit groups 0, 15, 60 and 16, which base64 writes as A,
    // P, 8 and Q.
    EXPECT_NE(xml.find("<name>BYTES</name><value><base64>AP8Q</base64>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<name>EMPTY</name><value><base64></base64>"), std::string::npos) << xml;
    // "ü€" in UTF-8 is C3 BC E2 82 AC.
    EXPECT_NE(xml.find("<name>WIDE</name><value><base64>w7zigqw=</base64>"), std::string::npos) << xml;
    // One search covers both members with a null text, as both names start this way.
    EXPECT_EQ(xml.find("NULL_"), std::string::npos) << xml;
}

TEST_F(RpcValues, SettingANameTwiceKeepsOneMemberInItsPlace) {
    CKSRpcArgs args;
    args.SetInt(u"A", 1);
    args.SetInt(u"B", 2);
    // The new value may even have another type. The member keeps the first position instead of
    // moving behind B.
    args.SetString(u"A", u"second");
    EXPECT_EQ(args.GetMemberCount(), 2);
    EXPECT_EQ(Text(args.GetMember(u"A").GetString()), u"second");
    CKSRpcValue first = args.GetFirstMember();
    EXPECT_EQ(Text(first.GetName()), u"A");
}

TEST_F(RpcValues, MembersComeInWireOrderOncePerObject) {
    // The names are not in alphabetical order, so a container that sorts its members would fail
    // the comparison below.
    Reply reply("<struct>" + Member("ZETA", "<int>1</int>") + Member("ALPHA", "<string>x</string>") +
                Member("MID", "<boolean>0</boolean>") + "</struct>");
    CKSRpcArgs args(reply.value);
    std::u16string names;
    // The loop ends on a value without a value. A fault would end it too, and the joined names
    // below would then come out short.
    for (CKSRpcValue v = args.GetFirstMember(); v.GetValue(); v = args.GetNextMember()) {
        EXPECT_EQ(v.GetErrorCode(), 0);
        EXPECT_TRUE(v.IsStrictType());
        names += Text(v.GetName()) + u",";
    }
    EXPECT_EQ(names, u"ZETA,ALPHA,MID,");
    // The position is not set back, so a second start finds the struct already read to its end and
    // gives the end mark without a fault.
    CKSRpcValue again = args.GetFirstMember();
    EXPECT_EQ(again.GetValue(), nullptr);
    EXPECT_TRUE(again.GetName().IsEmpty());
    EXPECT_EQ(again.GetErrorCode(), 0);
    // Lookups by name carry no name.
    EXPECT_TRUE(args.GetMember(u"ZETA").GetName().IsEmpty());
}

TEST_F(RpcValues, WrongShapesRecordTheLibraryFault) {
    Reply array("<array><data><value><int>1</int></value></data></array>");
    CKSRpcArgs notStruct(array.value);
    EXPECT_EQ(notStruct.GetErrorCode(), XMLRPC_TYPE_ERROR);
    EXPECT_EQ(notStruct.GetStruct(), nullptr);
    EXPECT_EQ(notStruct.GetMember(u"X").GetErrorCode(), XMLRPC_TYPE_ERROR);
    // Without a struct the count is 0 and no new fault is made.
    EXPECT_EQ(notStruct.GetMemberCount(), 0);

    // No parameter fails when item 0 is read, two fail on the count although the first is a good
    // struct, and a lone integer passes both and fails the struct check.
    struct Case {
        const char* params;
        int error;
    } cases[] = {
        {"", XMLRPC_INDEX_ERROR},
        {"<param><value><struct></struct></value></param><param><value><int>1</int></value></param>",
         XMLRPC_INDEX_ERROR},
        {"<param><value><int>1</int></value></param>", XMLRPC_TYPE_ERROR},
        {"<param><value><struct>" "<member><name>A</name><value><int>1</int></value></member>"
         "</struct></value></param>",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Request request(c.params);
        CKSRpcArgs args(request.params, true, nullptr, CKSString(u"10.0.0.9"));
        EXPECT_EQ(args.GetErrorCode(), c.error);
        // The struct belongs to the request's parameter list, so the wrapper is not its owner,
        // whether or not it was accepted.
        EXPECT_FALSE(args.IsOwned());
        if (!c.error) {
            EXPECT_EQ(args.GetMember(u"A").GetInt(), 1);
        }
    }
}

TEST_F(RpcValues, AttachTakesItsOwnReference) {
    // Starts with an empty struct of its own, which the first Attach has to release.
    CKSRpcArgs args(nullptr);
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    {
        Reply first("<struct>" + Member("V", "<int>1</int>") + "</struct>");
        args.Attach(first.value);
    }
    // The reply was released; the wrapper's reference keeps the struct.
    EXPECT_EQ(args.GetMember(u"V").GetInt(), 1);
    {
        Reply second("<struct>" + Member("V", "<int>2</int>") + "</struct>");
        args.Attach(second.value);
    }
    EXPECT_EQ(args.GetMember(u"V").GetInt(), 2);
    // Null is ignored: it neither drops the held struct nor records a fault.
    args.Attach(nullptr);
    EXPECT_EQ(args.GetMember(u"V").GetInt(), 2);
    xmlrpc_value* number = xmlrpc_int_new(&env, 5);
    // A value that is no struct is refused before anything changes, so the fault is recorded and
    // the second struct can still be read.
    args.Attach(number);
    EXPECT_EQ(args.GetErrorCode(), XMLRPC_TYPE_ERROR);
    EXPECT_EQ(args.GetMember(u"V").GetInt(), 2);
    xmlrpc_DECREF(number);
    xmlrpc_env_clean(&env);
}

TEST_F(RpcValues, SetValueSharesTheCallersValue) {
    CKSRpcArgs args;
    CKSRpcArgs inner;
    inner.SetInt(u"X", 7);
    // The inner struct is shared and not copied: args adds a reference, and inner keeps the one it
    // releases at the end.
    args.SetValue(u"INNER", inner.GetStruct());
    // Borrows the nested struct, which args keeps alive for as long as read is used.
    CKSRpcArgs read(args.GetMember(u"INNER").GetValue());
    EXPECT_EQ(read.GetMember(u"X").GetInt(), 7);
    args.SetValue(u"NOTHING", nullptr);
    EXPECT_EQ(args.GetMemberCount(), 1);
}

TEST_F(RpcValues, Arrays) {
    Reply reply("<array><data><value><string>a</string></value><value><int>2</int></value></data></array>");
    CKSRpcArgsArray array(reply.value);
    EXPECT_EQ(array.GetItemCount(), 2);
    EXPECT_EQ(Text(array.GetItem(0).GetString()), u"a");
    EXPECT_EQ(array.GetItem(1).GetInt(), 2);
    EXPECT_EQ(array.GetErrorCode(), 0);
    for (std::int32_t index : {-1, 2}) {
        SCOPED_TRACE(index);
        // A new wrapper for each index, so that the fault recorded for -1 cannot be taken for the
        // one expected for 2. The wrapper itself refuses -1, the library refuses 2.
        CKSRpcArgsArray fresh(reply.value);
        CKSRpcValue item = fresh.GetItem(index);
        EXPECT_EQ(item.GetValue(), nullptr);
        EXPECT_EQ(item.GetErrorCode(), XMLRPC_INDEX_ERROR);
        EXPECT_EQ(fresh.GetErrorCode(), XMLRPC_INDEX_ERROR);
    }

    CKSRpcArgsArray built;
    EXPECT_TRUE(built.IsOwned());
    CKSRpcArgs member;
    member.SetInt(u"K", 1);
    // The array's own reference keeps the struct, in addition to the one that member holds.
    built.Append(member.GetStruct());
    // Null is skipped without a fault, and the count stays at 1.
    built.Append(nullptr);
    EXPECT_EQ(built.GetItemCount(), 1);
    CKSRpcArgs item(built.GetItem(0).GetValue());
    EXPECT_EQ(item.GetMember(u"K").GetInt(), 1);

    Reply notArray("<struct></struct>");
    CKSRpcArgsArray wrong(notArray.value);
    EXPECT_EQ(wrong.GetErrorCode(), XMLRPC_TYPE_ERROR);
    // The refused value leaves the built array and its count alone; only the error is new.
    built.Attach(notArray.value);
    EXPECT_EQ(built.GetErrorCode(), XMLRPC_TYPE_ERROR);
    EXPECT_EQ(built.GetItemCount(), 1);

    CKSRpcArgsArray attached;
    {
        Reply held("<array><data><value><int>9</int></value></data></array>");
        // The reference taken here keeps the array after held is released at the end of the block.
        attached.Attach(held.value);
    }
    EXPECT_EQ(attached.GetItemCount(), 1);
    EXPECT_EQ(attached.GetItem(0).GetInt(), 9);

    Request request("<param><value><array><data><value><int>4</int></value></data></array></value></param>");
    // The wrapper steps from the parameter list to the array inside it, so index 0 is the array's
    // first item and not the parameter.
    CKSRpcArgsArray inRequest(request.params, true);
    EXPECT_EQ(inRequest.GetErrorCode(), 0);
    EXPECT_EQ(inRequest.GetItem(0).GetInt(), 4);
}

TEST_F(RpcValues, RepliesAboveTheLibraryDefaultLimitParse) {
    // No test sets the limit; it must already be in force from the start of the program.
    EXPECT_EQ(xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID), KS_RPC_XML_SIZE_LIMIT);
    // Two MiB is above the library's default of 512 KiB and well below the raised limit of 32 MiB.
    const std::string big(2 * 1024 * 1024, 'x');
    Reply reply("<struct>" + Member("LIST", "<string>" + big + "</string>") + "</struct>");
    CKSRpcArgs args(reply.value);
    const win::WCHAR* text = args.GetMember(u"LIST").GetString();
    ASSERT_NE(text, nullptr);
    // The whole text must arrive, not a shortened one. One-byte characters make its length equal
    // to the size that was sent.
    EXPECT_EQ(win::wcslen(text), big.size());
}

TEST_F(RpcValues, MethodFreesItsBuffer) {
    CKSRpcArgs request;
    request.SetInt(u"A", 1);
    // Declared after request, so it is destroyed first, and its pointer to request never outlives
    // the object.
    CKSRpcMethod method;
    method.request = &request;
    // The test releases params further down but not this buffer, which stays with method.
    method.buffer = XMLRPC_MEMBLOCK_NEW(char, &method.env, 0);
    xmlrpc_value* params = xmlrpc_array_new(&method.env);
    xmlrpc_array_append_item(&method.env, params, request.GetStruct());
    xmlrpc_serialize_call(&method.env, method.buffer, "Server.Register", params);
    // The call is already written into the buffer, so the list can go; request still holds its own
    // struct.
    xmlrpc_DECREF(params);
    EXPECT_FALSE(method.env.fault_occurred);
    const std::string xml(XMLRPC_MEMBLOCK_CONTENTS(char, method.buffer), XMLRPC_MEMBLOCK_SIZE(char, method.buffer));
    EXPECT_NE(xml.find("<methodName>Server.Register</methodName>"), std::string::npos);
}

}  // namespace
