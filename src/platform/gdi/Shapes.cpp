// Lines, rectangles, pixels, edges, frame controls and gradients.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <cmath>

namespace win {
using namespace gdi_detail;

namespace {

RECT Normalized(int l, int t, int r, int b) { return RECT{std::min(l, r), std::min(t, b), std::max(l, r), std::max(t, b)}; }

// A width or height of zero or less paints nothing. Cairo would otherwise draw a negative size
// leftwards or upwards from the starting point.
void Fill(cairo_t* cr, double x, double y, double w, double h, COLORREF color) {
    if (w <= 0 || h <= 0) return;
    SetSource(cr, color);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// Strokes the current path with the context's pen; styled one-pixel pens fill their gaps with
// the background colour in opaque mode, as GDI does.
void StrokeWithPen(DC& dc, cairo_t* cr) {
    const Pen& pen = *dc.state.pen;
    if (pen.style == PS_NULL) {
        // Drops the path, which would otherwise stay in the context and be added to the next fill
        // or stroke.
        cairo_new_path(cr);
        return;
    }
    // Pens wider than one pixel are stroked solid even when their style is a dashed one.
    const bool styled = pen.width == 1 && pen.style >= PS_DASH && pen.style <= PS_DASHDOTDOT;
    cairo_set_line_width(cr, pen.width);
    // One-pixel lines end flat, so that they stop exactly where the path does; LineTo relies on
    // this to leave out its end pixel.
    cairo_set_line_cap(cr, pen.width > 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, pen.width > 1 ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
    if (styled) {
        // Lengths in pixels, drawn and skipped in turn: a dash draws 18 and skips 6. The count n
        // below must match the length of the array chosen.
        static const double kDash[] = {18, 6};
        static const double kDot[] = {3, 3};
        static const double kDashDot[] = {9, 6, 3, 6};
        static const double kDashDotDot[] = {9, 3, 3, 3, 3, 3};
        const double* dashes = pen.style == PS_DASH ? kDash : pen.style == PS_DOT ? kDot : pen.style == PS_DASHDOT ? kDashDot : kDashDotDot;
        const int n = pen.style == PS_DASH || pen.style == PS_DOT ? 2 : pen.style == PS_DASHDOT ? 4 : 6;
        // The solid background stroke has to come before the dashes are set, and it preserves the
        // path for the pen's own stroke on top.
        if (dc.state.bkMode == OPAQUE) {
            SetSource(cr, dc.state.bkColor);
            cairo_stroke_preserve(cr);
        }
        cairo_set_dash(cr, dashes, n, 0);
    }
    SetSource(cr, PenColor(dc));
    cairo_stroke(cr);
    // Back to solid lines, so that the dashes do not carry over to later strokes on this cairo
    // context.
    cairo_set_dash(cr, nullptr, 0, 0);
}

// The edges of DrawEdge, one ring: top and left in one colour, bottom and right in the other.
void Ring(cairo_t* cr, RECT& r, UINT sides, COLORREF topLeft, COLORREF bottomRight) {
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return;
    // The top stops one pixel short when there is a right side, and the left does so when there is
    // a bottom. The top right and bottom left corners thus belong to the bottom-right colour. In a
    // 10 by 10 ring the top covers x 0 to 8 and the right side takes column 9.
    if (sides & BF_TOP) Fill(cr, r.left, r.top, w - ((sides & BF_RIGHT) ? 1 : 0), 1, topLeft);
    if (sides & BF_LEFT) Fill(cr, r.left, r.top, 1, h - ((sides & BF_BOTTOM) ? 1 : 0), topLeft);
    if (sides & BF_BOTTOM) Fill(cr, r.left, r.bottom - 1, w, 1, bottomRight);
    if (sides & BF_RIGHT) Fill(cr, r.right - 1, r.top, 1, h, bottomRight);
    // Shrinks the caller's rectangle by the sides drawn, so that the next ring or the middle fits
    // inside this one. A rectangle used up this way is empty or inverted, and the next call
    // returns at once.
    if (sides & BF_LEFT) ++r.left;
    if (sides & BF_TOP) ++r.top;
    if (sides & BF_RIGHT) --r.right;
    if (sides & BF_BOTTOM) --r.bottom;
}

// Draws from the outside in: the outer ring, the inner ring, then the middle, each using what the
// step before left of r. The caller gets back the inside of the frame.
void Edge(cairo_t* cr, RECT& r, UINT edge, UINT flags) {
    const UINT sides = flags & BF_RECT;
    auto c = [](int index) { return GetSysColor(index); };
    // When both raised and sunken bits are set, raised wins; BF_MONO and BF_FLAT take precedence
    // over either.
    const UINT outer = edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER);
    const UINT inner = edge & (BDR_RAISEDINNER | BDR_SUNKENINNER);
    if (outer) {
        if (flags & BF_MONO) Ring(cr, r, sides, c(COLOR_WINDOWFRAME), c(COLOR_WINDOWFRAME));
        else if (flags & BF_FLAT) Ring(cr, r, sides, c(COLOR_BTNSHADOW), c(COLOR_BTNSHADOW));
        else if (outer & BDR_RAISEDOUTER) Ring(cr, r, sides, c(COLOR_3DLIGHT), c(COLOR_3DDKSHADOW));
        else Ring(cr, r, sides, c(COLOR_BTNSHADOW), c(COLOR_BTNHIGHLIGHT));
    }
    if (inner) {
        if (flags & BF_MONO) Ring(cr, r, sides, c(COLOR_WINDOW), c(COLOR_WINDOW));
        else if (flags & BF_FLAT) Ring(cr, r, sides, c(COLOR_BTNFACE), c(COLOR_BTNFACE));
        else if (inner & BDR_RAISEDINNER) Ring(cr, r, sides, c(COLOR_BTNHIGHLIGHT), c(COLOR_BTNSHADOW));
        else Ring(cr, r, sides, c(COLOR_3DDKSHADOW), c(COLOR_3DLIGHT));
    }
    if (flags & BF_MIDDLE)
        Fill(cr, r.left, r.top, r.right - r.left, r.bottom - r.top, c((flags & BF_MONO) ? COLOR_WINDOW : COLOR_BTNFACE));
}

void Disc(cairo_t* cr, double cx, double cy, double radius, COLORREF color) {
    if (radius <= 0) return;
    SetSource(cr, color);
    cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
    cairo_fill(cr);
}

void CheckBox(cairo_t* cr, const RECT& rect, UINT state) {
    // The box is the largest square that fits, against the left edge and centred vertically: a
    // rectangle 13 wide and 21 high gives a square of 13 that starts 4 pixels down.
    const LONG side = std::min(rect.right - rect.left, rect.bottom - rect.top);
    RECT box{rect.left, rect.top + (rect.bottom - rect.top - side) / 2, 0, 0};
    box.right = box.left + side;
    box.bottom = box.top + side;
    // Both branches shrink the box, by one pixel a side when flat and two when sunken. A side of
    // 13 leaves 11 or 9 for the fill and the tick.
    if (state & DFCS_FLAT) Ring(cr, box, BF_RECT, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNSHADOW));
    else Edge(cr, box, EDGE_SUNKEN, BF_RECT);
    const bool grey = (state & (DFCS_PUSHED | DFCS_INACTIVE)) != 0;
    Fill(cr, box.left, box.top, box.right - box.left, box.bottom - box.top, GetSysColor(grey ? COLOR_BTNFACE : COLOR_WINDOW));
    if (!(state & DFCS_CHECKED)) return;
    const double x = box.left, y = box.top, w = box.right - box.left, h = box.bottom - box.top;
    SetSource(cr, GetSysColor((state & DFCS_INACTIVE) ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT));
    // The tick scales with the box but is at least 2 pixels thick: an inner width of 9 would give
    // 1.5 and gets 2, while 30 gives 5.
    cairo_set_line_width(cr, std::max(2.0, w / 6));
    cairo_move_to(cr, x + w * 0.2, y + h * 0.5);
    cairo_line_to(cr, x + w * 0.42, y + h * 0.72);
    cairo_line_to(cr, x + w * 0.8, y + h * 0.28);
    cairo_stroke(cr);
}

void RadioButton(cairo_t* cr, const RECT& rect, UINT state) {
    // Kept as a double so that an odd side puts the centre in the middle of a pixel.
    const double side = std::min(rect.right - rect.left, rect.bottom - rect.top);
    const double cx = rect.left + side / 2, cy = rect.top + (rect.bottom - rect.top) / 2.0, r = side / 2;
    const bool grey = (state & (DFCS_PUSHED | DFCS_INACTIVE)) != 0;
    // The discs are painted from the largest down, and each leaves a one-pixel rim of the one
    // before. A side of 13 has radii 6.5, 5.5 and 4.5, then a dot of 2.6 when checked. The flat
    // form skips the dark rim.
    Disc(cr, cx, cy, r, GetSysColor(COLOR_BTNSHADOW));
    double inside = r - 1;
    if (!(state & DFCS_FLAT)) {
        Disc(cr, cx, cy, inside, GetSysColor(COLOR_3DDKSHADOW));
        inside -= 1;
    }
    Disc(cr, cx, cy, inside, GetSysColor(grey ? COLOR_BTNFACE : COLOR_WINDOW));
    if (state & DFCS_CHECKED) Disc(cr, cx, cy, std::max(1.5, side / 5), GetSysColor((state & DFCS_INACTIVE) ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT));
}

// A checked button is drawn sunken just like a pushed one. On return r is the area inside the
// frame.
void PushFrame(cairo_t* cr, RECT& r, UINT state) {
    UINT flags = BF_RECT | BF_MIDDLE;
    if (state & DFCS_FLAT) flags |= BF_FLAT;
    Edge(cr, r, (state & (DFCS_PUSHED | DFCS_CHECKED)) ? EDGE_SUNKEN : EDGE_RAISED, flags);
}

// The classic arrow: whole-pixel rows of 1, 3, 5... pixels (a quarter of the button's shorter
// side of them), centred in the button and moved a pixel down and right while pushed.
void ScrollArrow(cairo_t* cr, RECT r, UINT state) {
    // Must be taken before PushFrame shrinks r: a button of 17 gives 4 rows, while the 13 left
    // inside the frame would give 3.
    const int rows = std::max(2, std::min(r.right - r.left, r.bottom - r.top) / 4);
    PushFrame(cr, r, state);   // leaves r inside the frame
    const int shift = (state & DFCS_PUSHED) ? 1 : 0;
    const int w = r.right - r.left, h = r.bottom - r.top;
    SetSource(cr, GetSysColor((state & DFCS_INACTIVE) ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    // The low byte tells which arrow is wanted; flags such as pushed and inactive lie above it.
    const UINT kind = state & 0xFF;
    const bool vertical = kind == DFCS_SCROLLUP || kind == DFCS_SCROLLDOWN;
    // The tip's pixel, and the first row's start across the arrow's length.
    const int across = vertical ? r.left + (w - 1) / 2 : r.top + (h - 1) / 2;
    // Centres the rows along the pointing direction: 13 pixels inside the frame and 4 rows leave 4
    // pixels before the first.
    const int along = vertical ? r.top + (h - rows) / 2 : r.left + (w - rows) / 2;
    for (int k = 0; k < rows; ++k) {
        const bool tipFirst = kind == DFCS_SCROLLUP || kind == DFCS_SCROLLLEFT;
        // Row k is 2k + 1 pixels long, so k = 0 is the tip. Up and left arrows start with it; the
        // others run backwards, which puts the tip of 4 rows at offset 3.
        const int at = along + (tipFirst ? k : rows - 1 - k);
        if (vertical) cairo_rectangle(cr, across - k + shift, at + shift, 2 * k + 1, 1);
        else cairo_rectangle(cr, at + shift, across - k + shift, 1, 2 * k + 1);
    }
    // The rows were gathered into one path and are filled together. Their whole-number edges keep
    // them free of smoothing.
    cairo_fill(cr);
}

// 65280 is 255 * 256, so a colour byte in the high half maps to that byte over 255: 0x8000 gives
// 128 / 255. Values above 65280 are capped at 1.
double Channel(COLOR16 c) { return std::min(1.0, c / 65280.0); }

void AddStop(cairo_pattern_t* p, double offset, const TRIVERTEX& v) {
    cairo_pattern_add_color_stop_rgb(p, offset, Channel(v.Red), Channel(v.Green), Channel(v.Blue));
}

// A gradient from pixel `from` to pixel `to` (the colours exact at those pixels' centres).
cairo_pattern_t* Linear(bool horizontal, LONG a, LONG b, const TRIVERTEX& at, const TRIVERTEX& bt) {
    // Half a pixel inwards from each edge, in either direction: 0 to 100 runs from 0.5 to 99.5,
    // and 100 to 0 runs from 99.5 to 0.5. The caller owns the pattern returned.
    const double from = a < b ? a + 0.5 : a - 0.5;
    const double to = a < b ? b - 0.5 : b + 0.5;
    cairo_pattern_t* p = horizontal ? cairo_pattern_create_linear(from, 0, to, 0) : cairo_pattern_create_linear(0, from, 0, to);
    AddStop(p, 0, at);
    AddStop(p, 1, bt);
    return p;
}

}  // namespace

BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return FALSE;
    // Has to be read before the new position overwrites it.
    if (previous) *previous = dc->state.position;
    dc->state.position = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return FALSE;
    const POINT from = dc->state.position;
    // Moved before any drawing, so the position advances even when there is nothing to draw on or
    // the line has no length.
    dc->state.position = POINT{x, y};
    cairo_t* cr = BeginDrawing(*dc);
    // With nothing to draw on the call still succeeds, unless this is an information context. Most
    // drawing calls below answer the same way.
    if (!cr) return dc->dcKind != DCKind::Info;
    const double dx = x - from.x, dy = y - from.y, length = std::hypot(dx, dy);
    // Also keeps the division below from dividing by zero.
    if (length > 0) {
        // Through the pixels' centres, the end pixel left out as GDI does.
        const double ux = dx / length * 0.5, uy = dy / length * 0.5;
        // Both ends move back half a pixel along the line. From (0, 0) to (10, 0) the stroke runs
        // from x 0 to 10 at y 0.5 and covers pixels 0 to 9.
        cairo_move_to(cr, from.x + 0.5 - ux, from.y + 0.5 - uy);
        cairo_line_to(cr, x + 0.5 - ux, y + 0.5 - uy);
        StrokeWithPen(*dc, cr);
    }
    cairo_destroy(cr);
    return TRUE;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return FALSE;
    cairo_t* cr = BeginDrawing(*dc);
    if (!cr) return dc->dcKind != DCKind::Info;
    const RECT r = Normalized(left, top, right, bottom);
    const Pen& pen = *dc->state.pen;
    const Brush& brush = *dc->state.brush;
    // The fill is painted first and reaches under the outline, which is then stroked over its
    // border.
    const bool outline = pen.style != PS_NULL;
    // Without a pen the filled area is one pixel smaller each way.
    if (brush.style != BS_NULL)
        Fill(cr, r.left, r.top, r.right - r.left - (outline ? 0 : 1), r.bottom - r.top - (outline ? 0 : 1), BrushColor(*dc, brush));
    if (outline) {
        // An inset of 0.5 centres the pen on the border pixels: for 0 to 10 the path runs from 0.5
        // to 9.5 and a one-pixel pen covers pixels 0 and 9. PS_INSIDEFRAME moves in by half the
        // pen's width, so a pen of 4 stays wholly within the rectangle.
        const double inset = pen.style == PS_INSIDEFRAME ? pen.width / 2.0 : 0.5;
        cairo_rectangle(cr, r.left + inset, r.top + inset, r.right - r.left - 2 * inset, r.bottom - r.top - 2 * inset);
        StrokeWithPen(*dc, cr);
    }
    cairo_destroy(cr);
    return TRUE;
}

// Uses the brush passed in, not the selected one. Unlike Rectangle it does not sort the edges, so
// an inverted rectangle paints nothing and still returns 1, as does a null-style brush.
int FillRect(HDC hdc, const RECT* rect, HBRUSH brushHandle) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    std::shared_ptr<Brush> brush = BrushOf(brushHandle);
    if (!dc || !rect || !brush) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    cairo_t* cr = BeginDrawing(*dc);
    if (!cr) return dc->dcKind != DCKind::Info;
    if (brush->style != BS_NULL)
        Fill(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, BrushColor(*dc, *brush));
    cairo_destroy(cr);
    return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brushHandle) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    std::shared_ptr<Brush> brush = BrushOf(brushHandle);
    if (!dc || !rect || !brush) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // An empty or inverted rectangle returns 0 here without setting an error.
    if (rect->right <= rect->left || rect->bottom <= rect->top) return 0;
    cairo_t* cr = BeginDrawing(*dc);
    if (!cr) return dc->dcKind != DCKind::Info;
    if (brush->style != BS_NULL) {
        // A copy, because Ring shrinks the rectangle it is given.
        RECT r = *rect;
        const COLORREF color = BrushColor(*dc, *brush);
        Ring(cr, r, BF_RECT, color, color);
    }
    cairo_destroy(cr);
    return 1;
}

