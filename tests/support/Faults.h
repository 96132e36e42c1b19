// Test helper: real processor faults, each raised inside a function that holds a scope object,
// for the tests of fault translation.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kes::test {

// Marks its flag when destroyed, so a test sees the unwinding ran the destructors on the way.
struct ScopeProbe {
    bool& destroyed;
    ~ScopeProbe() { destroyed = true; }
};

// What a fault needs (a target address) and what it leaves.
struct FaultContext {
    volatile char* address = nullptr;  // read by the page faults
    bool destroyed = false;
};

// Each raises its fault with a ScopeProbe of its own on the stack.
int WriteToNull(FaultContext& c);
int ReadAddress(FaultContext& c);  // reads c.address
int DivideByZero(FaultContext& c);
int IllegalInstruction(FaultContext& c);  // ud2, in kes_test_ExecuteUd2
int Breakpoint(FaultContext& c);          // int3, in kes_test_ExecuteInt3
int CallNull(FaultContext& c);           // an instruction fetch at address 0
int OverflowStack(FaultContext& c);       // unbounded recursion of Recurse
int Recurse(int depth);

// The instructions themselves, as leaf functions of their own: the compiler gives an asm
// statement no cleanups, the caller's call does get them.
extern "C" void kes_test_ExecuteUd2();
extern "C" void kes_test_ExecuteInt3();

// Whether a code address lies within bound bytes from the start of the function.
template <typename F>
bool IsInside(const void* address, F* function, std::size_t bound) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto f = reinterpret_cast<std::uintptr_t>(function);
    return a >= f && a < f + bound;
}

// A page no mapping ever holds: the last one below the top of the 47-bit user address space,
// which the kernel keeps unmapped. (A page unmapped by the test could be mapped again at once by
// another thread, or by a sanitizer's own allocations.)
inline volatile char* UnmappedPage() {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return reinterpret_cast<volatile char*>((std::uintptr_t{1} << 47) - page);
}

// A shared mapping of a two-page file that is then cut to one page: its second page lies past
// the end of the file.
class TruncatedMapping {
public:
    explicit TruncatedMapping(const std::string& path) {
        m_page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (::ftruncate(fd, static_cast<off_t>(2 * m_page)) == 0) {
            void* p = ::mmap(nullptr, 2 * m_page, PROT_READ, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                if (::ftruncate(fd, static_cast<off_t>(m_page)) == 0)
                    m_base = static_cast<char*>(p);
                else
                    ::munmap(p, 2 * m_page);
            }
        }
        ::close(fd);
    }
    ~TruncatedMapping() {
        if (m_base) ::munmap(m_base, 2 * m_page);
    }
    TruncatedMapping(const TruncatedMapping&) = delete;
    TruncatedMapping& operator=(const TruncatedMapping&) = delete;
    volatile char* PastEnd() const { return m_base ? m_base + m_page : nullptr; }

private:
    char* m_base = nullptr;
    std::size_t m_page = 0;
};

}  // namespace kes::test
