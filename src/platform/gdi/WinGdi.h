// gdi32's (and the drawing parts of user32's and msimg32's) types and codes, with their
// documented values.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <cstdint>

namespace win {

// Each handle is a pointer to its own undefined struct, so the compiler rejects an HPEN passed
// where an HFONT is wanted.
struct HDC__;
using HDC = HDC__*;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
struct HPEN__;
using HPEN = HPEN__*;
struct HFONT__;
using HFONT = HFONT__*;
struct HRGN__;
using HRGN = HRGN__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HPALETTE__;
using HPALETTE = HPALETTE__*;

using COLORREF = DWORD;
using COLOR16 = USHORT;

// Red sits in the low byte: RGB(0x12, 0x34, 0x56) gives 0x00563412. The top byte stays zero.
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) { return r | (static_cast<DWORD>(g) << 8) | (static_cast<DWORD>(b) << 16); }
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }
// RGB can't produce this value because its top byte is set, but the three getters would read it as
// white, so compare before splitting.
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// The handle structs are unrelated types, so nothing converts implicitly. The cast changes the
// type only, and it also gives up the check that H is a GDI handle at all.
template <typename H>
HGDIOBJ ToGdiObj(H handle) { return reinterpret_cast<HGDIOBJ>(handle); }

struct SIZE {
    LONG cx;
    LONG cy;
};

// Device capabilities.
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
// Colour depth is BITSPIXEL times PLANES, for example 32 * 1.
constexpr int PLANES = 14;
constexpr int NUMCOLORS = 24;
constexpr int RASTERCAPS = 38;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int SIZEPALETTE = 104;
// The RC_ values are bits to test in the answer for RASTERCAPS, not indexes to ask for.
constexpr int RC_BITBLT = 0x0001;
constexpr int RC_BITMAP64 = 0x0008;
constexpr int RC_GDI20_OUTPUT = 0x0010;
constexpr int RC_DI_BITMAP = 0x0080;
constexpr int RC_PALETTE = 0x0100;
constexpr int RC_DIBTODEV = 0x0200;
constexpr int RC_BIGFONT = 0x0400;
constexpr int RC_STRETCHBLT = 0x0800;
constexpr int RC_FLOODFILL = 0x1000;
constexpr int RC_STRETCHDIB = 0x2000;
constexpr int RC_OP_DX_OUTPUT = 0x4000;

// GetDCEx flags.
constexpr DWORD DCX_WINDOW = 0x00000001;
constexpr DWORD DCX_CACHE = 0x00000002;
constexpr DWORD DCX_PARENTCLIP = 0x00000020;
constexpr DWORD DCX_CLIPSIBLINGS = 0x00000010;
constexpr DWORD DCX_CLIPCHILDREN = 0x00000008;

// Pens and brushes.
constexpr int PS_SOLID = 0;
constexpr int PS_DASH = 1;
constexpr int PS_DOT = 2;
constexpr int PS_DASHDOT = 3;
constexpr int PS_DASHDOTDOT = 4;
constexpr int PS_NULL = 5;
constexpr int PS_INSIDEFRAME = 6;
constexpr UINT BS_SOLID = 0;
constexpr UINT BS_NULL = 1;
constexpr UINT BS_HOLLOW = BS_NULL;

struct LOGPEN {
    UINT lopnStyle;
    // Only x holds the pen width; y is unused.
    POINT lopnWidth;
    COLORREF lopnColor;
};

struct LOGBRUSH {
    UINT lbStyle;
    COLORREF lbColor;
    // Pointer-sized because pattern styles carry a handle or pointer here; BS_SOLID and BS_NULL
    // ignore it.
    ULONG_PTR lbHatch;
};

// Stock objects.
constexpr int WHITE_BRUSH = 0;
// Stock objects belong to the system, so code that selects one has nothing to delete.
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int HOLLOW_BRUSH = NULL_BRUSH;
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int OEM_FIXED_FONT = 10;
constexpr int ANSI_FIXED_FONT = 11;
constexpr int ANSI_VAR_FONT = 12;
constexpr int SYSTEM_FONT = 13;
constexpr int DEVICE_DEFAULT_FONT = 14;
constexpr int SYSTEM_FIXED_FONT = 16;
constexpr int DEFAULT_GUI_FONT = 17;
// The colour of DC_BRUSH and DC_PEN is state of the device context, not of the object.
constexpr int DC_BRUSH = 18;
constexpr int DC_PEN = 19;

