/*
 * Answers module queries from the dynamic loader's own records. An address is resolved with
 * dladdr, while base, size and entry point come from a walk over the loaded objects that stops at
 * the one whose first page matches the handle. Both routes meet in one value, the load address, so
 * a handle found by address can be passed on to the information query.
 */
#include "platform/rt/ModuleInfo.h"

#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

namespace win {
namespace {

// The image of a loaded object: where its first segment starts, where its last ends, and its
// entry point.
struct Image {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uintptr_t entry = 0;
};

struct ImageSearch {
    std::uintptr_t base;
    Image image;
    bool found = false;
};

// Runs once per loaded object under dl_iterate_phdr: returning 0 moves on to the next object, 1
// ends the walk.
int VisitObject(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<ImageSearch*>(data);
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        low = std::min<std::uintptr_t>(low, ph.p_vaddr);
        high = std::max<std::uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
    }
    // Still 0 when the object has no loadable segment, so low would be meaningless below.
    if (high == 0) return 0;
    // Segments are mapped in whole pages, so low rounds down and high rounds up. With 4096-byte
    // pages, 0x1234 and 0x5678 become 0x1000 and 0x6000, a size of 0x5000.
    const std::uintptr_t start = info->dlpi_addr + (low & ~(page - 1));
    if (start != search->base) return 0;
    search->image.start = start;
    search->image.end = info->dlpi_addr + ((high + page - 1) & ~(page - 1));
    // The first segment maps the file's start, with its ELF header.
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(start);
    // In an ET_DYN object e_entry is relative to dlpi_addr, otherwise it is already absolute. Zero
    // means no entry point and leaves the field null.
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_entry != 0)
        search->image.entry = header->e_type == ET_DYN ? info->dlpi_addr + header->e_entry : header->e_entry;
    search->found = true;
    return 1;
}

bool FindImage(HMODULE module, Image& image) {
    ImageSearch search{reinterpret_cast<std::uintptr_t>(module), {}};
    ::dl_iterate_phdr(&VisitObject, &search);
    image = search.image;
    return search.found;
}

}  // namespace

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
        *module = GetModuleHandleW(moduleName);
        return *module ? TRUE : FALSE;
    }
    Dl_info info{};
    // dladdr does not set the Windows last error, so it is set here.
    if (!moduleName || ::dladdr(moduleName, &info) == 0 || !info.dli_fbase) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

BOOL K32GetModuleInformation(HANDLE process, HMODULE module, LPMODULEINFO info, DWORD cb) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!info || cb < sizeof(MODULEINFO)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Image image;
    if (!FindImage(module ? module : GetModuleHandleW(nullptr), image)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    info->lpBaseOfDll = reinterpret_cast<LPVOID>(image.start);
    info->SizeOfImage = static_cast<DWORD>(image.end - image.start);
    info->EntryPoint = reinterpret_cast<LPVOID>(image.entry);
    return TRUE;
}

DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // For size 8 and a longer path n is 8 and the result 7, without the terminator. The size > 0
    // test keeps size - 1 from wrapping.
    const DWORD n = GetModuleFileNameW(module, fileName, size);
    // GetModuleFileNameW answers the buffer size for a cut path; here it is what was copied.
    if (n == size && size > 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) return size - 1;
    return n;
}

}  // namespace win
