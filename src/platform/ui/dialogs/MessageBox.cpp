/*
 * Shows a message box as a dialog built in memory, or answers it without showing it when nobody
 * could see it. MessageBoxW fills one BoxSetup on its stack, turns it into a template and runs
 * that modally; BoxProc keeps a pointer to the setup in the box, lays the controls out in pixels
 * and ends the box with the id of the pressed button. Both ways out append one escaped line to the
 * record file, which MessageBoxRecords parses back. The answer script, read again for each box,
 * can press a button in place of a person. The icon cache is shared by the threads of the process.
 */
#include "platform/ui/dialogs/MessageBox.h"

#include "platform/gdi/Gdi.h"
#include "platform/process/Process.h"
#include "platform/rt/Root.h"
#include "platform/ui/window/Backend.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace win {
namespace {

std::string RecordFile() { return PlatformPath("ui/messageboxes.log"); }
std::string ScriptFile() { return PlatformPath("ui/messagebox-answers.txt"); }

// Tabs and line ends inside a text would split a record: they are written as \t, \n, \r.
std::string Field(std::u16string_view text) {
    std::string out;
    for (char c : Utf16ToUtf8(text)) {
        // The backslash is escaped too, so that the two characters \n typed in a text come back as
        // they were and not as a line end: C:\new is written as C:\\new. The bytes tested are
        // ASCII and cannot occur inside a longer UTF-8 sequence.
        if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
            out += '\\';
            out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes Field. A character after a backslash that is none of t, n, r stands for itself, which is
// also how a doubled backslash becomes one; a lone backslash at the very end is kept.
std::u16string Unfield(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char e = field[++i];
        out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
    return Utf8ToUtf16(out);
}

// Cuts at each tab and keeps empty fields: "a", tab, tab, "b" gives three fields, and an empty
// line gives one empty field. The views point into the caller's line, which must stay unchanged
// while they are used.
std::vector<std::string_view> Split(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1))
        fields.push_back(line.substr(0, tab));
    fields.push_back(line);
    return fields;
}

// One write under an exclusive lock, so that boxes of several processes never mix.
void Append(const std::string& record) {
    // O_APPEND puts each write at the file's current end, whichever process wrote last. When the
    // file cannot be opened the record is dropped and the box still gives its answer.
    const int fd = ::open(RecordFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    // A write may take part of the record or be interrupted by a signal, so the rest is sent again
    // from where it stopped. The lock is held over all the parts, which keeps them together.
    for (std::size_t done = 0; done < record.size();) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// Writes six fields: caption, text, type, owner, answer and process id. MessageBoxRecords relies
// on this order and count. The four numbers need at most 10, 20, 11 and 10 characters, which with
// three tabs and the terminator makes 55 of the 96.
void Record(HWND owner, const std::u16string& caption, const std::u16string& text, UINT type, int answer) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%u\t%lu\t%d\t%u", static_cast<unsigned>(type),
                  static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(owner)), answer,
                  static_cast<unsigned>(GetCurrentProcessId()));
    Append(Field(caption) + "\t" + Field(text) + "\t" + numbers + "\n");
}

// Sets *present when the script file could be opened, even if no line in it is usable. MessageBoxW
// then shows the box and waits instead of taking the default answer.
std::vector<test::ScriptedAnswer> ReadScript(bool* present) {
    std::vector<test::ScriptedAnswer> answers;
    std::ifstream in(ScriptFile(), std::ios::binary);
    *present = in.is_open();
    std::string line;
    while (std::getline(in, line)) {
        // Lets a script saved with CR LF line ends work. A carriage return that belongs to an
        // answer is written as \r by Field and is not touched here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto fields = Split(line);
        // An empty match would be found in any text and so would answer every box; such lines are
        // skipped, as are those without exactly two fields.
        if (fields.size() != 2 || fields[0].empty()) continue;
        answers.push_back({Unfield(fields[0]), Unfield(fields[1])});
    }
    return answers;
}

