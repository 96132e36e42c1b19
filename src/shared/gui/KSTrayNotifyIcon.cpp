/*
 * Drives one notification-area icon from a single record, m_nid: an operation edits the fields it
 * cares about, and Notify hands the record to the shell with flags that name those fields. The
 * public creation forms end in CreateCommon, which loads the menu, hooks the owner window and adds
 * the icon; forms with frames then start the animation on the hook. m_bShown gates the getters and
 * many of the later changes, while the record keeps its values between calls so that AddIcon can
 * send them again. Mouse messages return through the owner window to HandleTrayMessage, which
 * opens the first sub-menu or sends the default command.
 */
#include "shared/gui/KSTrayNotifyIcon.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"

#include <string>
#include <vector>

namespace {

// Copies the text into a record field, cut to the field less its terminator.
template <size_t N>
void CopyField(win::WCHAR (&field)[N], win::LPCWSTR text) {
    // A null text leaves n at 0 and so clears the field. In the 128-element tooltip field n stops
    // at 127 at the latest, which leaves the last element for the terminator. What lies behind the
    // terminator keeps its old content.
    size_t n = 0;
    if (text)
        for (; n < N - 1 && text[n]; ++n) field[n] = text[n];
    field[n] = 0;
}

// Reads a record field back as a string. The scan is bounded by N as well as by the terminator, so
// a field filled to its last element is not read past its end.
template <size_t N>
CKSString FieldText(const win::WCHAR (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n]) ++n;
    return CKSString(std::u16string(field, n));
}

// The balloon flags of a kind; false for a kind that has none.
bool BalloonFlags(int kind, win::DWORD& flags) {
    // The kinds are this class's own numbering and differ from the shell's values: kind 0 is the
    // warning, while the shell's 0 is NIIF_NONE.
    switch (kind) {
    case 0: flags = win::NIIF_WARNING; return true;
    case 1: flags = win::NIIF_ERROR; return true;
    case 2: flags = win::NIIF_INFO; return true;
    case 3: flags = win::NIIF_NONE; return true;
    case 4: flags = win::NIIF_USER; return true;
    // flags stays untouched here. The separate result lets the caller tell an unknown kind from
    // kind 3, whose flag value is itself 0.
    default: return false;
    }
}

}  // namespace

// The shell tells the layout of the record by its size, so cbSize has to be set before the first
// Notify. The other fields start as zero through the member's initializer.
CKSTrayNotifyIcon::CKSTrayNotifyIcon() { m_nid.cbSize = sizeof(m_nid); }

CKSTrayNotifyIcon::~CKSTrayNotifyIcon() {
    // The icon leaves the shell before its handle is destroyed, because the record may still name
    // m_hBitmapIcon. RemoveIcon does nothing if the icon is already gone.
    RemoveIcon();
    if (m_hBitmapIcon) win::DestroyIcon(m_hBitmapIcon);
    m_hBitmapIcon = nullptr;
    // The menu, then the hook (stopping the animation), go with the members.
}

// uFlags is overwritten on each call, so it names just the fields that this message should carry.
// Balloon or state values left from earlier calls stay in the record without being applied again.
win::BOOL CKSTrayNotifyIcon::Notify(win::DWORD message, win::UINT flags) {
    m_nid.uFlags = flags;
    return win::Shell_NotifyIconW(message, &m_nid);
}

// --- Creation -------------------------------------------------------------------------------

