// Tooltips: tools (a window, or a rectangle of one), the mouse messages relayed to the tooltip
// (by its owner or by subclassing the tool's window), a tip shown after the initial delay while
// the mouse rests on a tool, hidden when it leaves, on a click or after the auto-pop time.
#include "platform/gdi/Gdi.h"
#include "platform/resources/Resources.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/controls/CommonControlClasses.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace win::ui_detail {

namespace {

// Runs a tooltip window from relayed mouse messages and three timers. Relay finds the tool under
// the mouse and starts the show timer; Show fetches the text, sizes and places the window, then
// starts the pop and leave timers; Hide stops all three. The tools' windows are told of showing
// and hiding by WM_NOTIFY and may be asked for the text, so their code can run in the middle of
// these steps and change the tool list. Two maps shared by all tooltips, each under its own lock,
// hold the subclassed tool windows and the tips now shown.
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kPopTimer = 2;
constexpr UINT_PTR kLeaveTimer = 3;
// In milliseconds: how often a shown tip checks whether the mouse is still on its tool.
constexpr UINT kLeavePeriod = 100;
constexpr int kPad = 3;
constexpr int kBelowCursor = 20;

bool Inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// Tells a string resource number from a pointer in the way of MAKEINTRESOURCE: a nonzero value
// below 0x10000 is a number. Null is neither a number nor text.
bool IsId(LPCWSTR text) { return text && reinterpret_cast<UINT_PTR>(text) < 0x10000; }

// One registered tool, identified by hwnd and id together. With TTF_IDISHWND the id is itself the
// tool's window and rect is not consulted; otherwise the tool is rect in hwnd's client area. Its
// text has one of three sources: callback, textId or text.
struct Tool {
    UINT flags = 0;
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    RECT rect{};
    HINSTANCE hinst = nullptr;
    bool callback = false;
    UINT textId = 0;   // a string of hinst's table
    std::u16string text;
    LPARAM param = 0;
};

// hot indexes tools or is -1, and must be corrected when a tool before it is removed. popped keeps
// a tip that was clicked away or timed out from returning while the mouse stays on the same tool.
struct TipState {
    std::vector<Tool> tools;
    bool active = true;
    int initial = -1, autopop = -1, reshow = -1;   // -1: the default
    int maxWidth = -1;
    HFONT font = nullptr;
    int hot = -1;             // the tool the mouse was last seen on
    bool popped = false;      // the hot tool's tip was shown and went; not again until it changes
    bool shown = false;
    std::u16string text;
};

using Kept = ControlState<TipState>;

// What win::test reads: the tips shown now.
std::mutex g_shownLock;
// Allocated once and never deleted, so no destructor runs at program exit while a window might
// still use it. Access needs g_shownLock.
std::map<HWND, test::TooltipFacts>& Shown() {
    static auto* shown = new std::map<HWND, test::TooltipFacts>;
    return *shown;
}

// The defaults are worked out at each use. With a double-click time of 500 ms a tip appears after
// 500, stays 5000 and reappears after 100. Setting only the initial delay to 300 makes the other
// two 3000 and 60.
int InitialDelay(const TipState& s) { return s.initial >= 0 ? s.initial : static_cast<int>(GetDoubleClickTime()); }
int AutopopDelay(const TipState& s) { return s.autopop >= 0 ? s.autopop : InitialDelay(s) * 10; }
int ReshowDelay(const TipState& s) { return s.reshow >= 0 ? s.reshow : InitialDelay(s) / 5; }

HWND ToolWindow(const Tool& t) { return (t.flags & TTF_IDISHWND) ? reinterpret_cast<HWND>(t.id) : t.hwnd; }

// Matches on window and id together, so different windows may use the same id. A null or too small
// structure gives -1, like an unknown tool.
int FindTool(const TipState& s, const TTTOOLINFOW* info) {
    if (!info || info->cbSize < TTTOOLINFOW_V1_SIZE) return -1;
    for (std::size_t i = 0; i < s.tools.size(); ++i)
        if (s.tools[i].hwnd == info->hwnd && s.tools[i].id == info->uId) return static_cast<int>(i);
    return -1;
}

// Sets all the text fields at once, so nothing of an earlier source remains: a callback or a
// resource number leaves text empty, and plain text leaves textId 0. The text is copied, so the
// caller's buffer need not outlive the call.
void TakeText(Tool& t, HINSTANCE hinst, LPWSTR text) {
    t.hinst = hinst;
    t.callback = text == LPSTR_TEXTCALLBACKW;
    t.textId = IsId(text) ? static_cast<UINT>(reinterpret_cast<UINT_PTR>(text)) : 0;
    t.text = (!t.callback && !IsId(text) && text) ? std::u16string(text) : std::u16string();
}

std::u16string LoadText(HINSTANCE module, UINT id) {
    WCHAR buffer[1024] = {};
    const int n = LoadStringW(module, id, buffer, 1024);
    // A failed load gives an empty string, for which Show displays nothing.
    return std::u16string(buffer, static_cast<std::size_t>(std::max(n, 0)));
}

// The tool under the cursor's screen point, or -1.
int ToolAt(const TipState& s, POINT screen) {
    for (std::size_t i = 0; i < s.tools.size(); ++i) {
        const Tool& t = s.tools[i];
        HWND window = ToolWindow(t);
        if (!IsWindowVisible(window)) continue;
        if (t.flags & TTF_IDISHWND) {
            RECT r{};
            GetWindowRect(window, &r);
            if (Inside(r, screen)) return static_cast<int>(i);
        } else {
            POINT p = screen;
            ScreenToClient(window, &p);
            if (Inside(t.rect, p)) return static_cast<int>(i);
        }
    }
    return -1;
}

// The tool a relayed mouse message is over, or -1.
int ToolOfMessage(const TipState& s, const MSG& m) {
    const POINT p{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)};
    for (std::size_t i = 0; i < s.tools.size(); ++i) {
        const Tool& t = s.tools[i];
        if (t.flags & TTF_IDISHWND) {
            if (reinterpret_cast<HWND>(t.id) == m.hwnd) return static_cast<int>(i);
        } else if (t.hwnd == m.hwnd && Inside(t.rect, p)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void NotifyTool(HWND w, const Tool& t, UINT code) {
    NMHDR header{w, t.id, code};
    // The tool's window may be gone while the tool is still registered, hence the test before
    // sending.
    if (IsWindow(t.hwnd)) SendMessageW(t.hwnd, WM_NOTIFY, t.id, reinterpret_cast<LPARAM>(&header));
}

// Also cancels a tip that is still waiting to appear, which is why the timers are stopped before
// shown is tested. hot must still name the old tool when this is called, since TTN_POP goes to
// that tool's window; callers change hot afterwards.
void Hide(HWND w, TipState& s) {
    KillTimer(w, kShowTimer);
    KillTimer(w, kPopTimer);
    KillTimer(w, kLeaveTimer);
    if (!s.shown) return;
    // Cleared before anything is sent, so a TTN_POP handler that leads back here returns early.
    s.shown = false;
    {
        std::lock_guard<std::mutex> guard(g_shownLock);
        Shown().erase(w);
    }
    ShowWindow(w, SW_HIDE);
    if (s.hot >= 0 && s.hot < static_cast<int>(s.tools.size())) NotifyTool(w, s.tools[static_cast<std::size_t>(s.hot)], TTN_POP);
}

// The tool's text now: its own, its string, or what its window answers to TTN_GETDISPINFOW.
std::u16string TextOf(HWND w, TipState& s, int index) {
    Tool& t = s.tools[static_cast<std::size_t>(index)];
    if (!t.callback) return t.textId ? LoadText(t.hinst, t.textId) : t.text;
    NMTTDISPINFOW info{};
    info.hdr = NMHDR{w, t.id, TTN_GETDISPINFOW};
    info.uFlags = t.flags;
    info.lParam = t.param;
    info.hinst = nullptr;
    // Copied out because the handler may add or delete tools, after which the reference t could
    // point into freed storage.
    const UINT_PTR id = t.id;
    const HWND owner = t.hwnd;
    SendMessageW(owner, WM_NOTIFY, id, reinterpret_cast<LPARAM>(&info));
    // The handler fills this 80-character array itself; the terminator bounds the copy below even
    // if it filled the array completely.
    info.szText[79] = u'\0';
    std::u16string text;
    // The answer can be a string number, a pointer to text or, with lpszText left null, the text
    // written into szText.
    if (IsId(info.lpszText)) text = LoadText(info.hinst, static_cast<UINT>(reinterpret_cast<UINT_PTR>(info.lpszText)));
    else if (info.lpszText && info.lpszText != LPSTR_TEXTCALLBACKW) text = info.lpszText;
    else text = info.szText;
    // The handler may have changed the tools; find ours again before keeping the text.
    const int again = index < static_cast<int>(s.tools.size()) && s.tools[static_cast<std::size_t>(index)].id == id ? index : -1;
    // TTF_DI_SETITEM asks for the answer to be remembered, so the tool's window is not asked
    // again. If the tool's place now holds another id, the text serves this one showing and is not
    // stored.
    if (again >= 0 && (info.uFlags & TTF_DI_SETITEM)) {
        Tool& kept = s.tools[static_cast<std::size_t>(again)];
        kept.callback = false;
        kept.textId = 0;
        kept.text = text;
    }
    return text;
}

UINT TextFormat(const TipState& s, HWND w) {
    UINT format = DT_NOPREFIX;
    // Without TTS_NOPREFIX, DrawTextW treats an ampersand as a prefix character. Measuring and
    // painting share this function so that they use the same format.
    if (!(GetWindowLongPtrW(w, GWL_STYLE) & TTS_NOPREFIX)) format = 0;
    return format | (s.maxWidth > 0 ? DT_WORDBREAK : DT_SINGLELINE);
}

void Show(HWND w, TipState& s) {
    // A timer repeats until it is killed, and one showing is wanted per delay.
    KillTimer(w, kShowTimer);
    if (!s.active || s.hot < 0 || s.hot >= static_cast<int>(s.tools.size())) return;
    POINT cursor{};
    GetCursorPos(&cursor);
    // The mouse may have left since the last relayed move. The tip appears only if the cursor is
    // on the hot tool at this moment.
    if (ToolAt(s, cursor) != s.hot) return;
    std::u16string text = TextOf(w, s, s.hot);
    // The tool's window may have deleted tools while it answered.
    if (text.empty() || s.hot < 0 || s.hot >= static_cast<int>(s.tools.size())) return;
    HDC dc = GetDC(w);
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(DEFAULT_GUI_FONT));
    // DT_CALCRECT draws nothing and changes r to the size of the text. A set maximum width is
    // where lines break; otherwise 10000 is merely ample room for a single line.
    RECT r{0, 0, s.maxWidth > 0 ? s.maxWidth : 10000, 0};
    DrawTextW(dc, reinterpret_cast<LPWSTR>(text.data()), static_cast<int>(text.size()), &r, TextFormat(s, w) | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    const int cx = (r.right - r.left) + 2 * kPad, cy = (r.bottom - r.top) + 2 * kPad;
    const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
    // Keeps the right edge on the screen: 1920 wide, tip 200, cursor at 1800 gives x = 1720. A tip
    // wider than the screen starts at 0.
    const int x = std::max(0, std::min<int>(cursor.x, screenW - cx));
    int y = cursor.y + kBelowCursor;
    // A tip that would run off the bottom goes above the cursor instead. On a screen 1080 high
    // with the cursor at 1070 and a tip 19 high, 1090 + 19 is too far, so y is 1070 - 19 = 1051.
    if (y + cy > screenH) y = std::max(0, static_cast<int>(cursor.y) - cy);
    // Stored before the window appears, since Paint reads the text from here.
    s.text = text;
    s.shown = true;
    // SWP_NOACTIVATE leaves the user's window active.
    SetWindowPos(w, HWND_TOPMOST, x, y, cx, cy, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    InvalidateRect(w, nullptr, TRUE);
    {
        std::lock_guard<std::mutex> guard(g_shownLock);
        Shown()[w] = test::TooltipFacts{w, text, RECT{x, y, x + cx, y + cy}};
    }
    NotifyTool(w, s.tools[static_cast<std::size_t>(s.hot)], TTN_SHOW);
    SetTimer(w, kPopTimer, static_cast<UINT>(AutopopDelay(s)), nullptr);
    // Tools relay only messages that reach their own windows, so the mouse moving off to another
    // window would go unnoticed without this regular check.
    SetTimer(w, kLeaveTimer, kLeavePeriod, nullptr);
}

bool IsButtonMessage(UINT message) {
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
        return true;
    default:
        return false;
    }
}

// Turns a relayed message into a change of hot tool. Messages other than mouse moves and buttons
// are ignored.
void Relay(HWND w, TipState& s, const MSG& m) {
    if (m.message != WM_MOUSEMOVE && !IsButtonMessage(m.message)) return;
    const int tool = ToolOfMessage(s, m);
    if (IsButtonMessage(m.message)) {
        // A click ends the tip; it comes back only over another tool.
        Hide(w, s);
        s.hot = tool;
        s.popped = true;
        return;
    }
    if (tool != s.hot) {
        // Read before Hide clears it: moving straight from a shown tip to another tool uses the
        // shorter reshow delay.
        const bool wasShown = s.shown;
        Hide(w, s);
        s.hot = tool;
        s.popped = false;
        if (tool >= 0 && s.active)
            SetTimer(w, kShowTimer, static_cast<UINT>(wasShown ? ReshowDelay(s) : InitialDelay(s)), nullptr);
        return;
    }
    // Still on the same tool: the delay counts from the last move.
    if (tool >= 0 && !s.shown && !s.popped && s.active) SetTimer(w, kShowTimer, static_cast<UINT>(InitialDelay(s)), nullptr);
}

// Tool windows subclassed for TTF_SUBCLASS: their procedure before, and the tooltips to relay to.
struct Subclass {
    WNDPROC previous = nullptr;
    std::vector<HWND> tips;
};
std::mutex g_subclassLock;
std::map<HWND, Subclass>& Subclassed() {
    static auto* subclassed = new std::map<HWND, Subclass>;
    return *subclassed;
}

// Stands in front of a tool window's own procedure: relays mouse messages to the listening
// tooltips, then passes every message on to the procedure that was there before.
LRESULT SubclassProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC previous = nullptr;
    std::vector<HWND> tips;
    {
        // The entry is copied and the lock released before anything is sent. A relay can show or
        // hide a tip, which notifies the tool's window and so can enter this function again; the
        // mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(g_subclassLock);
        auto it = Subclassed().find(w);
        if (it == Subclassed().end()) return DefWindowProcW(w, message, wParam, lParam);
        previous = it->second.previous;
        tips = it->second.tips;
        // The entry must go with the window, or a later window given the same handle would be
        // taken for one already subclassed.
        if (message == WM_NCDESTROY) Subclassed().erase(it);
    }
    if (message == WM_MOUSEMOVE || IsButtonMessage(message)) {
        MSG m{w, message, wParam, lParam, GetMessageTime(), {}};
        GetCursorPos(&m.pt);
        // Each handle is tested just before use, because handling an earlier relay may have
        // destroyed a tooltip.
        for (HWND tip : tips)
            if (IsWindow(tip)) SendMessageW(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
    }
    if (message == WM_NCDESTROY) SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    return CallWindowProcW(previous, w, message, wParam, lParam);
}

// The procedure is replaced only at the window's first registration. Doing it again would store
// SubclassProc as its own predecessor and make it call itself without end. A tooltip is listed
// once even if several of its tools share the window.
void SubclassTool(HWND tip, HWND window) {
    if (!IsWindow(window)) return;
    std::lock_guard<std::mutex> guard(g_subclassLock);
    auto it = Subclassed().find(window);
    if (it == Subclassed().end()) {
        Subclass sc;
        sc.previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
        it = Subclassed().emplace(window, sc).first;
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc));
    }
    if (std::find(it->second.tips.begin(), it->second.tips.end(), tip) == it->second.tips.end())
        it->second.tips.push_back(tip);
}

// Called as the tooltip is destroyed. The tool windows stay subclassed, but this tooltip is no
// longer among those they relay to. The two locks are held one after the other, never together.
void ForgetTooltip(HWND tip) {
    {
        std::lock_guard<std::mutex> guard(g_subclassLock);
        for (auto& [window, sc] : Subclassed()) std::erase(sc.tips, tip);
    }
    std::lock_guard<std::mutex> guard(g_shownLock);
    Shown().erase(tip);
}

bool ReadTool(const TTTOOLINFOW* info, Tool& t) {
    if (!info || info->cbSize < TTTOOLINFOW_V1_SIZE) return false;
    t.flags = info->uFlags;
    t.hwnd = info->hwnd;
    t.id = info->uId;
    t.rect = info->rect;
    TakeText(t, info->hinst, info->lpszText);
    // The oldest form of the structure ends before lParam, so the field is read only when cbSize
    // shows that it is there.
    t.param = info->cbSize >= TTTOOLINFOW_V1_SIZE + sizeof(LPARAM) ? info->lParam : 0;
    return true;
}

void Paint(HWND w, HDC dc, const TipState& s) {
    RECT r{};
    GetClientRect(w, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_INFOBK));
    FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
    // The same kPad on each side that Show added to the measured text.
    RECT text{r.left + kPad, r.top + kPad, r.right - kPad, r.bottom - kPad};
    std::u16string t = s.text;
    DrawTextW(dc, reinterpret_cast<LPWSTR>(t.data()), static_cast<int>(t.size()), &text, TextFormat(s, w));
    SelectObject(dc, old);
}

}  // namespace