// The buttons of each type, in order.
struct ButtonSet {
    // How many of the ids count; the entries after them are 0.
    int count;
    int ids[3];
};
ButtonSet ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {2, {IDOK, IDCANCEL, 0}};
    case MB_ABORTRETRYIGNORE:
        return {3, {IDABORT, IDRETRY, IDIGNORE}};
    case MB_YESNOCANCEL:
        return {3, {IDYES, IDNO, IDCANCEL}};
    case MB_YESNO:
        return {2, {IDYES, IDNO, 0}};
    case MB_RETRYCANCEL:
        return {2, {IDRETRY, IDCANCEL, 0}};
    // MB_OK and the type values without a case of their own get a lone OK.
    default:
        return {1, {IDOK, 0, 0}};
    }
}

const char16_t* ButtonText(int id) {
    switch (id) {
    case IDOK: return u"OK";
    case IDCANCEL: return u"Cancel";
    case IDABORT: return u"&Abort";
    case IDRETRY: return u"&Retry";
    case IDIGNORE: return u"&Ignore";
    case IDYES: return u"&Yes";
    case IDNO: return u"&No";
    default: return u"";
    }
}

int DefaultButton(UINT type) {
    const ButtonSet set = ButtonsOf(type);
    // The default button bits sit in the third hex digit: MB_DEFBUTTON2 is 0x100, which shifts
    // down to index 1. An index past the last button falls back to the first, so MB_YESNO with
    // MB_DEFBUTTON3 gives index 2 of 2 buttons and answers IDYES.
    const int index = static_cast<int>((type & MB_DEFMASK) >> 8);
    return set.ids[index < set.count ? index : 0];
}

// What Escape and the close button answer: Cancel where there is one, OK for a lone OK, and
// nothing for boxes that need a choice.
int CancelAnswer(UINT type) {
    const ButtonSet set = ButtonsOf(type);
    for (int i = 0; i < set.count; ++i)
        if (set.ids[i] == IDCANCEL) return IDCANCEL;
    // With 0 BoxProc leaves the box open, so Yes/No and Abort/Retry/Ignore cannot be escaped.
    return set.count == 1 ? IDOK : 0;
}

// Layout and ScriptedButton take each child that has neither this id nor kIconId for a button, so
// another kind of control needs an exception in both.
constexpr int kTextId = 0xFFFF;
constexpr int kIconId = 0x14;
constexpr int kIconSize = 32;

