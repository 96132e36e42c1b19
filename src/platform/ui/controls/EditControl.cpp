// The edit control: single and multi-line text with a caret and a selection, password masks,
// read-only and number-only forms, alignment and horizontal scrolling, in the classic look.
// A multi-line edit without ES_AUTOHSCROLL wraps its lines at the right edge: at blanks, or
// inside a word longer than the line; the wrapping is only in the view, never in the text.
// The clipboard: WM_COPY, WM_CUT, WM_PASTE and WM_CLEAR, from Ctrl+C, Ctrl+X, Ctrl+V and Ctrl+Ins,
// Shift+Del, Shift+Ins too. A password edit never copies or cuts, a read-only one only copies.
// One level of undo, which an undo itself replaces (so a second undo redoes); a run of typed
// characters is one change. A right click (or WM_CONTEXTMENU) opens the menu of those commands.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/window/Clipboard.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace win::ui_detail {

namespace {

constexpr UINT kDefaultLimit = 30000;
constexpr UINT kNoLimit = 0x7FFFFFFE;
constexpr int kMargin = 1;   // above the first line

struct Snapshot {
    std::u16string text;
    std::size_t anchor = 0, caret = 0;
};

struct EditState {
    std::optional<Snapshot> undo;
    bool typingNow = false;   // the change being made is a typed character
    bool typingRun = false;   // the last change was one, ending at typingEnd
    std::size_t typingEnd = 0;
    std::u16string text;
    std::size_t anchor = 0;   // the fixed end of the selection
    std::size_t caret = 0;    // the moving end, where the caret is
    UINT limit = kDefaultLimit;
    char16_t password = u'*';
    HFONT font = nullptr;
    bool focused = false;
    bool tracking = false;
    bool modified = false;
    bool inCombo = false;   // the edit part of a combo box: it hands list keys to the combo
    int scrollX = 0;        // pixels scrolled off the left
    int leftMargin = 0;     // EM_SETMARGINS; from the font (EC_USEFONTINFO) when a font is set
    int rightMargin = 0;
    int firstLine = 0;      // multi-line: the top visible line
    bool caretAtEnd = false; // a wrapped line: the caret shows at the end of the line it ends, not at the next one's start
};

using Kept = ControlState<EditState>;
DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }
bool Multi(HWND w) { return (StyleOf(w) & ES_MULTILINE) != 0; }
bool Masked(HWND w, const EditState& s) { return !Multi(w) && (StyleOf(w) & ES_PASSWORD) && s.password; }
bool Wraps(HWND w) { return Multi(w) && !(StyleOf(w) & ES_AUTOHSCROLL); }

void Notify(HWND w, WORD code) {
    if (HWND parent = GetParent(w))
        SendMessageW(parent, WM_COMMAND, MAKELONG(static_cast<WORD>(GetWindowLongPtrW(w, GWLP_ID)), code),
                     reinterpret_cast<LPARAM>(w));
}

std::size_t SelStart(const EditState& s) { return std::min(s.anchor, s.caret); }
std::size_t SelEnd(const EditState& s) { return std::max(s.anchor, s.caret); }

// What is drawn: the text, or as many masks as it has characters.
std::u16string Shown(HWND w, const EditState& s) {
    return Masked(w, s) ? std::u16string(s.text.size(), s.password) : s.text;
}

// A screen DC with the control's font, for measuring.
// EC_USEFONTINFO's narrow margin: half the font's average character, none without a font.
int FontMargin(HWND w, HFONT font) {
    if (!font) return 0;
    HDC dc = GetDC(w);
    HGDIOBJ old = SelectObject(dc, ToGdiObj(font));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return static_cast<int>(tm.tmAveCharWidth / 2);
}

