// The version of a device library the client loads, as its managers keep and log it.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdint>

// Reads the file version of the library at path into four numbers (zeros when it has none) and
// writes them as "a.b.c.d" into text.
void KSReadLibraryVersion(const win::WCHAR* path, std::int32_t (&version)[4], win::WCHAR (&text)[32]);
