/*
 * Builds a dialog's template image and registers it through a DataResource that the object owns.
 */
#include "platform/resources/DialogResource.h"

#include "platform/rt/Module.h"

namespace win {

DialogResource::DialogResource(WORD id, const DialogDecl& decl)
    : DialogResource(detail::ModuleOfAddress(this), MAKEINTRESOURCEW(id), decl) {}

// m_image is declared before m_resource, so the bytes exist before registration and outlive it.
DialogResource::DialogResource(HMODULE module, LPCWSTR name, const DialogDecl& decl)
    : m_image(BuildDialogTemplate(decl)),
      m_resource(std::make_unique<DataResource>(module, RT_DIALOG, name, m_image.data(),
                                                static_cast<DWORD>(m_image.size()))) {}

}  // namespace win
