// The USB redirector stand-in in a test's root: its library in the system folder, its override
// and its call record.
#pragma once
#include <string>
#include <vector>

namespace kes::test {

enum class UsbRedirectorBuild { Full, WithoutServiceCall };

// Copies usbrdrapi.dll into the root's system folder, with its version record unless version
// is null.
void InstallUsbRedirector(const char* version = "6.12.0.0", UsbRedirectorBuild build = UsbRedirectorBuild::Full);

// Puts the redirector's service program into the root's system folder as
// "ksusbredirectorsrv.exe" with its version record, and defines the service with that ImagePath.
void InstallUsbRedirectorService(const char* version = "6.12.0.0");
// Stops the service when it runs and waits until it has (every test that starts it calls this
// before its root goes).
void StopUsbRedirectorService();

// Replaces the redirector's override at once (the library sees one whole file); empty text
// with remove removes it.
void WriteUsbOverride(const std::string& text);
void RemoveUsbOverride();

// The redirector's call record, one call a line ("urShareDeviceEx 3 1 -> 1").
std::vector<std::string> UsbCalls();

}  // namespace kes::test
