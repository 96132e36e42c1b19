/*
 * Maps an X keysym to a virtual key and its extended flag, as a pure lookup without state.
 * Letters, digits, function keys and keypad digits are computed from contiguous ranges; the
 * remaining keys come from a table searched row by row. A keysym found in neither gives a key of
 * 0, which tells the caller to send the character instead.
 */
#include "platform/ui/x11/X11Keys.h"

#include "platform/ui/input/InputDefs.h"

namespace win::ui_detail {

KeysymKey VirtualKeyOfKeysym(std::uint32_t sym) {
    // Letters and digits are their own keys.
    if (sym >= 'a' && sym <= 'z') return {static_cast<BYTE>(sym - 'a' + 'A')};
    if ((sym >= 'A' && sym <= 'Z') || (sym >= '0' && sym <= '9')) return {static_cast<BYTE>(sym)};
    // Both ranges run in step, so the offset carries over: 0xFFC1 is 3 above 0xFFBE and gives
    // VK_F1 + 3, which is VK_F4.
    if (sym >= 0xFFBE && sym <= 0xFFD5) return {static_cast<BYTE>(VK_F1 + (sym - 0xFFBE))};   // F1..F24
    if (sym >= 0xFFB0 && sym <= 0xFFB9) return {static_cast<BYTE>(VK_NUMPAD0 + (sym - 0xFFB0))};
    struct Row {
        std::uint32_t sym;
        BYTE vk;
        bool extended;
    };
    // Several keysyms may share a virtual key: Return (0xFF0D) and the keypad's Enter (0xFF8D)
    // both give VK_RETURN, told apart by the extended flag.
    static constexpr Row kRows[] = {
        {0x0020, VK_SPACE, false},     {0xFF08, VK_BACK, false},       {0xFF09, VK_TAB, false},
        {0xFE20, VK_TAB, false},       {0xFF0D, VK_RETURN, false},     {0xFF8D, VK_RETURN, true},
        {0xFF1B, VK_ESCAPE, false},    {0xFFFF, VK_DELETE, true},      {0xFF63, VK_INSERT, true},
        {0xFF50, VK_HOME, true},       {0xFF57, VK_END, true},         {0xFF55, VK_PRIOR, true},
        {0xFF56, VK_NEXT, true},       {0xFF51, VK_LEFT, true},        {0xFF52, VK_UP, true},
        {0xFF53, VK_RIGHT, true},      {0xFF54, VK_DOWN, true},        {0xFFE1, VK_LSHIFT, false},
        {0xFFE2, VK_RSHIFT, false},    {0xFFE3, VK_LCONTROL, false},   {0xFFE4, VK_RCONTROL, true},
        {0xFFE9, VK_LMENU, false},     {0xFFEA, VK_RMENU, true},       {0xFE03, VK_RMENU, true},
        {0xFFEB, VK_LWIN, true},       {0xFFEC, VK_RWIN, true},        {0xFF67, VK_APPS, true},
        {0xFFE5, VK_CAPITAL, false},   {0xFF7F, VK_NUMLOCK, false},    {0xFF14, VK_SCROLL, false},
        {0xFF13, VK_PAUSE, false},     {0x003B, VK_OEM_1, false},      {0x003D, VK_OEM_PLUS, false},
        {0x002C, VK_OEM_COMMA, false}, {0x002D, VK_OEM_MINUS, false},  {0x002E, VK_OEM_PERIOD, false},
        {0x002F, VK_OEM_2, false},     {0x0060, VK_OEM_3, false},      {0x005B, VK_OEM_4, false},
        {0x005C, VK_OEM_5, false},     {0x005D, VK_OEM_6, false},      {0x0027, VK_OEM_7, false},
        {0xFFAA, 0x6A, false},         {0xFFAB, 0x6B, false},          {0xFFAD, 0x6D, false},
        {0xFFAE, 0x6E, false},         {0xFFAF, 0x6F, true},
    };
    for (const Row& r : kRows)
        if (r.sym == sym) return {r.vk, r.extended};
    return {};
}

}  // namespace win::ui_detail