win::BOOL CKSTrayNotifyIcon::CreateCommon(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::HICON icon,
                                          win::UINT callbackMessage, win::UINT menuId, const Balloon* balloon) {
    // With uID 7135 and menuId 0 this loads menu 7135; a nonzero menuId wins over the icon's id.
    // Resource ids are 16 bits wide, hence the cast.
    const auto resource = static_cast<win::WORD>(menuId ? menuId : uID);
    win::HMENU menu = win::LoadMenuW(mfc::AfxGetResourceHandle(), win::MAKEINTRESOURCEW(resource));
    if (!menu) return win::FALSE;
    // From here m_menu holds the menu, so the failing returns below need not destroy it. A missing
    // resource returned above, before the earlier menu was touched.
    TakeMenu(menu);
    if (!win::GetSubMenu(m_menu.m_hMenu, 0)) return win::FALSE;
    ApplyMenuDefault();
    win::HWND owner = mfc::CWnd::SafeHwnd(pOwner);
    // IsWindow catches an owner object that still carries the handle of a destroyed window.
    if (!owner || !win::IsWindow(owner)) return win::FALSE;
    // The framework has no frame windows, so the owner's top-level frame is always none and the
    // owner itself is subclassed.
    if (!m_hook.Init(this, owner)) return win::FALSE;

    // The record is filled after the last check that can fail, so a failed creation leaves its
    // earlier values. The hook is in place before the add, which lets a refused icon come back
    // when the taskbar restarts.
    m_pOwner = pOwner;
    m_nid.hWnd = owner;
    m_nid.uCallbackMessage = callbackMessage;
    m_nid.hIcon = icon;
    m_nid.uID = uID;
    CopyField(m_nid.szTip, tooltip);
    win::UINT flags = win::NIF_MESSAGE | win::NIF_ICON | win::NIF_TIP;
    // The balloon travels in the same NIM_ADD as the icon, so no second call is needed to show it.
    if (balloon) {
        flags |= win::NIF_INFO;
        SetBalloonFields(balloon->text, balloon->title, balloon->timeout, balloon->kind, balloon->quiet);
    }
    m_bShown = Notify(win::NIM_ADD, flags);

    // The version applies to an icon that exists, so it follows the add. In the Windows structure
    // uVersion shares its storage with uTimeout, so writing it earlier would overwrite the
    // balloon's timeout before the shell had read it. The result of this second call is not
    // reported; the caller gets that of the add.
    m_nid.uVersion = win::NOTIFYICON_VERSION;
    Notify(win::NIM_SETVERSION, 0);
    return m_bShown;
}

win::BOOL CKSTrayNotifyIcon::CreateAnimated(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip,
                                            const win::HICON* frames, int frameCount, win::DWORD delay,
                                            win::UINT callbackMessage, win::UINT menuId, const Balloon* balloon) {
    // Checked before anything else because frames[0] is read for the first icon. A null array or a
    // count of 0 changes nothing.
    if (!frames || frameCount < 1) return win::FALSE;
    win::BOOL shown = CreateCommon(pOwner, uID, tooltip, frames[0], callbackMessage, menuId, balloon);
    // Also when the shell refused the icon: the next "TaskbarCreated" brings it back animated.
    m_hook.StartAnimation(frames, frameCount, delay);
    return shown;
}

win::BOOL CKSTrayNotifyIcon::Create(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::HICON icon,
                                    win::UINT callbackMessage, win::UINT menuId) {
    return CreateCommon(pOwner, uID, tooltip, icon, callbackMessage, menuId, nullptr);
}

win::BOOL CKSTrayNotifyIcon::Create(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, const win::HICON* frames,
                                    int frameCount, win::DWORD delay, win::UINT callbackMessage, win::UINT menuId) {
    return CreateAnimated(pOwner, uID, tooltip, frames, frameCount, delay, callbackMessage, menuId, nullptr);
}

win::BOOL CKSTrayNotifyIcon::Create(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::HBITMAP bitmap,
                                    win::UINT callbackMessage, win::UINT menuId) {
    // The conversion runs as an argument, before the checks in CreateCommon, so an icon made from
    // an earlier bitmap is replaced even if the creation then fails.
    return CreateCommon(pOwner, uID, tooltip, ReplaceBitmapIcon(bitmap), callbackMessage, menuId, nullptr);
}

