// One icon in the notification area on behalf of an owner window: tooltip, balloon notice,
// a pop-up menu from a menu resource, an optional animation, and the icon's return after the
// taskbar restarts (through the hook on the owner window). Everything runs on the owner
// window's thread; the shell is reached only through Shell_NotifyIconW.
#pragma once
#include "platform/mfc/gdi/Bitmap.h"
#include "platform/mfc/gdi/DC.h"
#include "platform/mfc/app/Menu.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/shell/NotifyIcon.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSMenu.h"
#include "shared/gui/KSTrayIconHooker.h"

class CKSTrayNotifyIcon {
public:
    CKSTrayNotifyIcon();
    virtual ~CKSTrayNotifyIcon();
    CKSTrayNotifyIcon(const CKSTrayNotifyIcon&) = delete;
    CKSTrayNotifyIcon& operator=(const CKSTrayNotifyIcon&) = delete;

    // The owner's callback message (icon id in wParam, mouse message in lParam): the menu on a
    // right-button release, the default command on a left double click. 0 when the message is
    // not for this icon or the menu has no first sub-menu, else 1.
    virtual win::LRESULT HandleTrayMessage(win::WPARAM wParam, win::LPARAM lParam);

    // Creation: nonzero when the icon was added. A menu id of 0 loads the menu of the icon's id.
    // When only the shell refuses the icon, the menu is loaded and the owner subclassed, and the
    // next "TaskbarCreated" adds it.
    win::BOOL Create(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::HICON icon, win::UINT callbackMessage,
                     win::UINT menuId);
    win::BOOL Create(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, const win::HICON* frames, int frameCount,
                     win::DWORD delay, win::UINT callbackMessage, win::UINT menuId);
    win::BOOL Create(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::HBITMAP bitmap,
                     win::UINT callbackMessage, win::UINT menuId);
    // Balloon kinds: 0 warning, 1 error, 2 information, 3 none, 4 the icon itself; other values
    // leave the balloon flags as they were.
    win::BOOL CreateWithBalloon(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::LPCWSTR balloonText,
                                win::LPCWSTR balloonTitle, win::UINT balloonTimeout, int balloonKind, win::HICON icon,
                                win::UINT callbackMessage, win::UINT menuId, win::BOOL quiet);
    win::BOOL CreateWithBalloon(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::LPCWSTR balloonText,
                                win::LPCWSTR balloonTitle, win::UINT balloonTimeout, int balloonKind,
                                const win::HICON* frames, int frameCount, win::DWORD delay, win::UINT callbackMessage,
                                win::UINT menuId, win::BOOL quiet);
    win::BOOL CreateWithBalloon(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::LPCWSTR balloonText,
                                win::LPCWSTR balloonTitle, win::UINT balloonTimeout, int balloonKind,
                                win::HBITMAP bitmap, win::UINT callbackMessage, win::UINT menuId, win::BOOL quiet);

    // Icon operations. All but AddIcon, RemoveIcon, HideIcon, ShowIcon, SetVersion and
    // SetFocusToIcon answer 0 without a shell call while the icon is not shown; otherwise the
    // shell's answer, the record keeping the new values even when the shell refused them.
    win::BOOL AddIcon();
    win::BOOL RemoveIcon();   // nonzero when not shown
    win::BOOL HideIcon();
    win::BOOL ShowIcon();
    win::BOOL SetIcon(win::HICON icon);   // stops the animation
    win::BOOL SetIcon(win::UINT resourceId);
    win::BOOL SetIcon(win::LPCWSTR resourceName);
    // The icon made from the bitmap replaces the one made before, also while not shown.
    win::BOOL SetIcon(win::HBITMAP bitmap);
    // Starts the animation only when the first frame was shown.
    win::BOOL SetIcon(const win::HICON* frames, int frameCount, win::DWORD delay);
    win::BOOL SetSystemIcon(win::UINT systemIconId);
    win::BOOL SetSystemIcon(win::LPCWSTR systemIconName);
    // Texts longer than their fields are cut: tooltip 127, balloon text 255, title 63 characters.
    win::BOOL SetTooltipText(win::LPCWSTR text);
    win::BOOL SetTooltipText(win::UINT stringId);
    win::BOOL ShowBalloon(win::LPCWSTR text, win::LPCWSTR title, int balloonKind, win::UINT timeout,
                          win::HICON balloonIcon, win::BOOL quiet);
    win::BOOL SetOwner(mfc::CWnd* pOwner);
    win::BOOL SetVersion(win::UINT version);
    win::BOOL SetFocusToIcon();

