// The date-time picker: a date or time shown in a format picture ("hh':'mm tt"), whose fields
// are chosen with the mouse or the left and right keys and stepped with the up and down keys, the
// wheel or its own up-down arrows, or typed. Every change the user makes is told to the parent
// (DTN_DATETIMECHANGE); changes by message are not.
#include "platform/gdi/Gdi.h"
#include "platform/rt/Clock.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommonControlClasses.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <string>
#include <vector>

namespace win::ui_detail {

namespace {

// The fields a picture can hold. Literal and Weekday are shown but can't be chosen; see Editable.
enum class Kind { Literal, Hour12, Hour24, Minute, Second, AmPm, Day, Weekday, Month, Year };

struct Field {
    Kind kind = Kind::Literal;
    int width = 1;   // letters in the picture: 2 pads to two digits, 3 and 4 name the month or day
    std::u16string text;   // of a literal
};

// WM_NCCREATE makes it with a zero time and no fields, and WM_CREATE fills both in before the user
// can reach the control.
struct DateTimeState {
    HFONT font = nullptr;
    // From WM_CREATE on a real date whose wDayOfWeek agrees with it, since the steps, typed
    // numbers and DTM_SETSYSTEMTIME all end in Normalise. It keeps its value while `none` is set.
    SYSTEMTIME time{};
    bool none = false;          // DTS_SHOWNONE with no date set
    // True while a picture from DTM_SETFORMATW is in use, so that a style change does not replace
    // it.
    bool customFormat = false;
    std::vector<Field> fields;
    int selected = -1;          // index into fields, an editable one or -1
    int typed = 0;              // digits typed into the selected field so far
    // The number those digits make; read only while `typed` is above 0.
    int typedValue = 0;
    int pressed = 0;            // +1 upper arrow, -1 lower arrow
};

using Kept = ControlState<DateTimeState>;

constexpr int kArrowWidth = 16;

const char16_t* const kMonths[] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                   u"July",    u"August",   u"September", u"October", u"November", u"December"};
const char16_t* const kDays[] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};

DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }

// en-US pictures of the three built-in formats.
const char16_t* DefaultFormat(DWORD style) {
    // These two styles are made of several bits, and the century format shares one with
    // DTS_LONGDATEFORMAT. They are therefore compared whole, and before the single-bit test, which
    // would otherwise take a century date for a long one.
    if ((style & DTS_SHORTDATECENTURYFORMAT) == DTS_SHORTDATECENTURYFORMAT) return u"M/d/yyyy";
    if ((style & DTS_TIMEFORMAT) == DTS_TIMEFORMAT) return u"h:mm:ss tt";
    if (style & DTS_LONGDATEFORMAT) return u"dddd, MMMM d, yyyy";
    return u"M/d/yyyy";
}

