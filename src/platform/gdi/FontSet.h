// The fonts GDI hands out: a fontconfig configuration of our own that sees only DejaVu Sans and
// DejaVu Sans Mono and the metric-compatible faces of the dialog, Arial, Times New Roman, Courier
// New and Calibri fonts when installed, one pango context over it with fixed hinting and antialiasing, and the
// mapping from LOGFONTW to a face, a size and GDI's text metrics. Not for the system's code.
//
// Metrics follow GDI's rule: a negative height is the character (em) height, a positive one the
// cell height (ascent plus descent, from the face's Windows ascent and descent).
#pragma once
#include "platform/gdi/WinGdi.h"

#include <cairo.h>
#include <memory>
#include <string_view>

// Pango's types as its headers name them; the headers stay in the .cpp files, since glib's
// TRUE and FALSE macros would break every later win::TRUE.
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;

namespace win::gdi_detail {

struct ResolvedFont {
    ~ResolvedFont();
    PangoFontDescription* description = nullptr;
    TEXTMETRICW metrics{};
    bool underline = false;
    bool strikeOut = false;
    // Small sizes, and faces whose own underline and strike-out metrics are unusable: both are
    // drawn as one-pixel lines from the cell metrics, as GDI's are, not antialiased.
    bool cellDecorations = false;
    bool overstruck = false;   // a bold drawn from the regular face
};

class FontSet {
public:
    // The process's set, made on first use. Callers hold the drawing lock.
    static FontSet& Get();

    std::shared_ptr<const ResolvedFont> Resolve(const LOGFONTW& font);
    // The advance width of a line of text, in pixels.
    int Width(const ResolvedFont& font, std::u16string_view text);
    // Draws one line with its cell's top-left corner at (x, top).
    void Draw(cairo_t* cr, const ResolvedFont& font, int x, int top, std::u16string_view text, COLORREF color);

private:
    FontSet();
    PangoLayout* Layout(const ResolvedFont& font, std::u16string_view text, bool decorated);

    PangoFontMap* m_map = nullptr;
    PangoContext* m_context = nullptr;
};

// The face a LOGFONTW face name gives: the installed face with its metrics ("Tahoma" for the
// dialog fonts, "Liberation Sans", "Liberation Serif", "Liberation Mono", "Carlito"), else
// "DejaVu Sans" or "DejaVu Sans Mono".
const char* FaceFor(std::u16string_view faceName, BYTE pitchAndFamily);

}  // namespace win::gdi_detail