// Fonts.
constexpr int LF_FACESIZE = 32;
constexpr LONG FW_DONTCARE = 0;
constexpr LONG FW_THIN = 100;
constexpr LONG FW_LIGHT = 300;
constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_MEDIUM = 500;
constexpr LONG FW_SEMIBOLD = 600;
constexpr LONG FW_BOLD = 700;
constexpr LONG FW_HEAVY = 900;
constexpr BYTE ANSI_CHARSET = 0;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr BYTE OEM_CHARSET = 255;
constexpr BYTE OUT_DEFAULT_PRECIS = 0;
constexpr BYTE CLIP_DEFAULT_PRECIS = 0;
constexpr BYTE DEFAULT_QUALITY = 0;
constexpr BYTE DEFAULT_PITCH = 0;
constexpr BYTE FIXED_PITCH = 1;
constexpr BYTE VARIABLE_PITCH = 2;
// Family goes in the high four bits and pitch in the low two, so both fit in lfPitchAndFamily:
// VARIABLE_PITCH | FF_SWISS is 0x22.
constexpr BYTE FF_DONTCARE = 0x00;
constexpr BYTE FF_ROMAN = 0x10;
constexpr BYTE FF_SWISS = 0x20;
constexpr BYTE FF_MODERN = 0x30;
// tmPitchAndFamily bits (TMPF_FIXED_PITCH set means a variable-pitch font, as GDI has it).
constexpr BYTE TMPF_FIXED_PITCH = 0x01;
constexpr BYTE TMPF_VECTOR = 0x02;
constexpr BYTE TMPF_TRUETYPE = 0x04;

struct LOGFONTW {
    // Negative asks for character height, positive for cell height with internal leading, zero for
    // a default. 9 points at 96 dpi is -(9 * 96 / 72) = -12.
    LONG lfHeight;
    LONG lfWidth;
    // In tenths of a degree: 900 is a quarter turn anticlockwise.
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    // The terminating null counts, which leaves 31 characters for the name.
    WCHAR lfFaceName[LF_FACESIZE];
};
// 5 LONGs (20) + 8 BYTEs + 32 WCHARs (64) = 92. This fails to build if LONG isn't 4 bytes or WCHAR
// isn't 2.
static_assert(sizeof(LOGFONTW) == 92);

struct TEXTMETRICW {
    // Ascent plus descent. External leading is not included, so line spacing is tmHeight +
    // tmExternalLeading.
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    WCHAR tmFirstChar;
    WCHAR tmLastChar;
    WCHAR tmDefaultChar;
    WCHAR tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    // Its low bit means the opposite of FIXED_PITCH although both are 1, so don't compare this
    // field with the LOGFONTW pitch values.
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
};
// 44 bytes of LONGs, 8 of WCHARs and 5 of BYTEs make 57, padded to 60 for LONG alignment.
static_assert(sizeof(TEXTMETRICW) == 60);

// Text output.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr UINT TA_NOUPDATECP = 0;
// With this set, text output starts at the DC's current position and ignores the coordinates
// passed.
constexpr UINT TA_UPDATECP = 1;
constexpr UINT TA_LEFT = 0;
constexpr UINT TA_RIGHT = 2;
// Contains the TA_RIGHT bit, so mask with TA_CENTER and compare the whole result; TA_BASELINE
// contains TA_BOTTOM in the same way.
constexpr UINT TA_CENTER = 6;
constexpr UINT TA_TOP = 0;
constexpr UINT TA_BOTTOM = 8;
constexpr UINT TA_BASELINE = 24;
constexpr UINT GDI_ERROR = 0xFFFFFFFF;
constexpr UINT ETO_OPAQUE = 0x0002;
constexpr UINT ETO_CLIPPED = 0x0004;

