// The process-wide command runner: starts a command, optionally captures its output through a
// pipe, waits for it with a time-out and logs the outcome.
#pragma once
#include "shared/foundation/SystemCommand.h"

#include <memory>

class SystemCommandWindows : public SystemCommand::Impl {
public:
    // Made on first use, never replaced.
    static std::shared_ptr<SystemCommandWindows> GetInstance();

    // Runs may overlap: each run has its own pipe handles. Output is read while the command
    // runs (at most 4095 bytes are kept, the rest is read and dropped so the command never
    // blocks on a full pipe) and reading stops at the time-out. A command still running at its
    // time-out is logged; with terminate-on-time-out it is ended and its exit code is 1,
    // otherwise the exit code is STILL_ACTIVE (259).
    SystemCommand::Result Execute(const SystemCommand::Command& command) override;

    // The command line as it is run: the program, then each argument, one blank apart, quoted by
    // Windows rules where needed. With `masked` the secret arguments read "*****".
    static CKSString BuildCommandLine(const SystemCommand::Command& command, bool masked);
};