class Measure {
public:
    Measure(HWND w, const EditState& s) : m_w(w), m_dc(GetDC(w)) {
        m_old = SelectObject(m_dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
        TEXTMETRICW tm{};
        GetTextMetricsW(m_dc, &tm);
        height = tm.tmHeight;
    }
    ~Measure() {
        SelectObject(m_dc, m_old);
        ReleaseDC(m_w, m_dc);
    }
    Measure(const Measure&) = delete;
    Measure& operator=(const Measure&) = delete;
    int Width(const std::u16string& t, std::size_t from, std::size_t to) const {
        if (to <= from) return 0;
        SIZE size{};
        GetTextExtentPoint32W(m_dc, reinterpret_cast<LPCWSTR>(t.data() + from), static_cast<int>(to - from), &size);
        return size.cx;
    }
    int height = 0;

private:
    HWND m_w;
    HDC m_dc;
    HGDIOBJ m_old;
};

int ClientWidth(HWND w) {
    RECT c{};
    GetClientRect(w, &c);
    return c.right - c.left;
}
int ClientHeight(HWND w) {
    RECT c{};
    GetClientRect(w, &c);
    return c.bottom - c.top;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The lines of the shown text as they are drawn (one line unless multi-line; CR LF and LF end
// lines, and a wrapping edit breaks each further to its width).
struct Line {
    std::size_t start, end;   // end excludes the line break; a wrapped line's end is the next one's start
    bool wrapped = false;     // broken by the width, not by a line break
};

// Breaks the text [start, end) of one line into lines no wider than `room`: after the last blank
// that fits (the blanks after it hang past the edge), else inside the word at the edge.
void Wrap(const Measure& m, const std::u16string& t, std::size_t start, std::size_t end, int room,
          std::vector<Line>& lines) {
    std::size_t at = start;
    while (m.Width(t, at, end) > room) {
        // The most characters from `at` that fit, at least one.
        std::size_t lo = at + 1, hi = end;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo + 1) / 2;
            if (m.Width(t, at, mid) <= room) lo = mid;
            else hi = mid - 1;
        }
        std::size_t cut = lo;
        if (cut >= end) break;
        if (!IsBlank(t[cut])) {
            std::size_t blank = cut;
            while (blank > at && !IsBlank(t[blank - 1])) --blank;
            if (blank > at) cut = blank;
        }
        while (cut < end && IsBlank(t[cut])) ++cut;
        if (cut >= end) break;
        lines.push_back({at, cut, true});
        at = cut;
    }
    lines.push_back({at, end, false});
}

std::vector<Line> LinesOf(HWND w, const EditState& s, const std::u16string& t) {
    std::vector<Line> lines;
    if (!Multi(w)) return {{0, t.size()}};
    const bool wraps = Wraps(w);
    std::optional<Measure> m;
    if (wraps) m.emplace(w, s);
    const int room = ClientWidth(w) - s.leftMargin - s.rightMargin;
    auto add = [&](std::size_t start, std::size_t end) {
        if (wraps && room > 0) Wrap(*m, t, start, end, room, lines);
        else lines.push_back({start, end});
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != u'\n') continue;
        add(start, (i > start && t[i - 1] == u'\r') ? i - 1 : i);
        start = i + 1;
    }
    add(start, t.size());
    return lines;
}

// The line an index is drawn on: an index where a line wraps begins the next line.
std::size_t LineOf(const std::vector<Line>& lines, std::size_t index) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (index < lines[i].end || (index == lines[i].end && !lines[i].wrapped)) return i;
    return lines.size() - 1;
}

// The caret's line, which may be the end of a wrapped line.
std::size_t CaretLine(const std::vector<Line>& lines, const EditState& s) {
    const std::size_t li = LineOf(lines, s.caret);
    return (s.caretAtEnd && li > 0 && lines[li - 1].wrapped && lines[li - 1].end == s.caret) ? li - 1 : li;
}

// Where a line's first character is drawn, before scrolling.
int LineX(HWND w, const EditState& s, const Measure& m, const std::u16string& t, const Line& line) {
    const DWORD align = StyleOf(w) & (ES_CENTER | ES_RIGHT);
    const int room = ClientWidth(w) - s.leftMargin - s.rightMargin;
    std::size_t end = line.end;   // the blanks a wrapped line ends in hang past the edge
    while (line.wrapped && end > line.start && IsBlank(t[end - 1])) --end;
    const int width = m.Width(t, line.start, end);
    if (align == ES_RIGHT) return s.leftMargin + std::max(0, room - width);
    if (align == ES_CENTER) return s.leftMargin + std::max(0, (room - width) / 2);
    return s.leftMargin;
}

POINT CaretPoint(HWND w, const EditState& s, const Measure& m) {
    const std::u16string t = Shown(w, s);
    const auto lines = LinesOf(w, s, t);
    const std::size_t li = CaretLine(lines, s);
    const int x = LineX(w, s, m, t, lines[li]) + m.Width(t, lines[li].start, s.caret) - s.scrollX;
    return {x, (static_cast<int>(li) - s.firstLine) * m.height + kMargin};
}

// The index nearest a point; `atEnd` tells whether it is the end of a wrapped line.
std::size_t IndexAt(HWND w, const EditState& s, POINT p, bool* atEnd = nullptr) {
    Measure m(w, s);
    const std::u16string t = Shown(w, s);
    const auto lines = LinesOf(w, s, t);
    int li = m.height > 0 ? (p.y - kMargin) / m.height + s.firstLine : 0;
    li = std::clamp(li, 0, static_cast<int>(lines.size()) - 1);
    const Line& line = lines[static_cast<std::size_t>(li)];
    const int x = p.x + s.scrollX - LineX(w, s, m, t, line);
    std::size_t best = line.start;
    int bestDistance = std::abs(x);
    for (std::size_t i = line.start + 1; i <= line.end; ++i) {
        const int d = std::abs(x - m.Width(t, line.start, i));
        if (d < bestDistance) best = i, bestDistance = d;
    }
    if (atEnd) *atEnd = line.wrapped && best == line.end;
    return best;
}

