/*
 * Shows a bitmap resource in a static control, drawing it straight from resource memory. LoadDIB
 * picks one of up to three pictures by the display's colours, checks the headers, then keeps
 * pointers into the resource and a palette made from its colour table. OnPaint draws from those
 * pointers, and the two palette messages realise the palette again when the system's colours may
 * have changed. The pixels are neither copied nor freed, as a resource stays in memory while its
 * module is loaded.
 */
#include "shared/gui/KSBitmapCtrl.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/gdi/ClientDC.h"
#include "platform/mfc/gdi/PaintDC.h"
#include "platform/resources/DataResource.h"
#include "platform/ui/window/Window.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace win;

namespace {

constexpr DWORD kFileHeaderSize = 14;
constexpr DWORD kCoreHeaderSize = 12;   // BITMAPCOREHEADER: size, 16-bit width and height, planes, bits
constexpr DWORD kInfoHeaderSize = 40;

// Copies the bytes because fields may be unaligned: the info header starts at offset 14, which is
// no multiple of 4.
template <typename T>
T Read(const BYTE* at) {
    T value{};
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Above 8 bits the pixels carry their own colours, so no table is expected.
DWORD EntriesForDepth(WORD bits) {
    switch (bits) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
    }
}

struct DibShape {
    LONG width = 0, height = 0;
    DWORD entries = 0;
    DWORD entrySize = 4;   // RGBQUADs behind an info header, RGBTRIPLEs behind a core header
};

// True means that header and colour table fit into the available bytes. An 8-bit picture that
// states no colour count has 256 entries and needs 40 + 256 * 4 = 1064 bytes. The sum is made in
// 64 bits, so a huge header size cannot wrap round and pass.
bool ShapeOf(const BYTE* info, DWORD available, DibShape& shape) {
    if (available < kCoreHeaderSize) return false;
    const DWORD size = Read<DWORD>(info);
    if (size == kCoreHeaderSize) {
        shape.width = Read<WORD>(info + 4);
        shape.height = Read<WORD>(info + 6);
        shape.entries = EntriesForDepth(Read<WORD>(info + 10));
        shape.entrySize = 3;
    } else if (size >= kInfoHeaderSize && available >= kInfoHeaderSize) {
        shape.width = Read<LONG>(info + 4);
        // A negative height marks a bitmap stored top-down; only its size matters here.
        shape.height = std::labs(Read<LONG>(info + 8));
        const DWORD used = Read<DWORD>(info + 32);
        shape.entries = used != 0 ? used : EntriesForDepth(Read<WORD>(info + 14));
    } else {
        return false;
    }
    // A palette holds at most 65535 entries.
    return shape.entries <= 0xFFFF &&
           static_cast<unsigned long long>(size) + static_cast<unsigned long long>(shape.entries) * shape.entrySize <=
           available;
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSBitmapCtrl, mfc::CStatic)
ON_WM_PAINT()
ON_WM_PALETTECHANGED()
ON_WM_QUERYNEWPALETTE()
END_MESSAGE_MAP()

CKSBitmapCtrl::CKSBitmapCtrl() = default;
CKSBitmapCtrl::~CKSBitmapCtrl() = default;

void CKSBitmapCtrl::LoadDIB(int nIDLowColour, int nIDPalette, int nIDHighColour) {
    if (m_pDIB != nullptr) {
        // The pointers lead into the resource and are just dropped, but the palette is a GDI
        // object of this control and must be deleted before a new one is created in it.
        m_pDIB = m_pBits = nullptr;
        m_pInfo = nullptr;
        m_palette.DeleteObject();
    }

    // These values stand if no context can be had, and the choice then falls to the low-colour
    // picture.
    int colours = 0;
    bool paletteDisplay = false;
    if (HDC display = CreateICW(u"DISPLAY", nullptr, nullptr, nullptr)) {
        colours = GetDeviceCaps(display, NUMCOLORS);
        paletteDisplay = (GetDeviceCaps(display, RASTERCAPS) & RC_PALETTE) != 0;
        DeleteDC(display);
    }
    int id = -1;
    // NUMCOLORS is -1 on displays above 8 bits per pixel, so -1 counts as many colours. With the
    // ids 130, 131 and -1 such a display gets 131, a palette display also gets 131 through the
    // last branch, and a 16-colour display without a palette gets 130.
    if ((colours > 256 || colours == -1) && nIDHighColour != -1)
        id = nIDHighColour;
    else if ((colours > 256 || colours == -1) && nIDPalette != -1)
        id = nIDPalette;
    else
        id = paletteDisplay && nIDPalette != -1 ? nIDPalette : nIDLowColour;
    if (id == -1) return;

    // The program file's own pictures, never a language library's.
    HMODULE self = mfc::AfxGetInstanceHandle();
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(static_cast<WORD>(id)), u"DIB");
    if (found == nullptr) return;
    const auto* image = static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
    const DWORD size = SizeofResource(self, found);
    if (image == nullptr || size < kFileHeaderSize + kCoreHeaderSize) return;
    // The pixel offset in the file header counts from the start of the file, not from the info
    // header.
    const DWORD offBits = Read<DWORD>(image + 10);
    DibShape shape;
    // A picture whose header, colour table or pixel offset lies past the resource is no picture.
    if (!ShapeOf(image + kFileHeaderSize, size - kFileHeaderSize, shape) || offBits >= size) return;
    // Set only after the checks above, so a null m_pDIB tells OnPaint that there is no picture.
    m_pDIB = image;
    m_pInfo = reinterpret_cast<const BITMAPINFO*>(image + kFileHeaderSize);
    m_pBits = image + offBits;

