// gdi32 and the drawing parts of user32: device contexts, drawing objects, text and shapes,
// drawn with cairo into 32-bit image surfaces and with pango over a fixed set of DejaVu faces.
//
// Every top-level window has one surface the size of its window rectangle; its child windows
// draw into it at their place, clipped to their own rectangle. The screen (GetDC(NULL),
// CreateDCW(L"DISPLAY")) is composed when its device context is made: the visible top-level
// windows in z-order over the desktop colour; drawing on it changes that picture only.
// Coordinates are device units (no mapping modes). All calls may come from any thread.
#pragma once
#include "platform/gdi/WinGdi.h"

#include <string>

namespace win {

// Device contexts.
HDC GetDC(HWND window);
HDC GetWindowDC(HWND window);
HDC GetDCEx(HWND window, HRGN clip, DWORD flags);
int ReleaseDC(HWND window, HDC dc);
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const void* mode);
HDC CreateICW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const void* mode);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int savedDC);
int GetDeviceCaps(HDC dc, int index);

// Drawing objects.
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH CreateBrushIndirect(const LOGBRUSH* brush);
HFONT CreateFontIndirectW(const LOGFONTW* font);
HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                  DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName);
HGDIOBJ GetStockObject(int index);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
HGDIOBJ GetCurrentObject(HDC dc, UINT type);
BOOL DeleteObject(HGDIOBJ object);
// LOGPEN, LOGBRUSH or LOGFONTW; with a null buffer the size the record needs.
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
COLORREF SetDCBrushColor(HDC dc, COLORREF color);
COLORREF SetDCPenColor(HDC dc, COLORREF color);
constexpr UINT OBJ_PEN = 1;
constexpr UINT OBJ_BRUSH = 2;
constexpr UINT OBJ_FONT = 6;

// System colours and their brushes (brushes that DeleteObject leaves alone).
DWORD GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);

// Text.
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
UINT SetTextAlign(HDC dc, UINT align);
UINT GetTextAlign(HDC dc);
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count);
BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const INT* dx);
int DrawTextW(HDC dc, LPWSTR text, int count, RECT* rect, UINT format);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size);
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);

// Lines, rectangles, pixels and frames.
BOOL MoveToEx(HDC dc, int x, int y, POINT* previous);
BOOL LineTo(HDC dc, int x, int y);
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL InvertRect(HDC dc, const RECT* rect);
BOOL DrawFocusRect(HDC dc, const RECT* rect);
BOOL DrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags);
BOOL DrawFrameControl(HDC dc, RECT* rect, UINT type, UINT state);
COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC dc, int x, int y);
// msimg32's, reached through LoadLibraryW(L"msimg32.dll") as on Windows.
BOOL GradientFill(HDC dc, TRIVERTEX* vertices, ULONG vertexCount, PVOID mesh, ULONG meshCount, ULONG mode);

// Regions (RGN_ERROR, NULLREGION, SIMPLEREGION or COMPLEXREGION where a kind is answered), and
// clipping to them. A selected clip region is a copy, in the context's coordinates.
HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT* rect);
int CombineRgn(HRGN destination, HRGN source1, HRGN source2, int mode);
int OffsetRgn(HRGN region, int x, int y);
BOOL PtInRegion(HRGN region, int x, int y);
int GetRgnBox(HRGN region, RECT* box);
BOOL EqualRgn(HRGN region1, HRGN region2);
int SelectClipRgn(HDC dc, HRGN region);
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom);

// Bitmaps. Every bitmap draws in 32 bits; a monochrome one (CreateBitmap with one bit, or one
// compatible with a fresh memory context) holds only black and white, and block transfers map
// it to and from colour as GDI does (0 is the text colour, 1 the background colour). A DIB
// section's bits are read before and written back after each call that uses it.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage);
int SetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, const void* bits, const BITMAPINFO* info, UINT usage);
int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop);
UINT GetDIBColorTable(HDC dc, UINT start, UINT count, RGBQUAD* colors);
// SRCCOPY, NOTSRCCOPY, SRCINVERT, DSTINVERT and PATINVERT; other operations answer FALSE with
// ERROR_INVALID_PARAMETER.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop);
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, int srcWidth,
                int srcHeight, DWORD rop);

// BMP files (LR_LOADFROMFILE, the name a Windows path): a DIB section in the file's format with
// LR_CREATEDIBSECTION, a 32-bit bitmap otherwise; cx and cy other than 0 stretch it.
// LR_LOADMAP3DCOLORS turns the table's greys 128, 192 and 223 into the 3-D colours. Images from
// module resources are not there yet (ERROR_RESOURCE_TYPE_NOT_FOUND).
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);

// Icons and cursors made from bitmaps: a mask (AND) and a colour image (XOR); without a
// colour bitmap the mask is twice as high and holds both. The icon keeps copies of them.
HICON CreateIconIndirect(ICONINFO* info);
// The bitmaps come back as new copies the caller deletes.
BOOL GetIconInfo(HICON icon, ICONINFO* info);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step, HBRUSH flickerFree, UINT flags);
// user32: DST_ICON only (lData the icon; cx and cy 0 for its own size). DSS_DISABLED embosses its
// opaque pixels: the 3-D highlight one pixel right and down, then the 3-D shadow over it.
BOOL DrawStateW(HDC dc, HBRUSH fore, DRAWSTATEPROC callback, LPARAM lData, WPARAM wData, int x, int y, int cx, int cy,
                UINT flags);
HICON CopyIcon(HICON icon);
BOOL DestroyIcon(HICON icon);   // TRUE and kept for a shared one (LoadIconW, LoadCursorW, LR_SHARED)
// Icons and cursors of a module (its icon/<name>.ico and cursor/<name>.cur resource files, stored
// whole under RT_GROUP_ICON and RT_GROUP_CURSOR), or the system's with a null module (IDI_*,
// IDC_*). The image nearest the system's icon or cursor size, shared: the same name gives the
// same handle again. LoadImageW takes .ico and .cur files and resources too, at the size asked
// (0 with LR_DEFAULTSIZE: the system size; 0 without: the image's own), shared with LR_SHARED.
HICON LoadIconW(HINSTANCE module, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE module, LPCWSTR name);

// Palettes. Drawing stays 32-bit; RealizePalette answers what a palette display (set with
// test::SetDisplayDepth(8)) would map, and 0 on other displays.
HPALETTE CreatePalette(const LOGPALETTE* palette);
HPALETTE CreateHalftonePalette(HDC dc);
HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL forceBackground);
UINT RealizePalette(HDC dc);
UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries);

// Window regions (window coordinates): a window draws only inside its region and its parents',
// and the screen shows what lies below outside them. SetWindowRgn takes the region over: its
// handle is no longer the caller's.
int SetWindowRgn(HWND window, HRGN region, BOOL redraw);
int GetWindowRgn(HWND window, HRGN region);

namespace test {
// The display's colour depth as GetDeviceCaps answers it: 32 (true colour, the default), 8 (256
// colours with a palette) or 4 (16 colours). Drawing stays 32-bit whatever it is. Other values
// are refused (false).
bool SetDisplayDepth(int bitsPerPixel);
// A top-level window as it looks (its whole window rectangle), or the composed screen, written
// as a PNG file at a Linux path; false when it could not be written.
bool WriteWindowPng(HWND window, const std::string& path);
bool WriteScreenPng(const std::string& path);
// One pixel of a window, in window coordinates (CLR_INVALID outside it).
COLORREF WindowPixel(HWND window, int x, int y);
}  // namespace test

}  // namespace win
