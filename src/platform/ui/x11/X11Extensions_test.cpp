// The X extensions' ids that the backend asks xcb for (platform/rt/LazyImports.h): the libraries'
// own, never a copy.
#include "platform/rt/LazyImports.h"

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xinput.h>

namespace {

// xcb keys its extension cache by the id's address, so another copy would ask the server again.
// This program links the extensions itself and holds the ids it names (copies the libraries' own
// code uses as well): those are the ones.
TEST(X11ExtensionsTest, AnIdIsTheOneTheLibraryUses) {
    const struct {
        const char* name;
        const xcb_extension_t* linked;
    } cases[] = {
        {"xcb_randr_id", &xcb_randr_id},
        {"xcb_shape_id", &xcb_shape_id},
        {"xcb_input_id", &xcb_input_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(win::detail::ImportedData(c.name), c.linked);
    }
}

}  // namespace
