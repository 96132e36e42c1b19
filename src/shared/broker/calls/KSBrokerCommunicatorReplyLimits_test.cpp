// Broker replies the client must refuse cleanly or carry whole: documents nested deeper than any
// real reply, documents declaring entities, and names with characters beyond U+FFFF, through the
// test broker and the offer list call.
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "platform/text/Text.h"
#include "shared/broker/records/KSResourceContext.h"
#include "support/BrokerStub.h"

#include <xmlrpc-c/base.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using kes::test::RequestMember;

std::u16string U(const CKSString& s) { return static_cast<const win::WCHAR*>(s); }

class ReplyLimitsTest : public kes::test::BrokerStubTest {
protected:
    void SetUp() override {
        BrokerStubTest::SetUp();
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::test::AimAtStub(*communicator, Stub());
    }
    void TearDown() override {
        communicator.reset();
        BrokerStubTest::TearDown();
    }
    // The offer list answers with this XML document, served as it stands.
    void ReplyWithDocument(const std::string& xml) {
        const std::string path = Stub().Dir() + "/reply-" + std::to_string(++files) + ".xml";
        std::ofstream(path, std::ios::binary) << xml;
        ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.connection_list": [{"file": ")" + path +
                                       R"(", "content_type": "text/xml"}]}})"));
    }
    bool List(const win::WCHAR* user = u"anna") {
        list.RemoveAll();
        code = 0;
        text.Empty();
        return communicator->GetResourceList(u"S1", user, u"", nullptr, list, nullptr, &code, &text);
    }
    std::vector<CKSResourceContext> Items() const {
        std::vector<CKSResourceContext> out;
        for (POSITION p = list.GetHeadPosition(); p;) out.push_back(list.GetNext(p));
        return out;
    }

    std::unique_ptr<CKSBrokerCommunicator> communicator;
    CKSList<CKSResourceContext> list;
    std::int32_t code = 0;
    CKSString text;
    int files = 0;
};

// A connection_list reply whose first desktop's name is `levels` arrays deep.
std::string NestedReply(std::size_t levels) {
    std::string xml = "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
                      "<member><name>ERROR</name><value><int>0</int></value></member>"
                      "<member><name>CONNECTION_LIST</name><value><array><data><value><struct>"
                      "<member><name>DISPLAY_NAME</name>";
    xml.reserve(xml.size() + levels * 40);
    for (std::size_t i = 0; i < levels; ++i) xml += "<value><array><data>";
    xml += "<value><string>x</string></value>";
    for (std::size_t i = 0; i < levels; ++i) xml += "</data></array></value>";
    xml += "</member></struct></value></data></array></value></member></struct></value></param></params>"
           "</methodResponse>";
    return xml;
}

TEST_F(ReplyLimitsTest, DeepRepliesAreParseFaultsAndShallowOnesAreRead) {
    struct Case {
        std::size_t levels;
        bool refused;
    } cases[] = {
        {200000, true},  // about 4 MB: ran the stack out while the library freed its tree
        {20000, true},
        {70, true},      // above the library's value nesting
        {40, false},     // deep, but a reply a broker could send
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        ReplyWithDocument(NestedReply(c.levels));
        if (c.refused) {
            EXPECT_FALSE(List());
            EXPECT_EQ(code, XMLRPC_PARSE_ERROR) << text.ToStdString();
            EXPECT_TRUE(list.IsEmpty());
        } else {
            EXPECT_TRUE(List()) << code << " " << text.ToStdString();
            EXPECT_EQ(list.GetCount(), 1);
        }
    }
    // The library's own nesting bound is set for every program.
    EXPECT_EQ(xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID), 64u);
}

TEST_F(ReplyLimitsTest, DocumentTypesAndEntitiesAreRefusedBeforeParsing) {
    // Nested entities: the library expands them for seconds before it fails.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE methodResponse [<!ENTITY a0 \"lollollol\">";
    for (int i = 1; i < 20; ++i) {
        std::string refs;
        for (int k = 0; k < 10; ++k) refs += "&a" + std::to_string(i - 1) + ";";
        laughs += "<!ENTITY a" + std::to_string(i) + " \"" + refs + "\">";
    }
    laughs += "]><methodResponse><params><param><value><struct><member><name>ERROR</name><value><int>0</int>"
              "</value></member><member><name>CONNECTION_LIST</name><value><array><data><value><struct><member>"
              "<name>DISPLAY_NAME</name><value><string>&a19;</string></value></member></struct></value></data>"
              "</array></value></member></struct></value></param></params></methodResponse>";
    ASSERT_LT(laughs.size(), 4096u);
    const std::string plain = "<?xml version=\"1.0\"?><!DOCTYPE methodResponse>" + NestedReply(0).substr(21);
    const std::string entity = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY n \"One\">]>" +
                               NestedReply(0).substr(21);
    const std::string* documents[] = {&laughs, &plain, &entity};
    for (const std::string* xml : documents) {
        SCOPED_TRACE(xml->substr(0, 60));
        ReplyWithDocument(*xml);
        EXPECT_FALSE(List());
        EXPECT_EQ(code, XMLRPC_PARSE_ERROR);
        EXPECT_NE(text.Find(u"document type"), -1) << text.ToStdString();
        EXPECT_TRUE(list.IsEmpty());
    }
    // A comment or CDATA mentioning one is no declaration.
    ReplyWithDocument("<?xml version=\"1.0\"?><!-- <!DOCTYPE x> -->" + NestedReply(1).substr(21));
    EXPECT_TRUE(List()) << code << " " << text.ToStdString();
}

// Names from each plane, both ways: in the reply (a desktop name) and in the request (a user name).
TEST_F(ReplyLimitsTest, NamesFromEveryPlaneCrossTheCallBothWays) {
    const std::u16string names[] = {
        u"Desk \u00e9\u4e2d",              // the Basic Multilingual Plane
        u"Desk \U0001F600 one",            // an emoji (plane 1)
        u"\U00020000\U0002A6D6",           // CJK extension B (plane 2)
        u"tag\U000E0041",                  // plane 14
        u"\U0010FFFD end",                 // the last private plane
        u"\ue000\ue3ff\ue400\ue7ff\ue800\ue801",  // private-use characters next to the surrogate planes
    };
    for (const std::u16string& name : names) {
        const std::string utf8 = win::Utf16ToUtf8(name);
        SCOPED_TRACE(utf8);
        // As JSON text: the stub's scenario reader turns it back into the same characters.
        std::string json;
        for (char16_t c : name) {
            char unit[8];
            std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(c));
            json += unit;
        }
        ASSERT_TRUE(Stub().SetScenario(R"({"methods": {"Quillane.connection_list": [{"result": {"ERROR": 0,
            "CONNECTION_LIST": [{"RESOURCE_ID": "R1", "DISPLAY_NAME": ")" + json + R"("},
                                {"RESOURCE_ID": "R2", "DISPLAY_NAME": "Plain"}]}}]}})"));
        ASSERT_TRUE(List(name.c_str())) << code << " " << text.ToStdString();
        const auto items = Items();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(U(items[0].m_displayName), name);
        EXPECT_EQ(U(items[1].m_displayName), u"Plain");
        const auto requests = Stub().Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(RequestMember(requests.back(), "USERNAME")["value"].Str(), utf8);
    }
}

}  // namespace
