// The tray: the menu rebuilt from the user sessions on every right click, its per-item command
// table, the hover menu at the screen's edges in shell mode, and the hot keys.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSHotkeyList.h"
#include "connect/app/KSUserContext.h"
#include "connect/launch/KSHPRgsViewer.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/gdi/WinGdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "shared/devices/KSUSBUserData.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"

#include <cstdlib>
#include <string>
#include <type_traits>

using namespace win;

namespace {

// Both ids belong to timers on the dialog's own window: OnTimer tells them apart by these values
// and passes any other id to the base class, so they must stay distinct from each other and from
// other timers on the window.
constexpr UINT_PTR kHoverShowTimer = 26265;
constexpr UINT_PTR kHoverHideTimer = 26266;
// Milliseconds between idle checks while the hover menu is up. It is also how late the menu may
// close after its hide delay has run out.
constexpr UINT kHoverHideCheck = 500;
// Width in pixels of the strip along a screen edge that counts as touching it.
constexpr int kEdge = 4;
// Distance in pixels the pointer must cover on both axes before FarFrom calls it moved.
constexpr int kHoverSlack = 10;

// The menu texts by their slot in the dialog's table.
enum MenuText {
    kStart, kStop, kConnect, kRestart, kDisconnect, kRelease, kConfigure, kDisconnectRelease, kStarting,
    kRestarting, kConnected, kAssigned, kRunning, kAttachUsb, kDetachUsb, kUsbOn, kTurnUsbOn, kManage,
    kInvite, kViewInvitations, kSaveAs, kMenuTextCount
};
// Runs parallel to MenuText, so the order matters: slot kRestart (3) takes id 55 and slot kManage
// (17) takes id 73. Inserting an enumerator means inserting its id at the same place.
constexpr UINT kMenuTextIds[kMenuTextCount] = {160, 161, 145, 55,  146, 148, 153, 147, 42,  66, 43,
                                               78,  82,  201, 202, 154, 155, 73,  169, 171, 172};
// The array has a fixed size, so an enumerator added without an id would still compile, with later
// texts shifted or a trailing id of 0. This check stops the build until the count is looked at
// again.
static_assert(kMenuTextCount == 21);

constexpr UINT kManagedGroupString = 170;
constexpr UINT kInvitationsGroupString = 173;
constexpr UINT kAppTitleString = 57344;
constexpr UINT kLoggedInString = 62;
constexpr UINT kLoginString = 57;
constexpr UINT kWindowsLoginString = 75;
constexpr UINT kCloseSessionString = 91;
constexpr UINT kDisconnectAllString = 92;
constexpr UINT kRefreshListString = 31;
constexpr UINT kConnectItemString = 64;
constexpr UINT kLockItemString = 25;
constexpr UINT kExitShellString = 349;

// In these texts '&' marks the mnemonic letter and the part after '\t' is drawn in the menu's
// shortcut column. Entries with %s must be formatted with exactly one string before they are
// shown.
const StringResource kMenuStrings[] = {
    {160, u"&Start"},
    {161, u"&Stop"},
    {145, u"&Connect"},
    {55, u"Restart"},
    {146, u"&Disconnect"},
    {148, u"&Release"},
    {153, u"Con&figure..."},
    {147, u"Disconnect and &Release"},
    {42, u"Starting"},
    {66, u"Restarting"},
    {43, u"Connected"},
    {78, u"Assigned"},
    {82, u"Running"},
    {201, u"Attach USB Devices"},
    {202, u"Detach USB Devices"},
    {154, u"USB on"},
    {155, u"&Turn USB on"},
    {73, u"Mana&ge Resources...\t%s"},
    {169, u"&Invite..."},
    {171, u"&View Invitations..."},
    {172, u"Save %s As"},
    {kManagedGroupString, u"Managed Resources"},
    {kInvitationsGroupString, u"Open Invitations"},
    {kLoggedInString, u"Logged in as %s"},
    {kLoginString, u"Login"},
    {kWindowsLoginString, u"Login using Windows credentials"},
    {kCloseSessionString, u"&Close Session"},
    {kDisconnectAllString, u"&Disconnect All"},
    {kRefreshListString, u"&Refresh List"},
    {kConnectItemString, u"&Connect...\t%s"},
    {kLockItemString, u"&Lock Workstation\t%s"},
    {kExitShellString,
     u"You have requested to exit Kestrova Connect shell mode.\r\n\r\nIf you click OK, you will be logged out of "
     u"your current desktop session. When you log back in, Windows Explorer will start as your desktop shell."},
};

// With a buffer size of 0, LoadStringW copies nothing and writes a pointer to the resource text
// itself into the variable. That text need not end in a null, so the returned length bounds the
// copy. An id that can't be loaded gives an empty string.
CKSString LoadText(UINT id) {
    LPWSTR text = nullptr;
    const int length = LoadStringW(mfc::AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text ? CKSString(std::u16string(text, static_cast<std::size_t>(length)).c_str()) : CKSString();
}

// A null b selects the form with one argument, so a pattern with two %s needs a non-null b. An
// empty string is not null and still fills its place.
CKSString Formatted(const CKSString& pattern, const WCHAR* a, const WCHAR* b = nullptr) {
    CKSString text;
    if (b)
        text.Format(pattern, a, b);
    else
        text.Format(pattern, a);
    return text;
}

// A menu text shows '&' as a mnemonic: a name keeps its own by doubling them.
CKSString EscapeAmpersands(const CKSString& name) {
    std::u16string text;
    for (const WCHAR* c = name; *c; ++c) {
        text += *c;
        if (*c == u'&') text += u'&';
    }
    return CKSString(text.c_str());
}

// Calls a resource command in whichever form its theme declares it: (id, session, resource),
// (id) or ().
template <auto Member>
void Run(CKSKestrovaConnectDlg& dialog, UINT id, const CKSString& sessionId, const CKSString& resourceId) {
    using Fn = decltype(Member);
    // Each Member gives its own plain function, whose address fits KSMENUCOMMAND::m_command
    // without a capture. The longest form is tried first, and the branches not chosen are
    // discarded at compile time, so a call that doesn't match the member's signature never has to
    // compile.
    if constexpr (std::is_invocable_v<Fn, CKSKestrovaConnectDlg&, UINT, const CKSString&, const CKSString&>)
        (dialog.*Member)(id, sessionId, resourceId);
    else if constexpr (std::is_invocable_v<Fn, CKSKestrovaConnectDlg&, int>)
        (dialog.*Member)(static_cast<int>(id));
    else
        (dialog.*Member)();
}

// Clamps the same way as HoverMouseProc, so that the points saved there and the ones read here can
// be compared. A pointer at x = -3 is reported as 0. If GetCursorPos fails, the zeroed point
// stands.
POINT ClampedCursor() {
    POINT point{};
    GetCursorPos(&point);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    point.x = point.x < 0 ? 0 : (point.x > width ? width : point.x);
    point.y = point.y < 0 ? 0 : (point.y > height ? height : point.y);
    return point;
}

// Both axes must differ by at least kHoverSlack. From (0, 300) to (0, 900) is therefore not far,
// and a pointer sliding along an edge keeps its place, while (0, 300) to (15, 320) is far.
bool FarFrom(POINT a, POINT b) { return std::abs(a.x - b.x) >= kHoverSlack && std::abs(a.y - b.y) >= kHoverSlack; }

}  // namespace

// A hook procedure gets no user pointer, so HoverMouseProc finds its dialog here. While it is
// null, the hook just passes events on.
CKSKestrovaConnectDlg* CKSKestrovaConnectDlg::s_hoverDialog = nullptr;

// Has to run before BuildTrayMenu, which takes its item texts from this table and recognises the
// two group contexts by comparing user names with the group texts loaded here.
void CKSKestrovaConnectDlg::LoadMenuTexts() {
    for (int i = 0; i < kMenuTextCount; ++i) m_menuText[i] = LoadText(kMenuTextIds[i]);
    m_groupManaged = LoadText(kManagedGroupString);
    m_groupInvitations = LoadText(kInvitationsGroupString);
}

// The counter isn't reset when the menu is rebuilt, so ids move on from one menu to the next and
// wrap to kFirstMenuCommand after kLastMenuCommand. A single menu must use fewer ids than the
// range holds, or two items would share one entry in m_menuCommands.
UINT CKSKestrovaConnectDlg::NextMenuCommandId() {
    if (++m_nextMenuCommand > kLastMenuCommand) m_nextMenuCommand = kFirstMenuCommand;
    return m_nextMenuCommand;
}

// Real right clicks and the message posted by the hover timer both arrive here. The menu is
// rebuilt before HandleTrayMessage gets the click, so the handler works with the current sessions.
// Notifications for other icon ids are ignored with 0.
LRESULT CKSKestrovaConnectDlg::OnTrayNotify(WPARAM wParam, LPARAM lParam) {
    if (wParam != kTrayIconId) return 0;
    if (lParam == WM_RBUTTONUP) {
        if (m_generalPolicy.IsSet(CKSGeneralPolicy::AUTO_REFRESH)) {
            kes::Log::Trc(u"Updating offer by policy");
            RefreshOfferList();
        }
        BuildTrayMenu();
    }
    return m_trayIcon.HandleTrayMessage(kTrayIconId, lParam);
}

// Starts from a fresh copy of the menu resource, adapts its fixed items to the login state, then
// inserts a block of items for each finished login. Items with run-time ids are recorded in
// m_menuCommands together with the session, resource and function they stand for, while fixed
// items keep their kCommand ids.
void CKSKestrovaConnectDlg::BuildTrayMenu() {
    CKSKestrovaConnect* app = App();
    const HMENU loaded = LoadMenuW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kTrayMenu));
    if (!m_trayIcon.SetMenu(loaded)) return;
    // A menu resource is a bar whose popups are its children. The items to edit are in the first
    // popup, so every later change goes to this handle and not to the loaded one.
    const HMENU menu = GetSubMenu(m_trayIcon.GetMenu().GetSafeHmenu(), 0);
    if (!menu) return;
    // While a dialog of the application is open, the items carrying this flag are shown but can't
    // be chosen. Options and the invitation items don't use it and stay enabled.
    const UINT gray = app && app->IsDialogOpen() ? MF_GRAYED : 0;
    const CKSHotkeyList* keys = app ? &app->m_hotkeys : nullptr;
    // Fills the %s after the tab with the key text for the action. With no application object
    // there is no hot key list, and the place is filled with an empty string so no raw %s shows.
    auto keyText = [keys](std::int32_t action, const WCHAR* pattern) {
        return keys ? keys->GetAt(action).Format(pattern) : Formatted(pattern, u"");
    };

    EnableMenuItem(menu, kCommandOptions, MF_BYCOMMAND | MF_ENABLED);
    ModifyMenuW(menu, kCommandOptions, MF_BYCOMMAND | MF_STRING, kCommandOptions,
                keyText(KSHOTKEY::OPTIONS, u"&Options...\t%s"));

    const std::int32_t loggedIn = LoggedInCount();
    const CKSString title = LoadText(kAppTitleString);
    const COLORREF textColor = RGB(255, 165, 0), startColor = RGB(0, 0, 0), endColor = RGB(83, 125, 185);
    // New items are inserted by command in front of this anchor. Since each one lands directly
    // before it, they appear in the order they are inserted. The anchor must be an item that still
    // exists, which is why it is chosen along with the deletions below.
    UINT insertBefore = kCommandSwitchUser;
    UINT position = 0;
    if (loggedIn > 0) {
        m_trayIcon.AddMenuHeader(title, 0, FALSE, textColor, startColor, endColor);
        CKSKestrovaConnect* a = app;
        const bool cardReader = a && a->m_pRFIdeas && a->m_pRFIdeas->IsRunning();
        // New login is dropped whenever the multi-user policy is off. With it on, it is dropped
        // only when one user is logged in, the user id login policy is set and the card reader is
        // running. Two users with the policy on therefore still see it.
        const bool hiddenNewLogin =
            (loggedIn == 1 && m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_USERID_LOGIN) && cardReader) ||
            !m_generalPolicy.IsSet(CKSGeneralPolicy::MULTI_USER_ENABLED);
        // The anchor becomes the first fixed item left: Switch User if it stays, else New Login,
        // else Options when both are deleted.
        if (IsSwitchUserHidden()) {
            DeleteMenu(menu, kCommandSwitchUser, MF_BYCOMMAND);
            insertBefore = hiddenNewLogin ? kCommandOptions : kCommandNewLogin;
        } else {
            EnableMenuItem(menu, kCommandSwitchUser, MF_BYCOMMAND | gray);
            insertBefore = kCommandSwitchUser;
        }
        if (hiddenNewLogin) DeleteMenu(menu, kCommandNewLogin, MF_BYCOMMAND);
        // The header takes position 0, so the first group title goes to 1. The counter then
        // follows the inserted items: a title at 1, two resources, Manage and Close Session put
        // the next title at 6.
        position = 1;
    } else {
        m_trayIcon.AddMenuHeader(title, 0, TRUE, textColor, startColor, endColor);
        // Contexts can exist with nobody logged in, for instance while a login is still under way.
        // Both login items are then grayed so that a second login isn't started from the menu.
        const bool anyContext = m_userContexts.GetCount() > 0;
        // The Switch User item is reused as the login entry: only its text changes, and choosing
        // it still sends kCommandSwitchUser.
        ModifyMenuW(menu, kCommandSwitchUser, MF_BYCOMMAND | MF_STRING, kCommandSwitchUser, LoadText(kLoginString) + u"...");
        EnableMenuItem(menu, kCommandSwitchUser, MF_BYCOMMAND | (anyContext ? MF_GRAYED : gray));
        if (app && app->m_settings.GetSignOnEnabled()) {
            ModifyMenuW(menu, kCommandNewLogin, MF_BYCOMMAND | MF_STRING, kCommandNewLogin, LoadText(kWindowsLoginString));
            // Besides an existing context, a running sign-on or silent relogin mode 1 blocks the
            // item. An open dialog doesn't gray it, unlike the login item above.
            const bool grayNew = anyContext || m_bSignOn.load() || m_silentReloginMode.load() == 1;
            EnableMenuItem(menu, kCommandNewLogin, MF_BYCOMMAND | (grayNew ? MF_GRAYED : MF_ENABLED));
        } else {
            DeleteMenu(menu, kCommandNewLogin, MF_BYCOMMAND);
        }
        position = 2;
        insertBefore = kCommandOptions;
    }

    // The old entries describe items of the previous menu. Clearing them before any new item is
    // bound keeps a reused id from leading to a session or resource that is gone.
    m_menuCommands.RemoveAll();
    auto bind = [this](UINT id, KSMENUCOMMAND::Command command, const CKSString& sessionId,
                       const CKSString& resourceId) {
        KSMENUCOMMAND& entry = m_menuCommands[id];
        entry.m_sessionId = sessionId;
        entry.m_resourceId = resourceId;
        entry.m_command = command;
    };

    // GetAt hands out a counted reference, which the Release at the end of the loop body gives
    // back. The only early continue is for null, so every context obtained is released once; a new
    // exit from the loop must keep that.
    for (std::int32_t i = 0; i < m_userContexts.GetCount(); ++i) {
        CKSUserContext* context = m_userContexts.GetAt(i);
        if (!context) continue;
        // What the menu shows is copied under the context's lock; the items are made without
        // it, since finding a connection takes the connection list's lock, which comes first.
        bool done = false;
        CKSString userName, sessionId;
        CKSResourceList resources;
        CKSUserPolicy policy;
        std::int32_t invitations = 0;
        {
            CKSAutoLock hold(context->GetLock());
            done = context->GetLoginState() == CKSUserContext::LOGIN_DONE;
            userName = context->m_userName;
            sessionId = context->m_sessionId;
            resources = context->m_resources;
            policy = context->m_userPolicy;
            invitations = context->m_invitationCount;
        }
        if (done) {
            // The managed and invitation groups are contexts whose user name is the group text.
            // They are headed by that name alone, get no Manage or Close Session item, and offer
            // Disconnect All once they hold more than one resource.
            const bool group = userName == m_groupManaged || userName == m_groupInvitations;
            const CKSString heading = group ? userName : Formatted(LoadText(kLoggedInString), userName);
            m_trayIcon.AddMenuGroupTitle(heading, position++);
            // Walks the copy made under the lock, so changes to the context's own list can't
            // disturb the iteration. AddResourceMenu stores the ids it needs in m_menuCommands, so
            // the copy may go away after this pass.
            for (POSITION p = resources.GetHeadPosition(); p;) {
                AddResourceMenu(menu, context, resources.GetNext(p), insertBefore, gray);
                ++position;
            }
            if (!group && policy.IsSet(CKSUserPolicy::ALLOW_MANAGE_RESOURCES)) {
                const UINT id = NextMenuCommandId();
                InsertMenuW(menu, insertBefore, MF_BYCOMMAND | MF_STRING | gray, id,
                            keyText(KSHOTKEY::MANAGE, m_menuText[kManage]));
                // The resource id is empty because the command concerns the whole session. The
                // other session-wide items are bound in the same way.
                bind(id, Run<&CKSKestrovaConnectDlg::ManageMenuCommand>, sessionId, CKSString());
                ++position;
            }
            if (policy.IsSet(CKSUserPolicy::ALLOW_INVITATIONS) && invitations != 0) {
                const UINT id = NextMenuCommandId();
                InsertMenuW(menu, insertBefore, MF_BYCOMMAND | MF_STRING, id, m_menuText[kViewInvitations]);
                bind(id, Run<&CKSKestrovaConnectDlg::ViewInvitationsMenuCommand>, sessionId, CKSString());
                ++position;
            }
            if (!group) {
                const UINT id = NextMenuCommandId();
                InsertMenuW(menu, insertBefore, MF_BYCOMMAND | MF_STRING | gray, id, LoadText(kCloseSessionString));
                bind(id, Run<&CKSKestrovaConnectDlg::CloseSessionMenuCommand>, sessionId, CKSString());
                ++position;
            } else if (resources.GetCount() > 1) {
                const UINT id = NextMenuCommandId();
                InsertMenuW(menu, insertBefore, MF_BYCOMMAND | MF_STRING | gray, id, LoadText(kDisconnectAllString));
                bind(id, Run<&CKSKestrovaConnectDlg::DisconnectAllMenuCommand>, sessionId, CKSString());
                ++position;
            }
        }
        context->Release();
    }

    if (loggedIn > 0) {
        InsertMenuW(menu, insertBefore, MF_BYCOMMAND | MF_SEPARATOR, 0, nullptr);
        // Under the automatic policy OnTrayNotify already refreshes on every right click, so the
        // item is left out. Otherwise it is grayed while a refresh is running, to keep a second
        // one from starting.
        if (!m_generalPolicy.IsSet(CKSGeneralPolicy::AUTO_REFRESH))
            InsertMenuW(menu, insertBefore,
                        MF_BYCOMMAND | MF_STRING | (m_bOfferRefresh.load() ? MF_GRAYED : gray), kCommandRefreshList,
                        LoadText(kRefreshListString));
        // With one user and one resource there is nothing to choose from, so the general Connect
        // item is omitted and the resource's own submenu serves. One user with two resources, or
        // two users, get the item.
        bool single = false;
        if (CKSUserContext* first = m_userContexts.GetAt(0)) {
            {
                CKSAutoLock hold(first->GetLock());
                single = loggedIn == 1 && first->m_resources.GetCount() == 1;
            }
            first->Release();
        }
        if (!single)
            InsertMenuW(menu, insertBefore, MF_BYCOMMAND | MF_STRING | gray, kCommandConnect,
                        keyText(KSHOTKEY::CONNECT, LoadText(kConnectItemString)));
    }
    if (m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_LOCK_WORKSTATION))
        InsertMenuW(menu, insertBefore, MF_BYCOMMAND | MF_STRING | gray, kCommandLockWorkstation,
                    keyText(KSHOTKEY::LOCK_WORKSTATION, LoadText(kLockItemString)));
    InsertMenuW(menu, kCommandExit, MF_BYCOMMAND | MF_SEPARATOR, 0, nullptr);
}