// The four box icons, drawn once per process with DejaVu's circle, triangle and letters.
HICON MakeIcon(UINT icon) {
    const bool warning = icon == MB_ICONWARNING;
    const char16_t* shape = warning ? u"\u25B2" : u"\u25CF";
    const char16_t* glyph = icon == MB_ICONERROR ? u"\u00D7" : icon == MB_ICONQUESTION ? u"?" : warning ? u"!" : u"i";
    const COLORREF fill = icon == MB_ICONERROR ? RGB(0xD0, 0x20, 0x20) : warning ? RGB(0xF0, 0xC0, 0x20) : RGB(0x20, 0x50, 0xC0);
    const COLORREF ink = warning ? RGB(0, 0, 0) : RGB(0xFF, 0xFF, 0xFF);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HFONT shapeFont = CreateFontW(-kIconSize - 6, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
    HFONT glyphFont = CreateFontW(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
    RECT all{0, 0, kIconSize, kIconSize};
    SetBkMode(dc, TRANSPARENT);

    // The mask is one bit deep: white stays see-through, and the black shape drawn on it marks the
    // pixels the icon covers.
    HBITMAP mask = CreateBitmap(kIconSize, kIconSize, 1, 1, nullptr);
    HGDIOBJ old = SelectObject(dc, ToGdiObj(mask));
    FillRect(dc, &all, static_cast<HBRUSH>(static_cast<void*>(GetStockObject(WHITE_BRUSH))));
    SelectObject(dc, ToGdiObj(shapeFont));
    SetTextColor(dc, RGB(0, 0, 0));
    RECT r = all;
    DrawTextW(dc, const_cast<LPWSTR>(shape), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);

    HBITMAP color = CreateCompatibleBitmap(screen, kIconSize, kIconSize);
    SelectObject(dc, ToGdiObj(color));
    // Outside the shape the colour bitmap has to be black, because those pixels are combined by
    // XOR with what lies beneath the icon, and black leaves it unchanged.
    FillRect(dc, &all, static_cast<HBRUSH>(static_cast<void*>(GetStockObject(BLACK_BRUSH))));
    SetTextColor(dc, fill);
    r = all;
    DrawTextW(dc, const_cast<LPWSTR>(shape), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);
    SelectObject(dc, ToGdiObj(glyphFont));
    SetTextColor(dc, ink);
    r = all;
    // A triangle has its bulk low, so the mark is moved down: the centre of the rectangle goes
    // from 16 to 18.5.
    if (warning) r.top += 5;
    DrawTextW(dc, const_cast<LPWSTR>(glyph), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);
    // Takes the colour bitmap out of the dc before it is used for the icon and deleted.
    // CreateIconIndirect copies both bitmaps, so the ones made here are freed afterwards.
    SelectObject(dc, old);

    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON made = CreateIconIndirect(&info);
    DeleteObject(ToGdiObj(mask));
    DeleteObject(ToGdiObj(color));
    DeleteObject(ToGdiObj(shapeFont));
    DeleteObject(ToGdiObj(glyphFont));
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return made;
}

HICON IconFor(UINT type) {
    const UINT icon = type & MB_ICONMASK;
    // This check also guards the index below: the four accepted values, 0x10 to 0x40, shift down
    // to 1 to 4, while one like 0x50 would run past the array. Null means that the box gets no
    // icon control.
    if (icon != MB_ICONERROR && icon != MB_ICONQUESTION && icon != MB_ICONWARNING && icon != MB_ICONINFORMATION)
        return nullptr;
    // The cached icons belong to the process and are shared by its boxes, so a box must not
    // destroy its icon. The lock is held while drawing, so two threads cannot both make the same
    // one; a failed attempt leaves the slot null and the next box tries again.
    static std::mutex lock;
    static HICON icons[5]{};
    std::lock_guard<std::mutex> g(lock);
    HICON& slot = icons[icon >> 4];
    if (!slot) slot = MakeIcon(icon);
    return slot;
}

// What one call of MessageBoxW knows about its box. BoxProc and TextProc reach it through the
// plain pointer in DWLP_USER, so it must outlive the box, which it does because the modal call
// returns after the box has ended.
struct BoxSetup {
    UINT type;
    HICON icon;
    int buttons;
    // Whether a script file exists, not whether one of its answers fits this box.
    bool script;
    std::vector<test::ScriptedAnswer> answers;
    std::u16string caption;
    std::u16string text;
    std::u16string shown;   // the text as drawn, set by the layout
};

// The text as the box draws it: a word wider than the text's width is broken where it reaches
// that width, as the system's box does, instead of widening the box past the screen.
std::u16string BreakLongWords(HDC dc, const std::u16string& text, int width) {
    // Measures with the font selected into dc, so the caller has to select the box's font first.
    const auto fits = [&](std::size_t from, std::size_t count) {
        SIZE size{};
        GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(text.data() + from), static_cast<int>(count), &size);
        return size.cx <= width;
    };
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\n' || c == u'\r' || c == u'\t'; };
    std::u16string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (blank(text[at])) {
            out += text[at++];
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !blank(text[end])) ++end;
        // Each piece: the longest that fits, never less than one character, never half of a
        // surrogate pair.
        // (A glyph is at least a pixel wide: a longer word never fits, unmeasured.)
        while (end - at > 0 && (end - at > static_cast<std::size_t>(std::max(width, 1)) || !fits(at, end - at))) {
            // Binary search for the longest piece that fits. A count of 1 is taken without
            // measuring, so the outer loop moves on even when one character is too wide. The
            // middle is rounded up because low = mid would otherwise stand still with low 4 and
            // high 5. If 5 of 8 characters fit, it tries 5, 7 and 6 and ends at 5.
            std::size_t low = 1, high = std::min<std::size_t>(end - at, static_cast<std::size_t>(std::max(width, 1)));
            while (low < high) {
                const std::size_t mid = (low + high + 1) / 2;
                if (fits(at, mid)) low = mid;
                else high = mid - 1;
            }
            // The piece would end in the first half of a pair, so that half is given back to the
            // next piece.
            if (low > 1 && text[at + low - 1] >= 0xD800 && text[at + low - 1] < 0xDC00) --low;
            out.append(text, at, low);
            out += u'\n';
            at += low;
        }
        out.append(text, at, end - at);
        at = end;
    }
    return out;
}