win::BOOL CKSTrayNotifyIcon::CreateWithBalloon(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip,
                                               win::LPCWSTR balloonText, win::LPCWSTR balloonTitle,
                                               win::UINT balloonTimeout, int balloonKind, win::HICON icon,
                                               win::UINT callbackMessage, win::UINT menuId, win::BOOL quiet) {
    // The struct holds the caller's pointers, not copies. They are needed just for the length of
    // this call, since SetBalloonFields copies the texts into the record.
    const Balloon balloon{balloonText, balloonTitle, balloonTimeout, balloonKind, quiet};
    return CreateCommon(pOwner, uID, tooltip, icon, callbackMessage, menuId, &balloon);
}

win::BOOL CKSTrayNotifyIcon::CreateWithBalloon(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip,
                                               win::LPCWSTR balloonText, win::LPCWSTR balloonTitle,
                                               win::UINT balloonTimeout, int balloonKind, const win::HICON* frames,
                                               int frameCount, win::DWORD delay, win::UINT callbackMessage,
                                               win::UINT menuId, win::BOOL quiet) {
    const Balloon balloon{balloonText, balloonTitle, balloonTimeout, balloonKind, quiet};
    return CreateAnimated(pOwner, uID, tooltip, frames, frameCount, delay, callbackMessage, menuId, &balloon);
}

win::BOOL CKSTrayNotifyIcon::CreateWithBalloon(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip,
                                               win::LPCWSTR balloonText, win::LPCWSTR balloonTitle,
                                               win::UINT balloonTimeout, int balloonKind, win::HBITMAP bitmap,
                                               win::UINT callbackMessage, win::UINT menuId, win::BOOL quiet) {
    const Balloon balloon{balloonText, balloonTitle, balloonTimeout, balloonKind, quiet};
    return CreateCommon(pOwner, uID, tooltip, ReplaceBitmapIcon(bitmap), callbackMessage, menuId, &balloon);
}

// --- Icon operations ------------------------------------------------------------------------

win::BOOL CKSTrayNotifyIcon::AddIcon() {
    // Sends what the record holds now. Without NIF_STATE and NIF_INFO, neither a hidden state nor
    // an old balloon comes along.
    win::BOOL added = Notify(win::NIM_ADD, win::NIF_MESSAGE | win::NIF_ICON | win::NIF_TIP);
    // A refused add leaves m_bShown alone: the shell also refuses an icon that is already there,
    // and that one is still shown.
    if (added) m_bShown = win::TRUE;
    return added;
}

win::BOOL CKSTrayNotifyIcon::RemoveIcon() {
    // Having nothing to remove counts as success, so the call may be repeated, as the destructor
    // does.
    if (!m_bShown) return win::TRUE;
    win::BOOL removed = Notify(win::NIM_DELETE, 0);
    // Cleared whatever the shell answered, so a later call does not try to delete under the same
    // key again.
    m_bShown = win::FALSE;
    return removed;
}

win::BOOL CKSTrayNotifyIcon::HideIcon() {
    // dwStateMask names the bits to change and dwState gives their new values. ShowIcon uses the
    // same mask with a state of 0, which clears the hidden bit.
    m_nid.dwStateMask = win::NIS_HIDDEN;
    m_nid.dwState = win::NIS_HIDDEN;
    win::BOOL done = Notify(win::NIM_MODIFY, win::NIF_STATE);
    if (done) m_bHidden = 1;
    return done;
}

win::BOOL CKSTrayNotifyIcon::ShowIcon() {
    m_nid.dwStateMask = win::NIS_HIDDEN;
    m_nid.dwState = 0;
    win::BOOL done = Notify(win::NIM_MODIFY, win::NIF_STATE);
    if (done) m_bHidden = 0;
    return done;
}

win::BOOL CKSTrayNotifyIcon::SetIcon(win::HICON icon) {
    if (!m_bShown) return win::FALSE;
    // Stopped before the new icon is stored; a tick still running would put the next frame over
    // it.
    m_hook.StopAnimation();
    // The handle is kept as it is and stays the caller's: this class destroys just the icon in
    // m_hBitmapIcon.
    m_nid.hIcon = icon;
    return Notify(win::NIM_MODIFY, win::NIF_ICON);
}

