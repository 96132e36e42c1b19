// The platform root: the one folder under which every stand-in keeps its state.
#pragma once
#include <functional>
#include <string>

namespace win {

// $KESTROVA_ROOT, else /var/lib/kestrova for root and ~/.local/state/kestrova for others.
// Created on first use. Read afresh on every call so a test can move it.
std::string PlatformRoot();

// A path below the root ("registry/HKLM.db"); its parent folders are created.
std::string PlatformPath(const std::string& relative);

namespace test {
// Areas that cache state derived from the root register a reset here; the test
// fixture calls RootChanged() whenever it installs or removes a root.
void OnRootChanged(std::function<void()> reset);
void RootChanged();
}  // namespace test

}  // namespace win
