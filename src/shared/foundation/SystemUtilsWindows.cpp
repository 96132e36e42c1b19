/*
 * Answers the SystemUtils interface with calls into the Win32 layer. The path of the running
 * module is where a program's identity starts: GetProcessName cuts it down to a bare name, and
 * GetProcessInfo adds extension and session, which gives a value IsProcessRunning can look up in a
 * process snapshot. The object has no fields. The state kept here is the shared instance and the
 * two mutexes for debug output.
 */
#include "shared/foundation/SystemUtilsWindows.h"

#include "platform/file/Path.h"
#include "platform/process/DebugOutput.h"
#include "platform/process/Process.h"
#include "platform/process/Toolhelp.h"
#include "platform/sync/Handle.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <mutex>

namespace kes {
namespace {

// Wide and narrow output lock separate mutexes, so a wide call waits for other wide calls but not
// for a narrow one. Being function-local, each mutex exists by the time it is first locked.
std::mutex& DebugWideLock() {
    static std::mutex m;
    return m;
}
std::mutex& DebugNarrowLock() {
    static std::mutex m;
    return m;
}

// Closes the snapshot on every way out.
struct SnapshotScope {
    // A failed snapshot is INVALID_HANDLE_VALUE, not null, so that is the value left unclosed.
    win::HANDLE handle;
    ~SnapshotScope() {
        if (handle != win::INVALID_HANDLE_VALUE) win::CloseHandle(handle);
    }
};

}  // namespace

std::shared_ptr<SystemUtils> SystemUtils::GetInstance() {
    // A function-local static: made once even when two threads ask first at the same time.
    static std::shared_ptr<SystemUtils> instance = std::make_shared<SystemUtilsWindows>();
    return instance;
}

std::u16string SystemUtilsWindows::GetModulePath() const {
    win::WCHAR buffer[win::MAX_PATH];
    const win::DWORD n = win::GetModuleFileNameW(nullptr, buffer, win::MAX_PATH);
    // A path that was cut returns n == MAX_PATH, and MAX_PATH - 1 characters are kept, without the
    // terminator. Failure returns 0 and gives an empty string.
    return std::u16string(buffer, n < static_cast<win::DWORD>(win::MAX_PATH) ? n : win::MAX_PATH - 1);
}

std::u16string SystemUtilsWindows::GetProcessName() const {
    std::u16string name = GetModulePath();
    std::size_t cut = name.find_last_of(u"\\/");
    if (cut != std::u16string::npos)
        name.erase(0, cut + 1);
    else if (name.size() >= 2 && name[1] == u':')
        name.erase(0, 2);  // "C:file.exe": the root name goes too
    // The folder or drive has to be gone by now, or the drive's colon would be taken for a
    // stream's. "C:\a\file.exe:stream:$DATA" becomes "file.exe:stream:$DATA", then "file.exe",
    // then "file".
    const std::size_t colon = name.find(u':');
    if (colon != std::u16string::npos) name.resize(colon);  // alternate data stream
    if (name != u"." && name != u"..") {
        // A dot at position 0 belongs to the name, so ".profile" stays whole.
        const std::size_t dot = name.find_last_of(u'.');
        if (dot != std::u16string::npos && dot != 0) name.resize(dot);
    }
    return name;
}

ProcessInfo SystemUtilsWindows::GetProcessInfo() const {
    ProcessInfo info;
    info.executableName = GetProcessName() + GetExecutableExtension();
    win::DWORD session = 0;
    info.sessionId = win::ProcessIdToSessionId(win::GetCurrentProcessId(), &session) ? session : 0;
    return info;
}

bool SystemUtilsWindows::IsProcessRunning(const ProcessInfo& info) const {
    SnapshotScope snap{win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0)};
    if (snap.handle == win::INVALID_HANDLE_VALUE) return false;
    win::PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize holds the structure's size.
    entry.dwSize = sizeof(entry);
    for (win::BOOL more = win::Process32FirstW(snap.handle, &entry); more;
         more = win::Process32NextW(snap.handle, &entry)) {
        if (win::_wcsicmp(entry.szExeFile, info.executableName.c_str()) != 0) continue;
        if (info.sessionId == 0) return true;
        win::DWORD session = 0;
        // A process whose session cannot be read counts only for "any session".
        if (!win::ProcessIdToSessionId(entry.th32ProcessID, &session)) continue;
        if (session == 0 || session == info.sessionId) return true;
    }
    return false;
}

win::DWORD SystemUtilsWindows::GetProcessId() const { return win::GetCurrentProcessId(); }

void SystemUtilsWindows::OutputDebugStringW(const win::WCHAR* text) const {
    std::lock_guard<std::mutex> g(DebugWideLock());
    win::OutputDebugStringW(text);
}

void SystemUtilsWindows::OutputDebugStringA(const char* text) const {
    std::lock_guard<std::mutex> g(DebugNarrowLock());
    win::OutputDebugStringA(text);
}

void SystemUtilsWindows::OpenInputStream(win::wifstream& stream, const std::u16string& path) const {
    stream.open(path, std::ios_base::in);
}

void SystemUtilsWindows::OpenAppendStream(win::wofstream& stream, const std::u16string& path) const {
    // Appending creates a missing file and keeps the text already in it.
    stream.open(path, std::ios_base::out | std::ios_base::app);
}

// Winsock keeps its error in the thread's last error, as WSAGetLastError reads it on Windows.
int SystemUtilsWindows::GetLastSocketError() const { return static_cast<int>(win::GetLastError()); }

std::u16string SystemUtilsWindows::GetExecutableExtension() const { return u".exe"; }

std::int64_t SystemUtilsWindows::MakeGmTime(std::tm* time) const {
    // timegm reads the fields as UTC whatever TZ says, and may normalise them in the caller's
    // structure.
    return static_cast<std::int64_t>(::timegm(time));
}

int SystemUtilsWindows::SocketErrorValue() const { return -1; }

}  // namespace kes
