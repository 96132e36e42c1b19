// Message maps: each class's table of the messages, commands and notifications it handles,
// chained to its base class's table. Entries call the handler with the framework's signature
// for the message (the names and arguments of the ON_ macros below).
#pragma once
#include "platform/mfc/app/AfxMsg.h"

#define afx_msg

namespace mfc {

// Only pointers to it are needed here, but a source file that writes a map must see its own class
// in full, since the thunks cast from CCmdTarget down to it.
class CCmdTarget;

// One call of a handler: the message as it came and what the handler left.
struct AFX_MSGCALL {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    UINT nID;                  // the control or command id of WM_COMMAND and WM_NOTIFY entries
    LRESULT* pResult;          // WM_NOTIFY: the answer the handler sets
    // Starts TRUE so that the entries without _EX, which leave it alone, count as handled.
    BOOL handled = TRUE;       // the _EX handlers' answer: FALSE lets routing go on
};

using AFX_PMSG = LRESULT (*)(CCmdTarget* target, AFX_MSGCALL& call);

// The macros fill this struct by position, so a field added, moved or dropped here must be matched
// in KES_AFX_ENTRY, ON_REGISTERED_MESSAGE and END_MESSAGE_MAP.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;            // window message; WM_COMMAND, WM_NOTIFY or WM_REFLECT_BASE + either
    UINT nCode;               // control notification or WM_NOTIFY code
    UINT nID;                 // first control id
    // Equal to nID for an entry that serves a single id, so one range covers both forms.
    UINT nLastID;             // last control id
    // Null in entries made by KES_AFX_ENTRY, whose message is already in nMessage.
    const UINT* pnMessage;    // ON_REGISTERED_MESSAGE: the variable holding the message
    AFX_PMSG pfn;             // null ends the table
};

// One class's link in the chain. Both members point to static data, so a map can be kept and
// compared by address for the life of the process.
struct AFX_MSGMAP {
    // A function and not a pointer to the map, because the base's map is a static local that
    // exists only once its function has run; this way no order of initialisation between source
    // files matters.
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// The first entry of the map or its bases for a message with its code and id.
const AFX_MSGMAP_ENTRY* AfxFindMessageEntry(const AFX_MSGMAP* map, UINT message, UINT code, UINT id);

}  // namespace mfc

// The static function lets a derived class's map name this one without an object, while the
// virtual one finds the map of the object's real class. The macro leaves the access at protected,
// so members declared after it need their own access specifier.
#define DECLARE_MESSAGE_MAP()                            \
protected:                                               \
    static const ::mfc::AFX_MSGMAP* GetThisMessageMap(); \
    const ::mfc::AFX_MSGMAP* GetMessageMap() const override;

// Opens GetThisMessageMap and leaves its entry array unfinished: only entry macros may follow, up
// to END_MESSAGE_MAP. It defines two ordinary member functions, so it belongs in one source file
// per class. The aliases ThisClass and TheBaseClass are what the thunks and END_MESSAGE_MAP refer
// to, and as the thunks are written inside a member function they may call private and protected
// handlers.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                   \
    const ::mfc::AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }    \
    const ::mfc::AFX_MSGMAP* theClass::GetThisMessageMap() {                                    \
        using ThisClass = theClass;                                                              \
        using TheBaseClass = baseClass;                                                          \
        static const ::mfc::AFX_MSGMAP_ENTRY messageEntries_[] = {

// Adds the entry with the null pfn that stops a search of the table, so even a map with no entries
// of its own is well formed. It then links the table to the base's function and closes what
// BEGIN_MESSAGE_MAP opened.
#define END_MESSAGE_MAP()                                                                        \
    {0, 0, 0, 0, nullptr, nullptr}                                                               \
    }                                                                                            \
    ;                                                                                            \
    static const ::mfc::AFX_MSGMAP messageMap_ = {&TheBaseClass::GetThisMessageMap, &messageEntries_[0]}; \
    return &messageMap_;                                                                         \
    }

