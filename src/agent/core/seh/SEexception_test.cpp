/*
 * Checks the text of Describe against records filled in by hand, and the copying of the exception.
 * No fault is raised: the tests set the code, address and parameters themselves and compare the
 * whole string, so spacing and punctuation count too. The expected path and base are asked of the
 * running process, since they can differ from run to run.
 */
#include "agent/core/seh/SEexception.h"

#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/mman.h>

namespace {

// Lower case without leading zeros, as Describe prints its addresses, so the two can be compared
// as text.
std::string Hex(std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Never called; its address serves as a fault address that lies within this program's module.
void SomeCode() {}

class SEexceptionTest : public kes::test::TempRoot {};

// Records for codes that cannot be provoked here, at an address inside this program.
TEST_F(SEexceptionTest, DescribeNamesTheCodeAndAppendsTheAccessAndStatus) {
    win::WCHAR path[win::MAX_PATH + 1] = {};
    ASSERT_GT(win::GetModuleFileNameW(nullptr, path, win::MAX_PATH), 0u);
    const void* address = reinterpret_cast<const void*>(&SomeCode);
    const std::string where = "at address 0x" + Hex(reinterpret_cast<std::uintptr_t>(address)) + " inside " +
                              win::Utf16ToUtf8(path) + " loaded at base address 0x" +
                              Hex(reinterpret_cast<std::uintptr_t>(win::GetModuleHandleW(nullptr))) + ".";
    // Needs more than 32 bits, so a description that cut addresses to 32 bits would fail the
    // comparison.
    const std::uintptr_t accessed = 0x7ffe12345678;

    struct Case {
        win::DWORD code;
        bool structured;
        std::vector<win::ULONG_PTR> parameters;
        std::string expected;
    };
    // The last case carries the same code and parameters as the second but is not structured: the
    // name vanishes, leaving two spaces, and nothing is appended.
    const Case cases[] = {
        {0x12345678, true, {}, "SE UNKNOWN EXCEPTION " + where},
        {0xC0000006, true, {1, accessed, 0xC000009C},
         "SE EXCEPTION_IN_PAGE_ERROR " + where +
             " Invalid operation: write at address 0x7ffe12345678. Underlying NTSTATUS code that resulted in the "
             "exception -1073741668."},
        {0xC0000005, true, {8, accessed},
         "SE EXCEPTION_ACCESS_VIOLATION " + where +
             " Invalid operation: user-mode data execution prevention (DEP) violation at address 0x7ffe12345678."},
        {0xC0000005, true, {3, 0}, "SE EXCEPTION_ACCESS_VIOLATION " + where + " Invalid operation: unknown at address 0x0."},
        {0xC0000092, true, {}, "SE EXCEPTION_FLT_STACK_CHECK " + where},
        {0xC0000006, false, {1, accessed, 0xC000009C}, "SE  " + where},
    };
    for (const Case& c : cases) {
        win::EXCEPTION_RECORD record{};
        record.ExceptionCode = c.code;
        record.ExceptionAddress = const_cast<void*>(address);
        record.NumberParameters = static_cast<win::DWORD>(c.parameters.size());
        for (std::size_t i = 0; i < c.parameters.size(); ++i) record.ExceptionInformation[i] = c.parameters[i];
        // Describe reads only the exception record, so the context record can be null.
        win::EXCEPTION_POINTERS pointers{&record, nullptr};
        EXPECT_EQ(SEexception::Describe(&pointers, c.structured, c.code).ToStdString(), c.expected);
    }
}

TEST_F(SEexceptionTest, AnAddressOutsideEveryModuleNamesNoModule) {
    // Mapped memory that no module was loaded into, so the module lookup fails for a valid address
    // as it does for null.
    void* heap = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(heap, MAP_FAILED);
    for (void* address : {static_cast<void*>(nullptr), heap}) {
        win::EXCEPTION_RECORD record{};
        record.ExceptionCode = 0xC0000005;
        record.ExceptionAddress = address;
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = 8;
        record.ExceptionInformation[1] = reinterpret_cast<win::ULONG_PTR>(address);
        win::EXCEPTION_POINTERS pointers{&record, nullptr};
        const std::string hex = Hex(reinterpret_cast<std::uintptr_t>(address));
        EXPECT_EQ(SEexception::Describe(&pointers, true, record.ExceptionCode).ToStdString(),
                  "SE EXCEPTION_ACCESS_VIOLATION at address 0x" + hex +
                      " inside  loaded at base address 0x0. Invalid operation: user-mode data execution prevention "
                      "(DEP) violation at address 0x" + hex + ".");
    }
    ::munmap(heap, 4096);
}

TEST_F(SEexceptionTest, ACopyCarriesTheMessageAndWhatStaysEmpty) {
    const SEexception original(CKSString(u"SE EXCEPTION_BREAKPOINT at address 0x1."));
    const SEexception copy(original);
    EXPECT_EQ(copy.message, original.message);
    EXPECT_STREQ(copy.what(), "");
    // Through the base class the call is virtual and must still reach the empty text.
    const std::exception& base = copy;
    EXPECT_STREQ(base.what(), "");
}

}  // namespace