BOOL InvertRect(HDC hdc, const RECT* rect) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc || !rect) return FALSE;
    // The test accepts each pixel, so the whole rectangle is inverted.
    InvertPixels(*dc, *rect, [](LONG, LONG) { return true; });
    return TRUE;
}

BOOL DrawFocusRect(HDC hdc, const RECT* rect) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc || !rect) return FALSE;
    // Every other pixel of the border, inverted, so that a second call takes it away.
    const LONG l = rect->left + dc->origin.x, t = rect->top + dc->origin.y;
    // The test below compares in surface coordinates, hence the added origin. Right and bottom are
    // exclusive, hence the 1 taken off to reach the last column and row.
    const LONG r = rect->right + dc->origin.x - 1, b = rect->bottom + dc->origin.y - 1;
    // An even sum of x and y picks alternate pixels. The pattern is tied to the surface and not to
    // the rectangle's corner, so overlapping borders stay in step.
    InvertPixels(*dc, *rect, [&](LONG x, LONG y) { return (x == l || x == r || y == t || y == b) && ((x + y) & 1) == 0; });
    return TRUE;
}

BOOL DrawEdge(HDC hdc, RECT* rect, UINT edge, UINT flags) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc || !rect) return FALSE;
    // Drawn on a copy, so the caller's rectangle changes only with BF_ADJUST. If nothing could be
    // drawn, that writes back the same values.
    RECT r = *rect;
    if (cairo_t* cr = BeginDrawing(*dc)) {
        Edge(cr, r, edge, flags);
        cairo_destroy(cr);
    }
    if (flags & BF_ADJUST) *rect = r;
    return TRUE;
}