// A handler call: `self_` is the object, `call_` the message.
#define KES_AFX_THUNK(...)                                                                     \
    [](::mfc::CCmdTarget* target_, ::mfc::AFX_MSGCALL& call_) -> ::win::LRESULT {              \
        ThisClass* self_ = static_cast<ThisClass*>(target_);                                   \
        (void)self_;                                                                           \
        (void)call_;                                                                           \
        __VA_ARGS__                                                                            \
    }
// Builds one table row with its thunk. The thunk captures nothing, which is what lets it convert
// to the plain function pointer AFX_PMSG. The casts are needed because notification codes and ids
// may be negative, which a braced list refuses for a UINT: NM_CLICK, -2, is stored as 0xFFFFFFFE.
// The variable arguments let handler calls with commas through whole.
#define KES_AFX_ENTRY(message, code, id, last, ...) \
    {(message), static_cast<::win::UINT>(code), static_cast<::win::UINT>(id), static_cast<::win::UINT>(last), nullptr, KES_AFX_THUNK(__VA_ARGS__)},
// A plain message has neither code nor control id, so all three are zero.
#define KES_AFX_MSG(message, ...) KES_AFX_ENTRY(message, 0, 0, 0, __VA_ARGS__)
// For handlers that return nothing: the thunk must still return an LRESULT, and 0 is the usual
// answer for a processed message.
#define KES_AFX_VOID(...) __VA_ARGS__; return 0;
#define KES_AFX_WP (call_.wParam)
#define KES_AFX_LP (call_.lParam)
// The cast to short restores the sign, as coordinates are negative left of or above the origin. An
// lParam of 0x0014FFF6 gives x = -10 (0xFFF6) and y = 20 (0x0014); without the cast x would be
// 65526.
#define KES_AFX_X (static_cast<int>(static_cast<short>(::win::LOWORD(call_.lParam))))
#define KES_AFX_Y (static_cast<int>(static_cast<short>(::win::HIWORD(call_.lParam))))
#define KES_AFX_POINT (::mfc::CPoint(KES_AFX_X, KES_AFX_Y))
// Takes wParam or lParam alike, since the messages differ in which of the two carries the window.
#define KES_AFX_WND(h) (::mfc::CWnd::FromHandle(reinterpret_cast<::win::HWND>(h)))

// Plain messages, with the framework's handler names.
#define ON_MESSAGE(message, memberFxn) KES_AFX_MSG(message, return self_->memberFxn(KES_AFX_WP, KES_AFX_LP);)
// Keeps the address of the variable and not its value, because a registered message gets its
// number at run time. The variable must be a UINT that lives as long as the table, not a temporary
// or a constant expression.
#define ON_REGISTERED_MESSAGE(nMessageVariable, memberFxn) \
    {0xC000, 0, 0, 0, &(nMessageVariable), KES_AFX_THUNK(return self_->memberFxn(KES_AFX_WP, KES_AFX_LP);)},
// The handler's answer goes back to the system: -1 makes the creation of the window fail, 0 lets
// it go on.
#define ON_WM_CREATE() \
    KES_AFX_MSG(::win::WM_CREATE, return self_->OnCreate(reinterpret_cast<::mfc::LPCREATESTRUCT>(KES_AFX_LP));)
#define ON_WM_DESTROY() KES_AFX_MSG(::win::WM_DESTROY, KES_AFX_VOID(self_->OnDestroy()))
// Comes after WM_DESTROY, when the child windows are already gone, so work that needs the children
// belongs in OnDestroy.
#define ON_WM_NCDESTROY() KES_AFX_MSG(::win::WM_NCDESTROY, KES_AFX_VOID(self_->OnNcDestroy()))
#define ON_WM_CLOSE() KES_AFX_MSG(::win::WM_CLOSE, KES_AFX_VOID(self_->OnClose()))
#define ON_WM_PAINT() KES_AFX_MSG(::win::WM_PAINT, KES_AFX_VOID(self_->OnPaint()))
// The answer matters: nonzero says the background is done, zero leaves it marked for erasing at
// the next paint.
#define ON_WM_ERASEBKGND() \
    KES_AFX_MSG(::win::WM_ERASEBKGND, \
                return self_->OnEraseBkgnd(::mfc::CDC::FromHandle(reinterpret_cast<::win::HDC>(KES_AFX_WP)));)
