// The X11 backend: one xcb connection for the process and a reader thread. Every top-level
// window of the process is an X window covering its whole rectangle (our frame drawn in it, the
// window manager asked for no decorations; caption-less pop-ups override-redirect); painting is
// copied from the window's surface; X input enters the input path; RandR gives the monitors.
// Not for the system's code.
#pragma once
#include "platform/ui/window/Backend.h"

#include <memory>
#include <string>

namespace win::ui_detail {

class X11Screen : public Backend {
public:
    // Connects to the display and starts the reader; null with the reason when it cannot.
    static std::shared_ptr<X11Screen> Open(const std::string& display, std::string* why);
    ~X11Screen() override;
    // Ends the reader thread and the connection (the X windows go with it).
    void Close();
    // Whether the connection broke (the server went): the reader has ended or is ending, the
    // windows are no longer shown, and nothing more is asked of the server. Any lock may be held.
    bool Lost() const;
    // Not under a lock: joins the reader when it has ended by itself (the connection broke);
    // nothing else. For the end of the process, where nothing is closed.
    void JoinEndedReader();

    void WindowsChanged() override;
    void SurfaceChanged(HWND top, cairo_surface_t* surface, const RECT& rect) override;
    void ReadScreen(cairo_surface_t* into, int left, int top) override;
    std::vector<MonitorRec> Monitors() override;
    bool PointerPos(POINT* point) override;
    void WarpPointer(POINT point) override;
    void CursorShape(HCURSOR cursor) override;
    // The rest of the screen (X11HotKeys, X11Foreign).
    bool GrabHotKey(UINT modifiers, UINT vk) override;
    void UngrabHotKey(UINT modifiers, UINT vk) override;
    void RefreshForeign() override;
    HWND ForeignFocus() override;
    void ForeignMessage(DWORD hwnd, UINT message) override;
    void ForeignForeground(DWORD hwnd) override;
    bool ServerIdleTime(DWORD* milliseconds) override;
    // The notification area (X11Tray).
    void TrayIcons(const std::vector<TrayIcon>& icons) override;
    std::uint32_t TrayIconWindow(HWND window, UINT id) override;
    // Other programs' windows inside ours (X11Embed).
    std::uint32_t EmbedSocket(HWND child) override;
    void EndEmbed(HWND child) override;
    std::string DisplayName() override;
    // The clipboard's text as the CLIPBOARD selection (X11Clipboard).
    void OwnClipboard(const std::u16string& text) override;
    void ClipboardEmptied() override;
    std::optional<std::u16string> ClipboardText() override;

    struct Impl;

private:
    X11Screen() = default;
    std::unique_ptr<Impl> m;
};

}  // namespace win::ui_detail
