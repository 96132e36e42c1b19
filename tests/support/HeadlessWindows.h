// Test fixture: a fresh headless window system per test, in a platform root of its own. A test
// that leaves windows or running modal loops behind fails.
#pragma once
#include "support/TempRoot.h"

namespace kes::test {

class HeadlessWindows : public TempRoot {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace kes::test
