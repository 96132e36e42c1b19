// Test fixture of the header and list-view tests: a shown top-level window of the test's
// thread that records the WM_NOTIFY its children send and answers them as the test says.
#pragma once
#include "platform/ui/controls/ListViewDefs.h"
#include "support/HeadlessWindows.h"

#include <map>
#include <string>
#include <vector>

namespace kes::test {

// One notification as the parent heard it.
struct Heard {
    win::UINT code = 0;
    win::HWND from = nullptr;
    int item = -1;       // NMLISTVIEW, NMITEMACTIVATE, NMHEADERW: iItem
    int subItem = 0;     // NMLISTVIEW, NMITEMACTIVATE, NMLVLINK: iSubItem
    win::UINT newState = 0, oldState = 0, changed = 0;
    int width = -1;      // NMHEADERW with an item carrying HDI_WIDTH
    win::WORD key = 0;   // NMLVKEYDOWN
};

class NotifyParent : public HeadlessWindows {
public:
    static std::vector<Heard>& Log();
    // What the parent answers a notification code (0 when not set).
    static std::map<win::UINT, win::LRESULT>& Answers();

protected:
    void SetUp() override;
    void TearDown() override;

    // A child of the parent window, in its client coordinates.
    win::HWND Child(win::LPCWSTR className, win::DWORD style, int x, int y, int cx, int cy, int id = 100);
    // The codes heard, in order; only those of one code.
    std::vector<win::UINT> Codes() const;
    std::vector<Heard> Of(win::UINT code) const;
    // Pumps until the queue holds no input and nothing to paint.
    bool Settle();
    static void ClickAt(win::HWND window, int x, int y);
    static void DoubleClickAt(win::HWND window, int x, int y);
    static void DragIn(win::HWND window, win::POINT from, win::POINT to);
    // A bitmap of one colour, which the caller deletes.
    static win::HBITMAP SolidBitmap(int cx, int cy, win::COLORREF color);
    // A pixel of a window in its client coordinates, as drawn.
    static win::COLORREF PixelAt(win::HWND window, int x, int y);
    // Writes the parent as <name>.png into the test's root, and into $KES_PICTURE_DIR when set.
    bool SavePicture(const std::string& name) const;

    win::HWND m_parent = nullptr;
};

}  // namespace kes::test