LRESULT TooltipProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    TipState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        Kept::Make(w);
        break;
    case WM_NCDESTROY:
        ForgetTooltip(w);
        Kept::Free(w, s);
        break;
    case WM_MOUSEACTIVATE:
        // Keeps a mouse press from activating the tooltip.
        return MA_NOACTIVATE;
    case WM_NCHITTEST:
        // Lets the mouse through to the window of the same thread underneath, so a tip lying over
        // its tool does not cut off that tool's mouse messages.
        return HTTRANSPARENT;
    case WM_SETFONT:
        Kept::SetFont(s, wParam);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    case WM_TIMER:
        if (!s) return 0;
        if (wParam == kShowTimer) {
            Show(w, *s);
        } else if (wParam == kPopTimer) {
            Hide(w, *s);
            // Keeps the tip from returning after its time is up while the mouse rests on the same
            // tool. Moving to another tool clears this.
            s->popped = true;
        } else if (wParam == kLeaveTimer) {
            POINT cursor{};
            GetCursorPos(&cursor);
            if (ToolAt(*s, cursor) != s->hot) {
                // Hidden first, so that TTN_POP still reaches the old tool. With hot at -1, coming
                // back to that tool counts as a new arrival and starts the delay again.
                Hide(w, *s);
                s->hot = -1;
                s->popped = false;
            }
        }
        return 0;
    case TTM_ACTIVATE:
        if (!s) return 0;
        s->active = wParam != 0;
        if (!s->active) Hide(w, *s);
        return 0;
    case TTM_SETDELAYTIME: {
        if (!s) return 0;
        // A low word of 0xFFFF means back to the default, stored as -1; other values are
        // milliseconds from 0 to 65534.
        const bool reset = lParam == -1 || LOWORD(static_cast<DWORD_PTR>(lParam)) == 0xFFFF;
        const int ms = reset ? -1 : LOWORD(static_cast<DWORD_PTR>(lParam));
        switch (wParam) {
        case TTDT_AUTOMATIC:
            s->initial = ms;
            // Sets all three in the default proportions: 500 gives 5000 for the stay and 100 for
            // the reshow.
            s->autopop = reset ? -1 : ms * 10;
            s->reshow = reset ? -1 : ms / 5;
            break;
        case TTDT_INITIAL:
            s->initial = ms;
            break;
        case TTDT_AUTOPOP:
            s->autopop = ms;
            break;
        case TTDT_RESHOW:
            s->reshow = ms;
            break;
        default:
            break;
        }
        return 0;
    }
    case TTM_SETMAXTIPWIDTH: {
        if (!s) return -1;
        const int previous = s->maxWidth;
        s->maxWidth = static_cast<int>(lParam);
        return previous;
    }
    case TTM_POP:
        if (!s) return 0;
        Hide(w, *s);
        s->popped = true;
        return 0;
    // Dialog bases (hyperlink): the count of tools.
    case TTM_GETTOOLCOUNT:
        return s ? static_cast<LRESULT>(s->tools.size()) : 0;
    case TTM_RELAYEVENT:
        if (s && lParam) Relay(w, *s, *reinterpret_cast<const MSG*>(lParam));
        return 0;
    case TTM_ADDTOOLW: {
        Tool t;
        const auto* info = reinterpret_cast<const TTTOOLINFOW*>(lParam);
        // A tool with the same window and id is refused, since FindTool could never reach the
        // second one.
        if (!s || !ReadTool(info, t) || FindTool(*s, info) >= 0) return FALSE;
        const UINT flags = t.flags;
        // Read, like the flags, before the tool is moved into the list.
        const HWND subclassed = ToolWindow(t);
        s->tools.push_back(std::move(t));
        if (flags & TTF_SUBCLASS) SubclassTool(w, subclassed);
        return TRUE;
    }
    case TTM_DELTOOLW: {
        if (!s) return 0;
        const int at = FindTool(*s, reinterpret_cast<const TTTOOLINFOW*>(lParam));
        if (at < 0) return 0;
        if (at == s->hot) {
            // Hidden while the tool is still in the list, as Hide looks it up there to send
            // TTN_POP.
            Hide(w, *s);
            s->hot = -1;
        } else if (at < s->hot) {
            // Keeps hot on the same tool after the erase: hot 3, tool 1 deleted, hot 2.
            --s->hot;
        }
        s->tools.erase(s->tools.begin() + at);
        return 0;
    }
    case TTM_SETTOOLINFOW:
    case TTM_UPDATETIPTEXTW: {
        if (!s) return 0;
        const auto* info = reinterpret_cast<const TTTOOLINFOW*>(lParam);
        const int at = FindTool(*s, info);
        if (at < 0) return 0;
        Tool& t = s->tools[static_cast<std::size_t>(at)];
        // FindTool has already checked the pointer and size, so ReadTool cannot refuse here.
        // TTM_UPDATETIPTEXTW replaces the text source alone and leaves the rectangle, flags and
        // lParam.
        if (message == TTM_SETTOOLINFOW) ReadTool(info, t);
        else TakeText(t, info->hinst, info->lpszText);
        if (s->shown && at == s->hot) {
            // The tip on show takes the new text at once.
            Hide(w, *s);
            Show(w, *s);
        }
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail

namespace win {

// A null handle asks for any shown tip and gets the first in the map's order. The facts are
// returned as a copy, so they remain valid after the lock is released and the tip is gone.
std::optional<test::TooltipFacts> test::ShownTooltip(HWND tooltip) {
    std::lock_guard<std::mutex> guard(ui_detail::g_shownLock);
    for (const auto& [window, facts] : ui_detail::Shown())
        if (!tooltip || window == tooltip) return facts;
    return std::nullopt;
}

}  // namespace win