// Timer ids are as wide as a pointer, so the id is passed as UINT_PTR; the timer procedure in
// lParam is not passed on.
#define ON_WM_TIMER() KES_AFX_MSG(::win::WM_TIMER, KES_AFX_VOID(self_->OnTimer(static_cast<::win::UINT_PTR>(KES_AFX_WP))))
// wParam is the kind of sizing, such as SIZE_MINIMIZED, and the two words of lParam are the new
// client width and height.
#define ON_WM_SIZE() \
    KES_AFX_MSG(::win::WM_SIZE, KES_AFX_VOID(self_->OnSize(static_cast<::win::UINT>(KES_AFX_WP), KES_AFX_X, KES_AFX_Y)))
#define ON_WM_MOVE() KES_AFX_MSG(::win::WM_MOVE, KES_AFX_VOID(self_->OnMove(KES_AFX_X, KES_AFX_Y)))
// The window is the one losing the focus here and the one gaining it in ON_WM_KILLFOCUS. The
// system may send a null handle for either.
#define ON_WM_SETFOCUS() KES_AFX_MSG(::win::WM_SETFOCUS, KES_AFX_VOID(self_->OnSetFocus(KES_AFX_WND(KES_AFX_WP))))
#define ON_WM_KILLFOCUS() KES_AFX_MSG(::win::WM_KILLFOCUS, KES_AFX_VOID(self_->OnKillFocus(KES_AFX_WND(KES_AFX_WP))))
// Splits lParam into the repeat count and the key flags. Releasing the A key on a usual keyboard
// sends 0xC01E0001: count 1 and flags 0xC01E, which hold scan code 0x1E, the bit for a key that
// was down and the bit for its release.
#define KES_AFX_KEY(message, memberFxn)                                                                \
    KES_AFX_MSG(message, KES_AFX_VOID(self_->memberFxn(static_cast<::win::UINT>(KES_AFX_WP),          \
                                                        ::win::LOWORD(KES_AFX_LP), ::win::HIWORD(KES_AFX_LP))))
#define ON_WM_CHAR() KES_AFX_KEY(::win::WM_CHAR, OnChar)
#define ON_WM_KEYDOWN() KES_AFX_KEY(::win::WM_KEYDOWN, OnKeyDown)
#define ON_WM_KEYUP() KES_AFX_KEY(::win::WM_KEYUP, OnKeyUp)
// For messages with the MK_* key flags in wParam and a client-area point in lParam. The mouse
// wheel message does not fit, since it packs its distance into wParam and sends a screen point.
#define KES_AFX_MOUSE(message, memberFxn) \
    KES_AFX_MSG(message, KES_AFX_VOID(self_->memberFxn(static_cast<::win::UINT>(KES_AFX_WP), KES_AFX_POINT)))
#define ON_WM_MOUSEMOVE() KES_AFX_MOUSE(::win::WM_MOUSEMOVE, OnMouseMove)
#define ON_WM_LBUTTONDOWN() KES_AFX_MOUSE(::win::WM_LBUTTONDOWN, OnLButtonDown)
#define ON_WM_LBUTTONUP() KES_AFX_MOUSE(::win::WM_LBUTTONUP, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK() KES_AFX_MOUSE(::win::WM_LBUTTONDBLCLK, OnLButtonDblClk)
#define ON_WM_RBUTTONDOWN() KES_AFX_MOUSE(::win::WM_RBUTTONDOWN, OnRButtonDown)
#define ON_WM_RBUTTONUP() KES_AFX_MOUSE(::win::WM_RBUTTONUP, OnRButtonUp)
#define ON_WM_RBUTTONDBLCLK() KES_AFX_MOUSE(::win::WM_RBUTTONDBLCLK, OnRButtonDblClk)
#define ON_WM_MBUTTONUP() KES_AFX_MOUSE(::win::WM_MBUTTONUP, OnMButtonUp)
// Hover and leave messages come only after a call to TrackMouseEvent, and each request is used up
// by the message it brings.
#define ON_WM_MOUSEHOVER() KES_AFX_MOUSE(::win::WM_MOUSEHOVER, OnMouseHover)
#define ON_WM_MOUSELEAVE() KES_AFX_MSG(::win::WM_MOUSELEAVE, KES_AFX_VOID(self_->OnMouseLeave()))
// The point is in screen coordinates, unlike that of the mouse messages above, and the HT* answer
// goes back to the system.
#define ON_WM_NCHITTEST() KES_AFX_MSG(::win::WM_NCHITTEST, return self_->OnNcHitTest(KES_AFX_POINT);)
// Passes the window under the cursor, which may be a child, then the hit-test code and the mouse
// message. A TRUE answer ends the search for a cursor.
#define ON_WM_SETCURSOR()                                                                           \
    KES_AFX_MSG(::win::WM_SETCURSOR, return self_->OnSetCursor(KES_AFX_WND(KES_AFX_WP),             \
                                                               ::win::LOWORD(KES_AFX_LP), ::win::HIWORD(KES_AFX_LP));)