    // Without a colour table m_palette stays empty, and the painting and palette code skip it.
    if (shape.entries == 0) return;
    std::vector<BYTE> buffer(sizeof(LOGPALETTE) + shape.entries * sizeof(PALETTEENTRY));
    auto* palette = reinterpret_cast<LOGPALETTE*>(buffer.data());
    palette->palVersion = 0x300;
    palette->palNumEntries = static_cast<WORD>(shape.entries);
    // The table follows the header, whose first field is its own size: offset 14 + 40 = 54 for a
    // plain info header, 14 + 12 = 26 for a core header.
    const BYTE* table = image + kFileHeaderSize + Read<DWORD>(image + kFileHeaderSize);
    for (DWORD i = 0; i < shape.entries; ++i) {
        const BYTE* entry = table + i * shape.entrySize;   // blue, green, red
        palette->palPalEntry[i] = PALETTEENTRY{entry[2], entry[1], entry[0], 0};
    }
    m_palette.CreatePalette(palette);
}

void CKSBitmapCtrl::OnPaint() {
    if (m_pDIB == nullptr) {
        // Without a picture the static control paints itself.
        Default();
        return;
    }
    mfc::CPaintDC dc(this);
    mfc::CPalette* old = m_palette.m_hObject != nullptr ? dc.SelectPalette(&m_palette, TRUE) : nullptr;
    if (old != nullptr) dc.RealizePalette();
    RECT client{};
    GetClientRect(&client);
    // The context's default pen and brush: the client area white under the picture.
    win::Rectangle(dc, client.left - 1, client.top - 1, client.right + 1, client.bottom + 1);

    DibShape shape;
    // The result is ignored on purpose: with only the header size given, a picture with a colour
    // table gets false, but width and height are filled in before that check. LoadDIB has already
    // tested the layout.
    ShapeOf(reinterpret_cast<const BYTE*>(m_pInfo), kInfoHeaderSize, shape);
    const LONG cw = client.right - client.left, ch = client.bottom - client.top;
    LONG sx = 0, sy = 0, sw = shape.width, sh = shape.height;
    // A picture at least as large as the client area both ways is shown unscaled, cut to its
    // middle: 300 wide in a client 200 wide gives sx = 50. Otherwise the whole picture is
    // stretched to fill the area, whatever its proportions.
    if (shape.width >= cw && shape.height >= ch) {
        sx = (shape.width - cw) / 2;
        sy = (shape.height - ch) / 2;
        sw = cw;
        sh = ch;
    }
    StretchDIBits(dc, 0, 0, cw, ch, sx, sy, sw, sh, m_pBits, m_pInfo, DIB_RGB_COLORS, SRCCOPY);
    if (old != nullptr) dc.SelectPalette(old, TRUE);
}

void CKSBitmapCtrl::RealizeOwnPalette(BOOL bBackground) {
    if (m_palette.m_hObject == nullptr) return;
    mfc::CClientDC dc(this);
    mfc::CPalette* old = dc.SelectPalette(&m_palette, bBackground);
    // RealizePalette returns how many entries now map to other system colours. With 0 the pixels
    // on screen are still right and no repaint is needed.
    const UINT mapped = dc.RealizePalette();
    dc.SelectPalette(old, TRUE);
    if (mapped != 0) Invalidate(TRUE);
}

BOOL CKSBitmapCtrl::OnQueryNewPalette() {
    // FALSE asks for the foreground palette, since this message comes when the window is about to
    // get the focus.
    RealizeOwnPalette(FALSE);
    return TRUE;
}

void CKSBitmapCtrl::OnPaletteChanged(mfc::CWnd* pFocusWnd) {
    // Answering a change this window caused itself would realise the palette again and could go
    // round without end. Handles are compared too, because another CWnd object may stand for the
    // same window.
    if (pFocusWnd != this && CWnd::SafeHwnd(pFocusWnd) != m_hWnd) RealizeOwnPalette(TRUE);
}
