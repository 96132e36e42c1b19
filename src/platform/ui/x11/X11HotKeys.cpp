/*
 * Maps Windows hot key combinations to X key grabs and turns the resulting key events back into
 * hot key messages. Grab translates the combination, takes it in four lock states and records it
 * in `m_grabs`; Ungrab derives the same four again from that record. Key searches the record for
 * an incoming event, offers it to the low-level keyboard hooks and delivers the hot key if they
 * let it pass. The record and the cached Num Lock bit are used under `m_lock`.
 */
#include "platform/ui/x11/X11HotKeys.h"

#include "platform/ui/input/HotKey.h"
#include "platform/ui/input/KeyboardLayout.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/x11/X11Keys.h"

#include <cstdlib>
#include <vector>

namespace win::ui_detail {

namespace {

constexpr xcb_keysym_t kNumLock = 0xFF7F;

// The grab is the same in every Num Lock and Caps Lock state.
std::vector<std::uint16_t> Variants(std::uint16_t mask, std::uint16_t numLock) {
    // A grab matches one exact modifier state, hence four of them. For Control+Shift (0x05) with
    // Num Lock on Mod2 (0x10) they are 0x05, 0x07, 0x15 and 0x17.
    return {mask, static_cast<std::uint16_t>(mask | XCB_MOD_MASK_LOCK), static_cast<std::uint16_t>(mask | numLock),
            static_cast<std::uint16_t>(mask | numLock | XCB_MOD_MASK_LOCK)};
}

}  // namespace

std::uint16_t X11HotKeys::NumLockMask() {
    // The answer is kept after the first call, so Ungrab releases the same variants that Grab
    // took. Callers hold `m_lock`.
    if (m_numLock) return m_numLock;
    m_numLock = XCB_MOD_MASK_2;
    const xcb_setup_t* setup = xcb_get_setup(m_c);
    auto* map = xcb_get_keyboard_mapping_reply(
        m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    auto* mods = xcb_get_modifier_mapping_reply(m_c, xcb_get_modifier_mapping(m_c), nullptr);
    if (map && mods) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        const int per = map->keysyms_per_keycode;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
        const int perMod = mods->keycodes_per_modifier;
        // The modifier map is eight rows of `perMod` keycodes, and the row number is the
        // modifier's bit: Num Lock found in row 4 gives 1 << 4, or 0x10.
        for (int mod = 0; mod < 8; ++mod)
            for (int k = 0; k < perMod; ++k) {
                const xcb_keycode_t code = codes[mod * perMod + k];
                // Unused slots hold keycode 0, which would make the index into `syms` negative.
                if (code < setup->min_keycode) continue;
                for (int s = 0; s < per; ++s)
                    if (syms[(code - setup->min_keycode) * per + s] == kNumLock) m_numLock = static_cast<std::uint16_t>(1u << mod);
            }
    }
    std::free(map);
    std::free(mods);
    return m_numLock;
}

bool X11HotKeys::Resolve(UINT modifiers, UINT vk, xcb_keycode_t* code, std::uint16_t* mask) {
    const xcb_setup_t* setup = xcb_get_setup(m_c);
    auto* map = xcb_get_keyboard_mapping_reply(
        m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    if (!map) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    *code = 0;
    // The first key whose unshifted keysym is the virtual key on the US layout.
    for (int k = 0; per > 0 && k <= setup->max_keycode - setup->min_keycode && !*code; ++k) {
        // Each keycode has `per` keysyms in a row, and the first of them is the unshifted one.
        const xcb_keysym_t sym = syms[k * per];
        if (sym && VirtualKeyOfKeysym(sym).vk == vk) *code = static_cast<xcb_keycode_t>(setup->min_keycode + k);
    }
    std::free(map);
    *mask = static_cast<std::uint16_t>(((modifiers & MOD_SHIFT) ? XCB_MOD_MASK_SHIFT : 0) |
                                       ((modifiers & MOD_CONTROL) ? XCB_MOD_MASK_CONTROL : 0) |
                                       ((modifiers & MOD_ALT) ? XCB_MOD_MASK_1 : 0) |
                                       ((modifiers & MOD_WIN) ? XCB_MOD_MASK_4 : 0));
    return *code != 0;
}

bool X11HotKeys::Grab(UINT modifiers, UINT vk) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_grabs.count({modifiers, vk})) return true;
    Grabbed k;
    if (!Resolve(modifiers, vk, &k.code, &k.mask)) return false;
    std::vector<std::uint16_t> variants = Variants(k.mask, NumLockMask());
    std::vector<xcb_void_cookie_t> cookies;
    // All four requests go out before the first answer is awaited, which saves a wait for the
    // server per variant.
    for (std::uint16_t m : variants)
        cookies.push_back(xcb_grab_key_checked(m_c, 0, m_root, m, k.code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (auto cookie : cookies)
        if (xcb_generic_error_t* e = xcb_request_check(m_c, cookie)) {
            refused = true;   // BadAccess: another client's grab
            std::free(e);
        }
    if (refused) {
        // Give back the variants that were had: the other client keeps the combination whole.
        for (std::uint16_t m : variants) xcb_ungrab_key(m_c, k.code, m_root, m);
        // Ungrabbing has no reply to wait for, so without the flush the requests could linger in
        // the output buffer while the other client is still kept out.
        xcb_flush(m_c);
        return false;
    }
    // Recorded only once all four variants are held, so an entry always stands for a complete set.
    m_grabs[{modifiers, vk}] = k;
    return true;
}

void X11HotKeys::Ungrab(UINT modifiers, UINT vk) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_grabs.find({modifiers, vk});
    if (it == m_grabs.end()) return;
    for (std::uint16_t m : Variants(it->second.mask, NumLockMask())) xcb_ungrab_key(m_c, it->second.code, m_root, m);
    m_grabs.erase(it);
    xcb_flush(m_c);
}

void X11HotKeys::Key(const xcb_key_press_event_t* e, bool up) {
    UINT modifiers = 0, vk = 0;
    {
        // The lock covers the lookup alone. Hooks and delivery run after it is released, so code
        // they call can reach Grab or Ungrab without deadlocking on it.
        std::lock_guard<std::mutex> g(m_lock);
        const auto ignored = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | NumLockMask());
        // The low eight bits are the modifiers and the higher ones are pointer buttons. A state of
        // 0x117 (button 1, Num Lock, Caps Lock, Control, Shift) comes down to 0x05, the form
        // stored in `mask`.
        const auto state = static_cast<std::uint16_t>(e->state & 0xFF & ~ignored);
        for (const auto& [combination, k] : m_grabs)
            if (k.code == e->detail && k.mask == state) {
                modifiers = combination.first;
                vk = combination.second;
            }
        // The release comes with the same state but it is the key that matters.
        if (up && !vk)
            for (const auto& [combination, k] : m_grabs)
                if (k.code == e->detail && m_down.count(e->detail)) {
                    // Reached when a modifier was let go before the key. If Control goes up first,
                    // the release of Control+Shift+K carries 0x01 instead of 0x05, and only the
                    // keycode still held down identifies it.
                    modifiers = combination.first;
                    vk = combination.second;
                }
    }
    if (!vk) return;
    // Must be read before the set is updated below, or every press would look like a repeat. The
    // key is marked as down even if a hook then swallows the press.
    const bool repeat = !up && m_down.count(e->detail);
    if (up) m_down.erase(e->detail);
    else m_down.insert(e->detail);
    // The low-level keyboard hooks see the hot key, and may swallow it.
    bool extended = false;
    const WORD scan = ScanCodeOf(static_cast<BYTE>(vk), &extended);
    const bool alt = (modifiers & MOD_ALT) != 0, ctrl = (modifiers & MOD_CONTROL) != 0;
    KBDLLHOOKSTRUCT s{vk, scan, (extended ? LLKHF_EXTENDED : 0) | (alt ? LLKHF_ALTDOWN : 0) | (up ? LLKHF_UP : 0),
                      e->time, 0};
    // Alt without Control makes it a system key, as in Windows: Alt+K is WM_SYSKEYDOWN, while
    // Control+Alt+K is WM_KEYDOWN.
    const WPARAM kind = (alt && !ctrl) ? (up ? WM_SYSKEYUP : WM_SYSKEYDOWN) : (up ? WM_KEYUP : WM_KEYDOWN);
    // The hooks are called before `up` is tested, so they see releases too, but only a press can
    // go on to become a hot key.
    if (CallLowLevelHooks(WH_KEYBOARD_LL, kind, reinterpret_cast<LPARAM>(&s)) || up) return;
    if (auto hit = HotKeys::Match(modifiers, vk, repeat)) HotKeys::Deliver(*hit);
}

}  // namespace win::ui_detail
