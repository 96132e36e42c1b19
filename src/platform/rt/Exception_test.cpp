/*
 * Provokes real processor faults and checks what reaches the thread's translator, how long its
 * signal stack lives and how a process ends when a fault is not translated. For a translated
 * fault, RunFault sets Translate on a new thread and calls the fault; Translate throws the record,
 * RunFault catches it, and the test reads it from FaultRun once the thread has ended. The fatal
 * cases run in a child started from this same program, which an environment variable diverts
 * before any test runs.
 */
#include "platform/rt/Exception.h"

#include "platform/process/Thread.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "support/Faults.h"
#include "support/PeerProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace win;
using kes::test::FaultContext;

// What the test translator throws: the record as it was handed over.
struct Translated {
    unsigned int code;
    // A copy, because the handler's record lies in its own stack frame, which the throw unwinds.
    EXCEPTION_RECORD record;
    bool hadContext;
};

void Translate(unsigned int code, EXCEPTION_POINTERS* pointers) {
    throw Translated{code, *pointers->ExceptionRecord, pointers->ContextRecord != nullptr};
}

class ExceptionTest : public kes::test::TempRoot {};

// Runs the fault on a thread of its own with the test translator; the record it was given.
struct FaultRun {
    int (*fault)(FaultContext&);
    volatile char* address;
    Translated translated{};
    bool caught = false;
    bool destroyed = false;
};

DWORD RunFault(void* parameter) {
    auto& run = *static_cast<FaultRun*>(parameter);
    // The translator belongs to the thread that sets it, and setting it also provides the signal
    // stack that handling a stack overflow needs.
    _set_se_translator(&Translate);
    FaultContext context;
    context.address = run.address;
    try {
        run.fault(context);
    } catch (const Translated& t) {
        run.translated = t;
        run.caught = true;
    }
    run.destroyed = context.destroyed;
    return 0;
}