void Redraw(HWND w) { InvalidateRect(w, nullptr, TRUE); }

int VisibleLines(HWND w, const EditState& s) {
    const int h = Measure(w, s).height;
    return h > 0 ? std::max(1, ClientHeight(w) / h) : 1;
}

// A multi-line edit with WS_VSCROLL shows its lines on the bar.
void UpdateVScroll(HWND w, const EditState& s) {
    if (!Multi(w) || !(StyleOf(w) & WS_VSCROLL)) return;
    const int lines = static_cast<int>(LinesOf(w, s, s.text).size());
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL, 0, lines - 1,
                  static_cast<UINT>(VisibleLines(w, s)), s.firstLine, 0};
    SetScrollInfo(w, SB_VERT, &si, TRUE);
}

void ScrollLines(HWND w, EditState& s, int first) {
    const int lines = static_cast<int>(LinesOf(w, s, s.text).size());
    first = std::clamp(first, 0, std::max(0, lines - VisibleLines(w, s)));
    if (first == s.firstLine) return;
    s.firstLine = first;
    UpdateVScroll(w, s);
    Redraw(w);
}

// Keeps the caret in view: horizontally by scrolling (unless the lines wrap) and vertically by lines.
void ScrollToCaret(HWND w, EditState& s) {
    Measure m(w, s);
    const std::u16string t = Shown(w, s);
    const auto lines = LinesOf(w, s, t);
    const std::size_t li = CaretLine(lines, s);
    const int room = ClientWidth(w) - s.leftMargin - s.rightMargin;
    const int x = LineX(w, s, m, t, lines[li]) + m.Width(t, lines[li].start, s.caret);
    const int before = s.scrollX, beforeLine = s.firstLine;
    if (Wraps(w)) {
        s.scrollX = 0;
    } else {
        if (x - s.scrollX > room + s.leftMargin) s.scrollX = x - room - s.leftMargin + room / 4;
        if (x - s.scrollX < s.leftMargin) s.scrollX = std::max(0, x - s.leftMargin - room / 4);
    }
    if (Multi(w) && m.height > 0) {
        const int visible = std::max(1, ClientHeight(w) / m.height);
        if (static_cast<int>(li) < s.firstLine) s.firstLine = static_cast<int>(li);
        if (static_cast<int>(li) >= s.firstLine + visible) s.firstLine = static_cast<int>(li) - visible + 1;
    }
    if (before != s.scrollX || beforeLine != s.firstLine) Redraw(w);
    UpdateVScroll(w, s);
}

// The window's own text follows the control's, so WM_GETTEXT answers it from any thread.
void StoreText(HWND w, const EditState& s) {
    DefWindowProcW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s.text.c_str()));
}

// A single line without ES_AUTOHSCROLL takes no more than fits in its width; a wrapping edit
// without ES_AUTOVSCROLL no more lines than it shows.
bool Fits(HWND w, const EditState& s, const std::u16string& candidate) {
    if (Wraps(w) && !(StyleOf(w) & ES_AUTOVSCROLL))
        return static_cast<int>(LinesOf(w, s, candidate).size()) <= VisibleLines(w, s);
    if (Multi(w) || (StyleOf(w) & ES_AUTOHSCROLL)) return true;
    Measure m(w, s);
    std::u16string shown = Masked(w, s) ? std::u16string(candidate.size(), s.password) : candidate;
    return m.Width(shown, 0, shown.size()) <= ClientWidth(w) - s.leftMargin - s.rightMargin;
}

// Replaces the selection. Answers false when nothing at all could go in.
bool ReplaceSelection(HWND w, EditState& s, std::u16string insert, bool notify) {
    const std::size_t start = SelStart(s), end = SelEnd(s);
    const std::size_t kept = s.text.size() - (end - start);
    const std::size_t room = kept >= s.limit ? 0 : s.limit - kept;
    bool overflow = false;
    if (insert.size() > room) {
        insert.resize(room);
        overflow = true;
    }
    std::u16string next = s.text.substr(0, start) + insert + s.text.substr(end);
    while (!insert.empty() && !Fits(w, s, next)) {
        insert.pop_back();
        next = s.text.substr(0, start) + insert + s.text.substr(end);
        overflow = true;
    }
    if (overflow) Notify(w, EN_MAXTEXT);
    if (insert.empty() && start == end) return false;
    const bool extendsRun = s.typingNow && s.typingRun && start == end && start == s.typingEnd;
    if (!extendsRun) s.undo = Snapshot{s.text, s.anchor, s.caret};
    s.typingRun = s.typingNow;
    s.text = std::move(next);
    s.caret = s.anchor = start + insert.size();
    s.typingEnd = s.caret;
    s.caretAtEnd = false;
    s.modified = true;
    StoreText(w, s);
    if (notify) Notify(w, EN_UPDATE);
    ScrollToCaret(w, s);
    Redraw(w);
    if (notify) Notify(w, EN_CHANGE);
    return !insert.empty();
}

