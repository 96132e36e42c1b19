/*
 * Ties each object to the process-wide handle map: Attach enters a handle, Detach takes it out,
 * and deletion goes through Detach, so the map entry is gone before the handle itself is deleted.
 */
#include "platform/mfc/gdi/GdiObject.h"

namespace mfc {

CGdiObject::Map& CGdiObject::Objects() {
    static Map map([](CGdiObject& object, win::HGDIOBJ handle) { object.m_hObject = handle; });
    return map;
}

CGdiObject::~CGdiObject() { DeleteObject(); }

CGdiObject* CGdiObject::FromHandle(win::HGDIOBJ handle) { return Objects().FromHandle<CGdiObject>(handle); }

void CGdiObject::DeleteTempMap() { Objects().DeleteTemps(); }

win::BOOL CGdiObject::Attach(win::HGDIOBJ handle) {
    if (!handle || m_hObject) return win::FALSE;
    m_hObject = handle;
    Objects().SetPermanent(handle, this);
    return win::TRUE;
}

win::HGDIOBJ CGdiObject::Detach() {
    win::HGDIOBJ handle = m_hObject;
    if (handle) Objects().RemovePermanent(handle, this);
    m_hObject = nullptr;
    return handle;
}

win::BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return win::FALSE;
    return win::DeleteObject(Detach());
}

win::BOOL CGdiObject::AttachNew(win::HGDIOBJ handle) {
    if (!handle) return win::FALSE;
    if (Attach(handle)) return win::TRUE;
    // The handle is not null here, so Attach refused because this object already holds one;
    // undeleted, the new handle would leak.
    win::DeleteObject(handle);
    return win::FALSE;
}

}  // namespace mfc