// Cuts the picture into runs of one repeated letter and joins neighbouring literal characters into
// one field. "hh':'mm tt" becomes Hour12 of width 2, ":", Minute of width 2, " " and AmPm of width
// 2.
std::vector<Field> Parse(const std::u16string& picture) {
    std::vector<Field> fields;
    auto literal = [&](char16_t c) {
        // Extends the last field when it is a literal already, otherwise starts a new one.
        if (fields.empty() || fields.back().kind != Kind::Literal) fields.push_back({});
        fields.back().text.push_back(c);
    };
    for (std::size_t i = 0; i < picture.size();) {
        const char16_t c = picture[i];
        if (c == u'\'') {
            // Quoted text; two quotes stand for one.
            ++i;
            if (i < picture.size() && picture[i] == u'\'') {
                literal(u'\'');
                ++i;
                continue;
            }
            // Runs to the closing quote, or to the end of the picture if there is none. In
            // "'It''s' M/d" the doubled quote is kept, and the space after the closing quote joins
            // the same literal: "It's ".
            while (i < picture.size()) {
                if (picture[i] == u'\'') {
                    if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
                        literal(u'\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                literal(picture[i++]);
            }
            continue;
        }
        std::size_t n = 1;
        while (i + n < picture.size() && picture[i + n] == c) ++n;
        Kind kind = Kind::Literal;
        switch (c) {
        case u'h': kind = Kind::Hour12; break;
        case u'H': kind = Kind::Hour24; break;
        case u'm': kind = Kind::Minute; break;
        case u's': kind = Kind::Second; break;
        case u't': kind = Kind::AmPm; break;
        // One or two letters are the day's number, three or more its name.
        case u'd': kind = n >= 3 ? Kind::Weekday : Kind::Day; break;
        case u'M': kind = Kind::Month; break;
        case u'y': kind = Kind::Year; break;
        default: break;
        }
        if (kind == Kind::Literal) {
            for (std::size_t k = 0; k < n; ++k) literal(c);
        } else {
            // Widths above 4 count as 4, so "MMMMM" shows the full month name like "MMMM".
            fields.push_back({kind, static_cast<int>(std::min<std::size_t>(n, 4)), {}});
        }
        i += n;
    }
    return fields;
}

// The weekday follows from the date, so it can't be chosen or changed by itself.
bool Editable(const Field& f) { return f.kind != Kind::Literal && f.kind != Kind::Weekday; }

// Pads with zeros but never cuts: 7 at width 2 is "07", while 2026 at width 2 would stay "2026".
// The two-digit year is therefore reduced before the call.
std::u16string Number(int value, int width) {
    std::u16string text;
    for (char ch : std::to_string(value)) text.push_back(static_cast<char16_t>(ch));
    while (static_cast<int>(text.size()) < width) text.insert(text.begin(), u'0');
    return text;
}

std::u16string FieldText(const Field& f, const SYSTEMTIME& t) {
    switch (f.kind) {
    case Kind::Literal: return f.text;
    // Hours 0 and 12 both show as 12; 23 shows as 11.
    case Kind::Hour12: return Number(t.wHour % 12 == 0 ? 12 : t.wHour % 12, f.width >= 2 ? 2 : 1);
    case Kind::Hour24: return Number(t.wHour, f.width >= 2 ? 2 : 1);
    case Kind::Minute: return Number(t.wMinute, f.width >= 2 ? 2 : 1);
    case Kind::Second: return Number(t.wSecond, f.width >= 2 ? 2 : 1);
    case Kind::AmPm: {
        const std::u16string marker = t.wHour < 12 ? u"AM" : u"PM";
        return f.width >= 2 ? marker : marker.substr(0, 1);
    }
    case Kind::Day: return Number(t.wDay, f.width >= 2 ? 2 : 1);
    case Kind::Weekday: {
        const std::u16string name = kDays[t.wDayOfWeek % 7];
        return f.width >= 4 ? name : name.substr(0, 3);
    }
    case Kind::Month: {
        if (f.width <= 2) return Number(t.wMonth, f.width);
        // Month 1 gives index 0 and month 12 gives 11. The remainder also keeps a zero month
        // inside the table.
        const std::u16string name = kMonths[(t.wMonth + 11) % 12];
        return f.width >= 4 ? name : name.substr(0, 3);
    }
    case Kind::Year:
        // One or two letters show two digits, so 2005 is "05"; three or more show all four.
        if (f.width <= 2) return Number(t.wYear % 100, 2);
        return Number(t.wYear, 4);
    }
    return {};
}

std::u16string DisplayText(const DateTimeState& s) {
    std::u16string text;
    for (const Field& f : s.fields) text += FieldText(f, s.time);
    return text;
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 and 2024 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[(month + 11) % 12];
}

// Sakamoto's rule; 0 = Sunday.
int DayOfWeek(int y, int m, int d) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year. For 25 December 2026 the sum is 2026 + 506 - 20 + 5 + 4 + 25 = 2546, and 2546
    // % 7 = 5, a Friday.
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// The month is checked before DaysInMonth uses it. A wrong wDayOfWeek is no reason to refuse, as
// Normalise computes it afresh.
bool Valid(const SYSTEMTIME& t) {
    return t.wYear >= 1601 && t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
           t.wMilliseconds < 1000;
}

// Needs a month from 1 to 12, because DayOfWeek indexes its table by it. The day is brought into
// the month first, since the weekday is computed from it.
void Normalise(SYSTEMTIME& t) {
    t.wDay = static_cast<WORD>(std::min<int>(t.wDay, DaysInMonth(t.wYear, t.wMonth)));
    t.wDayOfWeek = static_cast<WORD>(DayOfWeek(t.wYear, t.wMonth, t.wDay));
}

// The remainder of a negative number is negative in C++, hence the added span and second
// remainder. Wrap(-1, 0, 23) gives 23, and Wrap(0, 1, 12) gives 1 + 11 = 12.
int Wrap(int value, int low, int high) {
    const int span = high - low + 1;
    return low + ((value - low) % span + span) % span;
}

// The field stepped by delta, wrapping within its own range.
void StepField(SYSTEMTIME& t, Kind kind, int delta) {
    // Nothing carries into a neighbouring field: minute 59 stepped up is 0 in the same hour. Both
    // hour kinds step through 0 to 23, so 11 AM stepped up becomes 12 PM.
    switch (kind) {
    case Kind::Hour12:
    case Kind::Hour24: t.wHour = static_cast<WORD>(Wrap(t.wHour + delta, 0, 23)); break;
    case Kind::Minute: t.wMinute = static_cast<WORD>(Wrap(t.wMinute + delta, 0, 59)); break;
    case Kind::Second: t.wSecond = static_cast<WORD>(Wrap(t.wSecond + delta, 0, 59)); break;
    // With two halves of the day, up and down both mean the other one, so delta is not used.
    case Kind::AmPm: t.wHour = static_cast<WORD>((t.wHour + 12) % 24); break;
    case Kind::Day: t.wDay = static_cast<WORD>(Wrap(t.wDay + delta, 1, DaysInMonth(t.wYear, t.wMonth))); break;
    case Kind::Month: t.wMonth = static_cast<WORD>(Wrap(t.wMonth + delta, 1, 12)); break;
    // The year stops at its limits instead of wrapping.
    case Kind::Year: t.wYear = static_cast<WORD>(std::clamp(t.wYear + delta, 1601, 9999)); break;
    default: break;
    }
    // A new month or year may be too short for the day: 31 January stepped to February becomes the
    // 28th or 29th, and 29 February 2024 stepped a year up becomes 28 February 2025.
    Normalise(t);
}

// The typed number into the field; false when it cannot stand there.
bool SetField(SYSTEMTIME& t, Kind kind, int value) {
    // A refused value leaves t as it was, because each range test comes before the write. There
    // are no tests for negative values, as the number is built from typed digits.
    switch (kind) {
    case Kind::Hour12:
        if (value < 1 || value > 12) return false;
        // Keeps the half of the day: 12 typed in the afternoon gives 0 + 12 = 12, in the morning
        // 0.
        t.wHour = static_cast<WORD>(value % 12 + (t.wHour >= 12 ? 12 : 0));
        break;
    case Kind::Hour24:
        if (value > 23) return false;
        t.wHour = static_cast<WORD>(value);
        break;
    case Kind::Minute:
    case Kind::Second:
        if (value > 59) return false;
        (kind == Kind::Minute ? t.wMinute : t.wSecond) = static_cast<WORD>(value);
        break;
    case Kind::Day:
        // The limit is that of the month now set, so 31 is refused in April.
        if (value < 1 || value > DaysInMonth(t.wYear, t.wMonth)) return false;
        t.wDay = static_cast<WORD>(value);
        break;
    case Kind::Month:
        if (value < 1 || value > 12) return false;
        t.wMonth = static_cast<WORD>(value);
        break;
    case Kind::Year:
        if (value < 1601 || value > 9999) return false;
        t.wYear = static_cast<WORD>(value);
        break;
    default: return false;
    }
    Normalise(t);
    return true;
}

// The parent handles the message before SendMessageW returns, and may change or destroy the
// control in doing so. Callers therefore make this their last step and don't touch the state
// afterwards. The record lives on this stack frame, so a parent that wants to keep it must copy
// it.
void NotifyChange(HWND w) {
    DateTimeState* s = Kept::Of(w);
    HWND parent = GetParent(w);
    if (!s || !parent) return;
    NMDATETIMECHANGE nm{};
    nm.nmhdr = {w, static_cast<UINT_PTR>(GetWindowLongPtrW(w, GWLP_ID)), DTN_DATETIMECHANGE};
    nm.dwFlags = s->none ? GDT_NONE : GDT_VALID;
    nm.st = s->time;
    SendMessageW(parent, WM_NOTIFY, nm.nmhdr.idFrom, reinterpret_cast<LPARAM>(&nm));
}

void SetFormat(HWND w, DateTimeState& s, LPCWSTR picture) {
    s.customFormat = picture != nullptr;
    s.fields = Parse(picture ? std::u16string(picture) : std::u16string(DefaultFormat(StyleOf(w))));
    // An index into the old fields means nothing in the new ones. The first editable field is
    // chosen; -1 remains for a picture that has none, and the user's steps and digits then do
    // nothing.
    s.selected = -1;
    for (std::size_t i = 0; i < s.fields.size(); ++i)
        if (Editable(s.fields[i])) {
            s.selected = static_cast<int>(i);
            break;
        }
    s.typed = 0;
}

// Moves to the next editable field in a direction of 1 or -1, skipping literals and weekdays. At
// either end the selection stays where it is, and a number being typed goes on.
void Select(DateTimeState& s, int direction) {
    const int n = static_cast<int>(s.fields.size());
    for (int i = s.selected + direction; i >= 0 && i < n; i += direction)
        if (Editable(s.fields[i])) {
            s.selected = i;
            s.typed = 0;
            return;
        }
}

RECT ArrowsRect(HWND w) {
    RECT r{};
    GetClientRect(w, &r);
    // In a client area narrower than the arrows, they take all of it and do not start left of it.
    r.left = std::max(r.left, r.right - kArrowWidth);
    return r;
}

// Returns the object selected before, which the caller must select again before it lets go of the
// DC.
HGDIOBJ SelectFont(HDC dc, const DateTimeState& s) {
    return SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(DEFAULT_GUI_FONT));
}

// The x extent of each field, from the text's left margin.
std::vector<std::pair<int, int>> FieldSpans(HWND w, const DateTimeState& s) {
    // One span for each field, in the same order, so an index into one serves for the other.
    // Clicks and painting both use these spans, which keeps the highlight and the area that
    // answers the mouse together.
    std::vector<std::pair<int, int>> spans;
    HDC dc = GetDC(w);
    HGDIOBJ old = SelectFont(dc, s);
    int x = 3;
    for (const Field& f : s.fields) {
        // Widths depend on the current time and font, so the spans are measured on each call and
        // not kept.
        const std::u16string text = FieldText(f, s.time);
        SIZE size{};
        GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(text.c_str()), static_cast<int>(text.size()), &size);
        spans.emplace_back(x, x + size.cx);
        x += size.cx;
    }
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return spans;
}

