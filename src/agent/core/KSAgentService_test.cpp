// What the service module says about other services, over the service manager's definitions.
#include "agent/core/KSAgentService.h"

#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

class AgentServiceTest : public kes::test::TempRoot {};

TEST_F(AgentServiceTest, ExistenceAndStateOfAnotherService) {
    test::ServiceDefinition firewall;
    firewall.name = u"MpsSvc";
    firewall.imagePath = u"C:\\Windows\\System32\\svchost.exe -k LocalServiceNoNetwork";
    ASSERT_TRUE(test::DefineService(firewall));
    struct Case {
        const WCHAR* name;
        bool exists;
        bool stopped;  // a service never started reads stopped
    } cases[] = {
        {u"MpsSvc", true, true},
        {u"mpssvc", true, true},  // names are case-insensitive
        {u"NoSuchSvc", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        EXPECT_EQ(CKSAgentService::ServiceExists(c.name), c.exists);
        EXPECT_EQ(CKSAgentService::IsServiceInState(c.name, SERVICE_STOPPED), c.stopped);
        EXPECT_FALSE(CKSAgentService::IsServiceInState(c.name, SERVICE_RUNNING));
    }
}

}  // namespace
