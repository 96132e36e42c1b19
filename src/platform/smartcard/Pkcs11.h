// PKCS #11 as the OASIS header defines it (p11-kit's copy). Here CK_ULONG is unsigned long,
// 64 bits wide: handles, slot ids and attribute types keep the header's types.
#pragma once
// Without this the header defines TRUE and FALSE as macros, and every later win::TRUE breaks.
#ifndef CK_DISABLE_TRUE_FALSE
#define CK_DISABLE_TRUE_FALSE
#endif
#include <p11-kit/pkcs11.h>