BOOL DrawFrameControl(HDC hdc, RECT* rect, UINT type, UINT state) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc || !rect) return FALSE;
    if (type != DFC_BUTTON && type != DFC_SCROLL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    cairo_t* cr = BeginDrawing(*dc);
    if (!cr) return dc->dcKind != DCKind::Info;
    if (type == DFC_SCROLL) {
        ScrollArrow(cr, *rect, state);
    } else if (state & DFCS_BUTTONPUSH) {
        // The copy takes the shrinking done by PushFrame, so the caller's rectangle stays as it
        // was.
        RECT r = *rect;
        PushFrame(cr, r, state);
    } else if (state & 0x07) {   // DFCS_BUTTONRADIO and its image and mask
        RadioButton(cr, *rect, state);
    } else {
        CheckBox(cr, *rect, state);
    }
    cairo_destroy(cr);
    return TRUE;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return CLR_INVALID;
    // The pixel is treated as a 1 by 1 rectangle and mapped to the surface; an empty result means
    // there is no such pixel to write.
    const RECT r = DeviceRect(*dc, RECT{x, y, x + 1, y + 1});
    if (dc->dcKind == DCKind::Info || r.left >= r.right || r.top >= r.bottom || !InClipRegion(*dc, r.left, r.top))
        return CLR_INVALID;
    // Cairo must finish pending drawing before the memory is touched directly, and must be told of
    // the change afterwards, or it may work from stale contents.
    cairo_surface_flush(dc->surface->image);
    // The stride counts bytes, so the row is found on the byte pointer before the cast to 32-bit
    // pixels.
    auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(dc->surface->image) +
                                                 static_cast<std::ptrdiff_t>(r.top) * cairo_image_surface_get_stride(dc->surface->image));
    // COLORREF has red in the low byte while the surface has it in bits 16 to 23, so red and blue
    // change places: 0x0000FF is stored as 0xFF0000.
    row[r.left] = (GetRValue(color) << 16) | (GetGValue(color) << 8) | GetBValue(color);
    cairo_surface_mark_dirty(dc->surface->image);
    return color & 0xFFFFFF;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return CLR_INVALID;
    const RECT r = DeviceRect(*dc, RECT{x, y, x + 1, y + 1});
    // A pixel outside the clip region cannot be read either, even though it exists on the surface.
    if (r.left >= r.right || r.top >= r.bottom || !InClipRegion(*dc, r.left, r.top)) return CLR_INVALID;
    cairo_surface_flush(dc->surface->image);
    const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(
        cairo_image_surface_get_data(dc->surface->image) +
        static_cast<std::ptrdiff_t>(r.top) * cairo_image_surface_get_stride(dc->surface->image))[r.left];
    // Puts the channels back in COLORREF order, the reverse of SetPixel, and drops the top byte.
    return RGB(static_cast<BYTE>(pixel >> 16), static_cast<BYTE>(pixel >> 8), static_cast<BYTE>(pixel));
}