win::BOOL CKSTrayNotifyIcon::SetIcon(win::UINT resourceId) { return SetIcon(LoadSmallIcon(resourceId)); }

win::BOOL CKSTrayNotifyIcon::SetIcon(win::LPCWSTR resourceName) { return SetIcon(LoadSmallIcon(resourceName)); }

win::BOOL CKSTrayNotifyIcon::SetIcon(win::HBITMAP bitmap) { return SetIcon(ReplaceBitmapIcon(bitmap)); }

win::BOOL CKSTrayNotifyIcon::SetIcon(const win::HICON* frames, int frameCount, win::DWORD delay) {
    // These checks come before StopAnimation, so a refused call leaves a running animation as it
    // was.
    if (!m_bShown || !frames || frameCount < 1) return win::FALSE;
    m_hook.StopAnimation();
    m_nid.hIcon = frames[0];
    // If the shell refuses the first frame, the old animation has already stopped and no new one
    // starts.
    if (!Notify(win::NIM_MODIFY, win::NIF_ICON)) return win::FALSE;
    m_hook.StartAnimation(frames, frameCount, delay);
    return win::TRUE;
}

win::BOOL CKSTrayNotifyIcon::SetSystemIcon(win::UINT systemIconId) {
    return SetSystemIcon(win::MAKEINTRESOURCEW(static_cast<win::WORD>(systemIconId)));
}

win::BOOL CKSTrayNotifyIcon::SetSystemIcon(win::LPCWSTR systemIconName) {
    // A null module selects the system's predefined icons. They are shared, so nobody has to
    // destroy them.
    return SetIcon(win::LoadIconW(nullptr, systemIconName));
}

win::BOOL CKSTrayNotifyIcon::SetTooltipText(win::LPCWSTR text) {
    if (!m_bShown) return win::FALSE;
    CopyField(m_nid.szTip, text);
    return Notify(win::NIM_MODIFY, win::NIF_TIP);
}

win::BOOL CKSTrayNotifyIcon::SetTooltipText(win::UINT stringId) {
    if (!m_bShown) return win::FALSE;
    // The string whole (a read-only view of the table), cut where it is copied into the record.
    win::LPCWSTR view = nullptr;
    int n = win::LoadStringW(mfc::AfxGetResourceHandle(), stringId, reinterpret_cast<win::LPWSTR>(&view), 0);
    // Strings in the table carry a length and need no terminator, so exactly n characters go into
    // a string that ends with one. A missing id gives n = 0 and thereby an empty tooltip.
    std::u16string text = n > 0 && view ? std::u16string(view, static_cast<size_t>(n)) : std::u16string();
    return SetTooltipText(text.c_str());
}

void CKSTrayNotifyIcon::SetBalloonFields(win::LPCWSTR text, win::LPCWSTR title, win::UINT timeout, int kind,
                                         win::BOOL quiet) {
    CopyField(m_nid.szInfo, text);
    CopyField(m_nid.szInfoTitle, title);
    m_nid.uTimeout = timeout;
    win::DWORD flags = 0;
    // A known kind replaces dwInfoFlags as a whole and so drops an earlier NIIF_NOSOUND. An
    // unknown one, such as 9, keeps the flags of the balloon before it.
    if (BalloonFlags(kind, flags)) m_nid.dwInfoFlags = flags;
    // Added after the kind, whose assignment would otherwise erase the bit.
    if (quiet) m_nid.dwInfoFlags |= win::NIIF_NOSOUND;
}

win::BOOL CKSTrayNotifyIcon::ShowBalloon(win::LPCWSTR text, win::LPCWSTR title, int balloonKind, win::UINT timeout,
                                         win::HICON balloonIcon, win::BOOL quiet) {
    if (!m_bShown) return win::FALSE;
    SetBalloonFields(text, title, timeout, balloonKind, quiet);
    // The balloon's own icon field: the tray icon itself stays what it is.
    if (balloonKind == 4) m_nid.hBalloonIcon = balloonIcon;
    return Notify(win::NIM_MODIFY, win::NIF_INFO);
}

