#include "support/Faults.h"

// The instructions with unwind tables, so a throw from the fault's handler unwinds through them.
asm(".text\n"
    ".globl kes_test_ExecuteUd2\n"
    ".type kes_test_ExecuteUd2,@function\n"
    "kes_test_ExecuteUd2:\n"
    "    .cfi_startproc\n"
    "    ud2\n"
    "    ret\n"
    "    .cfi_endproc\n"
    ".size kes_test_ExecuteUd2,.-kes_test_ExecuteUd2\n"
    ".globl kes_test_ExecuteInt3\n"
    ".type kes_test_ExecuteInt3,@function\n"
    "kes_test_ExecuteInt3:\n"
    "    .cfi_startproc\n"
    "    int3\n"
    "    ret\n"
    "    .cfi_endproc\n"
    ".size kes_test_ExecuteInt3,.-kes_test_ExecuteInt3\n");

namespace kes::test {
namespace {
volatile bool g_stopRecursion = false;
}

// Left out of the undefined-behaviour and thread sanitizers: those would report, or fault inside
// their own checks, before the processor does.
#define KES_FAULTING __attribute__((noinline, no_sanitize("undefined", "thread")))

KES_FAULTING int WriteToNull(FaultContext& c) {
    ScopeProbe probe{c.destroyed};
    volatile int* volatile target = nullptr;
    *target = 1;
    return 0;
}

KES_FAULTING int ReadAddress(FaultContext& c) {
    ScopeProbe probe{c.destroyed};
    return *c.address;
}

KES_FAULTING int DivideByZero(FaultContext& c) {
    ScopeProbe probe{c.destroyed};
    volatile int zero = 0;
    return 7 / zero;
}

KES_FAULTING int IllegalInstruction(FaultContext& c) {
    ScopeProbe probe{c.destroyed};
    kes_test_ExecuteUd2();
    return 0;
}

KES_FAULTING int Breakpoint(FaultContext& c) {
    ScopeProbe probe{c.destroyed};
    kes_test_ExecuteInt3();
    return 0;
}

KES_FAULTING int CallNull(FaultContext& c) {
    ScopeProbe probe{c.destroyed};
    void (*volatile function)() = nullptr;
    function();
    return 0;
}

KES_FAULTING int Recurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (g_stopRecursion) return 0;
    return Recurse(depth + 1) + frame[0];
}

KES_FAULTING int OverflowStack(FaultContext& c) {
    ScopeProbe probe{c.destroyed};
    return Recurse(0);
}

}  // namespace kes::test
