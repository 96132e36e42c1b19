// A setup fetched from a broker, as the agent's upgrade and the update service handle it: kept
// in a folder only this account can write, checked for the expected publisher's signature, and
// started as the very file that was checked.
#pragma once
#include "platform/process/Process.h"
#include "platform/rt/WinTypes.h"

#include <cstdint>
#include <string>

// The text after the last "/" or "\" of a path (the whole text when it has neither).
std::u16string KSSetupFileName(const win::WCHAR* path);
// A name that can only name a file inside its folder, and can be quoted on a command line.
bool KSIsPlainFileName(const std::u16string& name);

// A private folder of this account (mode 0700), made when missing; refused when it is a link or
// another account's. An open descriptor of it, or -1 with the last error.
int KSOpenSetupFolder(const std::u16string& folder);
// A new private folder made exclusively inside `parent`, with a name of its own: its path in
// `made` and an open descriptor, or -1 with the last error.
int KSMakeSetupFolder(const std::u16string& parent, std::u16string& made);
// Writes the setup as a new file (O_CREAT|O_EXCL|O_NOFOLLOW), read-only and runnable by its
// owner; a leftover under the name is removed first, never followed. False with the last error.
bool KSSaveSetupFile(int folder, const std::u16string& name, const char* bytes, std::uint64_t size);

// The outcome of a setup's signature check.
struct KSSetupCheck {
    bool passed = false;
    bool noPublisher = false;     // neither a signed program nor a publisher certificate
    win::LONG trust = 0;          // WinVerifyTrust's answer for the setup
    bool otherPublisher = false;  // validly signed, by someone else
};
// The setup passes when it carries a valid signature that the machine trusts, by the expected
// publisher: the running program's signer when it is signed, else the trust folder's
// "publisher.cer". `programLabel` names the program in the line of a program whose own
// signature fails ("agent").
KSSetupCheck KSCheckSetupFile(const std::u16string& path, const win::WCHAR* programLabel);

// Starts the checked file by its full path as the application name, with the command line
// given (which names it first, quoted).
bool KSStartSetupFile(const std::u16string& path, const std::u16string& commandLine, win::DWORD creationFlags,
                      win::PROCESS_INFORMATION& process);