// The selection onto the clipboard as CF_UNICODETEXT; a masked edit does not show it.
void Copy(HWND w, const EditState& s) {
    if ((StyleOf(w) & ES_PASSWORD) && !Multi(w)) return;
    const std::size_t start = SelStart(s), end = SelEnd(s);
    if (start == end) return;
    const std::u16string text = s.text.substr(start, end - start);
    if (!OpenClipboard(w)) return;
    EmptyClipboard();
    if (HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t))) {
        std::copy(text.c_str(), text.c_str() + text.size() + 1, static_cast<char16_t*>(GlobalLock(h)));
        GlobalUnlock(h);
        if (!SetClipboardData(CF_UNICODETEXT, h)) GlobalFree(h);
    }
    CloseClipboard();
}

void Clear(HWND w, EditState& s) {
    if ((StyleOf(w) & ES_READONLY) || s.anchor == s.caret) return;
    ReplaceSelection(w, s, u"", true);
}

// The clipboard's text in place of the selection: a single line takes it up to its first line
// break; the text limit cuts it (EN_MAXTEXT). Typed-character filters such as ES_NUMBER do not
// apply, as with the real control.
void Paste(HWND w, EditState& s) {
    if (StyleOf(w) & ES_READONLY) return;
    std::u16string text;
    if (!OpenClipboard(w)) return;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const char16_t*>(GlobalLock(h))) {
            const SIZE_T chars = GlobalSize(h) / sizeof(char16_t);
            std::size_t n = 0;
            while (n < chars && p[n]) ++n;
            text.assign(p, n);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    if (!Multi(w)) {
        const std::size_t brk = text.find_first_of(u"\r\n");
        if (brk != std::u16string::npos) text.resize(brk);
    }
    if (text.empty()) return;
    ReplaceSelection(w, s, std::move(text), true);
}

// Back to the text before the last change; the text undone becomes the change to undo.
bool Undo(HWND w, EditState& s) {
    if (!s.undo || (StyleOf(w) & ES_READONLY)) return false;
    Snapshot now{s.text, s.anchor, s.caret};
    s.text = std::move(s.undo->text);
    s.anchor = std::min(s.undo->anchor, s.text.size());
    s.caret = std::min(s.undo->caret, s.text.size());
    s.undo = std::move(now);
    s.typingRun = false;
    s.caretAtEnd = false;
    s.modified = true;
    StoreText(w, s);
    Notify(w, EN_UPDATE);
    ScrollToCaret(w, s);
    Redraw(w);
    Notify(w, EN_CHANGE);
    return true;
}

// The edit's own menu at a screen point ((-1, -1): from the keyboard, under the edit's corner).
void ContextMenu(HWND w, EditState& s, LPARAM at) {
    if (GetFocus() != w) SetFocus(w);
    POINT p{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
    if (p.x == -1 && p.y == -1) {
        RECT r{};
        GetClientRect(w, &r);
        p = {r.left + 2, r.top + 2};
        ClientToScreen(w, &p);
    }
    const DWORD style = StyleOf(w);
    const bool readOnly = (style & ES_READONLY) != 0, masked = (style & ES_PASSWORD) && !Multi(w);
    const bool selected = s.anchor != s.caret;
    const bool all = SelStart(s) == 0 && SelEnd(s) == s.text.size();
    auto flags = [](bool enabled) { return MF_STRING | (enabled ? 0u : MF_GRAYED); };
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, flags(s.undo && !readOnly), WM_UNDO, u"&Undo");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, flags(selected && !readOnly && !masked), WM_CUT, u"Cu&t");
    AppendMenuW(menu, flags(selected && !masked), WM_COPY, u"&Copy");
    AppendMenuW(menu, flags(!readOnly && IsClipboardFormatAvailable(CF_UNICODETEXT)), WM_PASTE, u"&Paste");
    AppendMenuW(menu, flags(selected && !readOnly), WM_CLEAR, u"&Delete");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, flags(!s.text.empty() && !all), EM_SETSEL, u"Select &All");
    const UINT command = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, p.x, p.y, 0, w, nullptr));
    DestroyMenu(menu);
    if (command == EM_SETSEL) SendMessageW(w, EM_SETSEL, 0, -1);
    else if (command) SendMessageW(w, command, 0, 0);
}

bool IsWordChar(char16_t c) { return c != u' ' && c != u'\t' && c != u'\r' && c != u'\n'; }

std::size_t WordLeft(const std::u16string& t, std::size_t i) {
    while (i > 0 && !IsWordChar(t[i - 1])) --i;
    while (i > 0 && IsWordChar(t[i - 1])) --i;
    return i;
}
std::size_t WordRight(const std::u16string& t, std::size_t i) {
    while (i < t.size() && IsWordChar(t[i])) ++i;
    while (i < t.size() && !IsWordChar(t[i])) ++i;
    return i;
}