// Builds the submenu for one resource and binds its commands. A running or starting connection
// gets items that act on it, and any other state gets items that begin one. The title carries the
// state in brackets, such as "Name (Connected)".
HRESULT CKSKestrovaConnectDlg::AddResourceMenu(HMENU parent, CKSUserContext* context,
                                               const CKSResourceContext& resource, UINT insertBefore, UINT grayFlag) {
    if (!parent || !context) return E_INVALIDARG;
    // Three ids are reserved before it is known which items will appear. Connect and Release are
    // bound once at the end, whichever branch adds them, and an id that ends up without an item is
    // merely skipped.
    const UINT connectId = NextMenuCommandId();
    const UINT releaseId = NextMenuCommandId();
    const UINT restartId = NextMenuCommandId();
    // A resource can carry a session of its own. Only when it has none does the session of the
    // context apply.
    const CKSString& sessionId = resource.m_sessionId.IsEmpty() ? context->m_sessionId : resource.m_sessionId;
    const CKSString& resourceId = resource.m_resourceInfo.m_resourceId;

    std::int32_t state = 0;
    std::shared_ptr<IKSRemoteViewer> viewer;
    if (std::shared_ptr<CKSThreadContext> connection = m_threadContexts.Find(sessionId, resourceId)) {
        // The shared pointer keeps the connection alive, but its fields may change on other
        // threads. State and viewer are copied under the list's lock, so the rest works on one
        // consistent pair. Without a connection, state stays 0 and viewer null.
        CKSAutoLock hold(m_threadContexts.GetLock());
        state = connection->m_state;
        viewer = connection->m_viewer;
    }
    const CKSString name = EscapeAmpersands(resource.m_displayName);
    const HMENU sub = CreatePopupMenu();
    if (!sub) return E_FAIL;
    CKSString title = name;
    const bool desktop = resource.m_type == CKSResourceContext::TYPE_DESKTOP;
    const bool invite = resource.m_allowInvite && context->m_userPolicy.IsSet(CKSUserPolicy::ALLOW_INVITATIONS);
    const bool power = resource.m_usbPolicy.m_powerControlEnabled;
    // Appends an item and, if a command is given, its table entry. Null is passed for Connect and
    // Release, which are bound at the end of the method, and for the grayed "USB on", which can't
    // be chosen.
    auto add = [&](UINT flags, UINT id, const WCHAR* text, KSMENUCOMMAND::Command command) {
        AppendMenuW(sub, MF_STRING | flags, id, text);
        if (command) {
            KSMENUCOMMAND& entry = m_menuCommands[id];
            entry.m_sessionId = sessionId;
            entry.m_resourceId = resourceId;
            entry.m_command = command;
        }
    };

    if (state == CKSThreadContext::STATE_RUNNING || state == CKSThreadContext::STATE_PROCESSING) {
        title = Formatted(u"%s (%s)", name,
                          m_menuText[state == CKSThreadContext::STATE_RUNNING ? kConnected : kStarting]);
        if (resource.m_type == CKSResourceContext::TYPE_APPLICATION) {
            add(0, connectId, m_menuText[kConnect], nullptr);
        } else if (desktop) {
            // The conditional covers the whole "or": the item is gray if grayFlag is set or the
            // connection is still starting. Invite ignores this value and stays enabled.
            const UINT itemGray = grayFlag || state == CKSThreadContext::STATE_PROCESSING ? MF_GRAYED : 0;
            add(itemGray, NextMenuCommandId(), m_menuText[kDisconnect], Run<&CKSKestrovaConnectDlg::DisconnectMenuCommand>);
            if (invite) add(0, NextMenuCommandId(), m_menuText[kInvite], Run<&CKSKestrovaConnectDlg::InviteMenuCommand>);
            if (resource.m_allowRelease && resource.m_assigned) add(itemGray, releaseId, m_menuText[kDisconnectRelease], nullptr);
            if (power) add(itemGray, restartId, m_menuText[kRestart], Run<&CKSKestrovaConnectDlg::RestartMenuCommand>);
            // It is enough that one user's policy allows USB, not necessarily the owner of this
            // resource. The loop stops at the first such user, having released each context it
            // looked at. The resource's own USB policy and a device manager are needed as well.
            bool usbPolicy = false;
            for (std::int32_t i = 0; i < m_userContexts.GetCount() && !usbPolicy; ++i)
                if (CKSUserContext* other = m_userContexts.GetAt(i)) {
                    usbPolicy = other->m_userPolicy.IsSet(CKSUserPolicy::USB_ENABLED);
                    other->Release();
                }
            if (state == CKSThreadContext::STATE_RUNNING && usbPolicy && resource.m_usbPolicy.m_usbEnabled && m_pUSBManager) {
                if (m_pUSBManager->GetDeviceCount(false, nullptr) >= 1)
                    add(itemGray, NextMenuCommandId(), m_menuText[kAttachUsb], Run<&CKSKestrovaConnectDlg::AttachMenuCommand>);
                // The tag names the connection by session under key 1 and resource under key 2, so
                // Detach is offered only if the manager counts at least one device for this pair.
                CKSMap<int, CKSString> tag(10);
                tag[1] = sessionId;
                tag[2] = resourceId;
                if (m_pUSBManager->GetDeviceCount(true, &tag) >= 1)
                    add(grayFlag, NextMenuCommandId(), m_menuText[kDetachUsb], Run<&CKSKestrovaConnectDlg::DetachMenuCommand>);
            }
            // For such a session the viewer decides the item: if it is the active one, a grayed
            // "USB on" merely shows the status, otherwise the user can turn USB on here.
            if (resource.m_connectionInfo.m_usbSession) {
                if (CKSHPRgsViewer::IsActiveViewer(viewer.get()))
                    add(MF_GRAYED, NextMenuCommandId(), m_menuText[kUsbOn], nullptr);
                else
                    add(grayFlag, NextMenuCommandId(), m_menuText[kTurnUsbOn], Run<&CKSKestrovaConnectDlg::RGSUSBMenuCommand>);
            }
        }
    } else {
        // A desktop that is restarting keeps its Connect and Restart items, but grayed, and the
        // latter reads "Restart (Restarting)".
        const bool restarting = state == CKSThreadContext::STATE_RESTARTING;
        add(restarting ? MF_GRAYED : grayFlag, connectId, m_menuText[kConnect], nullptr);
        if (desktop) {
            if (invite) add(0, NextMenuCommandId(), m_menuText[kInvite], Run<&CKSKestrovaConnectDlg::InviteMenuCommand>);
            // The formatted text is a temporary that lives until the end of this call. That
            // suffices because AppendMenuW copies the string, but the pointer must not be kept
            // beyond it.
            if (power)
                add(restarting ? MF_GRAYED : grayFlag, restartId,
                    restarting ? static_cast<const WCHAR*>(Formatted(u"%s (%s)", m_menuText[kRestart], m_menuText[kRestarting]))
                               : static_cast<const WCHAR*>(m_menuText[kRestart]),
                    Run<&CKSKestrovaConnectDlg::RestartMenuCommand>);
            if (resource.m_allowRelease && resource.m_assigned) add(grayFlag, releaseId, m_menuText[kRelease], nullptr);
            if (resource.m_configurable)
                add(grayFlag, NextMenuCommandId(), m_menuText[kConfigure], Run<&CKSKestrovaConnectDlg::ConfigureMenuCommand>);
        }
        if (desktop && resource.m_assigned) title = Formatted(u"%s (%s)", name, m_menuText[kAssigned]);
    }

    // Once inserted as a popup, the submenu belongs to the parent and is destroyed with it, so it
    // isn't freed here.
    InsertMenuW(parent, insertBefore, MF_BYCOMMAND | MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(sub), title);
    // Indexing the map creates the entry if it isn't there yet, so Connect and Release are bound
    // for each resource even when Release isn't shown.
    KSMENUCOMMAND& connect = m_menuCommands[connectId];
    connect.m_sessionId = sessionId;
    connect.m_resourceId = resourceId;
    connect.m_command = Run<&CKSKestrovaConnectDlg::ConnectMenuCommand>;
    KSMENUCOMMAND& release = m_menuCommands[releaseId];
    release.m_sessionId = sessionId;
    release.m_resourceId = resourceId;
    release.m_command = Run<&CKSKestrovaConnectDlg::ReleaseMenuCommand>;
    return S_OK;
}

