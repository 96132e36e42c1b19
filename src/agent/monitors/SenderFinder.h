// Discovery of the display-protocol senders installed on this desktop: one finder per protocol,
// each knowing where its sender is registered or installed, run once per agent initialisation.
#pragma once
#include "shared/broker/records/KSInstalledSenders.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <list>
#include <memory>
#include <string>

class SenderFinder {
public:
    SenderFinder(SenderProtocol protocol, const char16_t* displayName) : protocol(protocol), displayName(displayName) {}
    virtual ~SenderFinder() = default;
    // A fresh record for this protocol; a version of all zeros means "not found".
    virtual KSSENDERINFO Find() = 0;

    // The version of the file a service or class key's value names.
    KSSENDERINFO FindByService(const char16_t* keyPath, const char16_t* valueName);
    // The version of the file under the 64-bit, then the 32-bit Program Files folder.
    KSSENDERINFO FindInProgramFiles(const char16_t* relativePath);

    SenderProtocol protocol;
    CKSString name;  // every finder leaves it empty
    CKSString displayName;

protected:
    KSSENDERINFO Record() const;
};

using SenderFinderList = std::list<std::shared_ptr<SenderFinder>>;

// Fills the version only on success; file or path not found fails silently, other errors warn.
bool GetFileVersionNumbers(const SenderFinder& finder, const CKSString& path, CKSVersion& version);
// The executable a key's value names under HKLM (quoted paths lose their arguments); empty,
// with a warning, when the value is missing or names no file.
CKSString FindSenderFile(const SenderFinder& finder, const char16_t* keyPath, const char16_t* valueName);
// The folder (by CSIDL) joined with the relative path; empty when the folder is unknown.
CKSString GetProgramFilesPath(int folderId, const char16_t* relativePath);

// Clears the list, appends the nine fixed finders in their order, then the located CCCraft ones.
SenderFinderList& CreateSenderFinders(SenderFinderList& finders);
// Replaces the installed list by the records the finders find now.
void FindInstalledSenders(const SenderFinderList& finders, CKSInstalledSenders& installed);
