// Text output and measurement.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace win {
using namespace gdi_detail;

namespace {

// A negative count means the text ends at its terminator; a null pointer gives an empty text
// whatever the count. Nothing is copied, so the view holds only as long as the caller's buffer
// does.
std::u16string_view TextOf(LPCWSTR text, int count) {
    if (!text) return {};
    return count < 0 ? std::u16string_view(text) : std::u16string_view(text, static_cast<std::size_t>(count));
}

const ResolvedFont& FontOf(const DC& dc) { return *dc.state.font->resolved; }

// One line of text at a cell's top-left corner in the context's colours and background mode.
void DrawLine(DC& dc, cairo_t* cr, int x, int top, std::u16string_view text) {
    const ResolvedFont& font = FontOf(dc);
    // The background goes down before the glyphs, which it would otherwise cover.
    if (dc.state.bkMode == OPAQUE) {
        SetSource(cr, dc.state.bkColor);
        cairo_rectangle(cr, x, top, FontSet::Get().Width(font, text), font.metrics.tmHeight);
        cairo_fill(cr);
    }
    FontSet::Get().Draw(cr, font, x, top, text, dc.state.textColor);
}

// The cell's top-left corner for a reference point under the context's text alignment.
POINT CellOrigin(const DC& dc, int x, int y, int width) {
    const UINT align = dc.state.textAlign;
    const TEXTMETRICW& tm = FontOf(dc).metrics;
    // TA_CENTER is 6 and contains the bit of TA_RIGHT, 2, so it is compared as a whole and first;
    // testing the bit alone would take centred text for right-aligned. TA_BASELINE, 24, and
    // TA_BOTTOM, 8, overlap in the same way below. Centred text 51 wide at x 120 starts at 95.
    if ((align & TA_CENTER) == TA_CENTER) x -= width / 2;
    else if (align & TA_RIGHT) x -= width;
    if ((align & TA_BASELINE) == TA_BASELINE) y -= tm.tmAscent;
    else if (align & TA_BOTTOM) y -= tm.tmHeight;
    return POINT{x, y};
}

// Does the work of TextOutW and ExtTextOutW under the lock: measures, places the cell, moves the
// current position if asked, and then paints. When dx is given, it must hold one advance for each
// code unit of the text. With TA_UPDATECP the x and y passed in are ignored.
BOOL Output(HDC hdc, int x, int y, UINT options, const RECT* rect, std::u16string_view text, const INT* dx = nullptr) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return FALSE;
    int width = 0;
    if (dx)
        for (std::size_t i = 0; i < text.size(); ++i) width += dx[i];
    else
        width = FontSet::Get().Width(FontOf(*dc), text);
    const bool updateCp = (dc->state.textAlign & TA_UPDATECP) != 0;
    if (updateCp) {
        x = dc->state.position.x;
        y = dc->state.position.y;
    }
    const POINT cell = CellOrigin(*dc, x, y, width);
    if (updateCp) {
        // TA_CENTER serves as the mask for both horizontal bits. From x 100, a text 30 wide moves
        // the position to 130 when left-aligned and to 70 when right-aligned; centred text leaves
        // it alone. This comes before BeginDrawing, so the position moves even when nothing can be
        // painted.
        const UINT horizontal = dc->state.textAlign & TA_CENTER;
        if (horizontal == TA_LEFT) dc->state.position.x = x + width;
        else if (horizontal == TA_RIGHT) dc->state.position.x = x - width;
    }
    cairo_t* cr = BeginDrawing(*dc);
    // Without a cairo context nothing is painted, which counts as failure only for the Info kind.
    if (!cr) return dc->dcKind != DCKind::Info;
    if (rect && (options & (ETO_OPAQUE | ETO_CLIPPED))) {
        cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
        if (options & ETO_OPAQUE) {
            SetSource(cr, dc->state.bkColor);
            // cairo_fill discards the path, which cairo_clip still needs, so the preserving form
            // is used when both flags are set. The clip then holds for the text below until
            // cairo_destroy.
            if (options & ETO_CLIPPED) cairo_fill_preserve(cr);
            else cairo_fill(cr);
        }
        if (options & ETO_CLIPPED) cairo_clip(cr);
    }
    if (!dx) {
        DrawLine(*dc, cr, cell.x, cell.y, text);
    } else {
        // Each character at the advance the caller gave (a surrogate pair takes its first one's).
        if (dc->state.bkMode == OPAQUE) {
            // One fill for the whole run, so that no character's background wipes out part of the
            // glyph before it.
            SetSource(cr, dc->state.bkColor);
            cairo_rectangle(cr, cell.x, cell.y, width, FontOf(*dc).metrics.tmHeight);
            cairo_fill(cr);
        }
        int at = cell.x;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool pair = text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size();
            FontSet::Get().Draw(cr, FontOf(*dc), at, cell.y, text.substr(i, pair ? 2 : 1), dc->state.textColor);
            // A pair is drawn at the place of its first unit and the advances of both units are
            // added, so the end agrees with the width summed at the top: for dx {12, 0} the next
            // character stands 12 further on.
            at += dx[i] + (pair ? dx[i + 1] : 0);
            if (pair) ++i;
        }
    }
    cairo_destroy(cr);
    return TRUE;
}

