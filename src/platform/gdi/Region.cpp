// Regions over cairo regions, and clip regions of device contexts.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"

#include <algorithm>

namespace win {
using namespace gdi_detail;

namespace {

// The pointer is only borrowed, because the local shared pointer ends with this call. Callers hold
// the Guard for as long as they use it.
Region* FindRegion(HRGN handle) {
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(handle));
    if (!o || o->kind != Kind::Region) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<Region*>(o.get());
}

// Accepts corners in either order: (30, 20, 10, 10) becomes x 10, y 10, width 20, height 10.
cairo_rectangle_int_t Box(int left, int top, int right, int bottom) {
    const int l = std::min(left, right), t = std::min(top, bottom);
    return cairo_rectangle_int_t{l, t, std::max(left, right) - l, std::max(top, bottom) - t};
}

// The clip region of a context as it stands: the selected one, or everything the context shows.
cairo_region_t* CurrentClip(const DC& dc) {
    // The caller gets a region of its own in both cases, so it can edit it without touching the
    // one still selected.
    if (dc.state.clipRegion) return cairo_region_copy(dc.state.clipRegion.get());
    // The clip rectangle is moved into the context's own coordinates: a left edge of 100 with an
    // origin of 100 gives 0, while the width stays as it is.
    const cairo_rectangle_int_t all{dc.clip.left - dc.origin.x, dc.clip.top - dc.origin.y, dc.clip.right - dc.clip.left,
                                    dc.clip.bottom - dc.clip.top};
    return cairo_region_create_rectangle(&all);
}

int ClipAnswer(const DC& dc) { return dc.state.clipRegion ? RegionType(dc.state.clipRegion.get()) : SIMPLEREGION; }

}  // namespace

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    Guard guard(Lock());
    auto region = std::make_shared<Region>();
    const cairo_rectangle_int_t box = Box(left, top, right, bottom);
    cairo_region_union_rectangle(region->region, &box);
    return reinterpret_cast<HRGN>(AddObject(region));
}

HRGN CreateRectRgnIndirect(const RECT* rect) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom);
}

// The destination must already be a region, since its handle is kept and only its contents are
// replaced. Any failure leaves the old contents in place.
int CombineRgn(HRGN destination, HRGN source1, HRGN source2, int mode) {
    Guard guard(Lock());
    Region* d = FindRegion(destination);
    Region* a = FindRegion(source1);
    // RGN_COPY ignores source2, which may then be null; source1 stands in so that the check below
    // passes.
    Region* b = mode == RGN_COPY ? a : FindRegion(source2);
    if (!d || !a || !b || mode < RGN_AND || mode > RGN_COPY) return RGN_ERROR;
    // Working on a copy keeps the operands whole when the destination is also a source. In
    // CombineRgn(b, a, b, RGN_DIFF), b must still be readable while the result is built.
    cairo_region_t* result = cairo_region_copy(a->region);
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    switch (mode) {
    case RGN_AND: status = cairo_region_intersect(result, b->region); break;
    case RGN_OR: status = cairo_region_union(result, b->region); break;
    case RGN_XOR: status = cairo_region_xor(result, b->region); break;
    case RGN_DIFF: status = cairo_region_subtract(result, b->region); break;
    // Only RGN_COPY gets here, and the copy made above is already its result.
    default: break;
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_region_destroy(result);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return RGN_ERROR;
    }
    cairo_region_destroy(d->region);   // the destination may be one of the sources: the result is new
    d->region = result;
    return RegionType(d->region);
}

int OffsetRgn(HRGN region, int x, int y) {
    Guard guard(Lock());
    Region* r = FindRegion(region);
    if (!r) return RGN_ERROR;
    cairo_region_translate(r->region, x, y);
    return RegionType(r->region);
}

BOOL PtInRegion(HRGN region, int x, int y) {
    Guard guard(Lock());
    Region* r = FindRegion(region);
    return r && cairo_region_contains_point(r->region, x, y);
}

int GetRgnBox(HRGN region, RECT* box) {
    Guard guard(Lock());
    Region* r = FindRegion(region);
    if (!r || !box) return RGN_ERROR;
    cairo_rectangle_int_t e;
    // Cairo gives a position and a size, while RECT wants exclusive right and bottom edges: x 10
    // with width 20 becomes left 10, right 30. An empty region reports all zeros.
    cairo_region_get_extents(r->region, &e);
    *box = cairo_region_is_empty(r->region) ? RECT{0, 0, 0, 0} : RECT{e.x, e.y, e.x + e.width, e.y + e.height};
    return RegionType(r->region);
}

// Compares the areas covered, not the handles, so two separately built regions can be equal.
BOOL EqualRgn(HRGN region1, HRGN region2) {
    Guard guard(Lock());
    Region* a = FindRegion(region1);
    Region* b = FindRegion(region2);
    return a && b && cairo_region_equal(a->region, b->region);
}

// A null region lifts the clip, which counts as a simple region. An invalid handle leaves the
// current clip as it was.
int SelectClipRgn(HDC hdc, HRGN region) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return RGN_ERROR;
    if (!region) {
        dc->state.clipRegion.reset();
        return SIMPLEREGION;
    }
    Region* r = FindRegion(region);
    if (!r) return RGN_ERROR;
    // The context gets its own copy, so the caller may change or delete its region afterwards.
    dc->state.clipRegion = ShareRegion(cairo_region_copy(r->region));
    return RegionType(r->region);
}

// Starts from the clip already in force, so repeated calls can only narrow it. The first call on a
// context without a clip region turns its whole visible area into one, and SelectClipRgn with null
// undoes that.
int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return RGN_ERROR;
    cairo_region_t* clip = CurrentClip(*dc);
    const cairo_rectangle_int_t box = Box(left, top, right, bottom);
    cairo_region_intersect_rectangle(clip, &box);
    dc->state.clipRegion = ShareRegion(clip);
    return ClipAnswer(*dc);
}

int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return RGN_ERROR;
    cairo_region_t* clip = CurrentClip(*dc);
    const cairo_rectangle_int_t box = Box(left, top, right, bottom);
    // Taking x 40 to 50 out of a clip that spans 10 to 50 leaves 10 to 40; a box that misses the
    // clip changes nothing.
    cairo_region_subtract_rectangle(clip, &box);
    dc->state.clipRegion = ShareRegion(clip);
    return ClipAnswer(*dc);
}

}  // namespace win