// The text control paints the broken text while its own text stays the one given, which is
// what a reader of the box (or a copy of it) gets.
constexpr const WCHAR* kTextProcProperty = u"KestrovaBoxTextProc";
// Set while a text control of this thread is inside its WM_PAINT. It is per thread because a box
// paints on the thread that runs it, and other threads may be showing boxes of their own.
thread_local HWND t_paintingText = nullptr;

// Stands in front of the control's own procedure, which is kept in the window property. During a
// paint the control asks for its text with the two messages answered here and so gets the broken
// text; at other times they pass through and return the original.
LRESULT TextProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto previous = reinterpret_cast<WNDPROC>(GetPropW(w, kTextProcProperty));
    const auto* s = reinterpret_cast<const BoxSetup*>(GetWindowLongPtrW(GetParent(w), DWLP_USER));
    if (s && t_paintingText == w && message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(s->shown.size());
    if (s && t_paintingText == w && message == WM_GETTEXT) {
        if (wParam == 0 || !lParam) return 0;
        // wParam counts the terminator: a buffer of 10 takes 9 characters and the zero. The count
        // returned leaves the zero out.
        const std::size_t n = std::min<std::size_t>(s->shown.size(), wParam - 1);
        auto* out = reinterpret_cast<char16_t*>(lParam);
        std::copy_n(s->shown.data(), n, out);
        out[n] = u'\0';
        return static_cast<LRESULT>(n);
    }
    if (s && message == WM_PAINT) {
        // The former value is put back after the paint, so a paint that runs inside another leaves
        // the outer one's mark in place.
        const HWND outer = std::exchange(t_paintingText, w);
        const LRESULT result = CallWindowProcW(previous, w, message, wParam, lParam);
        t_paintingText = outer;
        return result;
    }
    return CallWindowProcW(previous, w, message, wParam, lParam);
}