win::BOOL CKSTrayNotifyIcon::SetOwner(mfc::CWnd* pOwner) {
    if (!m_bShown) return win::FALSE;
    m_pOwner = pOwner;
    m_nid.hWnd = mfc::CWnd::SafeHwnd(pOwner);
    return Notify(win::NIM_MODIFY, 0);
}

win::BOOL CKSTrayNotifyIcon::SetVersion(win::UINT version) {
    m_nid.uVersion = version;
    // NIM_SETVERSION reads uVersion without a flag that marks it valid, hence 0.
    return Notify(win::NIM_SETVERSION, 0);
}

win::BOOL CKSTrayNotifyIcon::SetFocusToIcon() { return Notify(win::NIM_SETFOCUS, 0); }

// The record still holds its texts after the icon is removed, so the m_bShown test is what makes
// this getter and the next ones come back empty.
CKSString CKSTrayNotifyIcon::GetTooltipText() const { return m_bShown ? FieldText(m_nid.szTip) : CKSString(); }

CKSString CKSTrayNotifyIcon::GetBalloonText() const { return m_bShown ? FieldText(m_nid.szInfo) : CKSString(); }

CKSString CKSTrayNotifyIcon::GetBalloonTitle() const {
    return m_bShown ? FieldText(m_nid.szInfoTitle) : CKSString();
}

win::UINT CKSTrayNotifyIcon::GetBalloonTimeout() const { return m_bShown ? m_nid.uTimeout : 0; }

win::HICON CKSTrayNotifyIcon::GetIcon() const {
    if (!m_bShown) return nullptr;
    return m_hook.IsAnimating() ? m_hook.GetCurrentFrame() : m_nid.hIcon;
}

// --- Menu -----------------------------------------------------------------------------------

void CKSTrayNotifyIcon::ApplyMenuDefault() {
    // Without a menu or a first sub-menu nothing happens; the stored choice then waits for the
    // next menu, as CreateCommon and SetMenu both call this.
    if (!m_menu.m_hMenu) return;
    if (win::HMENU sub = win::GetSubMenu(m_menu.m_hMenu, 0))
        win::SetMenuDefaultItem(sub, m_nDefaultItem, m_bDefaultByPos);
}

void CKSTrayNotifyIcon::TakeMenu(win::HMENU menu) {
    // The old menu is destroyed before Attach replaces the handle that is needed to destroy it.
    m_menu.DestroyMenu();
    m_menu.Attach(menu);
    // Header ids are indexes into the list: a new menu starts them at 0 again.
    m_menu.m_Headers.RemoveAll();
    m_menu.m_Headers.FreeExtra();
}

void CKSTrayNotifyIcon::SetMenuDefaultItem(win::UINT item, win::BOOL byPosition) {
    m_nDefaultItem = item;
    m_bDefaultByPos = byPosition;
    ApplyMenuDefault();
}

void CKSTrayNotifyIcon::GetMenuDefaultItem(win::UINT& item, win::BOOL& byPosition) const {
    item = m_nDefaultItem;
    byPosition = m_bDefaultByPos;
}

win::BOOL CKSTrayNotifyIcon::SetMenu(win::HMENU menu) {
    // Tested before TakeMenu, which would already have destroyed the current menu.
    if (!menu) return win::FALSE;
    TakeMenu(menu);
    // A menu without a first sub-menu is taken as it is, with no default to apply.
    ApplyMenuDefault();
    return win::TRUE;
}

win::HRESULT CKSTrayNotifyIcon::AddMenuHeader(win::LPCWSTR text, win::UINT position, win::BOOL withSeparator,
                                              win::COLORREF textColor, win::COLORREF startColor,
                                              win::COLORREF endColor) {
    KSHEADER header;
    header.style = true;
    return m_menu.AddHeader(header, text, position, withSeparator, textColor, startColor, endColor);
}

