// The fixture of the header and list-view tests.
#include "platform/ui/controls/NotifyParent_test.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace kes::test {

using namespace win;

namespace {

// Gives a test a real parent window and turns each WM_NOTIFY that reaches it into a Heard record.
// ParentProc reads the record out of the message's structure, appends it to Log() and returns what
// Answers() holds for the code. A test therefore sets its answers before provoking a notification
// and reads Log(), Codes() or Of() afterwards. The mouse helpers take client coordinates and
// convert them to screen ones before sending the input.
bool IsHeaderCode(UINT code) { return code <= HDN_FIRST && code > HDN_FIRST - 100; }
// Notification codes are unsigned and count down from their FIRST value, so the block runs from
// LVN_FIRST to LVN_FIRST - 99 and the upper bound is the inclusive one.
bool IsListCode(UINT code) { return code <= LVN_FIRST && code > LVN_FIRST - 100; }

LRESULT ParentProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_NOTIFY) return DefWindowProcW(w, message, wParam, lParam);
    // Every notification structure begins with an NMHDR, so the code can be read first and then
    // decides which larger structure lParam is cast to.
    const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
    Heard h;
    h.code = hdr->code;
    h.from = hdr->hwndFrom;
    if (IsHeaderCode(hdr->code)) {
        const auto* nm = reinterpret_cast<const NMHEADERW*>(lParam);
        h.item = nm->iItem;
        if (nm->pitem && (nm->pitem->mask & HDI_WIDTH)) h.width = nm->pitem->cxy;
    } else if (hdr->code == LVN_KEYDOWN) {
        // LVN_KEYDOWN and LVN_LINKCLICK lie within the list-view block but carry structures of
        // their own, so they must be tested before the general IsListCode branch.
        h.key = reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey;
    } else if (hdr->code == LVN_LINKCLICK) {
        const auto* nm = reinterpret_cast<const NMLVLINK*>(lParam);
        h.item = nm->iItem;
        h.subItem = nm->iSubItem;
    } else if (IsListCode(hdr->code) || hdr->code == NM_CLICK || hdr->code == NM_DBLCLK || hdr->code == NM_RCLICK) {
        const auto* nm = reinterpret_cast<const NMLISTVIEW*>(lParam);
        h.item = nm->iItem;
        h.subItem = nm->iSubItem;
        h.newState = nm->uNewState;
        h.oldState = nm->uOldState;
        h.changed = nm->uChanged;
    }
    NotifyParent::Log().push_back(h);
    // Looked up with find, since operator[] would add an entry for each code that has no answer.
    const auto answer = NotifyParent::Answers().find(hdr->code);
    return answer == NotifyParent::Answers().end() ? 0 : answer->second;
}

}  // namespace

// Static because ParentProc is a plain function with no fixture object to reach; the records thus
// outlive a test unless SetUp and TearDown clear them.
std::vector<Heard>& NotifyParent::Log() {
    static std::vector<Heard> log;
    return log;
}

std::map<UINT, LRESULT>& NotifyParent::Answers() {
    static std::map<UINT, LRESULT> answers;
    return answers;
}

void NotifyParent::SetUp() {
    HeadlessWindows::SetUp();
    Log().clear();
    Answers().clear();
    RegisterTestClass(u"KesNotifyParent", ParentProc, CS_DBLCLKS);
    m_parent = CreateWindowExW(0, u"KesNotifyParent", u"Kestrova lists", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 520, 380,
                               nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(m_parent, nullptr);
    SetForegroundWindow(m_parent);
}

void NotifyParent::TearDown() {
    // The window goes before the log is cleared, as children may still notify it while they are
    // destroyed.
    if (m_parent && IsWindow(m_parent)) DestroyWindow(m_parent);
    Log().clear();
    Answers().clear();
    HeadlessWindows::TearDown();
}

HWND NotifyParent::Child(LPCWSTR className, DWORD style, int x, int y, int cx, int cy, int id) {
    // For a child window the menu argument carries the control's id.
    return CreateWindowExW(0, className, nullptr, WS_CHILD | WS_VISIBLE | style, x, y, cx, cy, m_parent,
                           reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), TestModule(), nullptr);
}

std::vector<UINT> NotifyParent::Codes() const {
    std::vector<UINT> codes;
    for (const Heard& h : Log()) codes.push_back(h.code);
    return codes;
}

std::vector<Heard> NotifyParent::Of(UINT code) const {
    std::vector<Heard> heard;
    for (const Heard& h : Log())
        if (h.code == code) heard.push_back(h);
    return heard;
}

bool NotifyParent::Settle() {
    // The high word of GetQueueStatus tells what is in the queue now; the low word only what
    // arrived since the last call.
    return PumpUntil([] { return HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0; }, 10000);
}

void NotifyParent::ClickAt(HWND window, int x, int y) {
    POINT p{x, y};
    ClientToScreen(window, &p);
    win::test::Click(p.x, p.y);
}

void NotifyParent::DoubleClickAt(HWND window, int x, int y) {
    POINT p{x, y};
    ClientToScreen(window, &p);
    win::test::DoubleClick(p.x, p.y);
}

void NotifyParent::DragIn(HWND window, POINT from, POINT to) {
    ClientToScreen(window, &from);
    ClientToScreen(window, &to);
    win::test::Drag(from, to);
}

HBITMAP NotifyParent::SolidBitmap(int cx, int cy, COLORREF color) {
    HDC screen = GetDC(nullptr);
    // Made from the screen DC, because a new memory DC holds a monochrome bitmap and would give a
    // monochrome copy.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, cx, cy);
    HDC mem = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(mem, ToGdiObj(bitmap));
    RECT all{0, 0, cx, cy};
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(mem, &all, brush);
    DeleteObject(ToGdiObj(brush));
    // The bitmap has to leave the DC before it is handed to the caller.
    SelectObject(mem, old);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return bitmap;
}

COLORREF NotifyParent::PixelAt(HWND window, int x, int y) {
    POINT p{x, y};
    ClientToScreen(window, &p);
    RECT r{};
    GetWindowRect(window, &r);
    // WindowPixel is given window coordinates: with a frame 4 wide and 20 high at the top left,
    // client (0, 0) becomes (4, 20).
    return win::test::WindowPixel(window, p.x - r.left, p.y - r.top);
}

bool NotifyParent::SavePicture(const std::string& name) const {
    if (!win::test::WriteWindowPng(m_parent, RootPath() + "/" + name + ".png")) return false;
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) return win::test::WriteWindowPng(m_parent, std::string(dir) + "/" + name + ".png");
    return true;
}

}  // namespace kes::test
