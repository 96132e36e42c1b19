// Saving a scaled picture of a window's client area as a BMP file.
#pragma once
#include "platform/gdi/WinGdi.h"

#include <vector>

// The client area's top-left corner in screen coordinates. False for a window that is not one.
bool KSGetClientOriginOnScreen(win::HWND window, win::POINT* origin);

// A new bitmap holding the screen's picture of the rectangle, cut to the screen; null for a
// rectangle with nothing on the screen. Given pixels (with their description), they are then
// stretched over the new bitmap from (0,0) to the rectangle's size.
win::HBITMAP KSCaptureScreenRect(const win::RECT& rect, const void* bits = nullptr, const win::BITMAPINFO* info = nullptr);

// A BITMAPINFO for the bitmap's pixels: 16 bits are taken as 24, the depth rounded up to 1, 4, 8,
// 16, 24 or 32; below 24 bits room for the colour table follows and biClrUsed counts it. Empty
// when the bitmap cannot be read.
std::vector<win::BYTE> KSCreateBitmapInfo(win::HBITMAP bitmap);

// Writes a BMP file anew (CREATE_ALWAYS, no sharing): file header, info header with its colour
// table, then the biSizeImage bytes of pixels. False when the file cannot be created or written.
bool KSWriteBitmapFile(const win::WCHAR* fileName, const win::BITMAPINFO* info, const void* bits);

// Saves the window's client area scaled to width by height (0 gives 32, -1 the client's own size).
// False when the picture cannot be taken or the file cannot be written.
bool KSSaveWindowImage(win::HWND window, const win::WCHAR* fileName, int width, int height);
