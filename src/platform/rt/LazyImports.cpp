#include "platform/rt/LazyImports.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef KES_LAZY_IMPORTS
// The tables of the generated trampolines (tools/lazy_imports.py).
extern "C" {
extern const char* const kes_lazy_libraries[];
extern const char* const kes_lazy_names[];
extern const unsigned short kes_lazy_library_of[];
extern const std::size_t kes_lazy_count;
extern const char* const kes_lazy_data_names[];
extern const unsigned short kes_lazy_data_library_of[];
extern const std::size_t kes_lazy_data_count;
extern void* kes_lazy_slots[];
__attribute__((visibility("hidden"))) void* kes_lazy_resolve(unsigned index);
}

// A trampoline's first call lands here with its index in r11 and the caller's arguments still in
// their registers: they are kept across the look-up (rax too, which carries the vector count of a
// variadic call), and the call goes on to the function as if it had been called directly.
__asm__(
    ".text\n"
    ".globl kes_lazy_first_call\n"
    ".hidden kes_lazy_first_call\n"
    ".type kes_lazy_first_call, @function\n"
    ".p2align 4\n"
    "kes_lazy_first_call:\n"
    ".cfi_startproc\n"
    "pushq %rbp\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset %rbp, -16\n"
    "movq %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    "subq $192, %rsp\n"
    "movdqu %xmm0, 0(%rsp)\n"
    "movdqu %xmm1, 16(%rsp)\n"
    "movdqu %xmm2, 32(%rsp)\n"
    "movdqu %xmm3, 48(%rsp)\n"
    "movdqu %xmm4, 64(%rsp)\n"
    "movdqu %xmm5, 80(%rsp)\n"
    "movdqu %xmm6, 96(%rsp)\n"
    "movdqu %xmm7, 112(%rsp)\n"
    "movq %rdi, 128(%rsp)\n"
    "movq %rsi, 136(%rsp)\n"
    "movq %rdx, 144(%rsp)\n"
    "movq %rcx, 152(%rsp)\n"
    "movq %r8, 160(%rsp)\n"
    "movq %r9, 168(%rsp)\n"
    "movq %rax, 176(%rsp)\n"
    "movl %r11d, %edi\n"
    "call kes_lazy_resolve\n"
    "movq %rax, %r11\n"
    "movdqu 0(%rsp), %xmm0\n"
    "movdqu 16(%rsp), %xmm1\n"
    "movdqu 32(%rsp), %xmm2\n"
    "movdqu 48(%rsp), %xmm3\n"
    "movdqu 64(%rsp), %xmm4\n"
    "movdqu 80(%rsp), %xmm5\n"
    "movdqu 96(%rsp), %xmm6\n"
    "movdqu 112(%rsp), %xmm7\n"
    "movq 128(%rsp), %rdi\n"
    "movq 136(%rsp), %rsi\n"
    "movq 144(%rsp), %rdx\n"
    "movq 152(%rsp), %rcx\n"
    "movq 160(%rsp), %r8\n"
    "movq 168(%rsp), %r9\n"
    "movq 176(%rsp), %rax\n"
    "leave\n"
    ".cfi_def_cfa %rsp, 8\n"
    "jmp *%r11\n"
    ".cfi_endproc\n"
    ".size kes_lazy_first_call, .-kes_lazy_first_call\n");

namespace {

[[noreturn]] void Fail(const char* what, const char* name) {
    std::fprintf(stderr, "kes_platform: %s %s: %s\n", what, name, dlerror());
    std::abort();
}

// The libraries' handles. They stay loaded for the process's life, and globally, as libraries
// linked to the program are. Threads that race for the first handle each open the library (the
// loader counts the opens and keeps one copy); no lock of ours is held, so a child forked while
// another thread loads finds none taken.
void* Library(unsigned index) {
    static std::atomic<void*> handles[64];
    if (void* h = handles[index].load(std::memory_order_acquire))
        return h;
    void* h = dlopen(kes_lazy_libraries[index], RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    if (!h)
        Fail("cannot load", kes_lazy_libraries[index]);
    handles[index].store(h, std::memory_order_release);
    return h;
}

// A name as the loader would have bound it had the library been linked: the first definition in
// the process's global scope, which the library's own references use too (the program's copy of a
// variable, where it has one), else the library's.
void* Bind(unsigned library, const char* name) {
    void* handle = Library(library);
    if (void* v = dlsym(RTLD_DEFAULT, name))
        return v;
    return dlsym(handle, name);
}

}  // namespace

extern "C" void* kes_lazy_resolve(unsigned index) {
    void* f = Bind(kes_lazy_library_of[index], kes_lazy_names[index]);
    if (!f)
        Fail("no function", kes_lazy_names[index]);
    // Later calls jump straight to the function; a thread racing this store finds the same one.
    __atomic_store_n(&kes_lazy_slots[index], f, __ATOMIC_RELEASE);
    return f;
}

namespace win::detail {

void* ImportedData(const char* name) {
    for (std::size_t i = 0; i < kes_lazy_data_count; ++i) {
        if (std::strcmp(kes_lazy_data_names[i], name) == 0) {
            void* v = Bind(kes_lazy_data_library_of[i], name);
            if (!v)
                Fail("no variable", name);
            return v;
        }
    }
    std::fprintf(stderr, "kes_platform: no library loaded at first use exports %s\n", name);
    std::abort();
}

}  // namespace win::detail

static_assert(sizeof(void*) == 8);
#else
// Built without trampolines, the libraries are linked to the platform and loaded at its start.
namespace win::detail {

void* ImportedData(const char* name) {
    void* v = dlsym(RTLD_DEFAULT, name);
    if (!v) {
        std::fprintf(stderr, "kes_platform: no variable %s\n", name);
        std::abort();
    }
    return v;
}

}  // namespace win::detail
#endif