// Has the same layout as ON_WM_SETCURSOR, but the window is the top-level parent and the answer is
// one of the MA_* values.
#define ON_WM_MOUSEACTIVATE()                                                                       \
    KES_AFX_MSG(::win::WM_MOUSEACTIVATE, return self_->OnMouseActivate(KES_AFX_WND(KES_AFX_WP),     \
                                                               ::win::LOWORD(KES_AFX_LP), ::win::HIWORD(KES_AFX_LP));)
#define ON_WM_GETDLGCODE() KES_AFX_MSG(::win::WM_GETDLGCODE, return self_->OnGetDlgCode();)
// The window gaining the capture is in lParam, not in wParam as with the focus messages.
#define ON_WM_CAPTURECHANGED() \
    KES_AFX_MSG(::win::WM_CAPTURECHANGED, KES_AFX_VOID(self_->OnCaptureChanged(KES_AFX_WND(KES_AFX_LP))))
#define ON_WM_HELPINFO() \
    KES_AFX_MSG(::win::WM_HELP, return self_->OnHelpInfo(reinterpret_cast<::win::HELPINFO*>(KES_AFX_LP));)
// The point is in screen coordinates. A menu asked for from the keyboard sends lParam 0xFFFFFFFF,
// which the signed macros turn into (-1, -1), so a handler must choose a place of its own then.
#define ON_WM_CONTEXTMENU() \
    KES_AFX_MSG(::win::WM_CONTEXTMENU, KES_AFX_VOID(self_->OnContextMenu(KES_AFX_WND(KES_AFX_WP), KES_AFX_POINT)))
// The command is passed unmasked: the system uses its low four bits, so a handler must compare
// (nID & 0xFFF0) with the SC_* values.
#define ON_WM_SYSCOMMAND() \
    KES_AFX_MSG(::win::WM_SYSCOMMAND, KES_AFX_VOID(self_->OnSysCommand(static_cast<::win::UINT>(KES_AFX_WP), KES_AFX_LP)))
#define ON_WM_SHOWWINDOW()                                                                          \
    KES_AFX_MSG(::win::WM_SHOWWINDOW, KES_AFX_VOID(self_->OnShowWindow(static_cast<::win::BOOL>(KES_AFX_WP), \
                                                                       static_cast<::win::UINT>(KES_AFX_LP))))
// The low word of wParam is the state and the high word is nonzero for a minimized window:
// 0x00010002 gives state 2 and minimized true. The other window is in lParam and may be null.
#define ON_WM_ACTIVATE()                                                                            \
    KES_AFX_MSG(::win::WM_ACTIVATE, KES_AFX_VOID(self_->OnActivate(::win::LOWORD(KES_AFX_WP), KES_AFX_WND(KES_AFX_LP), \
                                                                   ::win::HIWORD(KES_AFX_WP) != 0)))
#define ON_WM_QUERYENDSESSION() KES_AFX_MSG(::win::WM_QUERYENDSESSION, return self_->OnQueryEndSession();)
// wParam tells whether the session is really ending; it is FALSE when the end was called off after
// WM_QUERYENDSESSION.
#define ON_WM_ENDSESSION() \
    KES_AFX_MSG(::mfc::WM_ENDSESSION, KES_AFX_VOID(self_->OnEndSession(static_cast<::win::BOOL>(KES_AFX_WP))))