void MoveCaret(HWND w, EditState& s, std::size_t to, bool extend, bool atEnd = false) {
    s.caret = to;
    s.caretAtEnd = atEnd;
    if (!extend) s.anchor = to;
    ScrollToCaret(w, s);
    Redraw(w);
}

bool KeyDown(HWND w, EditState& s, WPARAM key) {
    const bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
    const std::u16string shown = Shown(w, s);
    const auto lines = LinesOf(w, s, shown);
    const std::size_t li = CaretLine(lines, s);
    // Masked text moves by characters only, so the words of a password do not show.
    const bool byWord = ctrl && !Masked(w, s);
    switch (static_cast<int>(key)) {
    case VK_LEFT:
        if (!shift && s.anchor != s.caret) MoveCaret(w, s, SelStart(s), false);
        else if (s.caret > 0) {
            std::size_t to = byWord ? WordLeft(s.text, s.caret) : s.caret - 1;
            if (!byWord && to > 0 && s.text[to] == u'\n' && s.text[to - 1] == u'\r') --to;
            MoveCaret(w, s, to, shift);
        }
        return true;
    case VK_RIGHT:
        if (!shift && s.anchor != s.caret) MoveCaret(w, s, SelEnd(s), false);
        else if (s.caret < s.text.size()) {
            std::size_t to = byWord ? WordRight(s.text, s.caret) : s.caret + 1;
            if (!byWord && s.text[s.caret] == u'\r' && to < s.text.size() && s.text[to] == u'\n') ++to;
            MoveCaret(w, s, to, shift);
        }
        return true;
    case VK_HOME:
        MoveCaret(w, s, ctrl ? 0 : lines[li].start, shift);
        return true;
    case VK_END:
        MoveCaret(w, s, ctrl ? s.text.size() : lines[li].end, shift, !ctrl && lines[li].wrapped);
        return true;
    case VK_UP:
    case VK_DOWN: {
        if (s.inCombo) {
            SendMessageW(GetParent(w), WM_KEYDOWN, key, 0);
            return true;
        }
        if (!Multi(w)) {
            // A single line takes them as left and right.
            return KeyDown(w, s, key == static_cast<WPARAM>(VK_UP) ? VK_LEFT : VK_RIGHT);
        }
        const bool up = key == static_cast<WPARAM>(VK_UP);
        if ((up && li == 0) || (!up && li + 1 >= lines.size())) return true;
        POINT p{};
        {
            Measure m(w, s);
            p = CaretPoint(w, s, m);
            p.y += (up ? -1 : 1) * m.height;
        }
        if (p.y < kMargin) {
            --s.firstLine;
            p.y += Measure(w, s).height;
        }
        const std::size_t target = li + (up ? -1 : 1);
        EditState probe = s;
        probe.firstLine = s.firstLine;
        std::size_t to = IndexAt(w, probe, p);
        to = std::clamp(to, lines[target].start, lines[target].end);
        MoveCaret(w, s, to, shift, lines[target].wrapped && to == lines[target].end);
        return true;
    }
    case VK_RETURN:
    case VK_ESCAPE:
        if (s.inCombo && SendMessageW(GetParent(w), CB_GETDROPPEDSTATE, 0, 0)) {
            SendMessageW(GetParent(w), WM_KEYDOWN, key, 0);
            return true;
        }
        return false;
    case VK_F4:
        if (s.inCombo) {
            SendMessageW(GetParent(w), WM_KEYDOWN, key, 0);
            return true;
        }
        return false;
    case VK_INSERT:
        if (ctrl && !shift) SendMessageW(w, WM_COPY, 0, 0);
        else if (shift && !ctrl) SendMessageW(w, WM_PASTE, 0, 0);
        return true;
    case VK_DELETE:
        if (shift && !ctrl) {
            SendMessageW(w, WM_CUT, 0, 0);
            return true;
        }
        if (StyleOf(w) & ES_READONLY) return true;
        if (s.anchor == s.caret) {
            if (s.caret >= s.text.size()) return true;
            s.anchor = s.caret + ((s.text[s.caret] == u'\r' && s.caret + 1 < s.text.size() && s.text[s.caret + 1] == u'\n') ? 2 : 1);
        }
        ReplaceSelection(w, s, u"", true);
        return true;
    default:
        return false;
    }
}