win::HRESULT CKSTrayNotifyIcon::AddMenuGroupTitle(win::LPCWSTR text, win::UINT position) {
    KSHEADER header;
    header.style = false;
    // All bits set, 0xFFFFFFFF, is no value that RGB can produce, so it can stand for the system's
    // colour without clashing with a real one.
    const auto systemColour = static_cast<win::COLORREF>(-1);
    return m_menu.AddHeader(header, text, position, win::FALSE, systemColour, systemColour, systemColour);
}

void CKSTrayNotifyIcon::DismissMenu() {
    // A press and its release: a press alone would leave Escape down for the session.
    win::INPUT keys[2] = {};
    keys[0].type = win::INPUT_KEYBOARD;
    keys[0].ki.wVk = win::VK_ESCAPE;
    keys[1].type = win::INPUT_KEYBOARD;
    keys[1].ki.wVk = win::VK_ESCAPE;
    keys[1].ki.dwFlags = win::KEYEVENTF_KEYUP;
    // The keys go into the system's input and reach whatever has the keyboard at that moment, so
    // this should be called while the pop-up is open. TrackPopupMenuEx holds its caller until the
    // menu closes, which means the call comes from another thread or from inside the menu's own
    // message loop.
    win::SendInput(2, keys, sizeof(win::INPUT));
}

win::LRESULT CKSTrayNotifyIcon::HandleTrayMessage(win::WPARAM wParam, win::LPARAM lParam) {
    // This is the layout the shell uses below NOTIFYICON_VERSION_4, and it matches the version
    // CreateCommon asks for. Version 4 packs the event and the id together in lParam, so the
    // version and this method have to change together.
    if (wParam != m_nid.uID) return 0;
    win::HMENU sub = m_menu.m_hMenu ? win::GetSubMenu(m_menu.m_hMenu, 0) : nullptr;
    if (!sub) return 0;
    // Read once, before the menu's message loop runs other code, so the calls after the menu use
    // the same window as those before it.
    win::HWND owner = m_nid.hWnd;
    switch (static_cast<win::UINT>(lParam)) {
    case win::WM_RBUTTONUP: {
        win::POINT at{};
        win::GetCursorPos(&at);
        // A pop-up owned by a window that is not in the foreground does not close when the user
        // clicks elsewhere.
        win::SetForegroundWindow(owner);
        // Returns after the menu has closed. With flags of 0 the choice is not the return value
        // but arrives at the owner as WM_COMMAND.
        win::TrackPopupMenuEx(sub, 0, at.x, at.y, owner, nullptr);
        // The menu closes properly when the user clicks elsewhere only after a message arrives.
        win::PostMessageW(owner, win::WM_NULL, 0, 0);
        break;
    }
    case win::WM_LBUTTONDBLCLK: {
        win::SetForegroundWindow(owner);
        // The stored number becomes the command id unchanged, also when it was stored as a
        // position.
        win::UINT command = m_nDefaultItem;
        // -1 means that no default is stored, so the menu is asked for its own, going down into a
        // nested pop-up if the default item opens one. The menu may have none either, which the
        // second test catches.
        if (command == static_cast<win::UINT>(-1))
            command = win::GetMenuDefaultItem(sub, win::FALSE, win::GMDI_GOINTOPOPUPS);
        if (command != static_cast<win::UINT>(-1)) win::SendMessageW(owner, win::WM_COMMAND, command, 0);
        break;
    }
    default: break;
    }
    return 1;
}

// --- Loading and conversion -----------------------------------------------------------------

win::HICON CKSTrayNotifyIcon::LoadSmallIcon(win::LPCWSTR resource) {
    win::HINSTANCE module = mfc::AfxGetResourceHandle();
    // Asks for the small size so that the best matching image of the icon group is chosen.
    // LR_SHARED returns the same handle on repeated loads and leaves it to the system; like the
    // result of LoadIconW below, it must not be destroyed.
    auto icon = static_cast<win::HICON>(win::LoadImageW(module, resource, win::IMAGE_ICON,
                                                        win::GetSystemMetrics(win::SM_CXSMICON),
                                                        win::GetSystemMetrics(win::SM_CYSMICON), win::LR_SHARED));
    return icon ? icon : win::LoadIconW(module, resource);
}

