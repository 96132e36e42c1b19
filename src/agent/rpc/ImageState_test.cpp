// The setup state read from the registry, for each form the value can take.
#include "agent/rpc/ImageState.h"

#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr const win::WCHAR* kKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";

class ImageStateTest : public kes::test::TempRoot {};

struct StateCase {
    const char* name;
    std::optional<std::u16string> stored;  // none: the value is absent
    bool incomplete;
    const char* readBack;  // what GetImageState gives
};

TEST_F(ImageStateTest, ReadsTheSetupStateAndJudgesWhetherSetupEnded) {
    const StateCase cases[] = {
        {"complete", u"IMAGE_STATE_COMPLETE", false, "IMAGE_STATE_COMPLETE"},
        {"complete in another case", u"image_state_Complete", false, "image_state_Complete"},
        {"still specialising", u"IMAGE_STATE_UNDEPLOYABLE", true, "IMAGE_STATE_UNDEPLOYABLE"},
        {"a longer name that starts alike", u"IMAGE_STATE_COMPLETE_X", true, "IMAGE_STATE_COMPLETE_X"},
        {"empty", u"", true, ""},
        {"absent", std::nullopt, true, ""},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKSRegistry key(kKey, win::HKEY_LOCAL_MACHINE, true);
        key.DeleteValue(u"ImageState");
        if (c.stored) {
            ASSERT_TRUE(key.WriteString(u"ImageState", c.stored->c_str()));
        }

        CKSString state(u"before");
        EXPECT_EQ(GetImageState(state).ToStdString(), c.readBack);
        CKSString copied(u"untouched");
        EXPECT_EQ(IsImageStateIncomplete(&copied), c.incomplete);
        EXPECT_EQ(copied.ToStdString(), c.stored ? c.readBack : "untouched");
        EXPECT_EQ(IsImageStateIncomplete(), c.incomplete);
    }
}

TEST_F(ImageStateTest, AStateThatCannotBeReadIsLoggedAndCountsAsIncomplete) {
    kes::test::CapturedLog log;
    CKSString state(u"before");
    EXPECT_TRUE(GetImageState(state).IsEmpty());  // the key itself is missing
    EXPECT_TRUE(IsImageStateIncomplete(&state));
    EXPECT_EQ(log.Containing("Failed to read image state, error 2").size(), 2u);

    // A value too long for its 128-byte buffer cannot be read either.
    CKSRegistry key(kKey, win::HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(key.WriteString(u"ImageState", std::u16string(70, u'A').c_str()));
    EXPECT_TRUE(IsImageStateIncomplete(&state));
    EXPECT_TRUE(GetImageState(state).IsEmpty());
    // A value of another type is no state.
    ASSERT_TRUE(key.WriteDWORD(u"ImageState", 7));
    EXPECT_TRUE(IsImageStateIncomplete());
}

}  // namespace
