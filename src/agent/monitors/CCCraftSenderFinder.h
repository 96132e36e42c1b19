// The CCCraft senders, which name their own protocol: a locator script beside the agent lists
// each installation with its protocol, executable and configuration file.
#pragma once
#include "agent/monitors/SenderFinder.h"

#include <string>

class CCCraftSenderFinder : public SenderFinder {
public:
    CCCraftSenderFinder(const CKSString& protocolName, const CKSString& executable, const std::string& configFile);
    KSSENDERINFO Find() override;

    // Runs the locator script and appends one finder per installation it lists.
    static void Locate(SenderFinderList& finders);

    CKSString executable;
    std::string configFile;  // 8-bit text in the ANSI code page
};