TEST_F(ExceptionTest, FaultsGiveTheirCodeAccessAndFaultingInstruction) {
    volatile char* const unmapped = kes::test::UnmappedPage();
    kes::test::TruncatedMapping truncated(RootPath() + "/cut-short.bin");
    ASSERT_NE(truncated.PastEnd(), nullptr);
    const auto unmappedAt = reinterpret_cast<ULONG_PTR>(unmapped);
    const auto pastEnd = reinterpret_cast<ULONG_PTR>(truncated.PastEnd());

    using namespace kes::test;
    struct Case {
        const char* label;
        int (*fault)(FaultContext&);
        volatile char* address;
        DWORD code;
        // Compared only for access violations and in-page errors: kind of access, address, and for
        // the latter the status. The stack overflow row stays empty although its record carries
        // two.
        std::vector<ULONG_PTR> parameters;
        const void* faultingCode;  // null: the instruction is at address 0
        // With 4096 the fault may lie anywhere in that many bytes from the function's start; with
        // 1 it must be the first byte. For int3 that holds because the handler steps the program
        // counter back over the instruction.
        std::size_t bound;
    };
    const Case cases[] = {
        {"write to 0", &WriteToNull, nullptr, EXCEPTION_ACCESS_VIOLATION, {1, 0}, reinterpret_cast<const void*>(&WriteToNull), 4096},
        {"read of an unmapped page", &ReadAddress, unmapped, EXCEPTION_ACCESS_VIOLATION, {0, unmappedAt},
         reinterpret_cast<const void*>(&ReadAddress), 4096},
        {"call to 0", &CallNull, nullptr, EXCEPTION_ACCESS_VIOLATION, {8, 0}, nullptr, 1},
        {"division by zero", &DivideByZero, nullptr, EXCEPTION_INT_DIVIDE_BY_ZERO, {}, reinterpret_cast<const void*>(&DivideByZero), 4096},
        {"stack overflow", &OverflowStack, nullptr, EXCEPTION_STACK_OVERFLOW, {}, reinterpret_cast<const void*>(&Recurse), 4096},
        {"past the end of a mapped file", &ReadAddress, truncated.PastEnd(), EXCEPTION_IN_PAGE_ERROR, {0, pastEnd, 0xC0000011},
         reinterpret_cast<const void*>(&ReadAddress), 4096},
        {"ud2", &IllegalInstruction, nullptr, EXCEPTION_ILLEGAL_INSTRUCTION, {}, reinterpret_cast<const void*>(&kes_test_ExecuteUd2), 1},
        {"int3", &Breakpoint, nullptr, EXCEPTION_BREAKPOINT, {}, reinterpret_cast<const void*>(&kes_test_ExecuteInt3), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaultRun run{c.fault, c.address};
        // The small stack lets the overflow case reach the guard soon, and a new thread per case
        // starts without a translator.
        HANDLE thread = CreateThread(nullptr, 256 * 1024, &RunFault, &run, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        CloseHandle(thread);
        ASSERT_TRUE(run.caught);
        EXPECT_TRUE(run.destroyed);
        const EXCEPTION_RECORD& r = run.translated.record;
        EXPECT_EQ(run.translated.code, c.code);
        EXPECT_EQ(r.ExceptionCode, c.code);
        EXPECT_FALSE(run.translated.hadContext);
        if (c.code == EXCEPTION_ACCESS_VIOLATION || c.code == EXCEPTION_IN_PAGE_ERROR) {
            ASSERT_EQ(r.NumberParameters, c.parameters.size());
            for (std::size_t i = 0; i < c.parameters.size(); ++i) EXPECT_EQ(r.ExceptionInformation[i], c.parameters[i]) << i;
        }
        // For the call to 0 the record keeps the null target, since its address is stored before
        // the handler moves the program counter back to the call.
        if (c.faultingCode)
            EXPECT_TRUE(kes::test::IsInside(r.ExceptionAddress, c.faultingCode, c.bound)) << r.ExceptionAddress;
        else
            EXPECT_EQ(r.ExceptionAddress, nullptr);
    }
}

TEST_F(ExceptionTest, TheTranslatorIsPerThreadAndTheSetterAnswersThePreviousOne) {
    EXPECT_EQ(_set_se_translator(&Translate), nullptr);
    EXPECT_EQ(_set_se_translator(&Translate), &Translate);
    // Starts non-null, so the null below proves that the new thread gave its own answer.
    _se_translator_function elsewhere = &Translate;
    std::thread([&] { elsewhere = _set_se_translator(nullptr); }).join();
    EXPECT_EQ(elsewhere, nullptr);
    EXPECT_EQ(_set_se_translator(nullptr), &Translate);
    EXPECT_EQ(_set_se_translator(nullptr), nullptr);
}

TEST_F(ExceptionTest, AThreadWithATranslatorHasItsOwnSignalStackUntilItEnds) {
    stack_t before{};
    stack_t during{};
    std::thread([&] {
        ::sigaltstack(nullptr, &before);
        _set_se_translator(&Translate);
        _set_se_translator(&Translate);  // one stack however often it is set
        ::sigaltstack(nullptr, &during);
    }).join();
    ASSERT_FALSE(during.ss_flags & SS_DISABLE);
    EXPECT_NE(during.ss_sp, before.ss_sp);
    EXPECT_GE(during.ss_size, 64u * 1024);
    // Gone with the thread.
    unsigned char resident = 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // mincore wants a page-aligned address, so the low bits are cleared; it fails with ENOMEM
    // because the stack was unmapped as the thread ended.
    void* first = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(during.ss_sp) & ~(page - 1));
    EXPECT_EQ(::mincore(first, page, &resident), -1);
    EXPECT_EQ(errno, ENOMEM);
}

// What the child of the tests below does, chosen by KES_EXCEPTION_CHILD before the tests run; it ends
// with exit code 0 only when it outlived what should have killed it.
const char kChildVariable[] = "KES_EXCEPTION_CHILD";

// Faults while the thread is still marked as translating, so the handler ends the process instead
// of translating again.
void FaultAgain(unsigned int, EXCEPTION_POINTERS*) {
    FaultContext context;
    kes::test::WriteToNull(context);
}
// Returning without a throw also makes the handler end the process.
void Return(unsigned int, EXCEPTION_POINTERS*) {}

[[noreturn]] void RunChild(const std::string& role) {
    _set_se_translator(role == "fault-in-translator" ? &FaultAgain : &Return);
    try {
        FaultContext context;
        kes::test::WriteToNull(context);
    } catch (...) {
    }
    ::_exit(0);
}

// Initialised before main, so a child never reaches the tests; without the variable this starts
// nothing.
const bool g_child = [] {
    if (const char* role = std::getenv(kChildVariable)) RunChild(role);
    return false;
}();

TEST_F(ExceptionTest, AFaultThatIsNotTranslatedEndsTheProcessWithTheSignal) {
    for (const char* role : {"fault-in-translator", "translator-returns"}) {
        SCOPED_TRACE(role);
        kes::test::ScopedEnv child(kChildVariable, role);
        kes::test::PeerProcess process({std::filesystem::read_symlink("/proc/self/exe").string()});
        ASSERT_TRUE(process.Started());
        // Death by a signal is reported as 128 plus its number, 139 for SIGSEGV; a child that
        // survived would give 0.
        EXPECT_EQ(process.WaitForExit(std::chrono::seconds(60)), 128 + SIGSEGV) << process.Output();
    }
}

}  // namespace
