// Pens, brushes, fonts, stock objects and system colours.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace win {
using namespace gdi_detail;

namespace {

// Windows 10's default colour scheme, by COLOR_* index.
constexpr COLORREF kSysColors[] = {
    RGB(200, 200, 200),  // COLOR_SCROLLBAR
    RGB(0, 0, 0),        // COLOR_BACKGROUND
    RGB(153, 180, 209),  // COLOR_ACTIVECAPTION
    RGB(191, 205, 219),  // COLOR_INACTIVECAPTION
    RGB(240, 240, 240),  // COLOR_MENU
    RGB(255, 255, 255),  // COLOR_WINDOW
    RGB(100, 100, 100),  // COLOR_WINDOWFRAME
    RGB(0, 0, 0),        // COLOR_MENUTEXT
    RGB(0, 0, 0),        // COLOR_WINDOWTEXT
    RGB(0, 0, 0),        // COLOR_CAPTIONTEXT
    RGB(180, 180, 180),  // COLOR_ACTIVEBORDER
    RGB(244, 247, 252),  // COLOR_INACTIVEBORDER
    RGB(171, 171, 171),  // COLOR_APPWORKSPACE
    RGB(0, 120, 215),    // COLOR_HIGHLIGHT
    RGB(255, 255, 255),  // COLOR_HIGHLIGHTTEXT
    RGB(240, 240, 240),  // COLOR_BTNFACE
    RGB(160, 160, 160),  // COLOR_BTNSHADOW
    RGB(109, 109, 109),  // COLOR_GRAYTEXT
    RGB(0, 0, 0),        // COLOR_BTNTEXT
    RGB(0, 0, 0),        // COLOR_INACTIVECAPTIONTEXT
    RGB(255, 255, 255),  // COLOR_BTNHIGHLIGHT
    RGB(105, 105, 105),  // COLOR_3DDKSHADOW
    RGB(227, 227, 227),  // COLOR_3DLIGHT
    RGB(0, 0, 0),        // COLOR_INFOTEXT
    RGB(255, 255, 225),  // COLOR_INFOBK
    RGB(0, 0, 0),        // 25, not used
    RGB(0, 102, 204),    // COLOR_HOTLIGHT
    RGB(185, 209, 234),  // COLOR_GRADIENTACTIVECAPTION
    RGB(215, 228, 242),  // COLOR_GRADIENTINACTIVECAPTION
    RGB(0, 120, 215),    // COLOR_MENUHILIGHT
    RGB(240, 240, 240),  // COLOR_MENUBAR
};
// There are 31 entries, so 30 is the last valid index. The same bound sizes the brush cache in
// GetSysColorBrush.
constexpr int kSysColorCount = static_cast<int>(std::size(kSysColors));

// The face is copied without a length check or a terminator: it must be shorter than LF_FACESIZE,
// and the zeroed record ends it.
LOGFONTW MakeLogFont(LONG height, LONG weight, BYTE charSet, BYTE pitchAndFamily, const char16_t* face) {
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = weight;
    lf.lfCharSet = charSet;
    lf.lfPitchAndFamily = pitchAndFamily;
    std::char_traits<char16_t>::copy(lf.lfFaceName, face, std::char_traits<char16_t>::length(face));
    return lf;
}

// The request is kept in logFont for GetObjectW to answer, while the font it maps to is resolved
// once, here. Both CreateFontIndirectW and GetStockObject reach this with the lock held.
HGDIOBJ AddFont(const LOGFONTW& lf, bool stock) {
    auto font = std::make_shared<Font>();
    font->logFont = lf;
    // A caller's LOGFONTW may fill the whole name array, so the last unit is forced to zero before
    // the name is used.
    font->logFont.lfFaceName[LF_FACESIZE - 1] = 0;
    font->resolved = FontSet::Get().Resolve(font->logFont);
    font->stock = stock;
    return AddObject(font);
}

// Builds a new object on every call; GetStockObject caches the result so that each index keeps one
// handle. The stock flag is what makes DeleteObject leave the object in place. An index with no
// object, such as 9, gives nullptr.
HGDIOBJ MakeStock(int index) {
    auto pen = [](int style, COLORREF color, bool dc = false) {
        auto p = std::make_shared<Pen>();
        p->style = style;
        p->color = color;
        p->dcPen = dc;
        p->stock = true;
        return AddObject(p);
    };
    auto brush = [](UINT style, COLORREF color, bool dc = false) {
        auto b = std::make_shared<Brush>();
        b->style = style;
        b->color = color;
        b->dcBrush = dc;
        b->stock = true;
        return AddObject(b);
    };
    switch (index) {
    case WHITE_BRUSH: return brush(BS_SOLID, RGB(255, 255, 255));
    case LTGRAY_BRUSH: return brush(BS_SOLID, RGB(192, 192, 192));
    case GRAY_BRUSH: return brush(BS_SOLID, RGB(128, 128, 128));
    case DKGRAY_BRUSH: return brush(BS_SOLID, RGB(64, 64, 64));
    case BLACK_BRUSH: return brush(BS_SOLID, RGB(0, 0, 0));
    case NULL_BRUSH: return brush(BS_NULL, 0);
    case WHITE_PEN: return pen(PS_SOLID, RGB(255, 255, 255));
    case BLACK_PEN: return pen(PS_SOLID, RGB(0, 0, 0));
    case NULL_PEN: return pen(PS_NULL, 0);
    case OEM_FIXED_FONT: return AddFont(MakeLogFont(12, FW_NORMAL, OEM_CHARSET, FIXED_PITCH | FF_MODERN, u"Terminal"), true);
    case ANSI_FIXED_FONT: return AddFont(MakeLogFont(12, FW_NORMAL, ANSI_CHARSET, FIXED_PITCH | FF_MODERN, u"Courier"), true);
    case ANSI_VAR_FONT:
        return AddFont(MakeLogFont(12, FW_NORMAL, ANSI_CHARSET, VARIABLE_PITCH | FF_SWISS, u"MS Sans Serif"), true);
    // The two indexes share a description but are cached separately, so each gets an object of its
    // own.
    case SYSTEM_FONT:
    case DEVICE_DEFAULT_FONT:
        return AddFont(MakeLogFont(16, FW_BOLD, ANSI_CHARSET, VARIABLE_PITCH | FF_SWISS, u"System"), true);
    case SYSTEM_FIXED_FONT:
        return AddFont(MakeLogFont(15, FW_NORMAL, ANSI_CHARSET, FIXED_PITCH | FF_MODERN, u"Fixedsys"), true);
    case DEFAULT_GUI_FONT:
        // A negative height asks for the character height, without internal leading; the positive
        // heights above ask for the cell height.
        return AddFont(MakeLogFont(-11, FW_NORMAL, ANSI_CHARSET, VARIABLE_PITCH | FF_SWISS, u"MS Shell Dlg"), true);
    case DEFAULT_PALETTE: {
        auto p = std::make_shared<Palette>();
        p->entries = StaticEntries();
        p->stock = true;
        return AddObject(p);
    }
    // The flag marks the brush that paints in the context's own colour, set by SetDCBrushColor.
    // The white stored here is what GetObjectW reports, whatever that colour is.
    case DC_BRUSH: return brush(BS_SOLID, RGB(255, 255, 255), true);
    case DC_PEN: return pen(PS_SOLID, RGB(0, 0, 0), true);
    default: return nullptr;
    }
}

}  // namespace

