// Image lists: each image is kept as an icon of the list's size (its mask all opaque in lists
// without ILC_MASK), so that drawing and GetIcon go through the icon code.
#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/CommCtrl.h"

#include <mutex>
#include <set>
#include <vector>

namespace win {

// Keeps lists of equally sized images as icons, behind handles that are plain pointers to the list
// record. Callers' handles are looked up in a registry of live lists under one global lock, which
// stays held while the list's vector is read or changed. Strips are cut into cells and icons are
// redrawn to the list's size; both ways end in a new icon that the list owns, and its position in
// the vector is the image index. The list destroys those icons on removal, replacement or
// destruction, and gives callers copies.
struct IMAGELIST {
    int cx = 0;
    int cy = 0;
    UINT flags = 0;
    std::vector<HICON> images;
};

namespace {

// Held for the whole of an operation, so that no thread can destroy a list another is drawing
// from. It isn't recursive: code that holds it must not call a function that takes it again.
std::mutex g_lock;
// The set is allocated once and not deleted, so it stays usable by calls made while static objects
// are being destroyed at exit.
std::set<HIMAGELIST>& Lists() {
    static auto* lists = new std::set<HIMAGELIST>;
    return *lists;
}

// Under the lock: the list, or null with ERROR_INVALID_HANDLE.
IMAGELIST* Live(HIMAGELIST list) {
    // The lookup compares the pointer's value without following it, so the handle of a destroyed
    // list is refused instead of being read through.
    if (list && Lists().count(list)) return list;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

bool Masked(const IMAGELIST& l) { return (l.flags & ILC_MASK) != 0; }

// A memory context holding a new 32-bit bitmap of the list's size, filled with `fill`.
struct Canvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    Canvas(int cx, int cy, COLORREF fill) {
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateBitmap(cx, cy, 1, 32, nullptr);
        old = SelectObject(dc, ToGdiObj(bitmap));
        // A new bitmap's pixels can't be relied on, and callers need a known start: black is
        // opaque in a mask, white is transparent.
        HBRUSH brush = CreateSolidBrush(fill);
        RECT r{0, 0, cx, cy};
        FillRect(dc, &r, brush);
        DeleteObject(ToGdiObj(brush));
    }
    ~Canvas() {
        // The bitmap must leave the context before it is deleted, since GDI doesn't delete a
        // bitmap that is still selected.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(ToGdiObj(bitmap));
    }
    // A copy would make two destructors release the same context and bitmap.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
};

HICON MakeIcon(HBITMAP color, HBITMAP mask) {
    // TRUE asks for an icon, not a cursor, so the two hotspot zeros have no effect.
    // CreateIconIndirect copies both bitmaps, which lets the callers' canvases go right
    // afterwards.
    ICONINFO info{TRUE, 0, 0, mask, color};
    return CreateIconIndirect(&info);
}

SIZE BitmapSize(HBITMAP bitmap) {
    BITMAP bm{};
    // A null or unreadable bitmap gives a zero size, which AddStrip turns into
    // ERROR_INVALID_PARAMETER.
    if (!bitmap || !GetObjectW(ToGdiObj(bitmap), sizeof bm, &bm)) return {0, 0};
    return {bm.bmWidth, bm.bmHeight};
}

// The images of a strip: piece i is the bitmap's columns i*cx to (i+1)*cx. A transparent mask
// pixel (white) makes the image pixel black, so that the icon's AND-then-XOR draws it cleanly.
// `maskColor` (not CLR_NONE) makes the mask from the image instead.
int AddStrip(IMAGELIST& l, HBITMAP image, HBITMAP mask, COLORREF maskColor) {
    const SIZE size = BitmapSize(image);
    if (size.cx <= 0 || l.cx <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // Only whole pieces count: a strip 53 wide in a list 16 wide gives 3 images, and its last 5
    // columns are ignored. A strip 10 wide gives 0 and is refused.
    const int count = size.cx / l.cx;
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    HDC src = CreateCompatibleDC(nullptr);
    HGDIOBJ oldSrc = SelectObject(src, ToGdiObj(image));
    HDC srcMask = nullptr;
    HGDIOBJ oldSrcMask = nullptr;
    // A mask bitmap is used only in a masked list and without a key colour, so a pixel's
    // transparency has one source at most.
    const bool useMask = Masked(l) && mask && maskColor == CLR_NONE;
    if (useMask) {
        srcMask = CreateCompatibleDC(nullptr);
        oldSrcMask = SelectObject(srcMask, ToGdiObj(mask));
    }
    const int first = static_cast<int>(l.images.size());
    for (int i = 0; i < count; ++i) {
        Canvas color(l.cx, l.cy, RGB(0, 0, 0));
        // The mask starts black, so an image with neither a mask nor a key colour comes out fully
        // opaque.
        Canvas m(l.cx, l.cy, RGB(0, 0, 0));
        BitBlt(color.dc, 0, 0, l.cx, l.cy, src, i * l.cx, 0, SRCCOPY);
        if (useMask || (Masked(l) && maskColor != CLR_NONE)) {
            for (int y = 0; y < l.cy; ++y) {
                for (int x = 0; x < l.cx; ++x) {
                    bool clear = false;
                    if (useMask) {
                        // Any mask pixel that isn't black counts as transparent, not just pure
                        // white.
                        clear = (GetPixel(srcMask, i * l.cx + x, y) & 0xFFFFFF) != 0;
                    } else {
                        // Only the 24 colour bits are compared. The pixel is read from the copied
                        // cell before it is blackened below.
                        clear = (GetPixel(color.dc, x, y) & 0xFFFFFF) == (maskColor & 0xFFFFFF);
                    }
                    if (!clear) continue;
                    SetPixel(m.dc, x, y, RGB(255, 255, 255));
                    SetPixel(color.dc, x, y, RGB(0, 0, 0));
                }
            }
        }
        HICON icon = MakeIcon(color.bitmap, m.bitmap);
        // A failure ends the loop but keeps the images already added.
        if (!icon) break;
        l.images.push_back(icon);
    }
    if (srcMask) {
        SelectObject(srcMask, oldSrcMask);
        DeleteDC(srcMask);
    }
    SelectObject(src, oldSrc);
    DeleteDC(src);
    // The index of the first new image: a strip of three added to a list of three returns 3. If
    // nothing was added the result is -1.
    return static_cast<int>(l.images.size()) > first ? first : -1;
}

// The icon scaled to the list's size; its mask kept only in masked lists.
HICON Fitted(const IMAGELIST& l, HICON icon) {
    Canvas color(l.cx, l.cy, RGB(0, 0, 0));
    Canvas mask(l.cx, l.cy, RGB(255, 255, 255));
    // On failure the caller gets null before the list has been touched.
    if (!DrawIconEx(color.dc, 0, 0, icon, l.cx, l.cy, 0, nullptr, DI_IMAGE)) return nullptr;
    if (Masked(l)) {
        DrawIconEx(mask.dc, 0, 0, icon, l.cx, l.cy, 0, nullptr, DI_MASK);
    } else {
        // Opaque: what the mask let through is drawn over black, as the list will draw it.
        Canvas opaque(l.cx, l.cy, RGB(0, 0, 0));
        DrawIconEx(opaque.dc, 0, 0, icon, l.cx, l.cy, 0, nullptr, DI_NORMAL);
        BitBlt(color.dc, 0, 0, l.cx, l.cy, opaque.dc, 0, 0, SRCCOPY);
        RECT r{0, 0, l.cx, l.cy};
        // BLACK_BRUSH is a stock object, so it isn't deleted. The black mask makes the whole image
        // opaque.
        FillRect(mask.dc, &r, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    }
    return MakeIcon(color.bitmap, mask.bitmap);
}

}  // namespace

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow) {
    (void)grow;
    if (cx <= 0 || cy <= 0 || initial < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* list = new IMAGELIST{cx, cy, flags, {}};
    // `initial` only reserves room; the list still starts with no images. `grow` isn't needed, as
    // the vector grows by itself.
    list->images.reserve(static_cast<std::size_t>(initial));
    std::lock_guard<std::mutex> guard(g_lock);
    Lists().insert(list);
    return list;
}

BOOL ImageList_Destroy(HIMAGELIST list) {
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    if (!l) return FALSE;
    for (HICON icon : l->images) DestroyIcon(icon);
    // The handle leaves the registry before its memory is freed, so a second destroy with it fails
    // in Live.
    Lists().erase(l);
    delete l;
    return TRUE;
}

int ImageList_GetImageCount(HIMAGELIST list) {
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    // 0 means either an empty list or a bad handle; only the latter sets ERROR_INVALID_HANDLE.
    return l ? static_cast<int>(l->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    if (!l || !cx || !cy) return FALSE;
    *cx = l->cx;
    *cy = l->cy;
    return TRUE;
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    return l ? AddStrip(*l, image, mask, CLR_NONE) : -1;
}

int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF maskColor) {
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    if (!l) return -1;
    // Without ILC_MASK the key colour is dropped, and pixels of that colour stay visible.
    if (maskColor == CLR_NONE || !Masked(*l)) return AddStrip(*l, image, nullptr, CLR_NONE);
    return AddStrip(*l, image, nullptr, maskColor);
}

int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon) {
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    if (!l) return -1;
    // -1 is allowed and means append; any other index must name an existing image.
    if (index < -1 || index >= static_cast<int>(l->images.size()) || !icon) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // The new icon is made before the old one is destroyed, so a failure leaves the entry as it
    // was. The caller still owns the icon it passed.
    HICON fitted = Fitted(*l, icon);
    if (!fitted) return -1;
    if (index == -1) {
        l->images.push_back(fitted);
        return static_cast<int>(l->images.size()) - 1;
    }
    DestroyIcon(l->images[static_cast<std::size_t>(index)]);
    l->images[static_cast<std::size_t>(index)] = fitted;
    return index;
}

int ImageList_AddIcon(HIMAGELIST list, HICON icon) { return ImageList_ReplaceIcon(list, -1, icon); }

BOOL ImageList_Remove(HIMAGELIST list, int index) {
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    if (!l) return FALSE;
    if (index == -1) {
        for (HICON icon : l->images) DestroyIcon(icon);
        l->images.clear();
        return TRUE;
    }
    if (index < 0 || index >= static_cast<int>(l->images.size())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DestroyIcon(l->images[static_cast<std::size_t>(index)]);
    // Later images move down by one, so indices kept by callers change: with two images, removing
    // 0 makes the old 1 the new 0.
    l->images.erase(l->images.begin() + index);
    return TRUE;
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT style) {
    (void)style;   // ILD_NORMAL draws a masked list transparently too: its background is CLR_NONE
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    if (!l) return FALSE;
    if (index < 0 || index >= static_cast<int>(l->images.size())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The icons already have the list's size, so nothing is scaled here.
    return DrawIconEx(dc, x, y, l->images[static_cast<std::size_t>(index)], l->cx, l->cy, 0, nullptr, DI_NORMAL);
}

HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT flags) {
    (void)flags;
    std::lock_guard<std::mutex> guard(g_lock);
    IMAGELIST* l = Live(list);
    if (!l) return nullptr;
    if (index < 0 || index >= static_cast<int>(l->images.size())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The caller owns the copy and must destroy it; it stays valid after the image or the list is
    // gone.
    return CopyIcon(l->images[static_cast<std::size_t>(index)]);
}

}  // namespace win
