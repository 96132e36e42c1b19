// Applying the firewall model to the machine through libnftables. Everything goes into one
// table of our own, "inet kestrova", replaced in one transaction: while the current profile's
// firewall is on, every open port of the model is accepted when its exception is enabled and
// dropped when it is disabled. Nothing else is dropped (the chain's policy is accept, so a
// machine is never locked out) and no other table is touched. Program exceptions stay in the
// model: nftables cannot match inbound traffic by the program that receives it.
#pragma once
#include "platform/firewall/FirewallModel.h"

#include <string>

namespace win::detail {

// The commands that replace the table (numbers only: no name of the model reaches them).
std::string NftablesCommands(const FirewallModel& model);
// Runs them; false with libnftables' error text.
bool ApplyNftables(const FirewallModel& model, std::string& error);

// After a change: applies the model when the process runs as root and the root's settings
// ask for it, else (or when libnftables fails) warns once per process and root.
void ApplyFirewallModel(const FirewallModel& model);

}  // namespace win::detail
