/*
 * Flattens a tree of menu items into the binary menu template and registers it as an RT_MENU
 * resource. The items are written depth first, each pop-up followed directly by its own level.
 */
#include "platform/resources/MenuTemplate.h"

#include "platform/rt/Module.h"

namespace win {

namespace {

constexpr WORD kPopup = 0x0010;
constexpr WORD kEnd = 0x0080;

// Stores the low byte first whatever the host's byte order.
void PutWord(std::vector<BYTE>& out, WORD w) {
    out.push_back(static_cast<BYTE>(w & 0xFF));
    out.push_back(static_cast<BYTE>(w >> 8));
}

void PutLevel(std::vector<BYTE>& out, const MenuDecl& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItemDecl& item = items[i];
        // An item with children counts as a pop-up even if the caller left the flag out.
        bool popup = (item.flags & kPopup) || !item.items.empty();
        // MF_END marks the level's last item, so the flag itself never comes from the caller.
        WORD option = static_cast<WORD>(item.flags & ~kEnd) | (popup ? kPopup : 0) | (i + 1 == items.size() ? kEnd : 0);
        PutWord(out, option);
        // A pop-up has no id word; its text follows the option word directly.
        if (!popup) PutWord(out, static_cast<WORD>(item.id));
        for (char16_t c : item.text) PutWord(out, c);
        PutWord(out, 0);
        if (popup) PutLevel(out, item.items);
    }
}

}  // namespace

std::vector<BYTE> BuildMenuTemplate(const MenuDecl& decl) {
    std::vector<BYTE> out;
    PutWord(out, 0);   // version
    PutWord(out, 0);   // offset of the items after the header
    PutLevel(out, decl);
    return out;
}

MenuResource::MenuResource(WORD id, const MenuDecl& decl)
    : MenuResource(detail::ModuleOfAddress(this), MAKEINTRESOURCEW(id), decl) {}

// m_image is declared first, so it is filled before m_resource takes its address.
MenuResource::MenuResource(HMODULE module, LPCWSTR name, const MenuDecl& decl)
    : m_image(BuildMenuTemplate(decl)),
      m_resource(std::make_unique<DataResource>(module, RT_MENU, name, m_image.data(),
                                                static_cast<DWORD>(m_image.size()))) {}

}  // namespace win
