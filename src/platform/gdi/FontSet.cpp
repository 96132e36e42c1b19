/*
 * Turns a LOGFONTW into a Pango font description with GDI text metrics, then measures and draws
 * single lines of text with it. Resolve asks FaceFor for a family, loads that face to read its
 * design-unit tables, and scales them into a ResolvedFont. Width and Draw both build their layout
 * from that ResolvedFont through Layout, so measured and painted text agree. The one FontSet holds
 * the font map and context that these calls share, and it loads fonts from the file table alone. A
 * family counts as present only if the process could read one of its files at the first check.
 */
#include "platform/gdi/FontSet.h"

#include "platform/text/Text.h"

#include <algorithm>
#include <cmath>
#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace win::gdi_detail {
namespace {

// The faces our fonts see, and nothing else, so that metrics and pixels are the same on every
// machine that has the same packages: fonts-dejavu-core always; fonts-wine's Tahoma (the dialog
// font's metrics), fonts-liberation2 (Arial's, Times New Roman's and Courier New's) and
// fonts-crosextra-carlito (Calibri's) when installed.
struct FontFile {
    // This name is handed to Pango for matching, so it has to equal the family name stored inside
    // the font file as well as the name FaceFor returns.
    const char* family;
    const char* path;
};
constexpr FontFile kFontFiles[] = {
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf"},
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf"},
    {"DejaVu Sans Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
    {"DejaVu Sans Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"},
    {"DejaVu Sans Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Oblique.ttf"},
    {"DejaVu Sans Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-BoldOblique.ttf"},
    {"MS Sans Serif", "/usr/share/wine/fonts/ms_sans_serif.ttf"},
    {"Tahoma", "/usr/share/wine/fonts/tahoma.ttf"},
    {"Tahoma", "/usr/share/wine/fonts/tahomabd.ttf"},
    {"Liberation Sans", "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"},
    {"Liberation Sans", "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"},
    {"Liberation Sans", "/usr/share/fonts/truetype/liberation2/LiberationSans-Italic.ttf"},
    {"Liberation Sans", "/usr/share/fonts/truetype/liberation2/LiberationSans-BoldItalic.ttf"},
    {"Liberation Serif", "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"},
    {"Liberation Serif", "/usr/share/fonts/truetype/liberation2/LiberationSerif-Bold.ttf"},
    {"Liberation Serif", "/usr/share/fonts/truetype/liberation2/LiberationSerif-Italic.ttf"},
    {"Liberation Serif", "/usr/share/fonts/truetype/liberation2/LiberationSerif-BoldItalic.ttf"},
    {"Liberation Mono", "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf"},
    {"Liberation Mono", "/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf"},
    {"Liberation Mono", "/usr/share/fonts/truetype/liberation2/LiberationMono-Italic.ttf"},
    {"Liberation Mono", "/usr/share/fonts/truetype/liberation2/LiberationMono-BoldItalic.ttf"},
    {"Carlito", "/usr/share/fonts/truetype/crosextra/Carlito-Regular.ttf"},
    {"Carlito", "/usr/share/fonts/truetype/crosextra/Carlito-Bold.ttf"},
    {"Carlito", "/usr/share/fonts/truetype/crosextra/Carlito-Italic.ttf"},
    {"Carlito", "/usr/share/fonts/truetype/crosextra/Carlito-BoldItalic.ttf"},
};

// Whether the family's regular face is installed; looked at once per process.
bool Installed(std::string_view family) {
    // A family is listed once, as soon as one of its files is readable. The list is built on the
    // first call and kept, so a font package added later is not seen until the process restarts.
    static const std::vector<std::string> installed = [] {
        std::vector<std::string> names;
        for (const FontFile& f : kFontFiles)
            if (::access(f.path, R_OK) == 0 && std::find(names.begin(), names.end(), f.family) == names.end())
                names.emplace_back(f.family);
        return names;
    }();
    return std::find(installed.begin(), installed.end(), family) != installed.end();
}

// A zero height asks for the default size.
constexpr double kDefaultEm = 12.0;

// Folds only ASCII letters; other characters have to match exactly. It compares UTF-16 with a
// narrow literal, so b is expected to be plain ASCII.
bool SameIgnoringCase(std::u16string_view a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char16_t x = a[i];
        char16_t y = static_cast<unsigned char>(b[i]);
        if (x >= u'a' && x <= u'z') x = x - u'a' + u'A';
        if (y >= u'a' && y <= u'z') y = y - u'a' + u'A';
        if (x != y) return false;
    }
    // Both strings must end together: "Arial" against "Arial Black" leaves the loop with a used up
    // but b still going, and is no match.
    return i == a.size() && !b[i];
}

// Font tables store numbers high byte first. A read past the end gives 0, so a missing or short
// table yields zeros that the callers can test for. The bytes FF 38 read as 65336 unsigned and as
// -200 signed.
int ReadBigEndian16(const char* data, unsigned length, unsigned offset, bool isSigned) {
    if (offset + 2 > length) return 0;
    const unsigned v = (static_cast<unsigned char>(data[offset]) << 8) | static_cast<unsigned char>(data[offset + 1]);
    return isSigned ? static_cast<std::int16_t>(v) : static_cast<int>(v);
}

// Measurements of one face in its own design units, upem of them to the em; Resolve multiplies by
// em / upem to get pixels. The defaults stand when no face could be loaded.
struct FaceFacts {
    int upem = 2048;
    int winAscent = 0;
    int winDescent = 0;
    int lineGapExtra = 0;   // external leading in design units
    int averageWidth = 0;
    int boxWidth = 0;
    bool usableDecorations = true;   // the post table's underline lies within the descent
};

// Copies the needed numbers out of four OpenType tables. Each data pointer belongs to its blob, so
// every read has to come before that blob is destroyed. The face itself is only borrowed from the
// caller.
FaceFacts ReadFace(hb_face_t* face) {
    FaceFacts f;
    f.upem = static_cast<int>(hb_face_get_upem(face));
    hb_blob_t* os2 = hb_face_reference_table(face, HB_TAG('O', 'S', '/', '2'));
    unsigned length = 0;
    const char* data = hb_blob_get_data(os2, &length);
    f.averageWidth = ReadBigEndian16(data, length, 2, true);
    f.winAscent = ReadBigEndian16(data, length, 74, false);
    f.winDescent = ReadBigEndian16(data, length, 76, false);
    hb_blob_destroy(os2);
    hb_blob_t* head = hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'));
    data = hb_blob_get_data(head, &length);
    // The width of the box that encloses all glyphs, xMax less xMin; xMin is often negative, hence
    // the signed reads.
    f.boxWidth = ReadBigEndian16(data, length, 40, true) - ReadBigEndian16(data, length, 36, true);
    hb_blob_destroy(head);
    hb_blob_t* post = hb_face_reference_table(face, HB_TAG('p', 'o', 's', 't'));
    data = hb_blob_get_data(post, &length);
    const int underlinePosition = ReadBigEndian16(data, length, 8, true);
    const int underlineThickness = ReadBigEndian16(data, length, 10, true);
    // With 2048 units to the em, the thickness must be 1 to 511 and the position 0 to -1023. A
    // missing table reads as thickness 0 and so counts as unusable, which makes Resolve choose the
    // cell-based lines.
    f.usableDecorations = underlineThickness > 0 && underlineThickness < f.upem / 4 && underlinePosition <= 0 &&
                          -underlinePosition < f.upem / 2;
    hb_blob_destroy(post);
    hb_blob_t* hhea = hb_face_reference_table(face, HB_TAG('h', 'h', 'e', 'a'));
    data = hb_blob_get_data(hhea, &length);
    const int ascender = ReadBigEndian16(data, length, 4, true);
    const int descender = ReadBigEndian16(data, length, 6, true);
    const int lineGap = ReadBigEndian16(data, length, 8, true);
    hb_blob_destroy(hhea);
    // GDI's external leading: the line gap less what the Windows metrics already hold beyond
    // the typographic ones.
    f.lineGapExtra = std::max(0, lineGap - ((f.winAscent + f.winDescent) - (ascender - descender)));
    return f;
}

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int Round(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// A name in the table decides alone; pitchAndFamily counts only for names that are not there, an
// empty one included. The result is a string literal, so callers may keep the pointer.
const char* FaceFor(std::u16string_view faceName, BYTE pitchAndFamily) {
    // Each face name and the free face with its metrics; DejaVu when that one is not installed.
    struct Mapping {
        const char* name;
        const char* face;
        // Chooses the fallback, so that a fixed-pitch name stays fixed-pitch when its own face is
        // absent.
        bool mono;
    };
    static const Mapping kMappings[] = {
        {"MS Sans Serif", "MS Sans Serif", false},      {"MS Shell Dlg", "Tahoma", false},
        {"MS Shell Dlg 2", "Tahoma", false},     {"Microsoft Sans Serif", "Tahoma", false},
        {"Tahoma", "Tahoma", false},             {"System", "Tahoma", false},
        {"Segoe UI", "DejaVu Sans", false},      {"DejaVu Sans", "DejaVu Sans", false},
        {"Arial", "Liberation Sans", false},     {"Helvetica", "Liberation Sans", false},
        {"Times New Roman", "Liberation Serif", false}, {"Times", "Liberation Serif", false},
        {"Calibri", "Carlito", false},           {"Courier New", "Liberation Mono", true},
        {"Courier", "Liberation Mono", true},    {"Terminal", "DejaVu Sans Mono", true},
        {"Fixedsys", "DejaVu Sans Mono", true},  {"DejaVu Sans Mono", "DejaVu Sans Mono", true},
        {"Liberation Sans", "Liberation Sans", false}, {"Liberation Serif", "Liberation Serif", false},
        {"Liberation Mono", "Liberation Mono", true},  {"Carlito", "Carlito", false},
    };
    for (const Mapping& m : kMappings)
        if (SameIgnoringCase(faceName, m.name))
            return Installed(m.face) ? m.face : (m.mono ? "DejaVu Sans Mono" : "DejaVu Sans");
    // Another face (or none) takes what its pitch and family ask for.
    if ((pitchAndFamily & 0x03) == FIXED_PITCH || (pitchAndFamily & 0xF0) == FF_MODERN) return "DejaVu Sans Mono";
    return "DejaVu Sans";
}

// The font owns its description. Share it through the pointer Resolve returns rather than copying
// it, since each copy would free the same description.
ResolvedFont::~ResolvedFont() {
    if (description) pango_font_description_free(description);
}

FontSet& FontSet::Get() {
    static FontSet* set = new FontSet();   // lives as long as the process; pango keeps caches in it
    return *set;
}

FontSet::FontSet() {
    // Pango loads fontconfig's default configuration on a thread of its own when the first font
    // map is made; done here first, that thread finds nothing left to do and cannot race with
    // our own use of fontconfig. Matching never looks at that configuration.
    FcInit();
    // A newly created configuration holds no fonts, so the files added below are the only ones
    // Pango can match.
    FcConfig* config = FcConfigCreate();
    for (const FontFile& file : kFontFiles)
        if (Installed(file.family)) FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.path));
    // The FreeType backend gives a fontconfig-based map, which the cast in the next call depends
    // on.
    m_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(m_map), config);
    // The font map holds its own reference, so this drops only ours.
    FcConfigDestroy(config);
    m_context = pango_font_map_create_context(m_map);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    // Metric hinting and the rounded glyph positions set below keep advances on whole pixels, as
    // GDI's are.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_font_options_set_subpixel_order(options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
    pango_cairo_context_set_font_options(m_context, options);
    cairo_font_options_destroy(options);
    // The descriptions made in Resolve have absolute sizes, which this resolution does not scale.
    pango_cairo_context_set_resolution(m_context, 96.0);
    pango_context_set_round_glyph_positions(m_context, TRUE);
}

