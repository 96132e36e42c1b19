// What a list view holds and where it shows it: rows, columns, groups, and the one layout
// (report view) from which painting, hit tests and rectangles are all read. Not for the
// system's code.
#pragma once
#include "platform/gdi/WinGdi.h"
#include "platform/ui/controls/ListViewDefs.h"

#include <string>
#include <vector>

namespace win::ui_detail {

// A text a caller gives: none for null and for LPSTR_TEXTCALLBACKW (texts asked for later are not
// asked for here), so that neither is read as characters.
inline std::u16string GivenText(LPCWSTR p) {
    return p && p != LPSTR_TEXTCALLBACKW ? std::u16string(p) : std::u16string();
}

struct LvColumn {
    int subItem = 0;
    int fmt = LVCFMT_LEFT;
    int image = 0;
};

struct LvRow {
    std::vector<std::u16string> texts;   // by sub-item
    UINT state = 0;
    int image = 0;
    LPARAM param = 0;
    int groupId = I_GROUPIDNONE;
    int indent = 0;
};

struct LvGroup {
    int id = 0;
    std::u16string header, footer, subtitle, task, descriptionTop, descriptionBottom;
    UINT state = LVGS_NORMAL;
    UINT align = LVGA_HEADER_LEFT;
    int titleImage = -1;
};

struct LvState {
    HWND header = nullptr;
    HFONT font = nullptr;
    DWORD exStyle = 0;
    std::vector<LvColumn> columns;
    std::vector<LvRow> rows;
    std::vector<LvGroup> groups;
    bool groupView = false;
    HIMAGELIST images[4] = {};
    int scrollX = 0;
    int scrollY = 0;      // pixels of content above the top of the rows' area
    int mark = -1;        // the selection mark: where Shift ranges start
    bool focused = false;
    bool sorting = false; // a sort's callback runs: rows stay where they are
    bool leftPressed = false;
    int pressItem = -1;
    int pressSubItem = 0;
    bool rightPressed = false;
    bool updatingScroll = false;
};

// One group as shown: its bands in client coordinates.
struct LvBand {
    int group = -1;   // index into groups
    RECT whole{};     // header, rows and footer
    RECT header{};    // the header line (and its subtitle)
    RECT label{};     // the title's text
    RECT task{};      // the task link, empty without one
    RECT collapse{};  // the collapse button, empty unless collapsible
    RECT footer{};    // empty without a footer
};

struct LvLayout {
    RECT client{};
    int headerHeight = 0;   // the column header's
    int rowHeight = 0;
    int textHeight = 0;
    int stateWidth = 0;     // check boxes or state images before column 0's text
    int iconWidth = 0;      // small images before column 0's text
    std::vector<int> columnLeft;   // client x of each column (scrolled)
    std::vector<int> columnWidth;
    int totalWidth = 0;
    int originX = 0;               // client x where column 0 starts (scrolled)
    std::vector<int> rowTop;       // client y of each row; kHidden when not shown
    std::vector<int> order;        // the shown rows, top to bottom
    std::vector<LvBand> bands;
    int contentHeight = 0;         // unscrolled height of all rows and groups
};

constexpr int kLvHidden = -0x40000000;
// A row's text from its cell's edges, each side: a column that a dialog fits to its longest word
// by the font's leading and one average character keeps the word whole.
constexpr int kLvTextMargin = 4;

bool LvReport(HWND w);
LvLayout LvComputeLayout(HWND w, const LvState& s);
RECT LvRowRect(const LvLayout& l, int row);
// Column c's cell of a shown row; column 0 without the state image and icon when `label`.
RECT LvCellRect(const LvLayout& l, int row, int column, bool label);
// The band of a group id, or null when it is not shown.
const LvBand* LvBandOf(const LvLayout& l, const LvState& s, int groupId);
// LVM_HITTEST and LVM_SUBITEMHITTEST: the row (or -1) and the facts in `info`.
int LvHitTest(const LvLayout& l, const LvState& s, DWORD exStyle, LVHITTESTINFO* info, bool subItems);
void LvPaint(HWND w, HDC dc, const LvState& s, const LvLayout& l);
// Text widths in the list's font (for sizing columns).
int LvTextWidth(HWND w, const LvState& s, const std::u16string& text);

}  // namespace win::ui_detail
