// Test fixture of the edit, list box, combo box and scroll-bar tests: a modeless dialog of the
// test's thread whose procedure records what its controls tell it.
#pragma once
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/controls/StdControls.h"
#include "support/HeadlessWindows.h"

#include <functional>
#include <string>
#include <vector>

namespace kes::test {

// One thing a control told its dialog.
struct Told {
    win::UINT message = 0;   // WM_COMMAND, WM_MEASUREITEM, WM_DRAWITEM, WM_DELETEITEM
    int id = 0;
    int code = 0;            // WM_COMMAND: the notification; WM_DRAWITEM: the row
    win::ULONG_PTR data = 0; // WM_DRAWITEM, WM_DELETEITEM: the item data
    win::UINT state = 0;     // WM_DRAWITEM: ODS_*
    bool operator==(const Told&) const = default;
};

class ControlDialog : public HeadlessWindows {
public:
    static std::vector<Told>& Log();

protected:
    void SetUp() override;
    void TearDown() override;

    // A shown, active dialog 220 by 140 units holding the items.
    win::HWND Make(std::vector<win::DialogItemDecl> items);
    win::HWND Item(int id) const { return win::GetDlgItem(m_dialog, id); }
    // Pumps through the dialog's keyboard interface until `done` holds.
    bool DialogPumpUntil(const std::function<bool()>& done);
    // Pumps until the queue holds no input and nothing to paint.
    bool Settle();
    // What was told, only the notifications (WM_COMMAND codes) of one control.
    std::vector<int> CodesOf(int id) const;
    // Clicks a point in a window's client coordinates.
    static void ClickAt(win::HWND window, int x, int y);
    static std::u16string TextOf(win::HWND window);
    // Writes the dialog as <name>.png into the test's root, and into $KES_PICTURE_DIR when set,
    // for a person to look at.
    bool SavePicture(const std::string& name) const;

    win::HWND m_dialog = nullptr;
    std::vector<win::BYTE> m_image;
};

}  // namespace kes::test
