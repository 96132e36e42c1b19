// Common dialogs: the Save As box. There is no file dialog on screen here: a box is answered
// through win::test (a chosen path, or cancel when nothing was queued), and each request is kept.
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
// the path does not fit (FNERR_BUFFERTOOSMALL).
BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn);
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
// The next box's answer: a path (with the default extension added when it has none), or
// nullopt to cancel. Boxes without a queued answer cancel.
void QueueSaveFileAnswer(std::optional<std::u16string> path);
// Every request so far in this process; the requests and any unused answers are cleared.
std::vector<SaveFileRequest> TakeSaveFileRequests();
}  // namespace test

}  // namespace win