// DrawTextW's work on one text.
struct Layout {
    std::vector<std::u16string> lines;
    std::vector<int> widths;
    std::vector<int> prefixAt;   // the underlined character's index in each line, or -1
};

// Removes & prefixes ("&&" is one "&"); notes where the marked character ends up.
std::u16string StripPrefixes(std::u16string_view text, std::vector<std::size_t>& marked) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            // A lone & at the very end has nothing to mark and is dropped.
            if (i + 1 >= text.size()) break;
            ++i;
            // The size is taken before the character is appended, so it is that character's index
            // in the stripped text: "&Save && close" becomes "Save & close" with 0 marked.
            if (text[i] != u'&') marked.push_back(out.size());
        }
        out += text[i];
    }
    return out;
}

// Greedy breaking between words at the width; a word wider than the width keeps a line.
void BreakParagraph(const ResolvedFont& font, std::u16string_view paragraph, std::size_t start, int width,
                    std::vector<std::pair<std::size_t, std::u16string>>& lines) {
    // The current line starts at pos, the search for the next space goes on at end, and lastFit is
    // the end of the last word accepted. With room for "aa bb", the text "aa bb cc" accepts 2 and
    // 5, refuses 8, stores "aa bb" with index 0 and goes on at 6 with "cc".
    std::size_t pos = 0;
    while (true) {
        std::size_t end = pos;
        std::size_t lastFit = std::u16string_view::npos;
        while (end <= paragraph.size()) {
            const std::size_t next = paragraph.find(u' ', end);
            const std::size_t wordEnd = next == std::u16string_view::npos ? paragraph.size() : next;
            // While lastFit is npos no word has been accepted yet, so the first one is taken at
            // any width; otherwise a word that is too wide would leave the line without an end.
            if (FontSet::Get().Width(font, paragraph.substr(pos, wordEnd - pos)) > width && lastFit != std::u16string_view::npos)
                break;
            lastFit = wordEnd;
            if (next == std::u16string_view::npos) break;
            end = next + 1;
        }
        // Adding start turns the position in the paragraph into one in the whole text, which
        // DrawTextW needs to find the underlined characters.
        lines.emplace_back(start + pos, std::u16string(paragraph.substr(pos, lastFit - pos)));
        pos = lastFit;
        while (pos < paragraph.size() && paragraph[pos] == u' ') ++pos;   // spaces at a break go
        if (pos >= paragraph.size()) break;
    }
}