namespace gdi_detail {
// The static initialiser runs on the first call only, so later calls answer the same handle: a
// single black monochrome pixel.
HGDIOBJ DefaultBitmap() {
    static HGDIOBJ handle = [] {
        auto b = std::make_shared<Bitmap>();
        b->surface = std::make_shared<Surface>(1, 1, RGB(0, 0, 0));
        b->bitsPixel = 1;
        b->mono = true;
        b->stock = true;
        return AddObject(b);
    }();
    return handle;
}
}  // namespace gdi_detail

DWORD GetSysColor(int index) {
    // The 0 for a bad index is also black, so a caller cannot tell the two apart; GetSysColorBrush
    // answers nullptr instead. The table is constant, so no lock is needed.
    if (index < 0 || index >= kSysColorCount) return 0;
    return kSysColors[index];
}

HBRUSH GetSysColorBrush(int index) {
    if (index < 0 || index >= kSysColorCount) return nullptr;
    // The lock is taken before the cache is looked at, so two threads cannot both create the brush
    // for one index.
    Guard guard(Lock());
    static std::array<HGDIOBJ, kSysColorCount> brushes{};
    if (!brushes[index]) {
        auto b = std::make_shared<Brush>();
        b->color = kSysColors[index];
        // Callers share this brush, so it is marked stock and a DeleteObject on it changes
        // nothing.
        b->stock = true;
        brushes[index] = AddObject(b);
    }
    return reinterpret_cast<HBRUSH>(brushes[index]);
}

HGDIOBJ GetStockObject(int index) {
    Guard guard(Lock());
    static std::array<HGDIOBJ, DC_PEN + 1> stock{};
    // DC_PEN is the highest stock index, and the array has exactly one slot for each index up to
    // it.
    if (index < 0 || index > DC_PEN) return nullptr;
    if (!stock[index]) stock[index] = MakeStock(index);
    return stock[index];
}