// Lays the box out in pixels: icon and text side by side, the text wrapped to fit the work
// area, the buttons centred below; the box is centred on its monitor's work area.
void Layout(HWND box, BoxSetup& s) {
    HMONITOR monitor = MonitorFromWindow(GetWindow(box, GW_OWNER) ? GetWindow(box, GW_OWNER) : box, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    const RECT work = mi.rcWork;
    RECT unit{4, 8, 50, 14};   // margins of 4 by 8 units... and a 50 by 14 button
    // Turns dialog units into pixels by the box's font, a quarter of the base width across and an
    // eighth of the base height down. With a base of 6 by 13 the 4 becomes 6 and the 50 becomes
    // 75, so margin is 18, gap 12 and a button 75 wide.
    MapDialogRect(box, &unit);
    const int margin = unit.left * 3, gap = unit.left * 2;
    const int buttonW = unit.right, buttonH = unit.bottom;

    HWND text = GetDlgItem(box, kTextId);
    HDC dc = GetDC(text);
    // Text has to be measured in the font the box uses, or the wrapped height would not match what
    // is painted.
    HGDIOBJ old = SelectObject(dc, ToGdiObj(reinterpret_cast<HFONT>(SendMessageW(box, WM_GETFONT, 0, 0))));
    RECT frame{0, 0, 0, 0};
    // Growing an empty rectangle leaves just the frame, so right minus left is the width of the
    // borders and bottom minus top the height of caption and borders.
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(box, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(box, GWL_EXSTYLE)));
    const int iconW = s.icon ? kIconSize + gap : 0;
    // The whole client area may take 5/8 of the work area's width. With 1280 pixels, a margin of
    // 18, a gap of 12 and an icon this is 800 - 36 - 44 = 720; on a tiny screen at least 100 are
    // kept.
    const int maxTextW = std::max(100, static_cast<int>((work.right - work.left) * 5 / 8) - 2 * margin - iconW);
    s.shown = BreakLongWords(dc, s.text, maxTextW);
    std::u16string shown = s.shown;
    // DT_CALCRECT draws nothing: it sets the rectangle to the size the wrapped text needs.
    RECT tr{0, 0, maxTextW, 0};
    DrawTextW(dc, reinterpret_cast<LPWSTR>(shown.data()), static_cast<int>(shown.size()), &tr,
              DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(text, dc);
    // The control is subclassed just when breaking changed the text. The property check keeps a
    // second layout from storing TextProc as its own previous procedure, which would call itself
    // without end.
    if (s.shown != s.text && !GetPropW(text, kTextProcProperty)) {
        SetPropW(text, kTextProcProperty,
                 reinterpret_cast<HANDLE>(SetWindowLongPtrW(text, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TextProc))));
    }
    int textW = std::min<int>(tr.right - tr.left, maxTextW), textH = std::max<int>(tr.bottom - tr.top, 1);
    // What is left for the text after the frame, the button row and the three margins above,
    // between and below. Taller text is cut at this height so that the buttons keep their place on
    // the screen.
    const int maxTextH = (work.bottom - work.top) - (frame.bottom - frame.top) - 3 * margin - buttonH;
    textH = std::min(textH, std::max(maxTextH, 1));

    const int rowW = s.buttons * buttonW + (s.buttons - 1) * gap;
    const int contentH = std::max(textH, s.icon ? kIconSize : 0);
    const int clientW = std::max(2 * margin + iconW + textW, 2 * margin + rowW);
    const int clientH = margin + contentH + margin + buttonH + margin;
    if (HWND icon = GetDlgItem(box, kIconId)) MoveWindow(icon, margin, margin, kIconSize, kIconSize, FALSE);
    // Text lower than the icon is centred beside it; with taller text the icon stays at the top.
    const int textTop = margin + (contentH - textH) / 2;
    MoveWindow(text, margin + iconW, textTop, textW, textH, FALSE);
    int x = (clientW - rowW) / 2;
    // The children come in the order of the template, so the buttons run from left to right as
    // ButtonsOf lists them.
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        const int id = static_cast<int>(GetWindowLongPtrW(c, GWLP_ID));
        if (id == kTextId || id == kIconId) continue;
        MoveWindow(c, x, margin + contentH + margin, buttonW, buttonH, FALSE);
        x += buttonW + gap;
    }
    // Never larger than the work area, so that no part of the box (its buttons least) is off it.
    const int w = std::min<int>(clientW + (frame.right - frame.left), work.right - work.left);
    const int h = std::min<int>(clientH + (frame.bottom - frame.top), work.bottom - work.top);
    int left = work.left + (work.right - work.left - w) / 2, top = work.top + (work.bottom - work.top - h) / 2;
    left = std::max<int>(work.left, left);
    top = std::max<int>(work.top, top);
    MoveWindow(box, left, top, w, h, FALSE);
}

