// Keeps exceptions inside the library's COM methods and exports: an escaping exception is
// logged with the operation's name and answered as E_OUTOFMEMORY (allocation) or E_UNEXPECTED.
#pragma once
#include "platform/rt/WinError.h"
#include "shared/logging/Log.h"

#include <exception>
#include <new>

template <typename Body>
win::HRESULT KSComGuard(const win::WCHAR* operation, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        kes::Log::Err(u"{} failed, out of memory", operation);
        return win::E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        kes::Log::Err(u"{} failed, exception {}", operation, e.what());
    } catch (...) {
        kes::Log::Err(u"{} failed, unknown exception", operation);
    }
    return win::E_UNEXPECTED;
}
