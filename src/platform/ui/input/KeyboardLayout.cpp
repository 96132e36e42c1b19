/*
 * Translates between virtual keys, scan codes and characters, and turns key-down messages into
 * character messages. ScanCodeOf and CharOfKey start from a key, while KeyOfChar searches the same
 * character tables backwards, so an edit to a table changes both directions. Those three work only
 * on their arguments and constant tables. TranslateMessage is the one that touches shared state:
 * under the window system's lock it copies the queue's key state, gets the character from
 * CharOfKey and puts the resulting message at the head of the posted messages.
 */
#include "platform/ui/input/KeyboardLayout.h"

#include "platform/ui/window/Message.h"
#include "platform/ui/window/WindowSystem.h"

namespace win {

using namespace ui_detail;

namespace {

// Set-1 scan codes of the letters A to Z.
constexpr BYTE kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                  0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// Some pairs of keys share a scan code and differ only in the extended flag: VK_LCONTROL and
// VK_RCONTROL are both 0x1D, and only the right one is extended.
struct KeyScan {
    BYTE vk;
    WORD scan;
    bool extended;
};
constexpr KeyScan kScans[] = {
    {VK_ESCAPE, 0x01, false}, {VK_BACK, 0x0E, false},   {VK_TAB, 0x0F, false},     {VK_RETURN, 0x1C, false},
    {VK_CONTROL, 0x1D, false}, {VK_LCONTROL, 0x1D, false}, {VK_RCONTROL, 0x1D, true}, {VK_SHIFT, 0x2A, false},
    {VK_LSHIFT, 0x2A, false}, {VK_RSHIFT, 0x36, false}, {VK_MENU, 0x38, false},    {VK_LMENU, 0x38, false},
    {VK_RMENU, 0x38, true},   {VK_SPACE, 0x39, false},  {VK_CAPITAL, 0x3A, false}, {VK_NUMLOCK, 0x45, true},
    {VK_SCROLL, 0x46, false}, {VK_HOME, 0x47, true},    {VK_UP, 0x48, true},       {VK_PRIOR, 0x49, true},
    {VK_LEFT, 0x4B, true},    {VK_RIGHT, 0x4D, true},   {VK_END, 0x4F, true},      {VK_DOWN, 0x50, true},
    {VK_NEXT, 0x51, true},    {VK_INSERT, 0x52, true},  {VK_DELETE, 0x53, true},   {VK_LWIN, 0x5B, true},
    {VK_RWIN, 0x5C, true},    {VK_APPS, 0x5D, true},    {0x7A, 0x57, false},       {0x7B, 0x58, false},
    {VK_OEM_MINUS, 0x0C, false}, {VK_OEM_PLUS, 0x0D, false}, {VK_OEM_4, 0x1A, false}, {VK_OEM_6, 0x1B, false},
    {VK_OEM_1, 0x27, false},  {VK_OEM_7, 0x28, false},  {VK_OEM_3, 0x29, false},   {VK_OEM_5, 0x2B, false},
    {VK_OEM_COMMA, 0x33, false}, {VK_OEM_PERIOD, 0x34, false}, {VK_OEM_2, 0x35, false},
};

// Keys whose character is not a letter or digit: plain and shifted.
struct KeyChars {
    BYTE vk;
    char16_t plain;
    char16_t shifted;
};
constexpr KeyChars kChars[] = {
    {VK_SPACE, u' ', u' '},     {VK_OEM_1, u';', u':'},     {VK_OEM_PLUS, u'=', u'+'}, {VK_OEM_COMMA, u',', u'<'},
    {VK_OEM_MINUS, u'-', u'_'}, {VK_OEM_PERIOD, u'.', u'>'}, {VK_OEM_2, u'/', u'?'},   {VK_OEM_3, u'`', u'~'},
    {VK_OEM_4, u'[', u'{'},     {VK_OEM_5, u'\\', u'|'},    {VK_OEM_6, u']', u'}'},    {VK_OEM_7, u'\'', u'"'},
    {VK_RETURN, u'\r', u'\r'},  {VK_TAB, u'\t', u'\t'},     {VK_BACK, 0x08, 0x08},     {VK_ESCAPE, 0x1B, 0x1B},
};
// Indexed by the digit on the key, so '2' gives entry 2, '@'. Both directions of the translation
// rely on this order.
constexpr char16_t kShiftedDigits[] = u")!@#$%^&*(";

// The high bit of a key's state byte means the key is held. The low bit is the toggle state, which
// CharOfKey reads itself for Caps Lock and Num Lock.
bool Down(const std::array<BYTE, 256>& keys, int vk) { return (keys[static_cast<std::size_t>(vk)] & 0x80) != 0; }

}  // namespace

namespace ui_detail {

WORD ScanCodeOf(BYTE vk, bool* extended) {
    *extended = false;
    if (vk >= 'A' && vk <= 'Z') return kLetterScan[vk - 'A'];
    // Digits 1 to 9 have consecutive codes, so '5' gives 0x02 + 4 = 0x06. Zero follows nine on the
    // keyboard and needs its own line.
    if (vk >= '1' && vk <= '9') return static_cast<WORD>(0x02 + (vk - '1'));
    if (vk == '0') return 0x0B;
    if (vk >= VK_F1 && vk < VK_F1 + 10) return static_cast<WORD>(0x3B + (vk - VK_F1));
    for (const auto& k : kScans)
        if (k.vk == vk) {
            *extended = k.extended;
            return k.scan;
        }
    return 0;
}

// Writes the character only when it returns true, so a caller must not read it after false.
bool CharOfKey(BYTE vk, const std::array<BYTE, 256>& keys, char16_t* ch) {
    bool shift = Down(keys, VK_SHIFT);
    bool ctrl = Down(keys, VK_CONTROL);
    bool alt = Down(keys, VK_MENU);
    if (vk >= 'A' && vk <= 'Z') {
        // Ctrl with a letter gives its control character (Ctrl+A is 1); AltGr has nothing here.
        if (ctrl && !alt) {
            *ch = static_cast<char16_t>(vk - 'A' + 1);
            return true;
        }
        if (ctrl) return false;
        // Caps Lock reverses Shift, and for letters only: with both active the result is lower
        // case again.
        bool upper = shift != ((keys[VK_CAPITAL] & 0x01) != 0);
        *ch = static_cast<char16_t>(upper ? vk : vk - 'A' + 'a');
        return true;
    }
    // From here on Ctrl suppresses the character, also for Enter, Tab and Space.
    if (ctrl) return false;
    if (vk >= '0' && vk <= '9') {
        *ch = shift ? kShiftedDigits[vk - '0'] : static_cast<char16_t>(vk);
        return true;
    }
    // With Num Lock off the numeric pad digits fall through to the table, which has no row for
    // them, and so give no character.
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9 && (keys[VK_NUMLOCK] & 0x01)) {
        *ch = static_cast<char16_t>(u'0' + (vk - VK_NUMPAD0));
        return true;
    }
    for (const auto& k : kChars)
        if (k.vk == vk) {
            *ch = shift ? k.shifted : k.plain;
            return true;
        }
    return false;
}

// Caps Lock is not considered: an upper-case letter is reported as the key with Shift. The key is
// left unwritten when the answer is false.
bool KeyOfChar(char16_t ch, BYTE* vk, bool* shift) {
    *shift = false;
    if (ch >= u'a' && ch <= u'z') {
        *vk = static_cast<BYTE>(ch - u'a' + 'A');
        return true;
    }
    if (ch >= u'A' && ch <= u'Z') {
        *vk = static_cast<BYTE>(ch);
        *shift = true;
        return true;
    }
    if (ch >= u'0' && ch <= u'9') {
        *vk = static_cast<BYTE>(ch);
        return true;
    }
    for (int d = 0; d < 10; ++d)
        if (kShiftedDigits[d] == ch) {
            *vk = static_cast<BYTE>('0' + d);
            *shift = true;
            return true;
        }
    // A line feed is typed with the Enter key, whose table row holds a carriage return.
    if (ch == u'\n') ch = u'\r';
    for (const auto& k : kChars) {
        // Backspace and Escape have characters in the table for CharOfKey, but are not offered as
        // keys that type text.
        if (k.vk == VK_BACK || k.vk == VK_ESCAPE) continue;
        if (k.plain == ch || k.shifted == ch) {
            *vk = k.vk;
            *shift = k.plain != ch;
            return true;
        }
    }
    return false;
}

}  // namespace ui_detail