constexpr UINT DT_TOP = 0x00000000;
constexpr UINT DT_LEFT = 0x00000000;
constexpr UINT DT_CENTER = 0x00000001;
constexpr UINT DT_RIGHT = 0x00000002;
// Takes effect only together with DT_SINGLELINE.
constexpr UINT DT_VCENTER = 0x00000004;
constexpr UINT DT_BOTTOM = 0x00000008;
constexpr UINT DT_WORDBREAK = 0x00000010;
constexpr UINT DT_SINGLELINE = 0x00000020;
constexpr UINT DT_NOCLIP = 0x00000100;
constexpr UINT DT_EXTERNALLEADING = 0x00000200;
// Measures instead of drawing: the caller's rectangle is resized and nothing is painted.
constexpr UINT DT_CALCRECT = 0x00000400;
constexpr UINT DT_NOPREFIX = 0x00000800;
constexpr UINT DT_END_ELLIPSIS = 0x00008000;
// Lets DrawTextW write the shortened text back, so the buffer must be writable.
constexpr UINT DT_MODIFYSTRING = 0x00010000;
constexpr UINT DT_HIDEPREFIX = 0x00100000;

// Edges and frame controls.
constexpr UINT BDR_RAISEDOUTER = 0x0001;
constexpr UINT BDR_SUNKENOUTER = 0x0002;
constexpr UINT BDR_RAISEDINNER = 0x0004;
constexpr UINT BDR_SUNKENINNER = 0x0008;
// An edge pairs one outer with one inner border: raised is 0x0005, sunken 0x000A, etched 0x0006
// and bump 0x0009.
constexpr UINT EDGE_RAISED = BDR_RAISEDOUTER | BDR_RAISEDINNER;
constexpr UINT EDGE_SUNKEN = BDR_SUNKENOUTER | BDR_SUNKENINNER;
constexpr UINT EDGE_ETCHED = BDR_SUNKENOUTER | BDR_RAISEDINNER;
constexpr UINT EDGE_BUMP = BDR_RAISEDOUTER | BDR_SUNKENINNER;
constexpr UINT BF_LEFT = 0x0001;
constexpr UINT BF_TOP = 0x0002;
constexpr UINT BF_RIGHT = 0x0004;
constexpr UINT BF_BOTTOM = 0x0008;
constexpr UINT BF_RECT = BF_LEFT | BF_TOP | BF_RIGHT | BF_BOTTOM;
constexpr UINT BF_MIDDLE = 0x0800;
// Shrinks the caller's rectangle to the area inside the edges.
constexpr UINT BF_ADJUST = 0x2000;
constexpr UINT BF_FLAT = 0x4000;
constexpr UINT BF_MONO = 0x8000;

constexpr UINT DFC_SCROLL = 3;
constexpr UINT DFC_BUTTON = 4;
// The low bits depend on the DFC_ type: 0 is a check box with DFC_BUTTON but an up arrow with
// DFC_SCROLL.
constexpr UINT DFCS_BUTTONCHECK = 0x0000;
constexpr UINT DFCS_BUTTONRADIO = 0x0004;
constexpr UINT DFCS_BUTTONPUSH = 0x0010;
constexpr UINT DFCS_SCROLLUP = 0x0000;
constexpr UINT DFCS_SCROLLDOWN = 0x0001;
constexpr UINT DFCS_SCROLLLEFT = 0x0002;
constexpr UINT DFCS_SCROLLRIGHT = 0x0003;
constexpr UINT DFCS_INACTIVE = 0x0100;
constexpr UINT DFCS_PUSHED = 0x0200;
constexpr UINT DFCS_CHECKED = 0x0400;
constexpr UINT DFCS_FLAT = 0x4000;

