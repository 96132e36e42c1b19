// A dialog template of a module, registered as an RT_DIALOG resource for as long as the object
// lives (FindResourceW(module, MAKEINTRESOURCEW(id), RT_DIALOG) finds its DLGTEMPLATEEX image).
#pragma once
#include "platform/resources/DataResource.h"
#include "platform/resources/DialogTemplate.h"

#include <memory>

namespace win {

class DialogResource {
public:
    // module: the one whose image holds this object (a static of the module)
    DialogResource(WORD id, const DialogDecl& decl);
    DialogResource(HMODULE module, LPCWSTR name, const DialogDecl& decl);
    DialogResource(const DialogResource&) = delete;
    DialogResource& operator=(const DialogResource&) = delete;

    const std::vector<BYTE>& Image() const { return m_image; }

private:
    std::vector<BYTE> m_image;
    std::unique_ptr<DataResource> m_resource;
};

}  // namespace win
