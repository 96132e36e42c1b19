// Libraries loaded at first use: the platform calls the drawing, X11 and nftables libraries
// through trampolines of its own (made at build time by tools/lazy_imports.py), and the first call
// of any of their functions loads the library that holds it. A program that draws nothing, opens no
// screen and touches no firewall rule loads none of them.
#pragma once

namespace win::detail {

// The address of a variable that a library loaded at first use exports (xcb's extension ids, say),
// the library loaded first if it is not yet. A name no such library exports, or a library that
// cannot be loaded, ends the program with a message on stderr, as a missing library would have
// at its start.
void* ImportedData(const char* name);

}  // namespace win::detail