HPEN CreatePen(int style, int width, COLORREF color) {
    // The range includes PS_NULL, whose pen keeps its width here although GetObjectW reports it as
    // 0.
    if (style < PS_SOLID || style > PS_INSIDEFRAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard guard(Lock());
    auto pen = std::make_shared<Pen>();
    pen->style = style;
    // Negative widths end up as 1 too.
    pen->width = std::max(width, 1);   // 0 is a one-pixel pen
    // Only the three colour bytes are kept: 0x020000FF, a red with a palette flag in the top byte,
    // is stored as 0x0000FF.
    pen->color = color & 0xFFFFFF;
    return reinterpret_cast<HPEN>(AddObject(pen));
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush) {
    // Hatched, pattern and other styles are refused, so a brush made here is either solid or null.
    if (!brush || (brush->lbStyle != BS_SOLID && brush->lbStyle != BS_NULL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard guard(Lock());
    auto b = std::make_shared<Brush>();
    b->style = brush->lbStyle;
    b->color = brush->lbColor & 0xFFFFFF;
    return reinterpret_cast<HBRUSH>(AddObject(b));
}

HBRUSH CreateSolidBrush(COLORREF color) {
    const LOGBRUSH lb{BS_SOLID, color, 0};
    // Going through CreateBrushIndirect keeps the style check and the colour mask in one place.
    return CreateBrushIndirect(&lb);
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard guard(Lock());
    return reinterpret_cast<HFONT>(AddFont(*font, false));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCWSTR faceName) {
    // Zeroing first ends a shortened name and leaves it empty when faceName is null. It also keeps
    // the tail of the name array defined for callers who compare whole records.
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWidth = width;
    lf.lfEscapement = escapement;
    lf.lfOrientation = orientation;
    lf.lfWeight = weight;
    // The casts keep the low byte only: TRUE is stored as 1, but 256 would be stored as 0.
    lf.lfItalic = static_cast<BYTE>(italic);
    lf.lfUnderline = static_cast<BYTE>(underline);
    lf.lfStrikeOut = static_cast<BYTE>(strikeOut);
    lf.lfCharSet = static_cast<BYTE>(charSet);
    lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    lf.lfQuality = static_cast<BYTE>(quality);
    lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    if (faceName) {
        // At most 31 units are copied, which leaves the last one as the terminator.
        const std::size_t n = std::min<std::size_t>(std::char_traits<char16_t>::length(faceName), LF_FACESIZE - 1);
        std::char_traits<char16_t>::copy(lf.lfFaceName, faceName, n);
    }
    return CreateFontIndirectW(&lf);
}

// Puts the object into the slot for its kind and answers the handle that was there, which the
// caller normally selects back later. The context holds a shared pointer next to the handle, so
// deleting a selected object only ends its handle and drawing goes on.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    std::shared_ptr<Object> o = FindObject(object);
    // Both handles are checked before anything is changed, so a failed call leaves the context as
    // it was.
    if (!dc || !o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HGDIOBJ previous = nullptr;
    switch (o->kind) {
    case Kind::Pen:
        // The old handle has to be read before the new one overwrites it; the brush, font and
        // bitmap cases keep the same order.
        previous = dc->state.penHandle;
        dc->state.pen = std::static_pointer_cast<Pen>(o);
        dc->state.penHandle = object;
        break;
    case Kind::Brush:
        previous = dc->state.brushHandle;
        dc->state.brush = std::static_pointer_cast<Brush>(o);
        dc->state.brushHandle = object;
        break;
    case Kind::Font:
        previous = dc->state.fontHandle;
        dc->state.font = std::static_pointer_cast<Font>(o);
        dc->state.fontHandle = object;
        break;
    case Kind::Bitmap: {
        // Only a memory context holds a bitmap, and then it draws on it.
        if (dc->dcKind != DCKind::Memory) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto bitmap = std::static_pointer_cast<Bitmap>(o);
        TouchDib(bitmap);
        previous = dc->bitmapHandle;
        dc->bitmap = bitmap;
        dc->bitmapHandle = object;
        // Surface, origin and clip must change together with the bitmap. Selecting a 4x4 bitmap
        // sets the clip to 0,0,4,4; a clip left from a larger one would reach past the new
        // surface.
        dc->surface = bitmap->surface;
        dc->origin = POINT{0, 0};
        dc->clip = RECT{0, 0, bitmap->surface->Width(), bitmap->surface->Height()};
        break;
    }
    case Kind::Region: {
        // Selecting a region sets the clip region and answers its kind.
        const int type = SelectClipRgn(hdc, reinterpret_cast<HRGN>(object));
        // The answer is a small region code cast to a handle, not an object, so it must not be
        // selected back.
        return reinterpret_cast<HGDIOBJ>(static_cast<std::uintptr_t>(type));
    }
    // Palettes, for example, are not selected through this function.
    default: SetLastError(ERROR_INVALID_HANDLE); return nullptr;
    }
    return previous;
}

// Reads the handles that SelectObject stored. A failure gives nullptr without setting the last
// error.
HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return nullptr;
    switch (type) {
    case OBJ_PEN: return dc->state.penHandle;
    case OBJ_BRUSH: return dc->state.brushHandle;
    case OBJ_FONT: return dc->state.fontHandle;
    default: return nullptr;
    }
}

// Removes the handle from the table; the object itself lives until the last shared pointer to it
// goes, which may be one held by a context.
BOOL DeleteObject(HGDIOBJ object) {
    Guard guard(Lock());
    std::shared_ptr<Object> o = FindObject(object);
    if (!o || o->kind == Kind::DC || o->kind == Kind::Icon) {   // icons go with DestroyIcon
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A context that still has it selected keeps drawing with it until it selects another.
    if (!o->stock && reinterpret_cast<HGDIOBJ>(object) != DefaultBitmap()) RemoveObject(object);
    // Stock objects and the default bitmap also answer TRUE although they stay, so success does
    // not prove that the handle is gone.
    return TRUE;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
    Guard guard(Lock());
    std::shared_ptr<Object> o = FindObject(object);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A null buffer asks for the size needed. Otherwise as much as fits is copied and that number
    // of bytes is answered: with size 8, a LOGBRUSH yields its style and colour only. A size of 0
    // or less copies nothing and gives 0.
    auto answer = [&](const auto& record) {
        const int needed = static_cast<int>(sizeof(record));
        if (!buffer) return needed;
        const int n = std::min(size, needed);
        if (n <= 0) return 0;
        std::memcpy(buffer, &record, static_cast<std::size_t>(n));
        return n;
    };
    switch (o->kind) {
    case Kind::Pen: {
        const auto& p = static_cast<const Pen&>(*o);
        const LOGPEN lp{static_cast<UINT>(p.style), POINT{p.style == PS_NULL ? 0 : p.width, 0}, p.color};
        return answer(lp);
    }
    case Kind::Brush: {
        const auto& b = static_cast<const Brush&>(*o);
        const LOGBRUSH lb{b.style, b.style == BS_NULL ? 0 : b.color, 0};
        return answer(lb);
    }
    case Kind::Font: return answer(static_cast<const Font&>(*o).logFont);
    // A palette answers only its number of entries, as a WORD, and not the entries themselves.
    case Kind::Palette: return answer(static_cast<WORD>(static_cast<const Palette&>(*o).entries.size()));
    case Kind::Bitmap: {
        const auto& b = static_cast<const Bitmap&>(*o);
        DIBSECTION ds{};
        ds.dsBm.bmWidth = b.surface->Width();
        ds.dsBm.bmHeight = b.surface->Height();
        ds.dsBm.bmPlanes = 1;
        ds.dsBm.bmBitsPixel = static_cast<WORD>(b.bitsPixel);
        if (b.dib) {
            ds.dsBm.bmWidthBytes = static_cast<LONG>(DibStride(ds.dsBm.bmWidth, b.bitsPixel));
            ds.dsBm.bmBits = b.bits;
            ds.dsBmih = b.header;
            // Only a buffer with room for the whole DIBSECTION gets one. A smaller or null buffer
            // falls through to the BITMAP part, so asking a DIB for its size answers
            // sizeof(BITMAP).
            if (buffer && size >= static_cast<int>(sizeof(DIBSECTION))) return answer(ds);
        } else {
            // A 4-pixel monochrome row takes (4 + 15) / 16 * 2 = 2 bytes, and a 17-pixel row takes
            // 4. bmBits stays null here, as the bitmap has no bits to share.
            ds.dsBm.bmWidthBytes = ((ds.dsBm.bmWidth * b.bitsPixel + 15) / 16) * 2;   // rows padded to 16 bits
        }
        return answer(ds.dsBm);
    }
    default: SetLastError(ERROR_INVALID_HANDLE); return 0;
    }
}

// Stores the colour whether or not DC_BRUSH is selected, and answers the one it replaces. Stored
// colours are masked to 24 bits, so CLR_INVALID cannot be mistaken for one.
COLORREF SetDCBrushColor(HDC hdc, COLORREF color) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return CLR_INVALID;
    return std::exchange(dc->state.dcBrushColor, color & 0xFFFFFF);
}

COLORREF SetDCPenColor(HDC hdc, COLORREF color) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return CLR_INVALID;
    return std::exchange(dc->state.dcPenColor, color & 0xFFFFFF);
}

}  // namespace win