// The system's default handling of this message is what sends WM_SIZE and WM_MOVE, so a handler
// that keeps the message from it also stops those two.
#define ON_WM_WINDOWPOSCHANGED() \
    KES_AFX_MSG(::win::WM_WINDOWPOSCHANGED, KES_AFX_VOID(self_->OnWindowPosChanged(reinterpret_cast<::win::WINDOWPOS*>(KES_AFX_LP))))
// The handler answers by changing the structure in place; the pointer is good only during the
// call.
#define ON_WM_GETMINMAXINFO() \
    KES_AFX_MSG(::win::WM_GETMINMAXINFO, KES_AFX_VOID(self_->OnGetMinMaxInfo(reinterpret_cast<::win::MINMAXINFO*>(KES_AFX_LP))))
// The string naming the changed section may be null, so a handler must test it before comparing.
#define ON_WM_SETTINGCHANGE()                                                                     \
    KES_AFX_MSG(::win::WM_SETTINGCHANGE, KES_AFX_VOID(self_->OnSettingChange(static_cast<::win::UINT>(KES_AFX_WP), \
                                                                             reinterpret_cast<::win::LPCWSTR>(KES_AFX_LP))))
// wParam is the id given at registration; the low word of lParam holds the modifier keys and the
// high word the virtual key.
#define ON_WM_HOTKEY()                                                                                \
    KES_AFX_MSG(::mfc::WM_HOTKEY, KES_AFX_VOID(self_->OnHotKey(static_cast<::win::UINT>(KES_AFX_WP),  \
                                                               ::win::LOWORD(KES_AFX_LP), ::win::HIWORD(KES_AFX_LP))))
#define ON_WM_DEVICECHANGE() \
    KES_AFX_MSG(::mfc::WM_DEVICECHANGE, return self_->OnDeviceChange(static_cast<::win::UINT>(KES_AFX_WP), static_cast<::win::DWORD_PTR>(KES_AFX_LP));)
#define ON_WM_QUERYNEWPALETTE() KES_AFX_MSG(::mfc::WM_QUERYNEWPALETTE, return self_->OnQueryNewPalette();)
// Passes the window that changed the palette. A handler must compare it with its own window before
// realizing a palette, or its own change would set off the next message.
#define ON_WM_PALETTECHANGED() \
    KES_AFX_MSG(::mfc::WM_PALETTECHANGED, KES_AFX_VOID(self_->OnPaletteChanged(KES_AFX_WND(KES_AFX_WP))))
// Every WM_CTLCOLOR* message; call_.nID holds the CTLCOLOR_* type.
#define ON_WM_CTLCOLOR()                                                                               \
    KES_AFX_MSG(::mfc::WM_CTLCOLOR,                                                                    \
                return reinterpret_cast<::win::LRESULT>(self_->OnCtlColor(                            \
                    ::mfc::CDC::FromHandle(reinterpret_cast<::win::HDC>(KES_AFX_WP)), KES_AFX_WND(KES_AFX_LP), call_.nID));)
// wParam is the control's id, or 0 when a menu sent the message.
#define ON_WM_DRAWITEM() \
    KES_AFX_MSG(::win::WM_DRAWITEM, KES_AFX_VOID(self_->OnDrawItem(static_cast<int>(KES_AFX_WP), reinterpret_cast<::mfc::LPDRAWITEMSTRUCT>(KES_AFX_LP))))
// The handler answers by writing the item's size into the structure, as the thunk itself returns
// 0.
#define ON_WM_MEASUREITEM() \
    KES_AFX_MSG(::win::WM_MEASUREITEM, KES_AFX_VOID(self_->OnMeasureItem(static_cast<int>(KES_AFX_WP), reinterpret_cast<::mfc::LPMEASUREITEMSTRUCT>(KES_AFX_LP))))
// The handler's order of the two items, negative, zero or positive, is returned to the control
// that sorts.
#define ON_WM_COMPAREITEM() \
    KES_AFX_MSG(::mfc::WM_COMPAREITEM, return self_->OnCompareItem(static_cast<int>(KES_AFX_WP), reinterpret_cast<::mfc::LPCOMPAREITEMSTRUCT>(KES_AFX_LP));)
