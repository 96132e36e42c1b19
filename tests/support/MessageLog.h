// Test helper: a process-wide log of the messages window procedures and hooks saw, in order.
#pragma once
#include "platform/ui/window/Window.h"

#include <mutex>
#include <vector>

namespace kes::test {

class MessageLog {
public:
    struct Entry {
        win::HWND hwnd;
        win::UINT message;
        win::WPARAM wParam;
        win::LPARAM lParam;
    };
    // Hook calls are logged as kHookBase + code (HCBT_CREATEWND is kHookBase + 3).
    static constexpr win::UINT kHookBase = 0x10000;

    static MessageLog& Get() {
        static auto* log = new MessageLog;
        return *log;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_entries.clear();
    }
    void Add(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
        std::lock_guard<std::mutex> g(m_lock);
        m_entries.push_back({hwnd, message, wParam, lParam});
    }
    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_entries;
    }
    // The messages among `wanted` in the order they came, with their windows.
    std::vector<std::pair<win::HWND, win::UINT>> Only(const std::vector<win::UINT>& wanted) const {
        std::vector<std::pair<win::HWND, win::UINT>> out;
        for (auto& e : Entries())
            for (win::UINT w : wanted)
                if (e.message == w) out.emplace_back(e.hwnd, e.message);
        return out;
    }
    bool Saw(win::HWND hwnd, win::UINT message) const {
        for (auto& e : Entries())
            if (e.hwnd == hwnd && e.message == message) return true;
        return false;
    }

    // A window procedure that logs and leaves the rest to DefWindowProcW.
    static win::LRESULT Proc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
        Get().Add(hwnd, message, wParam, lParam);
        return win::DefWindowProcW(hwnd, message, wParam, lParam);
    }

private:
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};

}  // namespace kes::test
