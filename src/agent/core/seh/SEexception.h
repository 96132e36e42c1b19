// The exception that carries a structured exception (a processor fault) translated on the
// faulting thread, with a readable description of the fault.
#pragma once
#include "platform/rt/Exception.h"
#include "shared/foundation/KSString.h"

#include <exception>

class SEexception : public std::exception {
public:
    explicit SEexception(const CKSString& message);
    SEexception(const SEexception& other);
    ~SEexception() override;

    // Empty: the description is the message.
    const char* what() const noexcept override;

    // "SE <name> at address 0x<address> inside <module path> loaded at base address 0x<base>.",
    // for access violations and in-page errors followed by the access and, for in-page errors,
    // the underlying status. Without structured the name is empty and nothing is appended.
    static CKSString Describe(win::EXCEPTION_POINTERS* pointers, bool structured, unsigned int code);

    CKSString message;
};
