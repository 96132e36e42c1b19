// Test fixture of the client's update tests (the client's own upgrade and the update service's
// job): a root that trusts a code-signing authority made once per suite (its publisher,
// another publisher and a foreign authority's), the client key logging to C:\logs, and the test
// broker, stopped after each test.
#pragma once
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/CodeSigning.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kes::test {

class SignedUpdateRoot : public TempRoot {
protected:
    static constexpr const win::WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";

    static void SetUpTestSuite() {
        char folder[] = "/tmp/kes-update-root-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        s_folder = folder;
        s_pki = std::make_unique<CodeSigningPki>(s_folder + "/pki");
    }
    static void TearDownTestSuite() {
        s_pki.reset();
        std::filesystem::remove_all(s_folder);
    }
    void SetUp() override {
        TempRoot::SetUp();
        ASSERT_TRUE(s_pki->Ok());
        ASSERT_TRUE(s_pki->Trust(RootPath() + "/trust", true, true));
        CKSRegistry key(kClientKey, win::HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
    }
    void TearDown() override {
        m_stub.Stop();
        TempRoot::TearDown();
    }

    // A folder of the suite's own, outside the test's root (the authority and signed files).
    static inline std::string s_folder;
    static inline std::unique_ptr<CodeSigningPki> s_pki;
    BrokerStub m_stub;
};

}  // namespace kes::test