// Bitmaps and DIBs.
struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    // Bytes per row including padding, so step through rows with this and not with the width.
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    // Positive means the bottom row comes first in memory, negative the top row.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    // May be zero for BI_RGB. Rows are padded to 4 bytes: 10 pixels at 24 bits need 30 bytes and
    // take 32.
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
// Blue comes first, the reverse of COLORREF, so the two can't be cast to each other.
struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    // Stands for a longer array: a 256-colour table needs 40 + 256 * 4 = 1064 bytes allocated.
    RGBQUAD bmiColors[1];
};
struct DIBSECTION {
    BITMAP dsBm;
    BITMAPINFOHEADER dsBmih;
    DWORD dsBitfields[3];
    HANDLE dshSection;
    DWORD dsOffset;
};
constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
// Raster operations.
constexpr DWORD SRCCOPY = 0x00CC0020;
// Bits 16 to 23 are a truth table over pattern 0xF0, source 0xCC and destination 0xAA. NOTSRCCOPY
// is ~0xCC = 0x33 and SRCINVERT is 0xCC ^ 0xAA = 0x66.
constexpr DWORD NOTSRCCOPY = 0x00330008;
constexpr DWORD SRCINVERT = 0x00660046;
constexpr DWORD DSTINVERT = 0x00550009;
constexpr DWORD PATINVERT = 0x005A0049;

// LoadImageW.
constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT IMAGE_CURSOR = 2;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_LOADFROMFILE = 0x0010;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
// The system keeps a shared image, so the caller must not destroy the handle.
constexpr UINT LR_SHARED = 0x8000;
constexpr UINT LR_LOADMAP3DCOLORS = 0x1000;
constexpr UINT LR_CREATEDIBSECTION = 0x2000;