void Char(HWND w, EditState& s, char16_t c) {
    const DWORD style = StyleOf(w);
    // The clipboard's keys come first: a read-only edit still copies.
    if (c == 0x03) {   // Ctrl+C
        SendMessageW(w, WM_COPY, 0, 0);
        return;
    }
    if (c == 0x16) {   // Ctrl+V
        SendMessageW(w, WM_PASTE, 0, 0);
        return;
    }
    if (c == 0x18) {   // Ctrl+X
        SendMessageW(w, WM_CUT, 0, 0);
        return;
    }
    if (style & ES_READONLY) return;
    if (c == 0x08) {   // Backspace
        if (s.anchor == s.caret) {
            if (s.caret == 0) return;
            s.anchor = s.caret - ((s.caret >= 2 && s.text[s.caret - 1] == u'\n' && s.text[s.caret - 2] == u'\r') ? 2 : 1);
        }
        ReplaceSelection(w, s, u"", true);
        return;
    }
    if (c == u'\r' || c == u'\n') {
        if (Multi(w)) ReplaceSelection(w, s, u"\r\n", true);
        return;
    }
    if (c == u'\t') {
        if (Multi(w)) ReplaceSelection(w, s, u"\t", true);
        return;
    }
    if (c < 0x20 || c == 0x7F) return;   // other control characters
    if ((style & ES_NUMBER) && (c < u'0' || c > u'9')) return;
    if ((style & ES_UPPERCASE) && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if ((style & ES_LOWERCASE) && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    s.typingNow = true;
    ReplaceSelection(w, s, std::u16string(1, c), true);
    s.typingNow = false;
}

HBRUSH Brush(HWND w, HDC dc) {
    const bool greyed = !IsWindowEnabled(w) || (StyleOf(w) & ES_READONLY);
    const UINT message = greyed ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT;
    HWND parent = GetParent(w);
    // Inside a combo box the combo's parent is asked, as it owns the colours.
    if (parent && Kept::Of(w) && Kept::Of(w)->inCombo && GetParent(parent)) parent = GetParent(parent);
    auto brush = parent ? reinterpret_cast<HBRUSH>(SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc),
                                                                reinterpret_cast<LPARAM>(w)))
                        : nullptr;
    if (!brush) {
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(greyed ? COLOR_3DFACE : COLOR_WINDOW));
        brush = GetSysColorBrush(greyed ? COLOR_3DFACE : COLOR_WINDOW);
    }
    return brush;
}

void Paint(HWND w, HDC dc, EditState& s) {
    RECT client{};
    GetClientRect(w, &client);
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    HBRUSH brush = Brush(w, dc);
    FillRect(dc, &client, brush);
    const COLORREF textColor = IsWindowEnabled(w) ? GetTextColor(dc) : GetSysColor(COLOR_GRAYTEXT);
    SetBkMode(dc, TRANSPARENT);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const std::u16string t = Shown(w, s);
    const auto lines = LinesOf(w, s, t);
    const bool showSel = s.focused || (StyleOf(w) & ES_NOHIDESEL);
    const std::size_t selStart = showSel ? SelStart(s) : 0, selEnd = showSel ? SelEnd(s) : 0;
    auto width = [&](std::size_t from, std::size_t to) {
        if (to <= from) return 0;
        SIZE size{};
        GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(t.data() + from), static_cast<int>(to - from), &size);
        return static_cast<int>(size.cx);
    };
    Measure m(w, s);
    for (std::size_t li = static_cast<std::size_t>(std::max(0, s.firstLine)); li < lines.size(); ++li) {
        const int y = (static_cast<int>(li) - s.firstLine) * tm.tmHeight + kMargin;
        if (y >= client.bottom) break;
        const Line& line = lines[li];
        const int x0 = LineX(w, s, m, t, line) - s.scrollX;
        // Three runs: before, in and after the selection.
        const std::size_t a = std::clamp(selStart, line.start, line.end), b = std::clamp(selEnd, line.start, line.end);
        int x = x0;
        SetTextColor(dc, textColor);
        TextOutW(dc, x, y, reinterpret_cast<LPCWSTR>(t.data() + line.start), static_cast<int>(a - line.start));
        x += width(line.start, a);
        if (b > a) {
            RECT sel{x, y, x + width(a, b), y + tm.tmHeight};
            FillRect(dc, &sel, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
            TextOutW(dc, x, y, reinterpret_cast<LPCWSTR>(t.data() + a), static_cast<int>(b - a));
            x = sel.right;
        }
        SetTextColor(dc, textColor);
        TextOutW(dc, x, y, reinterpret_cast<LPCWSTR>(t.data() + b), static_cast<int>(line.end - b));
    }
    if (s.focused) {
        // The caret does not blink, so a picture of the window is the same each time.
        POINT c = CaretPoint(w, s, m);
        RECT caret{c.x, c.y, c.x + 1, c.y + tm.tmHeight};
        FillRect(dc, &caret, GetSysColorBrush(COLOR_WINDOWTEXT));
    }
    SelectObject(dc, old);
}

void SetSelection(HWND w, EditState& s, LONG_PTR start, LONG_PTR end) {
    const auto n = static_cast<LONG_PTR>(s.text.size());
    if (start == -1) {
        s.anchor = s.caret;   // no selection; the caret stays
    } else {
        if (start < 0 || start > n) start = n;
        if (end < 0 || end > n) end = n;
        s.anchor = static_cast<std::size_t>(start);
        s.caret = static_cast<std::size_t>(end);
    }
    s.caretAtEnd = false;
    Redraw(w);
}

}  // namespace