    // Empty, 0 or none while not shown.
    CKSString GetTooltipText() const;
    CKSString GetBalloonText() const;
    CKSString GetBalloonTitle() const;
    win::UINT GetBalloonTimeout() const;
    // The current frame while animating, else the record's icon.
    win::HICON GetIcon() const;
    mfc::CWnd* GetOwner() const { return m_pOwner; }
    win::BOOL IsAnimating() const { return m_hook.IsAnimating(); }

    // Menu operations. The default item applies to the first sub-menu of every menu loaded.
    void SetMenuDefaultItem(win::UINT item, win::BOOL byPosition);
    void GetMenuDefaultItem(win::UINT& item, win::BOOL& byPosition) const;
    // Takes the menu over (FALSE and nothing changed for a null one); its headers start again.
    win::BOOL SetMenu(win::HMENU menu);
    // A gradient header, and an etched title in the system's colours without a separator, in
    // the menu's first sub-menu (see CKSMenu::AddHeader).
    win::HRESULT AddMenuHeader(win::LPCWSTR text, win::UINT position, win::BOOL withSeparator, win::COLORREF textColor,
                               win::COLORREF startColor, win::COLORREF endColor);
    win::HRESULT AddMenuGroupTitle(win::LPCWSTR text, win::UINT position);
    // The owner hands the menu's WM_MEASUREITEM and WM_DRAWITEM on to it.
    CKSMenu& GetMenu() { return m_menu; }
    // Closes an open pop-up menu with an Escape press and release.
    static void DismissMenu();

    // Loading and conversion.
    // A small icon of the resource module, shared; LoadIconW's size when that fails.
    static win::HICON LoadSmallIcon(win::LPCWSTR resource);
    static win::HICON LoadSmallIcon(win::UINT resourceId);
    // An opaque icon of the small-icon size over the bitmap (which stays the caller's); null for
    // a null bitmap.
    static win::HICON MakeIconFromBitmap(win::HBITMAP bitmap);
    // A memory context with a fresh bitmap of the small-icon size selected, to draw an icon on.
    static win::BOOL PrepareIconCanvas(mfc::CDC& dc, mfc::CBitmap& bitmap);

private:
    friend class CKSTrayIconHooker;

    struct Balloon {
        win::LPCWSTR text;
        win::LPCWSTR title;
        win::UINT timeout;
        int kind;
        win::BOOL quiet;
    };
    win::BOOL CreateCommon(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, win::HICON icon,
                           win::UINT callbackMessage, win::UINT menuId, const Balloon* balloon);
    win::BOOL CreateAnimated(mfc::CWnd* pOwner, win::UINT uID, win::LPCWSTR tooltip, const win::HICON* frames,
                             int frameCount, win::DWORD delay, win::UINT callbackMessage, win::UINT menuId,
                             const Balloon* balloon);
    // Destroys the icon made from a bitmap before and keeps one made from this bitmap.
    win::HICON ReplaceBitmapIcon(win::HBITMAP bitmap);
    void TakeMenu(win::HMENU menu);
    void ApplyMenuDefault();
    void SetBalloonFields(win::LPCWSTR text, win::LPCWSTR title, win::UINT timeout, int kind, win::BOOL quiet);
    win::BOOL Notify(win::DWORD message, win::UINT flags);

    win::NOTIFYICONDATAW m_nid{};
    win::BOOL m_bShown = win::FALSE;
    win::BYTE m_bHidden = 0;
    mfc::CWnd* m_pOwner = nullptr;
    CKSTrayIconHooker m_hook;
    CKSMenu m_menu;
    win::UINT m_nDefaultItem = 0;
    win::BOOL m_bDefaultByPos = win::TRUE;
    win::HICON m_hBitmapIcon = nullptr;
};
