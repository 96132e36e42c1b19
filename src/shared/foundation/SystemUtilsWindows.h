// The one implementation of the operating-system services, over the platform layer.
#pragma once
#include "shared/foundation/SystemUtils.h"

namespace kes {

// Has no fields: nothing is cached, so a changed module name or session shows in the next call.
// The destructor is public here while the interface's is protected and not virtual; the shared
// pointer from std::make_shared destroys the object as this concrete type, even when held as a
// SystemUtils pointer.
class SystemUtilsWindows final : public SystemUtils {
public:
    SystemUtilsWindows() = default;
    ~SystemUtilsWindows() = default;

    std::u16string GetProcessName() const override;
    ProcessInfo GetProcessInfo() const override;
    bool IsProcessRunning(const ProcessInfo& info) const override;
    std::u16string GetModulePath() const override;
    win::DWORD GetProcessId() const override;
    void OutputDebugStringW(const win::WCHAR* text) const override;
    void OutputDebugStringA(const char* text) const override;
    void OpenInputStream(win::wifstream& stream, const std::u16string& path) const override;
    void OpenAppendStream(win::wofstream& stream, const std::u16string& path) const override;
    int GetLastSocketError() const override;
    std::u16string GetExecutableExtension() const override;
    std::int64_t MakeGmTime(std::tm* time) const override;
    int SocketErrorValue() const override;
};

}  // namespace kes