LRESULT EditProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    EditState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE: {
        auto* st = Kept::Make(w);
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        if (cs && cs->lpszName && reinterpret_cast<ULONG_PTR>(cs->lpszName) >= 0x10000) st->text = cs->lpszName;
        if (cs && (cs->style & ES_MULTILINE)) {
            // A multi-line edit is never masked.
            SetWindowLongPtrW(w, GWL_STYLE, static_cast<LONG_PTR>(static_cast<DWORD>(cs->style) & ~ES_PASSWORD));
        }
        break;
    }
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case kEditInCombo:
        if (s) s->inCombo = wParam != 0;
        return 0;
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        const MSG* msg = reinterpret_cast<const MSG*>(lParam);
        if (Multi(w) && msg && msg->message == WM_KEYDOWN && msg->wParam == static_cast<WPARAM>(VK_RETURN) &&
            (StyleOf(w) & ES_WANTRETURN))
            code |= DLGC_WANTMESSAGE;
        // The edit part of a combo box asks the combo box (Enter and Escape while its list is down).
        if (s && s->inCombo && msg) code |= SendMessageW(GetParent(w), WM_GETDLGCODE, wParam, lParam) & DLGC_WANTMESSAGE;
        return code;
    }
    case WM_SETFONT:
        Kept::SetFont(s, wParam);
        if (s) {
            s->leftMargin = FontMargin(w, s->font);
            s->rightMargin = s->leftMargin;
            UpdateVScroll(w, *s);
        }
        if (LOWORD(lParam)) Redraw(w);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case EM_SETMARGINS:
        if (!s) return 0;
        if (wParam & EC_LEFTMARGIN)
            s->leftMargin = LOWORD(lParam) == EC_USEFONTINFO ? FontMargin(w, s->font) : LOWORD(lParam);
        if (wParam & EC_RIGHTMARGIN)
            s->rightMargin = HIWORD(lParam) == EC_USEFONTINFO ? FontMargin(w, s->font) : HIWORD(lParam);
        Redraw(w);
        return 0;
    case EM_GETMARGINS:
        return s ? MAKELONG(static_cast<WORD>(s->leftMargin), static_cast<WORD>(s->rightMargin)) : 0;
    case WM_SETTEXT: {
        if (!s) break;
        s->text = lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string();
        s->undo.reset();
        s->typingRun = false;
        s->anchor = s->caret = 0;
        s->caretAtEnd = false;
        s->scrollX = 0;
        s->firstLine = 0;
        s->modified = false;
        StoreText(w, *s);
        Redraw(w);
        UpdateVScroll(w, *s);
        if (!Multi(w)) {
            Notify(w, EN_UPDATE);
            Notify(w, EN_CHANGE);
        }
        return TRUE;
    }
    case WM_SIZE:
        if (s) ScrollToCaret(w, *s);
        return 0;
    case WM_VSCROLL: {
        if (!s || !Multi(w)) return 0;
        const int page = std::max(1, VisibleLines(w, *s) - 1);
        switch (LOWORD(wParam)) {
        case SB_LINEUP: ScrollLines(w, *s, s->firstLine - 1); break;
        case SB_LINEDOWN: ScrollLines(w, *s, s->firstLine + 1); break;
        case SB_PAGEUP: ScrollLines(w, *s, s->firstLine - page); break;
        case SB_PAGEDOWN: ScrollLines(w, *s, s->firstLine + page); break;
        case SB_TOP: ScrollLines(w, *s, 0); break;
        case SB_BOTTOM: ScrollLines(w, *s, 1 << 20); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: ScrollLines(w, *s, static_cast<int>(HIWORD(wParam))); break;
        default: break;
        }
        return 0;
    }
    case WM_MOUSEWHEEL:
        if (s && Multi(w)) {
            ScrollLines(w, *s, s->firstLine - 3 * GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA);
            return 0;
        }
        break;
    case WM_ENABLE:
        Redraw(w);
        return 0;
    case WM_SETFOCUS:
        if (!s) break;
        s->focused = true;
        Redraw(w);
        Notify(w, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        if (!s) break;
        s->focused = false;
        Redraw(w);
        Notify(w, EN_KILLFOCUS);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        if (!s) break;
        if (GetFocus() != w) SetFocus(w);
        const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        bool atEnd = false;
        const std::size_t at = IndexAt(w, *s, p, &atEnd);
        if (message == WM_LBUTTONDBLCLK && !Masked(w, *s)) {
            std::size_t a = at, b = at;
            while (a > 0 && IsWordChar(s->text[a - 1])) --a;
            while (b < s->text.size() && IsWordChar(s->text[b])) ++b;
            s->anchor = a;
            s->caret = b;
            Redraw(w);
            return 0;
        }
        MoveCaret(w, *s, at, (wParam & MK_SHIFT) != 0, atEnd);
        s->tracking = true;
        SetCapture(w);
        return 0;
    }
    case WM_MOUSEMOVE:
        if (s && s->tracking) {
            const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            bool atEnd = false;
            const std::size_t at = IndexAt(w, *s, p, &atEnd);
            if (at != s->caret || atEnd != s->caretAtEnd) MoveCaret(w, *s, at, true, atEnd);
        }
        return 0;
    case WM_LBUTTONUP:
        if (s && s->tracking) {
            s->tracking = false;
            ReleaseCapture();
        }
        return 0;
    case WM_CAPTURECHANGED:
        if (s) s->tracking = false;
        return 0;
    case WM_KEYDOWN:
        if (s && KeyDown(w, *s, wParam)) return 0;
        break;
    case WM_SYSKEYDOWN:
        // The edit part of a combo box hands Alt+Down and Alt+Up to the combo box.
        if (s && s->inCombo && (wParam == static_cast<WPARAM>(VK_DOWN) || wParam == static_cast<WPARAM>(VK_UP)))
            return SendMessageW(GetParent(w), WM_SYSKEYDOWN, wParam, lParam);
        break;
    case WM_CHAR:
        if (s) Char(w, *s, static_cast<char16_t>(wParam));
        return 0;
    case EM_GETSEL: {
        if (!s) return 0;
        const auto a = static_cast<DWORD>(SelStart(*s)), b = static_cast<DWORD>(SelEnd(*s));
        if (wParam) *reinterpret_cast<DWORD*>(wParam) = a;
        if (lParam) *reinterpret_cast<DWORD*>(lParam) = b;
        return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(std::min<DWORD>(a, 0xFFFF)), static_cast<WORD>(std::min<DWORD>(b, 0xFFFF))));
    }
    case EM_SETSEL:
        if (s) SetSelection(w, *s, static_cast<int>(wParam), static_cast<int>(lParam));
        return 0;
    case EM_REPLACESEL:
        if (s) {
            ReplaceSelection(w, *s, lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string(), true);
            if (!wParam) s->undo.reset();   // a replacement that cannot be undone
        }
        return 0;
    case WM_COPY:
        if (s) Copy(w, *s);
        return 0;
    case WM_CUT:
        if (s && !((StyleOf(w) & ES_PASSWORD) && !Multi(w)) && !(StyleOf(w) & ES_READONLY)) {
            Copy(w, *s);
            Clear(w, *s);
        }
        return 0;
    case WM_CLEAR:
        if (s) Clear(w, *s);
        return 0;
    case WM_PASTE:
        if (s) Paste(w, *s);
        return 0;
    case WM_UNDO:
    case EM_UNDO:
        return s && Undo(w, *s);
    case EM_CANUNDO:
        return s && s->undo.has_value();
    case EM_EMPTYUNDOBUFFER:
        if (s) s->undo.reset();
        return 0;
    case WM_CONTEXTMENU:
        if (s) ContextMenu(w, *s, lParam);
        return 0;
    case EM_SCROLLCARET:
        if (s) ScrollToCaret(w, *s);
        return TRUE;
    case EM_LIMITTEXT:
        if (s) s->limit = wParam == 0 ? kNoLimit : static_cast<UINT>(std::min<WPARAM>(wParam, kNoLimit));
        return 0;
    case EM_GETLIMITTEXT:
        return s ? static_cast<LRESULT>(s->limit) : 0;
    case EM_SETREADONLY: {
        const DWORD style = StyleOf(w);
        SetWindowLongPtrW(w, GWL_STYLE, static_cast<LONG_PTR>(wParam ? style | ES_READONLY : style & ~ES_READONLY));
        Redraw(w);
        return TRUE;
    }
    case EM_SETPASSWORDCHAR: {
        if (!s || Multi(w)) return 0;
        s->password = static_cast<char16_t>(wParam);
        const DWORD style = StyleOf(w);
        SetWindowLongPtrW(w, GWL_STYLE, static_cast<LONG_PTR>(wParam ? style | ES_PASSWORD : style & ~ES_PASSWORD));
        Redraw(w);
        return 0;
    }
    case EM_GETPASSWORDCHAR:
        return s && (StyleOf(w) & ES_PASSWORD) ? s->password : 0;
    case EM_GETMODIFY:
        return s && s->modified;
    case EM_SETMODIFY:
        if (s) s->modified = wParam != 0;
        return 0;
    case EM_GETLINECOUNT:
        return s ? static_cast<LRESULT>(LinesOf(w, *s, s->text).size()) : 1;
    case EM_GETFIRSTVISIBLELINE:
        return s ? s->firstLine : 0;
    case WM_ERASEBKGND:
        return 1;   // painted with the parent's brush in WM_PAINT
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
