#include "platform/ui/window/ForeignWindowTest.h"

#include "platform/process/Process.h"
#include "platform/ui/window/SessionTable.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/window/WindowTable.h"

#include <algorithm>

namespace win::test {

using namespace ui_detail;

HWND RegisterForeignWindow(const ForeignWindow& window) {
    DWORD value = SessionTable::ReserveHandles(1);
    if (!value) return nullptr;
    ForeignRecord r;
    r.entry.hwnd = value;
    r.entry.pid = window.processId;
    // The entry names two processes: the program it stands for, and this one, which holds its
    // record.
    r.entry.via = GetCurrentProcessId();
    r.entry.foreign = true;
    r.entry.visible = window.visible;
    r.entry.rect = window.rect;
    r.entry.className = window.className;
    r.entry.title = window.title;
    Guard g(Lock());
    Foreigns().push_back(std::move(r));
    WindowTable::Publish();
    return HandleOf(value);
}

void UnregisterForeignWindow(HWND window) {
    Guard g(Lock());
    auto& f = Foreigns();
    // An unknown handle removes nothing.
    f.erase(std::remove_if(f.begin(), f.end(), [&](const ForeignRecord& r) { return r.entry.hwnd == ValueOf(window); }),
            f.end());
    WindowTable::Publish();
}

std::vector<MSG> ForeignWindowMessages(HWND window) {
    Guard g(Lock());
    ForeignRecord* r = FindForeign(ValueOf(window));
    // Returns a copy, since the record may change once the lock is released; an unknown window
    // gives an empty list.
    return r ? r->messages : std::vector<MSG>{};
}

bool ForeignWindowBroughtForward(HWND window) {
    Guard g(Lock());
    ForeignRecord* r = FindForeign(ValueOf(window));
    return r && r->broughtForward;
}

}  // namespace win::test
