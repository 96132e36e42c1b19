// The firewall's state as every process of a platform root shares it: <root>/firewall/rules, a
// UTF-8 text read under a shared lock and, for a change, read, changed and replaced whole under
// an exclusive lock (<root>/firewall/rules.lock), so that the agent, the client and the
// installer's actions never lose each other's changes. A root without the file has the
// firewall on for every profile and no exceptions.
//
//     CurrentProfile=private          domain, private or public
//     NextRuleId=3
//     [Profile private]               one block per profile
//     FirewallEnabled=1
//     ExceptionsNotAllowed=0
//     NotificationsDisabled=0
//     UnicastResponsesToMulticastBroadcastDisabled=0
//     [Port]                          one block per open port
//     Port=20020
//     Protocol=6
//     Name=Kestrova USB Port
//     Enabled=1
//     [Application]                   ProcessImageFileName, Name, Enabled
//     [Rule]                          Id, Name, ApplicationName, Description, Grouping, Action,
//                                     Enabled, Protocol, Profiles
//
// Values are escaped as \\, \n, \r and \t, so one line is one value.
//
// After every change the model is applied to the machine (Nftables.h) when the process runs
// as root and <root>/firewall/settings says "nftables=1" (the root layout tool writes it for a
// machine's installation); otherwise it is kept under the root only, and the first change of
// the process says so with a warning in the Application event log (source "Firewall").
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <functional>
#include <string>
#include <vector>

namespace win::detail {

enum FwProfileIndex { kFwDomain = 0, kFwPrivate = 1, kFwPublic = 2, kFwProfileCount = 3 };

struct FwProfileState {
    bool firewallEnabled = true;
    bool exceptionsNotAllowed = false;
    bool notificationsDisabled = false;
    bool unicastResponsesDisabled = false;
};

struct FwPort {
    LONG port = 0;
    LONG protocol = 6;
    std::u16string name;
    bool enabled = true;
};

struct FwApplication {
    std::u16string imageFileName;
    std::u16string name;
    bool enabled = true;
};

struct FwRule {
    ULONG id = 0;  // identifies a rule whatever its name; given when it is added
    std::u16string name;
    std::u16string applicationName;
    std::u16string description;
    std::u16string grouping;
    LONG action = 1;
    bool enabled = false;
    LONG protocol = 256;
    LONG profiles = 0x7FFFFFFF;
};

struct FirewallModel {
    int currentProfile = kFwPrivate;
    FwProfileState profiles[kFwProfileCount];
    std::vector<FwPort> ports;
    std::vector<FwApplication> applications;
    std::vector<FwRule> rules;
    ULONG nextRuleId = 1;

    FwPort* FindPort(LONG port, LONG protocol);
    FwApplication* FindApplication(const std::u16string& imageFileName);  // without regard to case
    FwRule* FindRule(ULONG id);
    FwRule* FindRuleByName(const std::u16string& name);  // the first, without regard to case
};

// The text form above, and back; false for a text that is no model.
std::string FormatFirewallModel(const FirewallModel& model);
bool ParseFirewallModel(const std::string& text, FirewallModel& model);

// Reads the model of the current root; an HRESULT of the file error, or
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a file that is no model.
HRESULT LoadFirewallModel(FirewallModel& model);
// Reads the model, lets `change` change it and, when `change` succeeds, replaces the file and
// applies the model, all under the exclusive lock. The result is `change`'s or the file error.
HRESULT UpdateFirewallModel(const std::function<HRESULT(FirewallModel&)>& change);

}  // namespace win::detail

namespace win::test {
// Model files this process has written (every successful update counts one).
unsigned long FirewallModelWrites();
}  // namespace win::test
