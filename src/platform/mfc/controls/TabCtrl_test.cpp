/*
 * Checks the tab control wrapper against a real control in a headless window system. One test
 * inserts items out of order and reads one back, then follows an image list from its owning object
 * to a bare handle. The fixture owns the parent window and clears the temporary handle maps after
 * each test.
 */
#include "platform/mfc/controls/TabCtrl.h"

#include "platform/mfc/gdi/Rect.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

class FrameworkTabs : public HeadlessWindows {
protected:
    // The window goes first and the base class last, so the maps are cleared while the window
    // system is still up.
    void TearDown() override {
        m_parent.DestroyWindow();
        CWnd::DeleteTempMap();
        CImageList::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    CWnd m_parent;
};

TEST_F(FrameworkTabs, ItemsAndTheImageListGoThroughTheControl) {
    ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 300,
                                  nullptr, nullptr));
    CTabCtrl tabs;
    ASSERT_TRUE(tabs.Create(WS_CHILD | WS_VISIBLE, CRect(0, 0, 280, 200), &m_parent, 1));
    EXPECT_EQ(tabs.InsertItem(0, u"General"), 0);
    EXPECT_EQ(tabs.InsertItem(1, u"Display", 3), 1);
    // Inserting at 1 again pushes "Display" from index 1 to 2, where GetItem reads it below.
    EXPECT_EQ(tabs.InsertItem(1, u"Sound"), 1);
    ASSERT_EQ(tabs.GetItemCount(), 3);
    char16_t text[32] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT | TCIF_IMAGE;
    item.pszText = text;
    item.cchTextMax = 32;
    ASSERT_TRUE(tabs.GetItem(2, &item));
    EXPECT_EQ(std::u16string(text), u"Display");
    EXPECT_EQ(item.iImage, 3);

    CImageList images;
    ASSERT_TRUE(images.Create(16, 16, ILC_COLOR32 | ILC_MASK, 4, 4));
    EXPECT_FALSE(images.Create(16, 16, ILC_COLOR32, 1, 1)) << "it already holds a list";
    EXPECT_EQ(tabs.SetImageList(&images), nullptr) << "no list before";
    EXPECT_EQ(tabs.GetImageList(), &images);
    // After Detach the handle no longer belongs to images, so the next lookup yields a temporary
    // object instead of &images.
    HIMAGELIST handle = images.Detach();
    CImageList* temporary = tabs.GetImageList();
    ASSERT_NE(temporary, nullptr);
    EXPECT_EQ(temporary->m_hImageList, handle);
    CImageList::DeleteTempMap();
    EXPECT_EQ(win::ImageList_GetImageCount(handle), 0) << "a temporary object leaves the list alone";
    tabs.SetImageList(nullptr);
    // No object owns the detached handle, so the test destroys it, after taking it off the
    // control.
    EXPECT_TRUE(win::ImageList_Destroy(handle));
    tabs.DestroyWindow();
}

}  // namespace