win::HICON CKSTrayNotifyIcon::LoadSmallIcon(win::UINT resourceId) {
    return LoadSmallIcon(win::MAKEINTRESOURCEW(static_cast<win::WORD>(resourceId)));
}

win::HICON CKSTrayNotifyIcon::ReplaceBitmapIcon(win::HBITMAP bitmap) {
    win::HICON old = m_hBitmapIcon;
    m_hBitmapIcon = MakeIconFromBitmap(bitmap);
    // The record never names an icon that is gone, whether or not it is shown now.
    if (old && m_nid.hIcon == old) m_nid.hIcon = m_hBitmapIcon;
    // Destroyed last, after the record has moved to the new icon. A caller's own icon set in
    // between is not equal to old and stays in the record. The shell is not told here; that is
    // left to the calling method.
    if (old) win::DestroyIcon(old);
    return m_hBitmapIcon;
}

win::HICON CKSTrayNotifyIcon::MakeIconFromBitmap(win::HBITMAP bitmap) {
    if (!bitmap) return nullptr;
    const int cx = win::GetSystemMetrics(win::SM_CXSMICON);
    const int cy = win::GetSystemMetrics(win::SM_CYSMICON);
    // Monochrome rows are padded to whole 16-bit words; all zero makes every pixel opaque.
    const size_t rowBytes = static_cast<size_t>((cx + 15) / 16) * 2;
    // For a 16 by 16 icon a row takes (16 + 15) / 16 * 2 = 2 bytes and the mask 32. At 20 by 20 a
    // row needs two words, 4 bytes, and the mask 80.
    std::vector<win::BYTE> zeros(rowBytes * static_cast<size_t>(cy), 0);
    win::HBITMAP mask = win::CreateBitmap(cx, cy, 1, 1, zeros.data());
    if (!mask) return nullptr;
    win::ICONINFO info{};
    info.fIcon = win::TRUE;
    info.hbmMask = mask;
    info.hbmColor = bitmap;
    // The icon gets copies of both bitmaps, so the mask can be deleted below and the colour bitmap
    // remains the caller's. A failure returns null, after the mask is freed all the same.
    win::HICON icon = win::CreateIconIndirect(&info);
    win::DeleteObject(win::ToGdiObj(mask));
    return icon;
}

win::BOOL CKSTrayNotifyIcon::PrepareIconCanvas(mfc::CDC& dc, mfc::CBitmap& bitmap) {
    // Objects already holding handles take no new ones.
    if (dc.GetSafeHdc() || bitmap.GetSafeHandle()) return win::FALSE;
    win::HWND desktop = win::GetDesktopWindow();
    win::HDC screen = win::GetDC(desktop);
    if (!screen) return win::FALSE;
    win::BOOL ready = win::FALSE;
    // Made compatible with the screen and not with the memory context: a fresh memory context
    // holds a monochrome bitmap, and a canvas matched to it would have no colours.
    win::HBITMAP canvas = win::CreateCompatibleBitmap(screen, win::GetSystemMetrics(win::SM_CXSMICON),
                                                      win::GetSystemMetrics(win::SM_CYSMICON));
    if (canvas) {
        win::HDC memory = win::CreateCompatibleDC(screen);
        if (memory) {
            // The objects take the handles over once both exist, so a failure leaves them empty
            // and the canvas is deleted in the other branch.
            bitmap.Attach(win::ToGdiObj(canvas));
            dc.Attach(memory);
            dc.SelectObject(win::ToGdiObj(canvas));
            ready = win::TRUE;
        } else {
            win::DeleteObject(win::ToGdiObj(canvas));
        }
    }
    win::ReleaseDC(desktop, screen);
    return ready;
}
