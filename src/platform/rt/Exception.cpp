#include "platform/rt/Exception.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#if !defined(__x86_64__)
#error "fault translation reads the x86-64 signal context"
#endif

// The kernel returns from a signal handler through this restorer. Its bytes are those of the C
// library's own (mov $15, %rax; syscall), which the unwinder recognises as a signal frame when no
// unwind table covers it, so a throw from the handler unwinds into the faulting code.
extern "C" void kes_fault_return();
asm(".text\n"
    ".p2align 4\n"
    ".type kes_fault_return,@function\n"
    "kes_fault_return:\n"
    "    movq $15, %rax\n"
    "    syscall\n"
    "    hlt\n"
    ".size kes_fault_return,.-kes_fault_return\n");

namespace win {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr unsigned long kSaRestorer = 0x04000000;
constexpr std::size_t kAltStackSize = 256 * 1024;  // the translator formats and the unwinder runs here
constexpr std::size_t kMainStackGap = 256;         // pages the kernel keeps below a growing stack

// The NTSTATUS of an in-page error: what the paging read ran into.
constexpr ULONG_PTR kStatusEndOfFile = 0xC0000011u;
constexpr ULONG_PTR kStatusDeviceDataError = 0xC000009Cu;

// The kernel's form of sigaction. Handlers are set with the system call itself: a sanitizer's
// sigaction wraps the handler in its own, and a throw out of that wrapper would leave its state
// as if the thread were still inside a signal handler.
struct KernelSigaction {
    void (*handler)(int, siginfo_t*, void*);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

int SetAction(int sig, void (*handler)(int, siginfo_t*, void*), unsigned long flags) {
    KernelSigaction action{handler, flags | kSaRestorer, &kes_fault_return, 0};
    return static_cast<int>(::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask));
}

// What the handler reads of the faulting thread: constant-initialised, so reading it in the
// handler runs no initialiser, and in the static TLS block, so it allocates nothing.
struct FaultState {
    _se_translator_function translator;
    bool translating;
    std::uintptr_t guardLow;  // the stack guard, [guardLow, guardHigh)
    std::uintptr_t guardHigh;
};
__attribute__((tls_model("initial-exec"))) constinit thread_local FaultState t_fault{};

std::size_t PageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// The thread's alternate signal stack, with an inaccessible page below it; the previous one is
// put back when the thread ends (a sanitizer frees its own then).
class AltStack {
public:
    void Install() {
        if (m_base) return;
        const std::size_t page = PageSize();
        void* base = ::mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) return;
        ::mprotect(base, page, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(base) + page;
        stack.ss_size = kAltStackSize;
        if (::sigaltstack(&stack, &m_previous) != 0) {
            ::munmap(base, kAltStackSize + page);
            return;
        }
        m_base = base;
    }
    ~AltStack() {
        if (!m_base) return;
        const std::size_t page = PageSize();
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(m_base) + page) {
            stack_t previous = m_previous;
            previous.ss_flags &= ~SS_ONSTACK;
            ::sigaltstack(&previous, nullptr);
        }
        ::munmap(m_base, kAltStackSize + page);
    }

private:
    void* m_base = nullptr;
    stack_t m_previous{};
};
thread_local AltStack t_altStack;

// The calling thread's stack guard: the pages below its lowest stack address that a stack
// overflow runs into.
void FindStackGuard(FaultState& state) {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    ::pthread_attr_getstack(&attr, &low, &size);
    ::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
    const std::size_t page = PageSize();
    guard = std::max(guard, page);
    if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) guard = std::max(guard, kMainStackGap * page);
    state.guardHigh = reinterpret_cast<std::uintptr_t>(low);
    state.guardLow = state.guardHigh > guard ? state.guardHigh - guard : 0;
}

// Ends the process with the signal: default action, unblocked, sent to this thread.
void Die(int sig) {
    SetAction(sig, nullptr, 0);  // SIG_DFL
    const std::uint64_t mask = std::uint64_t{1} << (sig - 1);
    ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &mask, nullptr, sizeof mask);
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

// The kind of access from the page-fault error code: instruction fetch, write or read.
ULONG_PTR AccessKind(const ucontext_t& uc) {
    const greg_t error = uc.uc_mcontext.gregs[REG_ERR];
    if (error & 0x10) return 8;
    return (error & 0x2) ? 1 : 0;
}

