/*
 * Looks up windows in the window system's table and copies their state out for tests. A query is
 * checked window by window under the system's lock, and the hits are sorted by handle value, so
 * the first result is the oldest match. Waiting runs the same search again after each wake of the
 * change signal. The reset drops leftover classes, hooks and input state but touches no window.
 */
#include "platform/ui/window/WindowTest.h"

#include "platform/ui/window/WindowSystem.h"

#include <algorithm>

namespace win::test {

using namespace ui_detail;

namespace {

// Searches and reads both skip these two roots, so an empty query on an idle system finds nothing.
bool Hidden(const Window& w) { return w.hwnd == S().desktop || w.hwnd == S().messageRoot; }

bool Matches(const Window& w, const WindowQuery& q) {
    if (Hidden(w) || w.dead) return false;
    if (q.topLevelOnly && !IsTopLevel(w)) return false;
    // Only the query is folded here, so the class key must already be stored folded; the text
    // below is folded on both sides.
    if (q.className && FoldCase(*q.className) != w.cls->key) return false;
    if (q.text && FoldCase(*q.text) != FoldCase(w.text)) return false;
    // An owner set to null asks for windows without an owner; an unset one accepts either kind.
    if (q.owner && *q.owner != w.owner) return false;
    if (q.threadId && *q.threadId != w.tid) return false;
    if (q.processId && *q.processId != w.pid) return false;
    return true;
}

// Creation order: handle values only grow.
std::vector<HWND> Matching(const WindowQuery& q) {
    std::vector<DWORD> values;
    for (auto& [v, w] : S().windows)
        if (Matches(*w, q)) values.push_back(v);
    std::sort(values.begin(), values.end());
    std::vector<HWND> out;
    for (DWORD v : values) out.push_back(HandleOf(v));
    return out;
}

}  // namespace

std::vector<HWND> FindWindows(const WindowQuery& query) {
    Guard g(Lock());
    return Matching(query);
}

HWND FindWindowMatching(const WindowQuery& query) {
    auto all = FindWindows(query);
    return all.empty() ? nullptr : all.front();
}

HWND WaitForWindow(const WindowQuery& query, DWORD milliseconds) {
    // Fixed once before the loop, so wakes for unrelated changes don't extend the wait. No
    // deadline means waiting without limit.
    auto deadline = sync_detail::DeadlineAfter(milliseconds);
    Guard g(Lock());
    for (;;) {
        auto all = Matching(query);
        if (!all.empty()) return all.front();
        if (!deadline) ChangeSignal().wait(g);
        else if (ChangeSignal().wait_until(g, *deadline) == std::cv_status::timeout) {
            // One last search, since a match may have appeared before the lock was taken again.
            all = Matching(query);
            return all.empty() ? nullptr : all.front();
        }
    }
}

std::optional<WindowFacts> ReadWindow(HWND window) {
    Guard g(Lock());
    Window* w = Find(window);
    if (!w || Hidden(*w)) return std::nullopt;
    WindowFacts f;
    f.hwnd = window;
    f.className = w->cls->name;
    f.text = w->text;
    f.parent = (w->style & WS_CHILD) ? w->parent : nullptr;
    f.owner = w->owner;
    f.threadId = w->tid;
    f.processId = w->pid;
    f.style = w->style;
    f.exStyle = w->exStyle;
    // The stored rectangle supplies just the size; the position on screen is worked out
    // separately.
    POINT o = WindowOriginOnScreen(*w);
    f.rect = {o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
    f.client = {0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
    bool visible = true;
    // One hidden ancestor hides the window, and so does ending up under the message root.
    for (Window* p = w; p && p->hwnd != S().desktop; p = Find(p->parent)) {
        if (!(p->style & WS_VISIBLE) || p->hwnd == S().messageRoot) {
            visible = false;
            break;
        }
    }
    f.visible = visible;
    f.enabled = !(w->style & WS_DISABLED);
    f.inModalLoop = w->modalDepth > 0;
    return f;
}

std::vector<HWND> LiveWindows() { return FindWindows({}); }

std::vector<HWND> ModalLoopWindows() {
    Guard g(Lock());
    std::vector<HWND> out;
    for (HWND h : Matching({}))
        if (Window* w = Find(h); w && w->modalDepth > 0) out.push_back(h);
    return out;
}

void ResetWindowSystem() {
    Guard g(Lock());
    auto& cs = S().classes;
    // Classes that still have windows stay, as do the system's own.
    cs.erase(std::remove_if(cs.begin(), cs.end(), [](const std::shared_ptr<ClassRec>& c) { return c->windows == 0 && !c->system; }),
             cs.end());
    S().hooks.clear();
    S().foreground = nullptr;
    ResetInput();
    NoteChange();
}

}  // namespace win::test