// A scripted answer for the box, if any: the id of the button to press.
int ScriptedButton(HWND box, const BoxSetup& s) {
    for (const auto& a : s.answers) {
        // The first entry that fits and names a button wins. An entry whose answer is the text of
        // no button here is passed over and the search goes on.
        if (a.match != s.caption && s.text.find(a.match) == std::u16string::npos) continue;
        bool digits = !a.answer.empty() && std::all_of(a.answer.begin(), a.answer.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
        // A number is returned without looking for such a button; BoxProc deals with an id the box
        // does not have.
        if (digits) return std::stoi(Utf16ToUtf8(a.answer));
        // Makes "yes" equal to "&Yes". Just the letters a to z are folded.
        const auto bare = [](std::u16string t) {
            t.erase(std::remove(t.begin(), t.end(), u'&'), t.end());
            for (auto& c : t) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
            return t;
        };
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            const int id = static_cast<int>(GetWindowLongPtrW(c, GWLP_ID));
            if (id == kTextId || id == kIconId) continue;
            WCHAR buf[64]{};
            GetWindowTextW(c, buf, 64);
            if (bare(reinterpret_cast<const char16_t*>(buf)) == bare(a.answer)) return id;
        }
    }
    // Without a match the box stays open and waits, as it does without a script.
    return 0;
}

constexpr UINT kScriptAnswer = WM_USER + 0x5A;

