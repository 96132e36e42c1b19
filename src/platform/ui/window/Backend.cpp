#include "platform/ui/window/Backend.h"

#include "platform/rt/WinError.h"
#include "platform/ui/x11/X11Screen.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace win::ui_detail {

namespace {

struct Choice {
    std::mutex connecting;   // held while the choice is made or changed
    std::mutex pointer;      // a leaf: held only to copy `active`
    std::shared_ptr<X11Screen> active;
    // Screens whose connection broke, put aside by Connect while another thread still held
    // them; closed once nobody else does (the readers have ended), or joined at exit.
    std::vector<std::shared_ptr<X11Screen>> lost;
    bool byTest = false;
    std::string testDisplay;   // empty: headless
    std::string failed;        // the display whose failure was told, told once
};

Choice& C() {
    static auto* c = new Choice;
    return *c;
}

// Under `connecting`: what the process asks for: headless (false), or the X display in `display`.
// False with `why` set when the setting is not understood.
bool WantsX(std::string* display, std::string* why) {
    Choice& c = C();
    if (c.byTest) {
        *display = c.testDisplay;
        return !display->empty();
    }
    const char* ui = std::getenv("KESTROVA_UI");
    const char* env = std::getenv("DISPLAY");
    *display = env ? env : "";
    if (!ui || !*ui) return !display->empty();
    std::string u(ui);
    if (u == "headless") return false;
    if (u != "x11") *why = "KESTROVA_UI is \"" + u + "\", neither \"headless\" nor \"x11\"";
    else if (display->empty()) *why = "KESTROVA_UI asks for x11 but DISPLAY is not set";
    return true;
}

void Tell(const std::string& display, const std::string& why) {
    Choice& c = C();
    if (c.failed == display + '\n' + why) return;
    c.failed = display + '\n' + why;
    std::fprintf(stderr, "kestrova: no window can be shown on the X display \"%s\": %s\n", display.c_str(), why.c_str());
    std::fflush(stderr);
}

// Under `connecting`: closes the lost screens nobody else holds any more (none can take them
// again: ScreenBackend hands out the active one only).
void CloseLost(bool all) {
    Choice& c = C();
    std::vector<std::shared_ptr<X11Screen>> done;
    {
        std::lock_guard<std::mutex> g(c.pointer);
        for (auto it = c.lost.begin(); it != c.lost.end();) {
            if (all || it->use_count() == 1) {
                done.push_back(std::move(*it));
                it = c.lost.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : done) s->Close();
}

// At the end of the process nothing is closed (windows may still be shown from other threads),
// but a reader that ended because its connection broke is joined.
void JoinEndedReaders() {
    Choice& c = C();
    std::vector<std::shared_ptr<X11Screen>> screens;
    {
        std::lock_guard<std::mutex> g(c.pointer);
        screens = c.lost;
        if (c.active) screens.push_back(c.active);
    }
    for (auto& s : screens) s->JoinEndedReader();
}

// Under `connecting`.
bool Connect() {
    Choice& c = C();
    {
        std::lock_guard<std::mutex> g(c.pointer);
        // A screen whose connection broke is connected again, or fails as an unreachable one.
        if (c.active && !c.active->Lost()) return true;
        if (c.active) c.lost.push_back(std::move(c.active));
        c.active.reset();
    }
    CloseLost(false);
    std::string display, why;
    if (!WantsX(&display, &why)) return true;
    std::shared_ptr<X11Screen> screen;
    if (why.empty()) screen = X11Screen::Open(display, &why);
    if (!screen) {
        Tell(display, why);
        SetLastError(ERROR_NOT_READY);
        return false;
    }
    c.failed.clear();
    static const bool joinAtExit = (std::atexit(JoinEndedReaders), true);
    (void)joinAtExit;
    std::lock_guard<std::mutex> g(c.pointer);
    c.active = screen;
    return true;
}

}  // namespace

std::shared_ptr<Backend> ScreenBackend() {
    Choice& c = C();
    std::lock_guard<std::mutex> g(c.pointer);
    return c.active;
}

void ScreenNote() {
    if (auto b = ScreenBackend()) b->WindowsChanged();
}

bool ScreenChosen() {
    Choice& c = C();
    {
        std::lock_guard<std::mutex> g(c.pointer);
        if (c.active) return true;
    }
    std::lock_guard<std::mutex> g(c.connecting);
    std::string display, why;
    return WantsX(&display, &why);
}

bool ScreenReady() {
    Choice& c = C();
    {
        std::lock_guard<std::mutex> g(c.pointer);
        if (c.active && !c.active->Lost()) return true;
    }
    std::lock_guard<std::mutex> g(c.connecting);
    return Connect();
}

}  // namespace win::ui_detail

namespace win::test {

bool UseScreen(const std::optional<std::string>& display) {
    using namespace ui_detail;
    Choice& c = C();
    std::lock_guard<std::mutex> g(c.connecting);
    std::shared_ptr<X11Screen> old;
    {
        std::lock_guard<std::mutex> p(c.pointer);
        old = std::move(c.active);
        c.active.reset();
    }
    if (old) old->Close();
    CloseLost(true);
    c.byTest = display.has_value();
    c.testDisplay = display.value_or("");
    c.failed.clear();
    if (!display) return true;
    return Connect();
}

bool ScreenLost() {
    std::shared_ptr<ui_detail::X11Screen> screen;
    {
        std::lock_guard<std::mutex> g(ui_detail::C().pointer);
        screen = ui_detail::C().active;
    }
    return screen && screen->Lost();
}

}  // namespace win::test