#define ON_WM_DELETEITEM() \
    KES_AFX_MSG(::win::WM_DELETEITEM, KES_AFX_VOID(self_->OnDeleteItem(static_cast<int>(KES_AFX_WP), reinterpret_cast<::mfc::LPDELETEITEMSTRUCT>(KES_AFX_LP))))

// Commands and control notifications (WM_COMMAND), by id or by a range of ids.
#define ON_COMMAND(id, memberFxn) KES_AFX_ENTRY(::win::WM_COMMAND, 0, id, id, KES_AFX_VOID(self_->memberFxn()))
// Both ends of the range belong to it: 100 to 103 serves four commands. The handler gets the id to
// tell them apart.
#define ON_COMMAND_RANGE(id, idLast, memberFxn) \
    KES_AFX_ENTRY(::win::WM_COMMAND, 0, id, idLast, KES_AFX_VOID(self_->memberFxn(call_.nID)))
// Adds the notification code to the match, since one control sends several notifications under the
// same id.
#define ON_CONTROL(wNotifyCode, id, memberFxn) \
    KES_AFX_ENTRY(::win::WM_COMMAND, wNotifyCode, id, id, KES_AFX_VOID(self_->memberFxn()))
#define ON_CONTROL_RANGE(wNotifyCode, id, idLast, memberFxn) \
    KES_AFX_ENTRY(::win::WM_COMMAND, wNotifyCode, id, idLast, KES_AFX_VOID(self_->memberFxn(call_.nID)))
// BN_CLICKED is 0, so this builds the same key as ON_COMMAND for that id; with both in one table,
// the earlier entry is the one found.
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(::win::BN_CLICKED, id, memberFxn)
#define ON_STN_CLICKED(id, memberFxn) ON_CONTROL(::win::STN_CLICKED, id, memberFxn)
// Setting the text of a single-line edit control from code also sends EN_CHANGE, so a handler that
// does so is entered again.
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(::win::EN_CHANGE, id, memberFxn)
#define ON_EN_SETFOCUS(id, memberFxn) ON_CONTROL(::win::EN_SETFOCUS, id, memberFxn)
#define ON_EN_KILLFOCUS(id, memberFxn) ON_CONTROL(::win::EN_KILLFOCUS, id, memberFxn)
// Codes are not unique across kinds of control: CBN_SELCHANGE and LBN_SELCHANGE are both 1, so
// only the id separates them.
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(::win::CBN_SELCHANGE, id, memberFxn)
#define ON_CBN_EDITCHANGE(id, memberFxn) ON_CONTROL(::win::CBN_EDITCHANGE, id, memberFxn)
// A list box sends this and LBN_DBLCLK only when it has the LBS_NOTIFY style.
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(::win::LBN_SELCHANGE, id, memberFxn)
#define ON_LBN_DBLCLK(id, memberFxn) ON_CONTROL(::win::LBN_DBLCLK, id, memberFxn)

// WM_NOTIFY by the sending control's id.
#define KES_AFX_NMHDR (reinterpret_cast<::win::NMHDR*>(KES_AFX_LP))
// The thunk's own return value is 0; what the sender is to receive goes through pResult, so the
// handler must write it there.
#define ON_NOTIFY(wNotifyCode, id, memberFxn) \
    KES_AFX_ENTRY(::win::WM_NOTIFY, wNotifyCode, id, id, KES_AFX_VOID(self_->memberFxn(KES_AFX_NMHDR, call_.pResult)))
#define ON_NOTIFY_RANGE(wNotifyCode, id, idLast, memberFxn) \
    KES_AFX_ENTRY(::win::WM_NOTIFY, wNotifyCode, id, idLast, KES_AFX_VOID(self_->memberFxn(call_.nID, KES_AFX_NMHDR, call_.pResult)))
// Passes the id even for a single one, so the same handler also fits ON_NOTIFY_EX_RANGE. Its BOOL
// goes into call_.handled and not into the return value.
#define ON_NOTIFY_EX(wNotifyCode, id, memberFxn) \
    KES_AFX_ENTRY(::win::WM_NOTIFY, wNotifyCode, id, id, call_.handled = self_->memberFxn(call_.nID, KES_AFX_NMHDR, call_.pResult); return 0;)