BOOL GradientFill(HDC hdc, TRIVERTEX* vertices, ULONG vertexCount, PVOID mesh, ULONG meshCount, ULONG mode) {
    if (!vertices || !mesh || mode > GRADIENT_FILL_TRIANGLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return FALSE;
    cairo_t* cr = BeginDrawing(*dc);
    if (!cr) return dc->dcKind != DCKind::Info;
    BOOL ok = TRUE;
    // A bad vertex index ends the loop, but the shapes already painted stay. The error is set
    // after the cairo context has been released.
    for (ULONG i = 0; i < meshCount && ok; ++i) {
        if (mode == GRADIENT_FILL_TRIANGLE) {
            const auto& t = static_cast<const GRADIENT_TRIANGLE*>(mesh)[i];
            // Checked before the vertices are addressed, since the indices come straight from the
            // caller's mesh.
            if (t.Vertex1 >= vertexCount || t.Vertex2 >= vertexCount || t.Vertex3 >= vertexCount) {
                ok = FALSE;
                break;
            }
            const TRIVERTEX* v[] = {&vertices[t.Vertex1], &vertices[t.Vertex2], &vertices[t.Vertex3]};
            cairo_pattern_t* p = cairo_pattern_create_mesh();
            cairo_mesh_pattern_begin_patch(p);
            cairo_mesh_pattern_move_to(p, v[0]->x, v[0]->y);
            cairo_mesh_pattern_line_to(p, v[1]->x, v[1]->y);
            cairo_mesh_pattern_line_to(p, v[2]->x, v[2]->y);
            // Corner numbers follow the order in which the points were added, so each vertex gets
            // its own colour. Cairo closes the three-sided patch itself.
            for (unsigned c = 0; c < 3; ++c)
                cairo_mesh_pattern_set_corner_color_rgb(p, c, Channel(v[c]->Red), Channel(v[c]->Green), Channel(v[c]->Blue));
            cairo_mesh_pattern_end_patch(p);
            cairo_set_source(cr, p);
            cairo_move_to(cr, v[0]->x, v[0]->y);
            cairo_line_to(cr, v[1]->x, v[1]->y);
            cairo_line_to(cr, v[2]->x, v[2]->y);
            cairo_close_path(cr);
            cairo_fill(cr);
            // The cairo context holds its own reference to the source, so this only gives up ours.
            cairo_pattern_destroy(p);
            continue;
        }
        const auto& g = static_cast<const GRADIENT_RECT*>(mesh)[i];
        if (g.UpperLeft >= vertexCount || g.LowerRight >= vertexCount) {
            ok = FALSE;
            break;
        }
        const TRIVERTEX& a = vertices[g.UpperLeft];
        const TRIVERTEX& b = vertices[g.LowerRight];
        // Only the area is sorted. The gradient below gets the vertices in their given order, so
        // if they are swapped each colour still lies at its own vertex.
        const RECT r = Normalized(a.x, a.y, b.x, b.y);
        const bool horizontal = mode == GRADIENT_FILL_RECT_H;
        cairo_pattern_t* p = horizontal ? Linear(true, a.x, b.x, a, b) : Linear(false, a.y, b.y, a, b);
        // The outermost half pixels lie beyond the gradient's ends, and padding gives them the end
        // colours.
        cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
        cairo_set_source(cr, p);
        cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_fill(cr);
        cairo_pattern_destroy(p);
    }
    cairo_destroy(cr);
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    return ok;
}

}  // namespace win
