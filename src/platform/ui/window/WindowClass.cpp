// Window classes (declared in Window.h).
#include "platform/rt/WinError.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/window/WindowTable.h"

#include <algorithm>

namespace win {

using namespace ui_detail;

namespace ui_detail {

namespace {
// Keeps the session state's list of registered window classes and answers questions about them.
// Registration appends a record that owns copies of the caller's strings; unregistering and the
// info query find that record again through one shared lookup by folded name or atom. The list is
// read and changed under the window system's lock, which the lookup expects its caller to hold
// already. A window's class name comes from its own class record, or from the session's window
// table when the window is not found here.
bool IsAtom(LPCWSTR name) { return reinterpret_cast<ULONG_PTR>(name) < 0x10000; }
bool Matches(const ClassRec& c, LPCWSTR name) {
    if (IsAtom(name)) return c.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    return c.key == FoldCase(name);
}
}  // namespace

// Two passes make a module's own class win over a global one of the same name, whichever was
// registered first.
std::shared_ptr<ClassRec> FindClass(LPCWSTR name, HINSTANCE instance, bool exactInstance) {
    if (!name) return nullptr;
    auto& cs = S().classes;
    for (auto& c : cs)
        if (Matches(*c, name) && !(c->wc.style & CS_GLOBALCLASS) && c->wc.hInstance == instance) return c;
    for (auto& c : cs)
        if (Matches(*c, name) && (c->wc.style & CS_GLOBALCLASS) && (!exactInstance || c->wc.hInstance == instance))
            return c;
    // An exact search stops before the predefined classes, so UnregisterClassW reports those as
    // not existing.
    return exactInstance ? nullptr : FindSystemClass(name);
}

}  // namespace ui_detail

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    // The test for an atom comes before lpszClassName[0] because a value below 0x10000 is a
    // number, not an address to read.
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || wc->cbClsExtra < 0 || wc->cbWndExtra < 0 ||
        wc->cbClsExtra > 40000 || wc->cbWndExtra > 40000 ||
        (reinterpret_cast<ULONG_PTR>(wc->lpszClassName) >= 0x10000 && !wc->lpszClassName[0])) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (reinterpret_cast<ULONG_PTR>(wc->lpszClassName) < 0x10000) {
        SetLastError(ERROR_INVALID_PARAMETER);   // a new class needs a name
        return 0;
    }
    Guard g(Lock());
    auto& cs = S().classes;
    std::u16string key = FoldCase(wc->lpszClassName);
    for (auto& c : cs) {
        if (c->key != key) continue;
        // Two modules may share a name unless both classes are global. Within one module a name is
        // taken whatever the styles.
        bool global = (wc->style & CS_GLOBALCLASS) && (c->wc.style & CS_GLOBALCLASS);
        if (global || c->wc.hInstance == wc->hInstance) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto c = std::make_shared<ClassRec>();
    c->name = wc->lpszClassName;
    c->key = key;
    c->wc = *wc;
    if (wc->lpszMenuName) {
        c->menuIsId = reinterpret_cast<ULONG_PTR>(wc->lpszMenuName) < 0x10000;
        if (!c->menuIsId) c->menuName = wc->lpszMenuName;
    }
    // The record's structure must point at the record's own strings, since the caller's may go
    // away after the call. The record is shared and stays put when the list grows, so these
    // pointers hold.
    c->wc.lpszClassName = c->name.c_str();
    c->wc.lpszMenuName = c->menuIsId ? wc->lpszMenuName : (wc->lpszMenuName ? c->menuName.c_str() : nullptr);
    c->extra.assign(static_cast<std::size_t>(wc->cbClsExtra), 0);
    c->atom = S().nextAtom++;
    cs.push_back(c);
    return c->atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    Guard g(Lock());
    auto c = FindClass(className, instance, true);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Live windows still use the class record, so the class stays registered until its count is
    // back to zero.
    if (c->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    auto& cs = S().classes;
    cs.erase(std::remove(cs.begin(), cs.end(), c), cs.end());
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* wc) {
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Guard g(Lock());
    auto c = FindClass(className, instance, false);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    UINT size = wc->cbSize;
    *wc = c->wc;
    wc->cbSize = size;
    wc->lpszClassName = className;   // as Windows does: the caller's name, which outlives the call
    // The atom doubles as the true result.
    return c->atom;
}

int GetClassNameW(HWND window, LPWSTR name, int maxCount) {
    Guard g(Lock());
    Window* w = Find(window);
    // Windows across processes: another process's class name is in the session's table.
    std::optional<TableEntry> other;
    if (!w) {
        // From here on only the local copy of the table entry is used, so the lock is not held
        // during the lookup.
        g.unlock();
        other = WindowTable::Lookup(window);
        if (!other) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    if (!name || maxCount <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::u16string& n = w ? w->cls->name : other->className;
    // One place is kept for the terminator: "Button" with maxCount 4 gives "But" and answers 3.
    int count = std::min(static_cast<int>(n.size()), maxCount - 1);
    std::copy(n.begin(), n.begin() + count, name);
    name[count] = 0;
    return count;
}

}  // namespace win