INT_PTR BoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* s = reinterpret_cast<BoxSetup*>(lParam);
        // Stored before Layout, because TextProc looks the setup up here. Messages that come
        // before WM_INITDIALOG find null, hence the checks in the other cases.
        SetWindowLongPtrW(box, DWLP_USER, lParam);
        if (s->icon) SendDlgItemMessageW(box, kIconId, STM_SETICON, reinterpret_cast<WPARAM>(s->icon), 0);
        Layout(box, *s);
        const int def = DefaultButton(s->type);
        SendMessageW(box, DM_SETDEFID, static_cast<WPARAM>(def), 0);
        if (HWND button = GetDlgItem(box, def)) {
            // The focus change is posted, so it happens in the box's message loop after the dialog
            // has been set up. Returning FALSE below keeps the dialog manager from choosing a
            // focus itself.
            SetWindowLongPtrW(box, DWLP_MSGRESULT, 0);
            PostMessageW(box, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(button), TRUE);
        }
        // Posted so that the scripted press comes after the initialisation and not in the middle
        // of it.
        if (s->script) PostMessageW(box, kScriptAnswer, 0, 0);
        return FALSE;
    }
    case kScriptAnswer: {
        const auto* s = reinterpret_cast<const BoxSetup*>(GetWindowLongPtrW(box, DWLP_USER));
        if (int id = s ? ScriptedButton(box, *s) : 0) {
            // Clicking the button takes the same way through WM_COMMAND as a person's press. An id
            // with no button ends the box with that id directly.
            if (HWND button = GetDlgItem(box, id)) SendMessageW(button, BM_CLICK, 0, 0);
            else EndDialog(box, id);
        }
        return TRUE;
    }
    case WM_COMMAND: {
        const auto* s = reinterpret_cast<const BoxSetup*>(GetWindowLongPtrW(box, DWLP_USER));
        if (!s || HIWORD(wParam) != BN_CLICKED) return FALSE;
        int id = LOWORD(wParam);
        // The dialog manager sends IDCANCEL even to a box without a Cancel button. For MB_OK it
        // becomes IDOK; for MB_YESNO it becomes 0 and the box stays open.
        if (id == IDCANCEL && !GetDlgItem(box, IDCANCEL)) id = CancelAnswer(s->type);   // Escape or the close button
        if (id) EndDialog(box, id);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

std::vector<BYTE> BoxTemplate(const BoxSetup& s, UINT type) {
    DialogDecl d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SHELLFONT | DS_NOIDLEMSG;
    if (type & (MB_TOPMOST | MB_SYSTEMMODAL)) d.exStyle |= WS_EX_TOPMOST;
    if (type & MB_SETFOREGROUND) d.style |= DS_SETFOREGROUND;
    // The sizes here and in the items are provisional, since Layout moves and sizes the box and
    // its controls before it is shown.
    d.cx = 100;
    d.cy = 40;
    d.caption = s.caption.c_str();
    d.pointSize = 8;
    d.face = u"MS Shell Dlg";
    // The icon control exists just when s.icon is set, so IconFor has to run before this. The
    // order of the items is also the tab order.
    if (s.icon) d.items.push_back({.className = u"Static", .id = kIconId, .style = WS_VISIBLE | SS_ICON, .cx = 20, .cy = 20});
    d.items.push_back({.className = u"Static", .text = s.text.c_str(), .id = kTextId,
                       .style = WS_VISIBLE | WS_GROUP | SS_LEFT | SS_NOPREFIX, .cx = 10, .cy = 10});
    // WS_GROUP on the first button closes the text's group and opens one for the buttons, within
    // which the arrow keys move.
    const ButtonSet set = ButtonsOf(type);
    const int def = DefaultButton(type);
    for (int i = 0; i < set.count; ++i)
        d.items.push_back({.className = u"Button", .text = ButtonText(set.ids[i]), .id = static_cast<DWORD>(set.ids[i]),
                           .style = WS_VISIBLE | WS_TABSTOP | (i == 0 ? WS_GROUP : 0u) |
                                    (set.ids[i] == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
                           .cx = 50, .cy = 14});
    return BuildDialogTemplate(d);
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    BoxSetup s{};
    s.type = type;
    s.caption = caption ? caption : u"Error";
    s.text = text ? text : u"";
    s.answers = ReadScript(&s.script);
    // On a screen a person sees the box (or, with the screen out of reach, it fails as windows do).
    if (!test::AnswersExpected() && !s.script && !ui_detail::ScreenChosen()) {
        // Nobody can ever see this box: say what it said and take its default answer.
        const int answer = DefaultButton(type);
        Record(owner, s.caption, s.text, type, answer);
        // Here the text goes out as it is, with its tabs and line ends, unlike in the record.
        const std::string shown = Utf16ToUtf8(s.caption) + ": " + Utf16ToUtf8(s.text) + "\n";
        std::fwrite(shown.data(), 1, shown.size(), stderr);
        std::fflush(stderr);
        return answer;
    }
    s.icon = IconFor(type);
    s.buttons = ButtonsOf(type).count;
    const std::vector<BYTE> image = BoxTemplate(s, type);
    // The template is read from memory, so no module is needed. A box that could not be made gives
    // a negative result, which becomes the answer 0.
    const INT_PTR result = DialogBoxIndirectParamW(nullptr, image.data(), owner, BoxProc, reinterpret_cast<LPARAM>(&s));
    // Saved at once, because writing the record can change the thread's last error; for the same
    // reason it is set again after Record.
    const DWORD error = GetLastError();
    const int answer = result < 0 ? 0 : static_cast<int>(result);
    Record(owner, s.caption, s.text, type, answer);
    if (answer == 0) SetLastError(result < 0 ? error : ERROR_INVALID_WINDOW_HANDLE);
    return answer;
}

namespace test {

std::vector<MessageBoxRecord> MessageBoxRecords() {
    std::vector<MessageBoxRecord> records;
    std::ifstream in(RecordFile(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        auto fields = Split(line);
        // Lines without the six fields of Record are skipped. A file that cannot be opened gives
        // an empty list.
        if (fields.size() != 6) continue;
        MessageBoxRecord r;
        r.caption = Unfield(fields[0]);
        r.text = Unfield(fields[1]);
        r.style = static_cast<UINT>(std::stoul(std::string(fields[2])));
        r.owner = static_cast<ULONG_PTR>(std::stoull(std::string(fields[3])));
        r.answer = std::stoi(std::string(fields[4]));
        r.processId = static_cast<DWORD>(std::stoul(std::string(fields[5])));
        records.push_back(std::move(r));
    }
    return records;
}

bool WriteAnswerScript(const std::vector<ScriptedAnswer>& answers) {
    std::string body;
    for (const auto& a : answers) body += Field(a.match) + "\t" + Field(a.answer) + "\n";
    // Replaces the whole script. An empty list still leaves a file, and with it boxes wait instead
    // of taking their default answer.
    std::ofstream out(ScriptFile(), std::ios::binary | std::ios::trunc);
    out << body;
    // Flushing before the test of the stream makes a failed write show in the result.
    return static_cast<bool>(out.flush());
}

}  // namespace test
}  // namespace win
