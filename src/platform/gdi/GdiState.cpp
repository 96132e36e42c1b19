#include "platform/gdi/GdiState.h"

#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <unordered_map>

namespace win::gdi_detail {
namespace {

struct Table {
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
    // Above the values FillRect reads as system colour indexes; steps of 4 as handles have.
    std::uintptr_t next = 0x10000;
};

Table& T() {
    static Table* table = new Table();   // outlives every static that might still release a DC
    return *table;
}

}  // namespace

std::recursive_mutex& Lock() {
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

Surface::Surface(int width, int height, COLORREF fill) {
    image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1));
    cairo_t* cr = cairo_create(image);
    SetSource(cr, fill);
    cairo_paint(cr);
    cairo_destroy(cr);
}

Surface::~Surface() { cairo_surface_destroy(image); }
int Surface::Width() const { return cairo_image_surface_get_width(image); }
int Surface::Height() const { return cairo_image_surface_get_height(image); }

HGDIOBJ AddObject(std::shared_ptr<Object> object) {
    Table& t = T();
    const std::uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HGDIOBJ>(value);
}

std::shared_ptr<Object> FindObject(HGDIOBJ handle) {
    Table& t = T();
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

void RemoveObject(HGDIOBJ handle) { T().objects.erase(reinterpret_cast<std::uintptr_t>(handle)); }

DC* FindDC(HDC dc) {
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(dc));
    if (!o || o->kind != Kind::DC) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<DC*>(o.get());   // the table keeps it while the caller holds the lock
}

std::shared_ptr<Brush> BrushOf(HBRUSH brush) {
    const auto value = reinterpret_cast<std::uintptr_t>(brush);
    if (value >= 1 && value <= COLOR_MENUBAR + 1) {
        auto b = std::make_shared<Brush>();
        b->color = GetSysColor(static_cast<int>(value - 1));
        return b;
    }
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(brush));
    if (!o || o->kind != Kind::Brush) return nullptr;
    return std::static_pointer_cast<Brush>(o);
}

RECT DeviceRect(const DC& dc, const RECT& logical) {
    RECT r{logical.left + dc.origin.x, logical.top + dc.origin.y, logical.right + dc.origin.x,
           logical.bottom + dc.origin.y};
    r.left = std::max(r.left, dc.clip.left);
    r.top = std::max(r.top, dc.clip.top);
    r.right = std::min(r.right, dc.clip.right);
    r.bottom = std::min(r.bottom, dc.clip.bottom);
    return r;
}

cairo_t* BeginDrawing(DC& dc) {
    if (dc.dcKind == DCKind::Info) return nullptr;
    if (dc.clip.left >= dc.clip.right || dc.clip.top >= dc.clip.bottom) return nullptr;
    cairo_t* cr = cairo_create(dc.surface->image);
    cairo_rectangle(cr, dc.clip.left, dc.clip.top, dc.clip.right - dc.clip.left, dc.clip.bottom - dc.clip.top);
    cairo_clip(cr);
    cairo_translate(cr, dc.origin.x, dc.origin.y);
    if (dc.state.clipRegion) {
        const int n = cairo_region_num_rectangles(dc.state.clipRegion.get());
        for (int i = 0; i < n; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(dc.state.clipRegion.get(), i, &r);
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        }
        cairo_clip(cr);   // an empty region leaves nothing to draw on
    }
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    return cr;
}

void SetSource(cairo_t* cr, COLORREF color) {
    cairo_set_source_rgb(cr, GetRValue(color) / 255.0, GetGValue(color) / 255.0, GetBValue(color) / 255.0);
}

bool InClipRegion(const DC& dc, LONG x, LONG y) {
    return !dc.state.clipRegion || cairo_region_contains_point(dc.state.clipRegion.get(), x - dc.origin.x, y - dc.origin.y);
}

std::shared_ptr<cairo_region_t> ShareRegion(cairo_region_t* region) {
    return std::shared_ptr<cairo_region_t>(region, cairo_region_destroy);
}

Region::Region() : Object(Kind::Region), region(cairo_region_create()) {}
Region::~Region() { cairo_region_destroy(region); }

int RegionType(const cairo_region_t* region) {
    if (cairo_region_is_empty(region)) return 1;   // NULLREGION
    return cairo_region_num_rectangles(region) == 1 ? 2 : 3;
}

COLORREF PenColor(const DC& dc) { return dc.state.pen->dcPen ? dc.state.dcPenColor : dc.state.pen->color; }

COLORREF BrushColor(const DC& dc, const Brush& brush) { return brush.dcBrush ? dc.state.dcBrushColor : brush.color; }

}  // namespace win::gdi_detail
