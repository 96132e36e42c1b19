// Bitmaps loaded as DIB sections together with a palette to draw them with.
#pragma once
#include "platform/gdi/WinGdi.h"

// Loads a BMP file (a Windows path) as a DIB section of the given size (0: the image's own).
// With a palette asked for: the screen's halftone palette for pictures above 8 bits per pixel,
// else 256 entries from the picture's colour table (black past its end). False when the file
// cannot be loaded (the last error says why).
bool KSLoadBitmapFile(const win::WCHAR* fileName, int width, int height, win::HBITMAP* bitmap,
                      win::HPALETTE* palette = nullptr);

// Loads a bitmap resource of the program file as a DIB section of the given size, with the
// halftone palette above 8 bits per pixel or 256 colours, else the picture's own colours.
bool KSLoadBitmapResource(const win::WCHAR* resourceName, win::HBITMAP* bitmap, win::HPALETTE* palette, int width,
                          int height);
