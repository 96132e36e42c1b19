// The variables of libraries loaded at first use (their ids in ui/x11/X11Extensions_test.cpp).
#include "platform/rt/LazyImports.h"

#include <gtest/gtest.h>

namespace {

// A name that no such library exports is a fault of the build, as a missing symbol is at a start.
TEST(LazyImportsTest, ANameNoLibraryExportsEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(win::detail::ImportedData("kes_no_such_variable"), "exports kes_no_such_variable");
}

}  // namespace
