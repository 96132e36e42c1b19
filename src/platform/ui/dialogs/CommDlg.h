// Common dialogs: the Open and Save As boxes. A box shows a dialog a person can use (the folder,
// its folders and the files of the chosen filter, a name, the filter); a box of a kind that
// has an answer queued through win::test is answered with it instead, without a window. Each
// request is kept.
#pragma once
#include "platform/rt/WinTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace win {

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_EXPLORER = 0x00080000;
constexpr DWORD OFN_ENABLESIZING = 0x00800000;
constexpr DWORD OFN_DONTADDTORECENT = 0x02000000;
constexpr DWORD OFN_EX_NOPLACESBAR = 0x00000001;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;

struct OPENFILENAMEW {
    DWORD lStructSize = 0;
    HWND hwndOwner = nullptr;
    HINSTANCE hInstance = nullptr;
    LPCWSTR lpstrFilter = nullptr;  // pairs of texts, each ended by a zero, the list by two
    LPWSTR lpstrCustomFilter = nullptr;
    DWORD nMaxCustFilter = 0;
    DWORD nFilterIndex = 0;  // 1-based
    LPWSTR lpstrFile = nullptr;
    DWORD nMaxFile = 0;  // characters, with the terminator
    LPWSTR lpstrFileTitle = nullptr;
    DWORD nMaxFileTitle = 0;
    LPCWSTR lpstrInitialDir = nullptr;
    LPCWSTR lpstrTitle = nullptr;
    DWORD Flags = 0;
    WORD nFileOffset = 0;
    WORD nFileExtension = 0;
    LPCWSTR lpstrDefExt = nullptr;
    LPARAM lCustData = 0;
    void* lpfnHook = nullptr;
    LPCWSTR lpTemplateName = nullptr;
    void* pvReserved = nullptr;
    DWORD dwReserved = 0;
    DWORD FlagsEx = 0;
};
using LPOPENFILENAMEW = OPENFILENAMEW*;

// TRUE with the chosen path in lpstrFile; FALSE when cancelled (CommDlgExtendedError 0) or when
// the path does not fit (FNERR_BUFFERTOOSMALL). The save form adds the default extension to a
// name without one and, with OFN_OVERWRITEPROMPT, asks before an existing file is chosen; the
// open form refuses, in place, a missing file under OFN_FILEMUSTEXIST.
BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn);
BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn);
DWORD CommDlgExtendedError();

namespace test {
// What a Save As box was asked for.
struct SaveFileRequest {
    HWND owner = nullptr;
    std::vector<std::u16string> filter;  // the texts in order
    DWORD filterIndex = 0;
    std::u16string initialFile;
    std::u16string initialDir;
    std::u16string title;
    std::u16string defaultExtension;
    DWORD flags = 0;
    DWORD flagsEx = 0;
    DWORD maxFile = 0;
};
// The next Save As box's answer: a path (with the default extension added when it has none), or
// nullopt to cancel. Boxes without a queued answer show their window.
void QueueSaveFileAnswer(std::optional<std::u16string> path);
// Every request so far in this process; the requests and any unused answers are cleared.
std::vector<SaveFileRequest> TakeSaveFileRequests();
// The same for the Open box: its answer is taken as it stands.
void QueueOpenFileAnswer(std::optional<std::u16string> path);
std::vector<SaveFileRequest> TakeOpenFileRequests();
}  // namespace test

}  // namespace win
