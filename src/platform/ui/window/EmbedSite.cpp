/*
 * Opens and closes the socket over a child window through the screen backend; without a backend
 * the results are empty and closing does nothing.
 */
#include "platform/ui/window/EmbedSite.h"

#include "platform/ui/window/Backend.h"

namespace win::ui_detail {

std::string ScreenDisplayName() {
    std::shared_ptr<Backend> screen = ScreenBackend();
    return screen ? screen->DisplayName() : std::string();
}

EmbedSite OpenEmbedSite(HWND child) {
    EmbedSite site;
    std::shared_ptr<Backend> screen = ScreenBackend();
    if (!screen) return site;
    site.window = screen->EmbedSocket(child);
    if (site.window) site.display = screen->DisplayName();
    // A site is handed out only with its display name, so a socket without one is ended again.
    if (site.window && site.display.empty()) {
        screen->EndEmbed(child);
        site.window = 0;
    }
    return site;
}

void CloseEmbedSite(HWND child) {
    if (std::shared_ptr<Backend> screen = ScreenBackend()) screen->EndEmbed(child);
}

}  // namespace win::ui_detail