// Loads the face once at a probe size to learn its proportions, works out the em from lfHeight,
// then gives the same description its final size and hands it to the returned font.
std::shared_ptr<const ResolvedFont> FontSet::Resolve(const LOGFONTW& lf) {
    auto font = std::make_shared<ResolvedFont>();
    // The name may fill the whole array without a terminator, so the search stops at LF_FACESIZE.
    std::u16string_view face(lf.lfFaceName, std::find(lf.lfFaceName, lf.lfFaceName + LF_FACESIZE, u'\0') - lf.lfFaceName);
    const char* family = FaceFor(face, lf.lfPitchAndFamily);
    const bool mono = std::string_view(family) == "DejaVu Sans Mono" || std::string_view(family) == "Liberation Mono";
    // Zero means no preference and becomes normal weight; other values are held to 1 to 1000, the
    // range Pango accepts.
    const LONG weight = lf.lfWeight == FW_DONTCARE ? FW_NORMAL : std::clamp<LONG>(lf.lfWeight, 1, 1000);

    PangoFontDescription* probe = pango_font_description_new();
    pango_font_description_set_family(probe, family);
    pango_font_description_set_weight(probe, static_cast<PangoWeight>(weight));
    pango_font_description_set_style(probe, lf.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // Any size would do here, because ReadFace takes design units that do not depend on it. Weight
    // and slant are set first because a bold or italic file has tables of its own.
    pango_font_description_set_absolute_size(probe, 100.0 * PANGO_SCALE);
    FaceFacts facts;
    if (PangoFont* loaded = pango_font_map_load_font(m_map, m_context, probe)) {
        // The HarfBuzz face is borrowed from the loaded font, so it has to be read before the
        // unref.
        facts = ReadFace(hb_font_get_face(pango_font_get_hb_font(loaded)));
        g_object_unref(loaded);
    }
    // Also covers a face that failed to load. The sum is a divisor below, so it must not be zero;
    // with the default 2048 units this gives 1638 and 409.
    if (facts.winAscent + facts.winDescent <= 0) {   // never for the DejaVu faces; kept sane anyway
        facts.winAscent = facts.upem * 8 / 10;
        facts.winDescent = facts.upem * 2 / 10;
    }
    const double cellUnits = facts.winAscent + facts.winDescent;

    TEXTMETRICW& tm = font->metrics;
    double em = kDefaultEm;
    // fonts-wine's MS Sans Serif is drawn from the platform's bitmap strikes, whose cell is its
    // em; the platform's face has 2 pixels of internal leading in its 13-pixel cell at 8 points.
    // A character height asks for the cell that holds it.
    const bool bitmapCell = std::string_view(family) == "MS Sans Serif";
    if (lf.lfHeight < 0 && bitmapCell) {
        const LONG character = -lf.lfHeight;
        // A height of -11 gives a cell of 13 and an internal leading of 2; -22 gives 26 and 4.
        const double cell = Round(character * 13.0 / 11.0);
        em = cell * facts.upem / cellUnits;
        tm.tmHeight = static_cast<LONG>(cell);
        tm.tmAscent = Round(cell * facts.winAscent / cellUnits);
        tm.tmDescent = tm.tmHeight - tm.tmAscent;
        tm.tmInternalLeading = std::max<LONG>(0, tm.tmHeight - character);
    } else if (lf.lfHeight < 0) {
        em = -static_cast<double>(lf.lfHeight);
        tm.tmAscent = Round(facts.winAscent * em / facts.upem);
        // Ascent and descent are rounded separately and the height is their sum. With 2048 units
        // to the em, an ascent of 2000 and a descent of 500, a height of -16 gives 16 and 4, so
        // the cell is 20 and the internal leading 4.
        tm.tmDescent = Round(facts.winDescent * em / facts.upem);
        tm.tmHeight = tm.tmAscent + tm.tmDescent;
        tm.tmInternalLeading = std::max<LONG>(0, tm.tmHeight - -lf.lfHeight);
    } else {
        // Here the cell is fixed first and the em follows from it. With the same face (2500 cell
        // units), a height of 20 gives an em of 16.384. Zero gives a cell of 15 and an em of
        // 12.288, not exactly the default, because the cell is rounded to whole pixels.
        const double cell = lf.lfHeight > 0 ? lf.lfHeight : Round(kDefaultEm * cellUnits / facts.upem);
        em = cell * facts.upem / cellUnits;
        tm.tmHeight = static_cast<LONG>(cell);
        tm.tmAscent = Round(cell * facts.winAscent / cellUnits);
        // Taken as the remainder rather than rounded by itself, so that ascent and descent always
        // add up to the requested cell.
        tm.tmDescent = tm.tmHeight - tm.tmAscent;
        tm.tmInternalLeading = tm.tmHeight - Round(em);
    }
    pango_font_description_set_absolute_size(probe, em * PANGO_SCALE);
    // Ownership of the description passes to the font here; later changes through probe still
    // reach it.
    font->description = probe;
    font->underline = lf.lfUnderline != 0;
    font->strikeOut = lf.lfStrikeOut != 0;
    // An em of exactly 16 pixels already uses Pango's own lines, provided the face's underline
    // values are usable.
    font->cellDecorations = !facts.usableDecorations || em < 16;
    // The bitmap face has no bold member: GDI's bold of it strikes each letter twice, a pixel
    // apart, and each letter is a pixel wider.
    font->overstruck = bitmapCell && weight >= FW_SEMIBOLD;
    // The regular face is requested so that no bold is applied on top of the double strike.
    // tmWeight below still reports the weight that was asked for.
    if (font->overstruck) pango_font_description_set_weight(probe, PANGO_WEIGHT_NORMAL);

    tm.tmExternalLeading = Round(facts.lineGapExtra * em / facts.upem);
    tm.tmAveCharWidth = Round(facts.averageWidth * em / facts.upem);
    tm.tmMaxCharWidth = Round(facts.boxWidth * em / facts.upem);
    if (font->overstruck) ++tm.tmAveCharWidth, ++tm.tmMaxCharWidth;
    tm.tmWeight = weight;
    tm.tmOverhang = 0;
    tm.tmDigitizedAspectX = 96;
    tm.tmDigitizedAspectY = 96;
    tm.tmFirstChar = 0x20;
    tm.tmLastChar = 0xFFFC;
    tm.tmDefaultChar = 0x1F;
    tm.tmBreakChar = 0x20;
    tm.tmItalic = lf.lfItalic ? 1 : 0;
    tm.tmUnderlined = lf.lfUnderline ? 1 : 0;
    tm.tmStruckOut = lf.lfStrikeOut ? 1 : 0;
    // The Win32 flag reads backwards: TMPF_FIXED_PITCH set means variable pitch, so it goes with
    // the proportional faces and is left out for the fixed ones.
    tm.tmPitchAndFamily = static_cast<BYTE>(TMPF_VECTOR | TMPF_TRUETYPE | (mono ? FF_MODERN : (FF_SWISS | TMPF_FIXED_PITCH)));
    tm.tmCharSet = lf.lfCharSet == DEFAULT_CHARSET ? ANSI_CHARSET : lf.lfCharSet;
    return font;
}

// Builds a layout that the caller must release with g_object_unref. When the font uses cell
// decorations the request for them is dropped here, since Draw paints those lines itself and they
// would otherwise appear twice.
PangoLayout* FontSet::Layout(const ResolvedFont& font, std::u16string_view text, bool decorated) {
    decorated = decorated && !font.cellDecorations;
    PangoLayout* layout = pango_layout_new(m_context);
    pango_layout_set_font_description(layout, font.description);
    // Line breaks in the text do not start a new line, so the layout keeps the single baseline
    // that Draw relies on.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    const std::string utf8 = Utf16ToUtf8(text);
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    if ((decorated && (font.underline || font.strikeOut)) || font.overstruck) {
        PangoAttrList* attributes = pango_attr_list_new();
        if (decorated && font.underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (decorated && font.strikeOut) pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
        // PANGO_SCALE units are one pixel, the extra width of each double-struck letter. Because
        // it is set in the layout, Width counts it too.
        if (font.overstruck) pango_attr_list_insert(attributes, pango_attr_letter_spacing_new(PANGO_SCALE));
        pango_layout_set_attributes(layout, attributes);
        // The layout keeps its own reference to the list.
        pango_attr_list_unref(attributes);
    }
    return layout;
}

// Measures the logical extents, which follow the advances rather than the ink, so trailing spaces
// count. Decorations are left out because they do not change the advance.
int FontSet::Width(const ResolvedFont& font, std::u16string_view text) {
    if (text.empty()) return 0;
    PangoLayout* layout = Layout(font, text, false);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return PANGO_PIXELS(logical.width);
}

void FontSet::Draw(cairo_t* cr, const ResolvedFont& font, int x, int top, std::u16string_view text, COLORREF color) {
    if (text.empty()) return;
    PangoLayout* layout = Layout(font, text, true);
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    cairo_set_source_rgb(cr, GetRValue(color) / 255.0, GetGValue(color) / 255.0, GetBValue(color) / 255.0);
    // Cairo places the layout by its top edge, and Pango's ascent can differ from tmAscent. The
    // shift puts the baseline at top + tmAscent: with top 50, tmAscent 13 and a Pango baseline of
    // 12, the layout starts at 51 and its baseline falls on 63.
    cairo_move_to(cr, x, top + font.metrics.tmAscent - baseline);
    pango_cairo_show_layout(cr, layout);
    if (font.overstruck) {
        // The second strike, one pixel to the right; Layout has already spaced the letters to make
        // room for it.
        cairo_move_to(cr, x + 1, top + font.metrics.tmAscent - baseline);
        pango_cairo_show_layout(cr, layout);
    }
    if (font.cellDecorations && (font.underline || font.strikeOut)) {
        PangoRectangle logical{};
        pango_layout_get_extents(layout, nullptr, &logical);
        // Rounded the same way as in Width, so the lines are as long as the measured text.
        const int width = PANGO_PIXELS(logical.width);
        // GDI's lines at small sizes: whole pixels, the underline a pixel under the baseline,
        // the strike-out through the middle of the lower-case letters.
        const int below = std::min<int>(1, std::max<int>(0, font.metrics.tmDescent - 1));
        // With a descent of 3 the underline starts one pixel below the baseline; with a descent of
        // 1 the offset is 0, which keeps the line inside the cell.
        if (font.underline) cairo_rectangle(cr, x, top + font.metrics.tmAscent + below, width, 1);
        if (font.strikeOut) cairo_rectangle(cr, x, top + font.metrics.tmAscent * 2 / 3, width, 1);
        cairo_fill(cr);
    }
    g_object_unref(layout);
}

}  // namespace win::gdi_detail
