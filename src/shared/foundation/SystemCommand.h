// A command to run and what it gave back, and the interface of the runner that runs it.
#pragma once
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

class SystemCommand {
public:
    // The six run settings a command is made from.
    struct Options {
        std::uint8_t returnCommandLine = 0;  // copy the built command line into the result
        std::uint8_t captureOutput = 0;      // keep what the command writes to its output and errors
        std::uint8_t log = 0;                // log the command and its outcome
        std::uint32_t timeout = 0;           // milliseconds; 0 waits 10000 ms
        std::uint8_t terminateOnTimeout = 0;
        std::uint8_t noWindow = 0;
    };

    // What to run: a program and its arguments, each passed to the program as one argument
    // (the runner quotes them; nothing goes through a shell).
    class Command {
    public:
        explicit Command(const Options& options)
            : returnCommandLine(options.returnCommandLine), captureOutput(options.captureOutput),
              log(options.log), timeout(options.timeout), terminateOnTimeout(options.terminateOnTimeout),
              noWindow(options.noWindow) {}

        Command& SetProgram(const CKSString& value) {
            program = value;
            return *this;
        }
        Command& AddArgument(const CKSString& argument) {
            arguments.AddTail(argument);
            secret.AddTail(false);
            return *this;
        }
        // An argument that must never reach a log (a password, a key): masked in the log line.
        Command& AddSecretArgument(const CKSString& argument) {
            arguments.AddTail(argument);
            secret.AddTail(true);
            return *this;
        }

        CKSString program;
        CKSList<CKSString> arguments;
        CKSList<bool, bool> secret;  // one flag per argument, in the same order
        std::uint8_t returnCommandLine;
        std::uint8_t captureOutput;
        std::uint8_t log;
        std::uint32_t timeout;
        std::uint8_t terminateOnTimeout;
        std::uint8_t noWindow;
    };

    struct Result {
        CKSString commandLine;       // empty unless asked for
        CKSString output;            // empty unless captured
        std::int32_t exitCode = -1;  // -1 until the process's exit code is known
    };

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual Result Execute(const Command& command) = 0;
    };
};