// Cuts the line until it and "..." fit the width.
std::u16string WithEllipsis(const ResolvedFont& font, const std::u16string& line, int width) {
    if (FontSet::Get().Width(font, line) <= width) return line;
    // Drops one code unit at a time and measures the rest with the dots attached. At 0 the dots
    // stand alone, even if they are wider than the width.
    std::size_t keep = line.size();
    while (keep > 0 && FontSet::Get().Width(font, line.substr(0, keep) + u"...") > width) --keep;
    return line.substr(0, keep) + u"...";
}

}  // namespace

// The top byte of the colour is dropped, so GetTextColor gives plain 24-bit values. Returns the
// colour replaced, or CLR_INVALID without a context.
COLORREF SetTextColor(HDC hdc, COLORREF color) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    return dc ? std::exchange(dc->state.textColor, color & 0xFFFFFF) : CLR_INVALID;
}

COLORREF GetTextColor(HDC hdc) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    return dc ? dc->state.textColor : CLR_INVALID;
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    return dc ? std::exchange(dc->state.bkColor, color & 0xFFFFFF) : CLR_INVALID;
}

COLORREF GetBkColor(HDC hdc) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    return dc ? dc->state.bkColor : CLR_INVALID;
}

int SetBkMode(HDC hdc, int mode) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return 0;
    // A wrong mode leaves the old one in place; 0 is no valid mode and so can report failure.
    if (mode != TRANSPARENT && mode != OPAQUE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return std::exchange(dc->state.bkMode, mode);
}

int GetBkMode(HDC hdc) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    return dc ? dc->state.bkMode : 0;
}

// The flags are stored as given and take effect in Output; DrawTextW aligns by its format argument
// instead.
UINT SetTextAlign(HDC hdc, UINT align) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    return dc ? std::exchange(dc->state.textAlign, align) : GDI_ERROR;
}