// ---- Hover menu.

void CKSKestrovaConnectDlg::DisarmHover() {
    m_hitLeft = m_hitRight = m_hitTop = m_hitBottom = false;
    m_bHoverArmed = false;
    ::win::KillTimer(m_hWnd, kHoverShowTimer);
}

// Only notes the edge touch and starts a timer. Windows waits for low-level mouse hooks on every
// move, so slow work such as asking the broker is left to OnTimer. The event is always passed on,
// whether or not it was used.
LRESULT CKSKestrovaConnectDlg::HoverMouseProc(int code, WPARAM wParam, LPARAM lParam) {
    CKSKestrovaConnectDlg* self = s_hoverDialog;
    if (self && code == HC_ACTION && wParam == WM_MOUSEMOVE && lParam && self->m_loginMode.load() != 3 &&
        !self->m_bWaitForConnections.load()) {
        const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
        const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
        POINT point = event->pt;
        point.x = point.x < 0 ? 0 : (point.x > width ? width : point.x);
        point.y = point.y < 0 ? 0 : (point.y > height ? height : point.y);
        if (self->m_bHoverArmed) {
            const POINT& saved = self->m_hoverPoint;
            // Any step back from the touched edge cancels the hover. If the left edge was hit at x
            // = 2, moving to x = 3 disarms it, while x = 1 or a purely vertical move does not.
            if ((self->m_hitLeft && point.x > saved.x) || (self->m_hitRight && point.x < saved.x) ||
                (self->m_hitTop && point.y > saved.y) || (self->m_hitBottom && point.y < saved.y))
                self->DisarmHover();
        } else {
            // Only edges enabled in the settings can be hit. On a screen 1920 wide, the left strip
            // is x from 0 to 3 and the right one starts at 1917. In a corner two edges may be hit,
            // and leaving either one disarms.
            self->m_hitLeft = self->m_bHoverLeft && point.x < kEdge;
            self->m_hitTop = self->m_bHoverTop && point.y < kEdge;
            self->m_hitRight = self->m_bHoverRight && point.x > width - kEdge;
            self->m_hitBottom = self->m_bHoverBottom && point.y > height - kEdge;
            if (self->m_hitLeft || self->m_hitTop || self->m_hitRight || self->m_hitBottom) {
                self->m_hoverPoint = point;
                self->m_bHoverArmed = true;
                // The pointer has to rest at the edge for the configured delay, or 2000 ms when
                // there is no application object to ask.
                CKSKestrovaConnect* app = App();
                ::win::SetTimer(self->m_hWnd, kHoverShowTimer, app ? app->m_settings.GetHoverMenuDelay() : 2000, nullptr);
            }
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The show timer turns a rested pointer into a menu, after the policy check. The hide timer then
// polls until the pointer has been idle long enough and dismisses that menu.
void CKSKestrovaConnectDlg::OnTimer(UINT_PTR timerId) {
    CKSKestrovaConnect* app = App();
    if (timerId == kHoverShowTimer) {
        ::win::KillTimer(m_hWnd, kHoverShowTimer);
        const POINT point = ClampedCursor();
        // The pointer may have left since the hook armed the timer, so its place is checked again
        // before anything is shown.
        if (FarFrom(point, m_hoverPoint)) {
            DisarmHover();
            return;
        }
        // First finds out whether any user's policy asks for the check at all, so that the broker
        // isn't troubled otherwise.
        bool checkNeeded = false;
        for (std::int32_t i = 0; i < m_userContexts.GetCount() && !checkNeeded; ++i)
            if (CKSUserContext* context = m_userContexts.GetAt(i)) {
                checkNeeded = context->m_userPolicy.IsSet(CKSUserPolicy::REQUIRE_HOVER_MENU_CHECK);
                context->Release();
            }
        if (checkNeeded && app) {
            // Asks on behalf of the first user whose session has active connections, and the break
            // below ends the search after that one answer. If no session has any, the menu is
            // shown without asking.
            for (std::int32_t i = 0; i < m_userContexts.GetCount(); ++i) {
                CKSUserContext* context = m_userContexts.GetAt(i);
                if (!context) continue;
                CKSString sessionId;
                {
                    CKSAutoLock hold(context->GetLock());
                    sessionId = context->m_sessionId;
                }
                // The context is released and its lock dropped before the broker is called. Only
                // the copied session id is used from here on, so a slow answer doesn't hold up
                // other users of the context.
                context->Release();
                if (!HasActiveConnections(sessionId) || sessionId.IsEmpty()) continue;
                // A broker failure counts as a refusal.
                if (!app->m_communicator.IsHoverMenuAllowed(sessionId, nullptr, nullptr)) {
                    DisarmHover();
                    return;
                }
                break;
            }
        }
        kes::Log::Dig(u"Show hover menu");
        // Imitates a right click on the tray icon, so the hover menu goes through the same refresh
        // and rebuild as the normal one. Being posted, it runs only after this handler has started
        // the hide timer.
        PostMessageW(m_hWnd, WM_KS_TRAY_NOTIFY, kTrayIconId, WM_RBUTTONUP);
        const DWORD hideDelay = app ? app->m_settings.GetHoverMenuHideDelay() : 0;
        // With a delay of 0 the menu stays until the user closes it, and the hover state is
        // cleared at once. Otherwise it stays armed until the pointer leaves the edge or the menu
        // is hidden.
        if (hideDelay != 0) {
            m_hoverMoveTime = GetTickCount64();
            m_hoverMovePoint = point;
            ::win::SetTimer(m_hWnd, kHoverHideTimer, kHoverHideCheck, nullptr);
        } else {
            DisarmHover();
        }
    } else if (timerId == kHoverHideTimer) {
        const POINT point = ClampedCursor();
        // Movement restarts the idle clock from the new point. Smaller steps leave the saved point
        // alone, so they add up until both axes have changed enough.
        if (FarFrom(point, m_hoverMovePoint)) {
            m_hoverMoveTime = GetTickCount64();
            m_hoverMovePoint = point;
            return;
        }
        const DWORD hideDelay = app ? app->m_settings.GetHoverMenuHideDelay() : 0;
        // With a delay of 3000 and the last movement noted at 1000, the menu closes at the first
        // check at or after 4000. The delay is read afresh on each check, so a changed setting
        // applies to a menu already showing.
        if (GetTickCount64() - m_hoverMoveTime >= hideDelay) {
            kes::Log::Dig(u"Hide hover menu");
            ::win::KillTimer(m_hWnd, kHoverHideTimer);
            kes::Log::Dig(u"MyWindow({:#x}), foreground({:#x})", reinterpret_cast<std::uintptr_t>(m_hWnd),
                          reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
            CKSTrayNotifyIcon::DismissMenu();
            DisarmHover();
        }
    } else {
        mfc::CDialog::OnTimer(timerId);
    }
}

// ---- Hot keys.

bool CKSKestrovaConnectDlg::RegisterHotKeys() {
    CKSKestrovaConnect* app = App();
    // Without an application object there are no keys to handle, which counts as success. The
    // shell mode is passed to the list here and on unregistering.
    return !app || app->m_hotkeys.RegisterHotKeys(m_hWnd, IsShellMode());
}

bool CKSKestrovaConnectDlg::UnregisterHotKeys() {
    CKSKestrovaConnect* app = App();
    return !app || app->m_hotkeys.UnregisterHotKeys(m_hWnd, IsShellMode());
}

// Finds the entry with this id and posts its menu command, so the handler returns before the
// command runs. A result of 1 means the key was dealt with. A break leaves only the switch, so the
// search goes on and ends in 0 if nothing else matches.
LRESULT CKSKestrovaConnectDlg::OnHotKey(UINT id, UINT, UINT) {
    CKSKestrovaConnect* app = App();
    if (m_bExitInProgress.load() || !app) return 0;
    const bool shell = IsShellMode();
    for (std::int32_t i = 0; i < app->m_hotkeys.GetCount(); ++i) {
        const KSHOTKEY& key = app->m_hotkeys.GetAt(i);
        // An entry whose m_key is 0 has no key assigned and is skipped before its id is compared.
        if (key.m_key == 0 || static_cast<UINT>(key.GetId()) != id) continue;
        switch (key.m_action) {
        case KSHOTKEY::CONNECT: {
            CKSResourceList all;
            m_userContexts.GetAllResources(all);
            // Needs a login, and outside shell mode also more than one resource, much like the
            // Connect item in the menu. In shell mode one resource or none is enough.
            if (LoggedInCount() >= 1 && (shell || all.GetCount() > 1)) {
                PostMessageW(m_hWnd, WM_COMMAND, kCommandConnect, 0);
                return 1;
            }
            break;
        }
        case KSHOTKEY::OPTIONS:
            PostMessageW(m_hWnd, WM_COMMAND, kCommandOptions, 0);
            return 1;
        case KSHOTKEY::MANAGE:
            // The command doesn't say which user is meant, so it is sent only when exactly one is
            // logged in.
            if (LoggedInCount() == 1) {
                PostMessageW(m_hWnd, WM_COMMAND, kCommandManage, 0);
                return 1;
            }
            break;
        case KSHOTKEY::LOCK_WORKSTATION:
            // The key counts as handled even when a login is open or the policy forbids locking;
            // it then simply does nothing.
            if (!app->m_bLoginOpen.load() && m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_LOCK_WORKSTATION)) {
                kes::Log::Trc(u"Locking workstation");
                PostMessageW(m_hWnd, WM_COMMAND, kCommandLockWorkstation, 0);
            }
            return 1;
        case KSHOTKEY::EXIT_SHELL:
            // Leaving shell mode takes an administrator and a confirmation. This is the one action
            // carried out here rather than posted; Cancel leaves the setting and the hook as they
            // are.
            if (shell && app->m_bAdmin) {
                const int answer = KSMessageBox(m_hWnd, LoadText(kExitShellString), app->m_pszAppName,
                                                MB_ICONQUESTION | MB_OKCANCEL);
                if (answer == IDOK) {
                    kes::Log::Trc(u"Disabling Run as Shell mode");
                    app->m_settings.DisableRunAsShell();
                    // The hook is removed and its handle cleared before the logoff, so no further
                    // mouse moves reach HoverMouseProc and the handle can't be released twice.
                    if (m_hHoverHook) UnhookWindowsHookEx(m_hHoverHook);
                    m_hHoverHook = nullptr;
                    LogoffUser();
                    return 1;
                }
            }
            break;
        default:
            break;
        }
    }
    return 0;
}

void CKSKestrovaConnectDlg::OnManage() {
    // The Manage key runs the manage command of the one user with a session.
    for (std::int32_t i = 0; i < m_userContexts.GetCount(); ++i) {
        CKSUserContext* context = m_userContexts.GetAt(i);
        if (!context) continue;
        CKSString sessionId;
        bool loggedIn = false;
        {
            CKSAutoLock hold(context->GetLock());
            // A finished login without a session id is passed over, since the command needs the id
            // to address the session.
            loggedIn = context->GetLoginState() == CKSUserContext::LOGIN_DONE && !context->m_sessionId.IsEmpty();
            sessionId = context->m_sessionId;
        }
        context->Release();
        if (loggedIn) {
            // Goes through Run like the menu item does, so both work with whichever signature the
            // command has. The copied session id remains valid although the context has been
            // released, and the return limits the command to the first match.
            Run<&CKSKestrovaConnectDlg::ManageMenuCommand>(*this, kCommandManage, sessionId, CKSString());
            return;
        }
    }
}