// Icons.
struct ICONINFO {
    BOOL fIcon;
    DWORD xHotspot;
    DWORD yHotspot;
    // GetIconInfo creates both bitmaps for the caller, who must delete them.
    HBITMAP hbmMask;
    HBITMAP hbmColor;
};
// The system's icons and cursors (LoadIconW and LoadCursorW with a null module; LoadImageW
// takes the same numbers as OIC_* and OCR_*).
inline LPCWSTR SystemImageId(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
// The pointer's value is the number itself, so it must never be read as a string. The cast isn't
// allowed in a constant expression, hence const and not constexpr.
inline const LPCWSTR IDI_APPLICATION = SystemImageId(32512);
inline const LPCWSTR IDI_HAND = SystemImageId(32513);
inline const LPCWSTR IDI_QUESTION = SystemImageId(32514);
inline const LPCWSTR IDI_EXCLAMATION = SystemImageId(32515);
inline const LPCWSTR IDI_ASTERISK = SystemImageId(32516);
inline const LPCWSTR IDI_WINLOGO = SystemImageId(32517);
inline const LPCWSTR IDI_SHIELD = SystemImageId(32518);
inline const LPCWSTR IDI_ERROR = IDI_HAND;
inline const LPCWSTR IDI_WARNING = IDI_EXCLAMATION;
inline const LPCWSTR IDI_INFORMATION = IDI_ASTERISK;
// Cursors reuse the icon numbers: 32512 is also IDI_APPLICATION, and the loading call decides
// which is meant.
inline const LPCWSTR IDC_ARROW = SystemImageId(32512);
inline const LPCWSTR IDC_IBEAM = SystemImageId(32513);
inline const LPCWSTR IDC_WAIT = SystemImageId(32514);
inline const LPCWSTR IDC_CROSS = SystemImageId(32515);
inline const LPCWSTR IDC_UPARROW = SystemImageId(32516);
inline const LPCWSTR IDC_SIZENWSE = SystemImageId(32642);
inline const LPCWSTR IDC_SIZENESW = SystemImageId(32643);
inline const LPCWSTR IDC_SIZEWE = SystemImageId(32644);
inline const LPCWSTR IDC_SIZENS = SystemImageId(32645);
inline const LPCWSTR IDC_SIZEALL = SystemImageId(32646);
inline const LPCWSTR IDC_NO = SystemImageId(32648);
inline const LPCWSTR IDC_HAND = SystemImageId(32649);
inline const LPCWSTR IDC_APPSTARTING = SystemImageId(32650);
inline const LPCWSTR IDC_HELP = SystemImageId(32651);
constexpr UINT DI_MASK = 0x0001;
constexpr UINT DI_IMAGE = 0x0002;
constexpr UINT DI_NORMAL = 0x0003;

// DrawStateW: what is drawn (low bits) and how (state bits).
constexpr UINT DST_ICON = 0x0003;
constexpr UINT DSS_NORMAL = 0x0000;
constexpr UINT DSS_DISABLED = 0x0020;
using DRAWSTATEPROC = BOOL (*)(HDC dc, LPARAM data, WPARAM wData, int cx, int cy);

// Palettes.
struct PALETTEENTRY {
    BYTE peRed;
    BYTE peGreen;
    BYTE peBlue;
    BYTE peFlags;
};
struct LOGPALETTE {
    WORD palVersion;
    WORD palNumEntries;
    // Stands for palNumEntries entries: 256 colours need 4 + 256 * 4 = 1028 bytes.
    PALETTEENTRY palPalEntry[1];
};
// A stock object number, filling the gap at 15 in the list above.
constexpr int DEFAULT_PALETTE = 15;

// Regions.
constexpr int RGN_ERROR = 0;
// An empty region is a success; only RGN_ERROR reports failure.
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;
// Combine modes, not results, though the numbers overlap: 1 is RGN_AND here and NULLREGION as an
// answer.
constexpr int RGN_AND = 1;
constexpr int RGN_OR = 2;
constexpr int RGN_XOR = 3;
// Order matters: the first region minus the second.
constexpr int RGN_DIFF = 4;
constexpr int RGN_COPY = 5;

// GradientFill.
struct TRIVERTEX {
    LONG x;
    LONG y;
    // Channels are 16 bits wide, so an 8-bit value goes in the high byte: 0x80 becomes 0x8000.
    COLOR16 Red;
    COLOR16 Green;
    COLOR16 Blue;
    COLOR16 Alpha;
};
struct GRADIENT_RECT {
    // Indexes into the TRIVERTEX array, not coordinates.
    ULONG UpperLeft;
    ULONG LowerRight;
};
struct GRADIENT_TRIANGLE {
    ULONG Vertex1;
    ULONG Vertex2;
    ULONG Vertex3;
};
constexpr ULONG GRADIENT_FILL_RECT_H = 0;
constexpr ULONG GRADIENT_FILL_RECT_V = 1;
// The mode must match the mesh: GRADIENT_TRIANGLE for this one, GRADIENT_RECT for the other two.
constexpr ULONG GRADIENT_FILL_TRIANGLE = 2;

// System colours (Windows 10's default scheme answers them).
constexpr int COLOR_SCROLLBAR = 0;
// Where an index stands in for a brush handle, Windows expects it plus one, since COLOR_SCROLLBAR
// would otherwise be null.
constexpr int COLOR_BACKGROUND = 1;
constexpr int COLOR_DESKTOP = COLOR_BACKGROUND;
constexpr int COLOR_ACTIVECAPTION = 2;
constexpr int COLOR_INACTIVECAPTION = 3;
constexpr int COLOR_MENU = 4;
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWFRAME = 6;
constexpr int COLOR_MENUTEXT = 7;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_CAPTIONTEXT = 9;
constexpr int COLOR_ACTIVEBORDER = 10;
constexpr int COLOR_INACTIVEBORDER = 11;
constexpr int COLOR_APPWORKSPACE = 12;
constexpr int COLOR_HIGHLIGHT = 13;
constexpr int COLOR_HIGHLIGHTTEXT = 14;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_3DFACE = COLOR_BTNFACE;
constexpr int COLOR_BTNSHADOW = 16;
constexpr int COLOR_3DSHADOW = COLOR_BTNSHADOW;
constexpr int COLOR_GRAYTEXT = 17;
constexpr int COLOR_BTNTEXT = 18;
constexpr int COLOR_INACTIVECAPTIONTEXT = 19;
constexpr int COLOR_BTNHIGHLIGHT = 20;
constexpr int COLOR_3DHIGHLIGHT = COLOR_BTNHIGHLIGHT;
constexpr int COLOR_3DDKSHADOW = 21;
constexpr int COLOR_3DLIGHT = 22;
constexpr int COLOR_INFOTEXT = 23;
constexpr int COLOR_INFOBK = 24;
constexpr int COLOR_HOTLIGHT = 26;
constexpr int COLOR_GRADIENTACTIVECAPTION = 27;
constexpr int COLOR_GRADIENTINACTIVECAPTION = 28;
constexpr int COLOR_MENUHILIGHT = 29;
constexpr int COLOR_MENUBAR = 30;

}  // namespace win
