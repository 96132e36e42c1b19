// The logon screen of the console session, as wide as a credential provider needs of LogonUI:
// it makes the providers and filters registered under HKLM
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Authentication\Credential Providers" and
// "...\Credential Provider Filters" through COM, lets the filters choose, and shows the remaining
// providers' tiles in one window (labels, user-name and password edits, a submit button). It enumerates a provider's tiles
// again on CredentialsChanged, logs on at once with an auto-logon default tile, otherwise when
// the user submits. A serialization is unpacked and checked with LogonUserW against the
// machine's account database; success signs the console session on in the session table and
// writes "LastLoggedOnProvider", failure shows the message and the tiles again. The password is
// wiped after the check and never reaches a line or the screen's text.
#pragma once
#include "platform/credprov/CredentialProvider.h"
#include "platform/ui/window/WinUser.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace logonui {

inline constexpr const char16_t* kCredentialProvidersKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers";
inline constexpr const char16_t* kCredentialProviderFiltersKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters";
inline constexpr const char16_t* kLogonUIKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
inline constexpr const char16_t* kWindowTitle = u"Sign in";
inline constexpr const char16_t* kWrongPassword = u"The user name or password is incorrect.";

class LogonScreen {
public:
    // Each line the screen reports ("tile shown: ...", "auto logon: ...", "signed on: ...").
    using Printer = std::function<void(const std::string& line)>;

    explicit LogonScreen(Printer print);
    ~LogonScreen();  // the providers released, the window destroyed
    LogonScreen(const LogonScreen&) = delete;
    LogonScreen& operator=(const LogonScreen&) = delete;

    // On a thread with COM initialised, which then pumps the window's messages: makes the
    // console session when the table has none, the window, the providers and their tiles.
    // False (with a line saying why) when no provider is left to show.
    bool Start();
    win::HWND Window() const { return m_window; }
    // Closes the window from any thread; the thread's message loop then ends.
    void Close();

    // What is shown: the console session's user once signed on (empty before), the status text.
    std::u16string SignedOnUser() const { return m_signedOnUser; }
    std::u16string Status() const;
    // The controls of tile `index` (in the window's order) by field id; null when none.
    win::HWND FieldControl(std::size_t tile, win::DWORD field) const;
    std::size_t TileCount() const;
    // Submits the tile as its button does.
    void Submit(std::size_t tile);

private:
    struct Provider;
    struct TileView;
    class ProviderSink;
    class TileSink;

    static win::LRESULT Proc(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
    win::LRESULT Handle(win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
    std::vector<win::GUID> RegisteredClasses(const char16_t* key) const;
    void LoadProviders();
    int Enumerate(Provider& provider);  // the tile to log on with at once, else -1
    void ReleaseTiles(Provider& provider);
    void ReleaseProviders();
    void Layout();
    void LogOn(Provider& provider, win::ICredentialProviderCredential* tile, std::size_t index, bool automatic);
    bool CheckAndSignOn(const win::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization, std::u16string& who);
    void SetStatus(const std::u16string& text);
    void Print(const std::string& line) const;

    Printer m_print;
    win::HWND m_window = nullptr;
    std::atomic<win::HWND> m_closeTarget{nullptr};  // what Close posts to, from any thread
    win::HWND m_status = nullptr;
    win::DWORD m_console = 0;
    std::vector<std::unique_ptr<Provider>> m_providers;
    std::vector<TileView> m_views;
    std::u16string m_signedOnUser;
    bool m_inLogon = false;
    bool m_retyping = false;  // the next layout gives the password edit the keyboard
};

}  // namespace logonui