void Paint(HWND w, HDC dc, const DateTimeState& s) {
    RECT r{};
    GetClientRect(w, &r);
    const bool enabled = IsWindowEnabled(w);
    // Covers the whole client area, which is why WM_ERASEBKGND can claim to have erased it.
    FillRect(dc, &r, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    const bool arrows = (StyleOf(w) & DTS_UPDOWN) != 0;
    RECT buttons = ArrowsRect(w);
    HGDIOBJ old = SelectFont(dc, s);
    SetBkMode(dc, TRANSPARENT);
    const auto spans = FieldSpans(w, s);
    const bool focused = GetFocus() == w;
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
        // A copy of its own, because DrawTextW takes a pointer to writable text. DT_NOPREFIX below
        // keeps an ampersand in a literal from turning into an underline.
        std::u16string text = FieldText(s.fields[i], s.time);
        RECT cell{spans[i].first, r.top, spans[i].second, r.bottom};
        const bool highlighted = focused && static_cast<int>(i) == s.selected;
        if (highlighted) FillRect(dc, &cell, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(!enabled ? COLOR_GRAYTEXT : highlighted ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        DrawTextW(dc, reinterpret_cast<LPWSTR>(text.data()), static_cast<int>(text.size()), &cell,
                  DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
    }
    SelectObject(dc, old);
    const UINT off = enabled ? 0u : DFCS_INACTIVE;
    if (arrows) {
        // The same middle line as in WM_LBUTTONDOWN, so the half drawn pushed is the half that was
        // hit.
        const LONG middle = (buttons.top + buttons.bottom) / 2;
        RECT up{buttons.left, buttons.top, buttons.right, middle}, down{buttons.left, middle, buttons.right, buttons.bottom};
        DrawFrameControl(dc, &up, DFC_SCROLL, DFCS_SCROLLUP | off | (s.pressed > 0 ? DFCS_PUSHED : 0u));
        DrawFrameControl(dc, &down, DFC_SCROLL, DFCS_SCROLLDOWN | off | (s.pressed < 0 ? DFCS_PUSHED : 0u));
    } else {
        DrawFrameControl(dc, &buttons, DFC_SCROLL, DFCS_SCROLLDOWN | off);
    }
}

// A user's step of the selected field.
void UserStep(HWND w, DateTimeState& s, int delta) {
    if (s.selected < 0 || s.none) return;
    StepField(s.time, s.fields[s.selected].kind, delta);
    // After a step the next digit starts a new number.
    s.typed = 0;
    InvalidateRect(w, nullptr, FALSE);
    NotifyChange(w);
}

// Each accepted digit takes effect and is told at once. Typing 4 and 5 into the minutes sets 4,
// then 45, and a following 7 begins again with 7.
void UserDigit(HWND w, DateTimeState& s, int digit) {
    if (s.selected < 0 || s.none) return;
    const Field& f = s.fields[s.selected];
    if (f.kind == Kind::AmPm) return;
    const int maxDigits = f.kind == Kind::Year ? 4 : 2;
    int value = s.typed > 0 ? s.typedValue * 10 + digit : digit;
    int typed = s.typed + 1;
    // The digit is tried on a copy, so a refused value never reaches the state or the parent.
    SYSTEMTIME t = s.time;
    // A two-digit year stands for this century's year.
    const int asSet = f.kind == Kind::Year && typed <= 2 ? 2000 + value : value;
    if (!SetField(t, f.kind, asSet)) {
        // Too large with the earlier digits: the digit starts the number anew.
        value = digit;
        typed = 1;
        t = s.time;
        // In a 12-hour field 1 then 5 would make 15, so the 5 stands alone. A leading 0 can't
        // stand as a day, month or 12-hour value: it is dropped without telling the parent, and
        // "05" ends as 5.
        if (!SetField(t, f.kind, f.kind == Kind::Year ? 2000 + value : value)) {
            s.typed = 0;
            return;
        }
    }
    s.time = t;
    s.typedValue = value;
    // A full field counts as finished, so the next digit does not add to it.
    s.typed = typed >= maxDigits ? 0 : typed;
    InvalidateRect(w, nullptr, FALSE);
    NotifyChange(w);
}

}  // namespace

LRESULT DateTimeProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    DateTimeState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        // Goes on to DefWindowProcW, whose answer lets the creation proceed.
        Kept::Make(w);
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_CREATE:
        if (s) {
            GetLocalTime(&s->time);
            // No picture shows milliseconds, so they start at zero.
            s->time.wMilliseconds = 0;
            Normalise(s->time);
            SetFormat(w, *s, nullptr);
        }
        return 0;
    case WM_SETFONT:
        Kept::SetFont(s, wParam);
        if (LOWORD(lParam)) InvalidateRect(w, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case WM_GETDLGCODE:
        // In a dialog this keeps the arrow keys and characters for the control instead of letting
        // them move the focus or press buttons.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_GETTEXTLENGTH:
        return s ? static_cast<LRESULT>(DisplayText(*s).size()) : 0;
    case WM_GETTEXT: {
        // The text as shown.
        if (!s || lParam == 0 || wParam == 0) return 0;
        const std::u16string text = DisplayText(*s);
        // wParam counts the terminating zero, so a buffer of 4 gets "11:" from "11:05 PM". The
        // test for 0 above keeps the subtraction from wrapping around.
        const std::size_t n = std::min<std::size_t>(text.size(), wParam - 1);
        auto* out = reinterpret_cast<WCHAR*>(lParam);
        std::copy_n(text.begin(), n, out);
        out[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_SETTEXT:
        // The text is always made from the time and the picture, so it can't be set by itself.
        return FALSE;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        // Runs even without a state: BeginPaint validates the window, and without it WM_PAINT
        // would keep coming.
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
        // A number begun before the focus or enabled state changed is not continued. The repaint
        // is needed because the highlight and colours depend on both.
        if (s) s->typed = 0;
        InvalidateRect(w, nullptr, FALSE);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        if (!s || !IsWindowEnabled(w)) return 0;
        if (GetFocus() != w) SetFocus(w);
        const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
        const RECT buttons = ArrowsRect(w);
        // The arrows are tested first, so text long enough to run beneath them can't be hit there.
        if (x >= buttons.left) {
            if (!(StyleOf(w) & DTS_UPDOWN)) return 0;
            s->pressed = y < (buttons.top + buttons.bottom) / 2 ? 1 : -1;
            UserStep(w, *s, s->pressed);
            return 0;
        }
        const auto spans = FieldSpans(w, *s);
        // A click on a literal, a weekday or empty space leaves the chosen field as it was.
        for (std::size_t i = 0; i < spans.size(); ++i)
            if (x >= spans[i].first && x < spans[i].second && Editable(s->fields[i])) {
                s->selected = static_cast<int>(i);
                s->typed = 0;
            }
        InvalidateRect(w, nullptr, FALSE);
        return 0;
    }
    case WM_LBUTTONUP:
        if (s && s->pressed != 0) {
            s->pressed = 0;
            InvalidateRect(w, nullptr, FALSE);
        }
        return 0;
    case WM_MOUSEWHEEL:
        // One message is one step, however large its delta; only the sign counts.
        if (s && IsWindowEnabled(w)) UserStep(w, *s, GET_WHEEL_DELTA_WPARAM(wParam) > 0 ? 1 : -1);
        return 0;
    case WM_KEYDOWN:
        if (!s) return 0;
        switch (static_cast<int>(wParam)) {
        case VK_LEFT: Select(*s, -1); InvalidateRect(w, nullptr, FALSE); return 0;
        case VK_RIGHT: Select(*s, 1); InvalidateRect(w, nullptr, FALSE); return 0;
        case VK_UP: UserStep(w, *s, 1); return 0;
        case VK_DOWN: UserStep(w, *s, -1); return 0;
        default: break;
        }
        break;
    case WM_CHAR: {
        if (!s) return 0;
        const auto c = static_cast<char16_t>(wParam);
        if (c >= u'0' && c <= u'9') {
            UserDigit(w, *s, c - u'0');
        } else if (s->selected >= 0 && s->fields[s->selected].kind == Kind::AmPm) {
            const char16_t lower = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
            // Steps only when the letter names the other half of the day, so "a" in the morning
            // changes nothing and tells nothing.
            if ((lower == u'a' && s->time.wHour >= 12) || (lower == u'p' && s->time.wHour < 12)) UserStep(w, *s, 1);
        }
        return 0;
    }
    case DTM_GETSYSTEMTIME:
        // The cast through int extends the sign, so the caller gets -1 at the full width of
        // LRESULT.
        if (!s || lParam == 0) return static_cast<LRESULT>(static_cast<int>(GDT_ERROR));
        if (s->none) return GDT_NONE;
        *reinterpret_cast<SYSTEMTIME*>(lParam) = s->time;
        return GDT_VALID;
    case DTM_SETSYSTEMTIME: {
        if (!s) return FALSE;
        if (wParam == GDT_NONE) {
            if (!(StyleOf(w) & DTS_SHOWNONE)) return FALSE;
            s->none = true;
        } else {
            if (wParam != GDT_VALID || lParam == 0) return FALSE;
            SYSTEMTIME t = *reinterpret_cast<const SYSTEMTIME*>(lParam);
            // Checked on the copy, so a refused date leaves both the time and `none` alone.
            if (!Valid(t)) return FALSE;
            Normalise(t);
            s->time = t;
            s->none = false;
        }
        s->typed = 0;
        InvalidateRect(w, nullptr, FALSE);
        return TRUE;
    }
    case DTM_SETFORMATW:
        if (!s) return FALSE;
        // A null picture brings back the format of the style.
        SetFormat(w, *s, reinterpret_cast<LPCWSTR>(lParam));
        InvalidateRect(w, nullptr, FALSE);
        return TRUE;
    case WM_STYLECHANGED:
        if (s && !s->customFormat) SetFormat(w, *s, nullptr);
        InvalidateRect(w, nullptr, FALSE);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