UINT GetTextAlign(HDC hdc) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    return dc ? dc->state.textAlign : GDI_ERROR;
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count) {
    // The length has to be given: -1 for terminated text works in DrawTextW, but not here.
    if (count < 0 || (!text && count > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Output(dc, x, y, 0, nullptr, TextOf(text, count));
}

BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const INT* dx) {
    // Null text with a count of 0 is allowed: with ETO_OPAQUE such a call fills the rectangle and
    // draws no text.
    if (!text && count > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Output(dc, x, y, options, rect, TextOf(text, static_cast<int>(count)), count ? dx : nullptr);
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, SIZE* size) {
    if (!size || count < 0 || (!text && count > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return FALSE;
    size->cx = FontSet::Get().Width(FontOf(*dc), TextOf(text, count));
    size->cy = FontOf(*dc).metrics.tmHeight;
    return TRUE;
}

BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* metrics) {
    if (!metrics) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return FALSE;
    *metrics = FontOf(*dc).metrics;
    return TRUE;
}

// Strips the prefixes, splits the text into lines, shortens and measures them, then either reports
// the rectangle or paints. The order matters: DT_CALCRECT has to see lines already broken and
// shortened, and the marks are indexes into plain, not into the caller's text. Returns 0 on
// failure, otherwise a height.
int DrawTextW(HDC hdc, LPWSTR text, int count, RECT* rect, UINT format) {
    if (!rect || (!text && count != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return 0;
    const ResolvedFont& font = FontOf(*dc);
    const std::u16string_view given = TextOf(text, count);
    const int width = rect->right - rect->left;
    const bool single = (format & DT_SINGLELINE) != 0;

    std::vector<std::size_t> marked;
    const std::u16string plain =
        (format & DT_NOPREFIX) ? std::u16string(given) : StripPrefixes(given, marked);
    // DT_HIDEPREFIX still removes the marks but shows no underline; DT_NOPREFIX leaves them in the
    // text as ordinary characters.
    const bool underlinePrefix = !(format & (DT_NOPREFIX | DT_HIDEPREFIX)) && !marked.empty();

    // Lines with the index of their first character in plain.
    std::vector<std::pair<std::size_t, std::u16string>> lines;
    if (single) {
        lines.emplace_back(0, plain);
    } else {
        std::size_t start = 0;
        while (true) {
            std::size_t end = plain.find_first_of(u"\r\n", start);
            const std::u16string_view paragraph =
                std::u16string_view(plain).substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
            if ((format & DT_WORDBREAK) && !paragraph.empty()) BreakParagraph(font, paragraph, start, width, lines);
            else lines.emplace_back(start, std::u16string(paragraph));
            if (end == std::u16string::npos) break;
            // A CR LF pair is one break. In "a\r\nb" the break is found at 1, end moves to 2 and
            // the next paragraph starts at 3. A break at the very end of the text leaves an empty
            // last line.
            if (plain[end] == u'\r' && end + 1 < plain.size() && plain[end + 1] == u'\n') ++end;
            start = end + 1;
        }
    }
    if (format & DT_END_ELLIPSIS) {
        for (auto& [start, line] : lines) line = WithEllipsis(font, line, width);
        if ((format & DT_MODIFYSTRING) && text && lines.size() == 1 && lines[0].second != plain) {
            // The shortened text goes back into the caller's buffer, which Windows asks to have
            // room for the text and four more units ("..." and a terminator).
            const std::u16string& shown = lines[0].second;
            std::char_traits<char16_t>::copy(text, shown.data(), shown.size());
            text[shown.size()] = u'\0';
        }
    }

    const TEXTMETRICW& tm = font.metrics;
    const int lineHeight = tm.tmHeight + ((format & DT_EXTERNALLEADING) ? tm.tmExternalLeading : 0);
    int widest = 0;
    std::vector<int> widths;
    for (const auto& [start, line] : lines) {
        widths.push_back(FontSet::Get().Width(font, line));
        widest = std::max(widest, widths.back());
    }
    const int total = lineHeight * static_cast<int>(lines.size());
    if (format & DT_CALCRECT) {
        rect->right = rect->left + widest;
        rect->bottom = rect->top + total;
        return total;
    }

    int top = rect->top;
    // For a rectangle from 10 to 40 and a line height of 13, centring gives 10 + 17 / 2 = 18 and
    // the bottom gives 27. Text without DT_SINGLELINE stays at the top.
    if (single && (format & DT_VCENTER)) top = rect->top + (rect->bottom - rect->top - lineHeight) / 2;
    else if (single && (format & DT_BOTTOM)) top = rect->bottom - lineHeight;
    cairo_t* cr = BeginDrawing(*dc);
    if (cr) {
        if (!(format & DT_NOCLIP)) {
            cairo_rectangle(cr, rect->left, rect->top, width, rect->bottom - rect->top);
            cairo_clip(cr);
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::u16string& line = lines[i].second;
            int x = rect->left;
            if (format & DT_CENTER) x = rect->left + (width - widths[i]) / 2;
            else if (format & DT_RIGHT) x = rect->right - widths[i];
            const int y = top + lineHeight * static_cast<int>(i);
            DrawLine(*dc, cr, x, y, line);
            if (!underlinePrefix) continue;
            for (std::size_t m : marked) {
                // Skips marks that belong to another line or whose character was cut away.
                if (m < lines[i].first || m >= lines[i].first + line.size()) continue;
                const std::size_t at = m - lines[i].first;
                // Both edges come from measuring the line up to the character and through it, so
                // the underline spans the character's own advance.
                const int from = x + FontSet::Get().Width(font, std::u16string_view(line).substr(0, at));
                const int to = x + FontSet::Get().Width(font, std::u16string_view(line).substr(0, at + 1));
                SetSource(cr, dc->state.textColor);
                cairo_rectangle(cr, from, y + tm.tmAscent + 1, to - from, 1);
                cairo_fill(cr);
            }
        }
        cairo_destroy(cr);
    }
    // Centred or bottom-aligned text reports the distance from the rectangle's top to the line's
    // bottom: with the numbers above, 18 - 10 + 13 = 21.
    return (single && (format & (DT_VCENTER | DT_BOTTOM))) ? top - rect->top + lineHeight : total;
}

}  // namespace win