DWORD FloatingPointCode(int siCode) {
    switch (siCode) {
    case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
    case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
    case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
    case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
    case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
    case FPE_FLTSUB: return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
    default: return EXCEPTION_FLT_INVALID_OPERATION;
    }
}

void FillRecord(int sig, const siginfo_t& info, ucontext_t& uc, const FaultState& state, EXCEPTION_RECORD& record) {
    greg_t& pc = uc.uc_mcontext.gregs[REG_RIP];
    const auto accessed = reinterpret_cast<std::uintptr_t>(info.si_addr);
    record.ExceptionAddress = reinterpret_cast<PVOID>(pc);
    switch (sig) {
    case SIGSEGV:
        record.ExceptionCode = accessed >= state.guardLow && accessed < state.guardHigh ? EXCEPTION_STACK_OVERFLOW
                                                                                          : EXCEPTION_ACCESS_VIOLATION;
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = AccessKind(uc);
        record.ExceptionInformation[1] = accessed;
        if (record.ExceptionInformation[0] == 8) {
            // A call or jump to where no code is: nothing there can be unwound, so the unwinding
            // starts at the call, as if it had returned (its return address is on top of the stack).
            greg_t& sp = uc.uc_mcontext.gregs[REG_RSP];
            pc = *reinterpret_cast<const greg_t*>(sp) - 1;
            sp += static_cast<greg_t>(sizeof(greg_t));
        }
        break;
    case SIGBUS:
        if (info.si_code == BUS_ADRALN) {
            record.ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
            break;
        }
        record.ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
        record.NumberParameters = 3;
        record.ExceptionInformation[0] = AccessKind(uc);
        record.ExceptionInformation[1] = accessed;
        // Beyond the end of a mapped file, or memory the hardware could not read.
        record.ExceptionInformation[2] = info.si_code == BUS_ADRERR ? kStatusEndOfFile : kStatusDeviceDataError;
        break;
    case SIGFPE:
        record.ExceptionCode = FloatingPointCode(info.si_code);
        break;
    case SIGILL:
        record.ExceptionCode = info.si_code == ILL_PRVOPC ? EXCEPTION_PRIV_INSTRUCTION : EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    case SIGTRAP:
        if (info.si_code == TRAP_TRACE) {
            record.ExceptionCode = EXCEPTION_SINGLE_STEP;
            break;
        }
        record.ExceptionCode = EXCEPTION_BREAKPOINT;
        // The trap leaves the program counter past int3; the breakpoint is the int3 itself, and the
        // unwinder must look the faulting frame up there too.
        if ((info.si_code == SI_KERNEL || info.si_code == TRAP_BRKPT) && *reinterpret_cast<const unsigned char*>(pc - 1) == 0xCC)
            record.ExceptionAddress = reinterpret_cast<PVOID>(--pc);
        break;
    default:
        break;
    }
}

// Clears the thread's translating mark when the throw leaves the handler.
struct TranslatingScope {
    FaultState& state;
    ~TranslatingScope() { state.translating = false; }
};

void OnFault(int sig, siginfo_t* info, void* context) {
    FaultState& state = t_fault;
    // Signals sent with kill or sigqueue (si_code <= 0) are not faults of this thread.
    if (info->si_code <= 0 || !state.translator || state.translating) {
        Die(sig);
        return;
    }
    state.translating = true;
    TranslatingScope scope{state};
    auto* uc = static_cast<ucontext_t*>(context);
    EXCEPTION_RECORD record{};
    FillRecord(sig, *info, *uc, state, record);
    EXCEPTION_POINTERS pointers{&record, nullptr};
    // The throw leaves without the kernel's return, which would restore the thread's signal mask.
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &uc->uc_sigmask, nullptr, sizeof(std::uint64_t));
    state.translator(record.ExceptionCode, &pointers);
    // The translator did not throw: the fault stays unhandled.
    Die(sig);
}

void InstallHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : kFaultSignals) SetAction(sig, &OnFault, SA_SIGINFO | SA_ONSTACK);
    });
}

}  // namespace

_se_translator_function _set_se_translator(_se_translator_function translator) {
    FaultState& state = t_fault;
    const _se_translator_function previous = state.translator;
    if (translator) {
        t_altStack.Install();
        if (!state.guardHigh) FindStackGuard(state);
        InstallHandlers();
    }
    state.translator = translator;
    return previous;
}

}  // namespace win
