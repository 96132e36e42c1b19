#include "platform/ui/dialogs/WinHelp.h"

#include <cstring>
#include <mutex>

namespace win {

namespace {

// Tables are short (one pair and the zero pair); a table without its end is read no further.
constexpr size_t kMostPairs = 4096;
// The record is for tests; a program that asks for help all day keeps only the latest.
constexpr size_t kMostRequests = 1000;

struct Requests {
    std::mutex lock;
    std::vector<test::HelpRequest> list;
};

Requests& TheRequests() {
    static Requests* r = new Requests;
    return *r;
}

}  // namespace

BOOL WinHelpW(HWND window, LPCWSTR helpFile, UINT command, ULONG_PTR data) {
    test::HelpRequest r;
    r.window = window;
    r.file = helpFile ? std::u16string(helpFile) : std::u16string();
    r.command = command;
    r.data = data;
    if ((command == HELP_WM_HELP || command == HELP_CONTEXTMENU) && data) {
        const auto* p = reinterpret_cast<const BYTE*>(data);
        for (size_t i = 0; i < kMostPairs; ++i) {
            DWORD pair[2];
            std::memcpy(pair, p + i * sizeof pair, sizeof pair);
            r.pairs.push_back(pair[0]);
            r.pairs.push_back(pair[1]);
            if (pair[0] == 0) break;
        }
    }
    Requests& all = TheRequests();
    std::lock_guard<std::mutex> g(all.lock);
    if (all.list.size() >= kMostRequests) all.list.erase(all.list.begin());
    all.list.push_back(std::move(r));
    return TRUE;
}

namespace test {

std::vector<HelpRequest> HelpRequests() {
    Requests& all = TheRequests();
    std::lock_guard<std::mutex> g(all.lock);
    return all.list;
}

void ClearHelpRequests() {
    Requests& all = TheRequests();
    std::lock_guard<std::mutex> g(all.lock);
    all.list.clear();
}

}  // namespace test

}  // namespace win
