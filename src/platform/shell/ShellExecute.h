// shell32: ShellExecuteW. "open" (or no verb) of a URL, a document or a folder hands it to
// xdg-open as one argument, never through a shell; of a program it starts the program through
// CreateProcessW with the parameters as its command line.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <optional>
#include <string>
#include <vector>

namespace win {

constexpr INT_PTR SE_ERR_FNF = 2;
constexpr INT_PTR SE_ERR_PNF = 3;
constexpr INT_PTR SE_ERR_ACCESSDENIED = 5;
constexpr INT_PTR SE_ERR_OOM = 8;
constexpr INT_PTR SE_ERR_NOASSOC = 31;

// Above 32 on success; 2 for a file that is not there, 3 for a folder that is not, 5 when it
// may not be run, SE_ERR_NOASSOC when nothing can open it (no xdg-open, an opener that failed,
// a verb other than "open").
HINSTANCE ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand);

namespace test {

struct ShellExecuteCall {
    HWND window = nullptr;
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    INT show = 0;
};

// While on, calls are recorded.
void RecordShellExecute(bool on);
std::vector<ShellExecuteCall> ShellExecuteCalls();
// Calls answer this without opening anything; nullopt opens for real again.
void SetShellExecuteAnswer(std::optional<INT_PTR> answer);
// The opener of URLs and documents (a Linux path); empty is xdg-open from PATH.
void SetShellOpener(const std::string& path);

}  // namespace test

}  // namespace win