#define ON_NOTIFY_EX_RANGE(wNotifyCode, id, idLast, memberFxn) \
    KES_AFX_ENTRY(::win::WM_NOTIFY, wNotifyCode, id, idLast, call_.handled = self_->memberFxn(call_.nID, KES_AFX_NMHDR, call_.pResult); return 0;)

// Reflection: the parent's notification handled by the control itself. The _EX forms answer
// whether the parent is spared it (FALSE: the parent's map sees it too).
#define ON_CONTROL_REFLECT(wNotifyCode, memberFxn) \
    KES_AFX_ENTRY(::mfc::WM_REFLECT_BASE + ::win::WM_COMMAND, wNotifyCode, 0, 0, KES_AFX_VOID(self_->memberFxn()))
// WM_REFLECT_BASE keeps a control's own reflected notifications apart from the WM_COMMAND its
// children send it. The ids are 0 because a control's class cannot know which id its parent gave
// it.
#define ON_CONTROL_REFLECT_EX(wNotifyCode, memberFxn) \
    KES_AFX_ENTRY(::mfc::WM_REFLECT_BASE + ::win::WM_COMMAND, wNotifyCode, 0, 0, call_.handled = self_->memberFxn(); return 0;)
#define ON_NOTIFY_REFLECT(wNotifyCode, memberFxn) \
    KES_AFX_ENTRY(::mfc::WM_REFLECT_BASE + ::win::WM_NOTIFY, wNotifyCode, 0, 0, KES_AFX_VOID(self_->memberFxn(KES_AFX_NMHDR, call_.pResult)))
// Two answers leave the handler: its BOOL decides on routing, while *pResult is the value for the
// sender.
#define ON_NOTIFY_REFLECT_EX(wNotifyCode, memberFxn) \
    KES_AFX_ENTRY(::mfc::WM_REFLECT_BASE + ::win::WM_NOTIFY, wNotifyCode, 0, 0, call_.handled = self_->memberFxn(KES_AFX_NMHDR, call_.pResult); return 0;)
#define ON_STN_CLICKED_REFLECT(memberFxn) ON_CONTROL_REFLECT(::win::STN_CLICKED, memberFxn)
// lParam points to an AFX_CTLCOLOR.
#define ON_WM_CTLCOLOR_REFLECT()                                                                                   \
    KES_AFX_MSG(::mfc::WM_REFLECT_BASE + ::mfc::WM_CTLCOLOR,                                                       \
                const auto* color_ = reinterpret_cast<const ::mfc::AFX_CTLCOLOR*>(KES_AFX_LP);                     \
                return reinterpret_cast<::win::LRESULT>(self_->CtlColor(::mfc::CDC::FromHandle(color_->hDC), color_->nCtlType));)
// Only the structure is passed; the control's id in wParam is dropped, as the control is handling
// its own item.
#define ON_WM_DRAWITEM_REFLECT() \
    KES_AFX_MSG(::mfc::WM_REFLECT_BASE + ::win::WM_DRAWITEM, KES_AFX_VOID(self_->DrawItem(reinterpret_cast<::mfc::LPDRAWITEMSTRUCT>(KES_AFX_LP))))
#define ON_WM_MEASUREITEM_REFLECT() \
    KES_AFX_MSG(::mfc::WM_REFLECT_BASE + ::win::WM_MEASUREITEM, KES_AFX_VOID(self_->MeasureItem(reinterpret_cast<::mfc::LPMEASUREITEMSTRUCT>(KES_AFX_LP))))
// The one owner-draw reflection here that returns its handler's value, since the result is the
// order of two items.
#define ON_WM_COMPAREITEM_REFLECT() \
    KES_AFX_MSG(::mfc::WM_REFLECT_BASE + ::mfc::WM_COMPAREITEM, return self_->CompareItem(reinterpret_cast<::mfc::LPCOMPAREITEMSTRUCT>(KES_AFX_LP));)
#define ON_WM_DELETEITEM_REFLECT() \
    KES_AFX_MSG(::mfc::WM_REFLECT_BASE + ::win::WM_DELETEITEM, KES_AFX_VOID(self_->DeleteItem(reinterpret_cast<::mfc::LPDELETEITEMSTRUCT>(KES_AFX_LP))))
