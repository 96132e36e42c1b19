// The operating-system services the logger, the date-time values, the HTTP client and the TLS
// wrapper need, behind one interface with one process-wide implementation.
#pragma once
#include "platform/file/FileStream.h"
#include "platform/rt/WinTypes.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace kes {

// A program as the process list shows it: its executable name and the session it runs in.
struct ProcessInfo {
    std::u16string executableName;  // "KestrovaDesktop.exe"
    win::DWORD sessionId = 0;
};

class SystemUtils {
public:
    // The program file's name without folder and extension.
    virtual std::u16string GetProcessName() const = 0;
    // The executable name and the session of this process (0 when it cannot be read).
    virtual ProcessInfo GetProcessInfo() const = 0;
    // Whether a process of that executable name (case ignored, as Windows compares file names)
    // runs in that session; session 0 means any session, and a session-0 process counts for all.
    virtual bool IsProcessRunning(const ProcessInfo& info) const = 0;
    virtual std::u16string GetModulePath() const = 0;
    virtual win::DWORD GetProcessId() const = 0;
    // The debugger output, each serialised by its own process-wide mutex.
    virtual void OutputDebugStringW(const win::WCHAR* text) const = 0;
    virtual void OutputDebugStringA(const char* text) const = 0;
    // Open with shared access; failure sets the stream's fail state (which throws when its
    // exception mask asks for it).
    virtual void OpenInputStream(win::wifstream& stream, const std::u16string& path) const = 0;
    virtual void OpenAppendStream(win::wofstream& stream, const std::u16string& path) const = 0;
    virtual int GetLastSocketError() const = 0;
    virtual std::u16string GetExecutableExtension() const = 0;
    // The time of a broken-down UTC time, without any local-time adjustment.
    virtual std::int64_t MakeGmTime(std::tm* time) const = 0;
    virtual int SocketErrorValue() const = 0;

    // The process-wide instance, made on first use and released at exit.
    static std::shared_ptr<SystemUtils> GetInstance();

protected:
    ~SystemUtils() = default;  // never deleted through the interface
};

}  // namespace kes
