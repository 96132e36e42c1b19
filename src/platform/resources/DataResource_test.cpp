/*
 * Checks registration and lookup through the public resource functions: matching by id and by
 * name, the error left by a failed search, newer registrations hiding older ones, and handles that
 * outlive their resource. The first two tests register their own small arrays, while the last
 * relies on resources already registered in the test program. All share one process-wide registry,
 * so names used in one test can be visible to another.
 */
#include "platform/resources/DataResource.h"

#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace win;

struct DataResourceTest : kes::test::TempRoot {};

// The two arrays differ in length, 5 and 3 bytes, so a size taken from the wrong entry shows up.
const BYTE kPicture[] = {'B', 'M', 1, 2, 3};
const BYTE kTiles[] = {9, 8, 7};

TEST_F(DataResourceTest, FoundByIdOrNameIgnoringCaseInTheirModule) {
    // Being static, these two stay registered after the test ends.
    static const DataResource picture(RT_BITMAP, MAKEINTRESOURCEW(318), kPicture, sizeof kPicture);
    static const DataResource tiles(u"TileSet", u"Lake", kTiles, sizeof kTiles);
    struct Case {
        LPCWSTR type;
        LPCWSTR name;
        const BYTE* data;   // null: not found
        DWORD error;
    };
    const Case cases[] = {
        {RT_BITMAP, MAKEINTRESOURCEW(318), kPicture, 0},
        {RT_BITMAP, u"#318", kPicture, 0},
        {u"#2", u"#0318", kPicture, 0},
        {u"tileset", u"LAKE", kTiles, 0},
        {RT_BITMAP, MAKEINTRESOURCEW(319), nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {RT_ICON, MAKEINTRESOURCEW(318), nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"TileSet", u"Land", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Clears the previous case's error, so the code checked below comes from this lookup.
        SetLastError(0);
        HRSRC found = FindResourceW(nullptr, c.name, c.type);
        if (!c.data) {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        // Ends the test here on a failed lookup, before the null handle is used.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(LockResource(LoadResource(nullptr, found)), c.data);
        EXPECT_EQ(SizeofResource(nullptr, found), c.data == kPicture ? sizeof kPicture : sizeof kTiles);
    }
    // Another module's resources are not this one's.
    HMODULE other = reinterpret_cast<HMODULE>(0x7000000);
    // The made-up module value is only compared with the registered ones, never dereferenced.
    EXPECT_EQ(FindResourceW(other, u"Lake", u"TileSet"), nullptr);
}

TEST_F(DataResourceTest, TheLatestRegistrationIsInForceAndGoesWithItsObject) {
    HRSRC stale = nullptr;
    {
        const DataResource first(RT_RCDATA, u"Data", kPicture, sizeof kPicture);
        {
            const DataResource second(RT_RCDATA, u"Data", kTiles, sizeof kTiles);
            // Both registrations are alive here, and the newer one hides the older.
            EXPECT_EQ(LoadResource(nullptr, FindResourceW(nullptr, u"Data", RT_RCDATA)), kTiles);
        }
        // With the second object destroyed, the same lookup reaches the first again. The handle is
        // kept past the end of this block to test it once its entry is gone.
        stale = FindResourceW(nullptr, u"Data", RT_RCDATA);
        EXPECT_EQ(LoadResource(nullptr, stale), kPicture);
    }
    EXPECT_EQ(FindResourceW(nullptr, u"Data", RT_RCDATA), nullptr);
    // A handle of a resource gone is refused, not followed.
    EXPECT_EQ(LoadResource(nullptr, stale), nullptr);
    EXPECT_EQ(SizeofResource(nullptr, stale), 0u);
    // The failed FindResourceW above left a different error, so this value comes from the refused
    // handle.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Files of the test program's resource folder, compiled in by the build.
TEST_F(DataResourceTest, FilesOfTheResourceFolderAreTheProgramsResources) {
    struct Case {
        LPCWSTR type;
        LPCWSTR name;
        std::string bytes;
    };
    // The bitmap's expected bytes contain a zero, so the length 5 is given explicitly; without it
    // the string would end after "BM".
    const Case cases[] = {
        {RT_BITMAP, MAKEINTRESOURCEW(218), std::string("BM\x00\x01\xff", 5)},
        {u"TILESET", u"sea", "sea tiles\n"},
    };
    for (const Case& c : cases) {
        HRSRC found = FindResourceW(nullptr, c.name, c.type);
        ASSERT_NE(found, nullptr);
        const auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
        // Builds the string from the reported size, which covers embedded zeros and needs no
        // terminator after the data.
        EXPECT_EQ(std::string(data, SizeofResource(nullptr, found)), c.bytes);
    }
}

}  // namespace
