// Downloaded programs that the system runs: saved where no one else can change them, and
// started only when their signature names the expected publisher. The agent's upgrade and the
// client's update share these rules.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdint>
#include <string>

// The private folder (Windows-form path): made on first use with mode 0700; refused when it is
// a link or belongs to another account. An open descriptor of it, or -1 with the last error.
int KSOpenPrivateFolder(const std::u16string& folder);
// Writes the bytes as a new file of this account in the folder, read-only afterwards; a
// leftover of the same name goes first, and a link planted under the name is removed, never
// followed. False with the last error.
bool KSSaveFileExclusive(int folder, const std::string& name, const char* bytes, std::uint64_t size);
// The signature check of a file (WinVerifyTrust's result); with `signer`, the DER certificate
// of the signer of a file that passed.
win::LONG KSVerifyFileSignature(const std::u16string& path, std::string* signer);
// Whose programs may be run: the signer of the running program when it is signed, else the
// trust folder's "publisher.cer"; empty when there is neither.
std::string KSGetExpectedPublisher();
