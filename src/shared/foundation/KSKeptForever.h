// A process-wide object that is made once and never freed on purpose (static destructors of
// other libraries may still use it while the process exits). In a library of ours that is
// unloaded (the credential provider) it stays behind; the leak checker is told so.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

template <typename T>
T* KSKeptForever(T* object) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(object);
#endif
    return object;
}