BOOL TranslateMessage(const MSG* msg) {
    if (!msg) return FALSE;
    UINT m = msg->message;
    // Key releases count as translated although they produce no character.
    if (m == WM_KEYUP || m == WM_SYSKEYUP) return TRUE;
    if (m != WM_KEYDOWN && m != WM_SYSKEYDOWN) return FALSE;
    auto q = CurrentQueue();
    char16_t ch = 0;
    BYTE vk = static_cast<BYTE>(LOWORD(msg->wParam));
    // Bit 29 of lParam is the context code, set while Alt is held.
    bool altContext = (msg->lParam & (1 << 29)) != 0;
    {
        Guard g(Lock());
        // A packet key carries its UTF-16 unit in the high word of wParam, so the layout is not
        // consulted.
        if (vk == VK_PACKET) {
            ch = static_cast<char16_t>(HIWORD(msg->wParam));
        } else {
            // This is a copy, so clearing the Alt keys below leaves the queue's real key state
            // alone.
            auto keys = q->input.keys;
            // With Alt held the character is the one the key gives without it (Alt+F: 'f').
            if (altContext) keys[VK_MENU] = keys[VK_LMENU] = keys[VK_RMENU] = 0;
            if (!CharOfKey(vk, keys, &ch)) ch = 0;
        }
        if (ch) {
            UINT charMessage = (m == WM_SYSKEYDOWN && altContext) ? WM_SYSCHAR : WM_CHAR;
            // The character comes next, before anything posted meanwhile.
            q->posted.push_front(MSG{msg->hwnd, charMessage, ch, msg->lParam, msg->time, msg->pt});
            Wake(*q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
        }
    }
    // A key-down returns TRUE even if no character was queued.
    return TRUE;
}

}  // namespace win
