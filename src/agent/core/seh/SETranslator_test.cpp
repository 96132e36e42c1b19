#include "agent/core/seh/SETranslator.h"

#include "agent/core/seh/SEexception.h"
#include "platform/file/Path.h"
#include "platform/process/Thread.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "support/Faults.h"
#include "support/PeerProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

using kes::test::FaultContext;

std::string Hex(std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// One fault: the function that raises it, the function whose code faults (they differ for the
// stack overflow), the name the message must give and the invalid-operation text it must end
// with ("" for none).
struct FaultCase {
    const char* label;
    int (*fault)(FaultContext&);
    const void* faultingCode;
    const char* name;
    std::string tail;
    volatile char* address = nullptr;
    std::size_t bound = 4096;  // how far into faultingCode the instruction may lie
};

// Runs the case twice on a thread of its own (a small stack, so the overflow comes soon) that
// installed the translator: a thread that translated one fault must be able to translate the
// next. Gives the messages caught and whether the scope object went each time.
struct FaultRun {
    const FaultCase* c = nullptr;
    std::string messages[2];
    bool destroyed[2] = {false, false};
};

win::DWORD RunFaults(void* parameter) {
    auto& run = *static_cast<FaultRun*>(parameter);
    InstallSETranslator();
    for (int round = 0; round < 2; ++round) {
        FaultContext context;
        context.address = run.c->address;
        try {
            run.c->fault(context);
            run.messages[round] = "(no fault)";
        } catch (const SEexception& e) {
            EXPECT_STREQ(e.what(), "");
            run.messages[round] = e.message.ToStdString();
        }
        run.destroyed[round] = context.destroyed;
    }
    return 0;
}

class SETranslatorTest : public kes::test::TempRoot {};

TEST_F(SETranslatorTest, RealFaultsBecomeExceptionsThatNameTheFaultAndItsModule) {
    volatile char* const unmapped = kes::test::UnmappedPage();
    kes::test::TruncatedMapping truncated(RootPath() + "/cut-short.bin");
    ASSERT_NE(truncated.PastEnd(), nullptr);
    const std::string unmappedHex = Hex(reinterpret_cast<std::uintptr_t>(unmapped));
    const std::string pastEndHex = Hex(reinterpret_cast<std::uintptr_t>(truncated.PastEnd()));

    using namespace kes::test;
    FaultCase cases[] = {
        {"write to address 0", &WriteToNull, reinterpret_cast<const void*>(&WriteToNull), "EXCEPTION_ACCESS_VIOLATION",
         " Invalid operation: write at address 0x0."},
        {"read of an unmapped page", &ReadAddress, reinterpret_cast<const void*>(&ReadAddress), "EXCEPTION_ACCESS_VIOLATION",
         " Invalid operation: read at address 0x" + unmappedHex + ".", unmapped},
        {"integer division by zero", &DivideByZero, reinterpret_cast<const void*>(&DivideByZero),
         "EXCEPTION_INT_DIVIDE_BY_ZERO", ""},
        {"unbounded recursion", &OverflowStack, reinterpret_cast<const void*>(&Recurse), "EXCEPTION_STACK_OVERFLOW", ""},
        {"read past the end of a cut mapped file", &ReadAddress, reinterpret_cast<const void*>(&ReadAddress),
         "EXCEPTION_IN_PAGE_ERROR",
         " Invalid operation: read at address 0x" + pastEndHex +
             ". Underlying NTSTATUS code that resulted in the exception -1073741807.",
         truncated.PastEnd()},
        {"ud2", &IllegalInstruction, reinterpret_cast<const void*>(&kes_test_ExecuteUd2), "EXCEPTION_ILLEGAL_INSTRUCTION", "",
         nullptr, 1},
        {"int3", &Breakpoint, reinterpret_cast<const void*>(&kes_test_ExecuteInt3), "EXCEPTION_BREAKPOINT", "", nullptr,
         1},
    };

    win::WCHAR path[win::MAX_PATH + 1] = {};
    ASSERT_GT(win::GetModuleFileNameW(nullptr, path, win::MAX_PATH), 0u);
    const std::string program = win::Utf16ToUtf8(path);
    const std::string base = Hex(reinterpret_cast<std::uintptr_t>(win::GetModuleHandleW(nullptr)));

    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.label);
        FaultRun run;
        run.c = &c;
        win::HANDLE thread = win::CreateThread(nullptr, 256 * 1024, &RunFaults, &run, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(win::WaitForSingleObject(thread, 60000), win::WAIT_OBJECT_0);
        win::DWORD exitCode = 1;
        EXPECT_TRUE(win::GetExitCodeThread(thread, &exitCode));
        EXPECT_EQ(exitCode, 0u);  // the exception was caught where the entry caught it
        win::CloseHandle(thread);

        for (int round = 0; round < 2; ++round) {
            const std::string& message = run.messages[round];
            EXPECT_TRUE(run.destroyed[round]);
            const std::string head = std::string("SE ") + c.name + " at address 0x";
            ASSERT_EQ(message.compare(0, head.size(), head), 0) << message;
            std::size_t used = 0;
            const std::uintptr_t address = std::stoull(message.substr(head.size()), &used, 16);
            // The faulting instruction, not the address it touched.
            EXPECT_TRUE(kes::test::IsInside(reinterpret_cast<const void*>(address), c.faultingCode, c.bound))
                << message;
            EXPECT_EQ(message.substr(head.size() + used),
                      " inside " + program + " loaded at base address 0x" + base + "." + c.tail);
        }
    }
}

// What the child of the tests below does, chosen by KES_SEH_CHILD before the tests run: it ends with
// exit code 0 only when it outlived what should have killed it.
const char kChildVariable[] = "KES_SEH_CHILD";

[[noreturn]] void RunChild(const std::string& role) {
    InstallSETranslator();
    if (role == "fault-without-translator") {
        std::thread([] {
            FaultContext context;
            kes::test::WriteToNull(context);
        }).join();
    } else if (role == "sent-signal") {
        try {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
            char c;
            while (::read(0, &c, 1) > 0) {
            }
        } catch (const SEexception&) {
            std::fputs("translated\n", stdout);
        }
    }
    std::fflush(stdout);
    ::_exit(0);
}

const bool g_child = [] {
    if (const char* role = std::getenv(kChildVariable)) RunChild(role);
    return false;
}();

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST_F(SETranslatorTest, AFaultOnAThreadWithoutTranslatorEndsTheProcessWithTheSignal) {
    kes::test::ScopedEnv role(kChildVariable, "fault-without-translator");
    kes::test::PeerProcess child({SelfPath()});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.WaitForExit(std::chrono::seconds(60)), 128 + SIGSEGV) << child.Output();
}

TEST_F(SETranslatorTest, ASegvSentFromOutsideIsNotTranslated) {
    kes::test::ScopedEnv role(kChildVariable, "sent-signal");
    kes::test::PeerProcess child({SelfPath()});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitForOutput("ready", std::chrono::seconds(60))) << child.Output();
    ASSERT_EQ(::kill(child.Pid(), SIGSEGV), 0);
    EXPECT_EQ(child.WaitForExit(std::chrono::seconds(60)), 128 + SIGSEGV) << child.Output();
    EXPECT_EQ(child.Output().find("translated"), std::string::npos);
}

}  // namespace
