// Menu templates declared in C++ and stored in the binary layout a resource compiler gives them
// (MENUITEMTEMPLATEHEADER, then the items; each level ends with an MF_END item), registered as
// RT_MENU resources:
//
//     static const win::MenuResource kTrayMenu(135, {
//         {u"Tray", 0, win::MF_POPUP, {{u"&Open", 32771}, {u"", 0, win::MF_SEPARATOR}, {u"E&xit", 57665}}}});
#pragma once
#include "platform/resources/DataResource.h"

#include <memory>
#include <string>
#include <vector>

namespace win {

inline LPCWSTR const RT_MENU = MAKEINTRESOURCEW(4);

struct MenuItemDecl {
    MenuItemDecl(std::u16string text_, UINT id_ = 0, UINT flags_ = 0, std::vector<MenuItemDecl> items_ = {})
        : text(std::move(text_)), id(id_), flags(flags_), items(std::move(items_)) {}

    std::u16string text;
    UINT id = 0;        // not stored for pop-up items
    UINT flags = 0;     // MF_* of the item: MF_POPUP (with items), MF_SEPARATOR, MF_GRAYED, ...
    std::vector<MenuItemDecl> items;
};
using MenuDecl = std::vector<MenuItemDecl>;

std::vector<BYTE> BuildMenuTemplate(const MenuDecl& decl);

class MenuResource {
public:
    // module: the one whose image holds this object (a static of the module)
    MenuResource(WORD id, const MenuDecl& decl);
    MenuResource(HMODULE module, LPCWSTR name, const MenuDecl& decl);
    MenuResource(const MenuResource&) = delete;
    MenuResource& operator=(const MenuResource&) = delete;

    const std::vector<BYTE>& Image() const { return m_image; }

private:
    std::vector<BYTE> m_image;
    std::unique_ptr<DataResource> m_resource;
};

}  // namespace win
