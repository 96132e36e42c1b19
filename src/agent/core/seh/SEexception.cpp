/*
 * Turns the record of a structured exception into one line of text and defines the exception type
 * that carries such a line. Describe takes the faulting address from the record, asks the loader
 * which module holds it, and formats the code's name, the address, the module's path and its base.
 * Access violations and in-page errors then get further sentences built from the record's
 * parameters. Nothing is kept between calls, and a missing record or module gives zeros and an
 * empty path instead of a failure.
 */
#include "agent/core/seh/SEexception.h"

#include "platform/rt/ModuleInfo.h"
#include "platform/sync/Handle.h"

using namespace win;

namespace {

struct CodeName {
    DWORD code;
    const WCHAR* name;
};

// A code that is not listed here still gets a description, under the name UNKNOWN EXCEPTION.
const CodeName kCodeNames[] = {
    {EXCEPTION_DATATYPE_MISALIGNMENT, u"EXCEPTION_DATATYPE_MISALIGNMENT"},
    {EXCEPTION_BREAKPOINT, u"EXCEPTION_BREAKPOINT"},
    {EXCEPTION_SINGLE_STEP, u"EXCEPTION_SINGLE_STEP"},
    {EXCEPTION_ACCESS_VIOLATION, u"EXCEPTION_ACCESS_VIOLATION"},
    {EXCEPTION_IN_PAGE_ERROR, u"EXCEPTION_IN_PAGE_ERROR"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, u"EXCEPTION_ILLEGAL_INSTRUCTION"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, u"EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {EXCEPTION_INVALID_DISPOSITION, u"EXCEPTION_INVALID_DISPOSITION"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, u"EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, u"EXCEPTION_FLT_DENORMAL_OPERAND"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, u"EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {EXCEPTION_FLT_INEXACT_RESULT, u"EXCEPTION_FLT_INEXACT_RESULT"},
    {EXCEPTION_FLT_INVALID_OPERATION, u"EXCEPTION_FLT_INVALID_OPERATION"},
    {EXCEPTION_FLT_OVERFLOW, u"EXCEPTION_FLT_OVERFLOW"},
    {EXCEPTION_FLT_STACK_CHECK, u"EXCEPTION_FLT_STACK_CHECK"},
    {EXCEPTION_FLT_UNDERFLOW, u"EXCEPTION_FLT_UNDERFLOW"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, u"EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {EXCEPTION_INT_OVERFLOW, u"EXCEPTION_INT_OVERFLOW"},
    {EXCEPTION_PRIV_INSTRUCTION, u"EXCEPTION_PRIV_INSTRUCTION"},
    {EXCEPTION_STACK_OVERFLOW, u"EXCEPTION_STACK_OVERFLOW"},
};

const WCHAR* NameOf(unsigned int code) {
    for (const CodeName& entry : kCodeNames)
        if (entry.code == code) return entry.name;
    return u"UNKNOWN EXCEPTION";
}

const WCHAR* OperationName(ULONG_PTR operation) {
    switch (operation) {
    case 0: return u"read";
    case 1: return u"write";
    case 8: return u"user-mode data execution prevention (DEP) violation";
    default: return u"unknown";
    }
}

}  // namespace

SEexception::SEexception(const CKSString& message) : message(message) {}

SEexception::SEexception(const SEexception& other) : std::exception(other), message(other.message) {}

SEexception::~SEexception() = default;

const char* SEexception::what() const noexcept { return ""; }

CKSString SEexception::Describe(EXCEPTION_POINTERS* pointers, bool structured, unsigned int code) {
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    const PVOID address = record ? record->ExceptionAddress : nullptr;
    // Parameters the record does not carry count as 0.
    auto parameter = [record](DWORD index) -> ULONG_PTR {
        // NumberParameters comes from the record, so the array's own capacity bounds the index as
        // well.
        return record && index < record->NumberParameters && index < EXCEPTION_MAXIMUM_PARAMETERS
                   ? record->ExceptionInformation[index]
                   : 0;
    };

    WCHAR path[MAX_PATH + 1] = {};
    ULONG_PTR base = 0;
    HMODULE module = nullptr;
    // FROM_ADDRESS makes the second argument an address inside a module instead of a name, hence
    // the cast. UNCHANGED_REFCOUNT takes no reference, so no FreeLibrary has to follow.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module)) {
        MODULEINFO info{};
        if (K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info))
            base = reinterpret_cast<ULONG_PTR>(info.lpBaseOfDll);
        if (K32GetModuleFileNameExW(GetCurrentProcess(), module, path, MAX_PATH) == 0) path[0] = 0;
    }

    // The addresses are printed whole: a 32-bit %x would name the wrong place.
    CKSString text;
    // Without structured the name is empty but the spaces around it stay, so the text starts with
    // "SE", two spaces and "at address".
    text.Format(u"SE %s at address 0x%I64x inside %s loaded at base address 0x%I64x.",
                structured ? NameOf(code) : u"", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(address)),
                path, static_cast<unsigned long long>(base));
    if (structured && (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR)) {
        CKSString appended;
        appended.Format(u" Invalid operation: %s at address 0x%I64x.", OperationName(parameter(0)),
                    static_cast<unsigned long long>(parameter(1)));
        text += appended;
    }
    // An in-page error passes both tests, so its status follows the access sentence. The status is
    // printed as a signed 32-bit number: 0xC000009C becomes -1073741668.
    if (structured && code == EXCEPTION_IN_PAGE_ERROR) {
        CKSString appended;
        appended.Format(u" Underlying NTSTATUS code that resulted in the exception %d.", static_cast<int>(parameter(2)));
        text += appended;
    }
    return text;
}
