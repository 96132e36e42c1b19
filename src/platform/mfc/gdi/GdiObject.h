// The framework's drawing object: owns one GDI handle and deletes it when it goes.
#pragma once
#include "platform/gdi/Gdi.h"
#include "platform/mfc/gdi/GdiHandleMap.h"
#include "platform/mfc/app/Object.h"

namespace mfc {

class CGdiObject : public CObject {
public:
    CGdiObject() = default;
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;
    ~CGdiObject() override;

    operator win::HGDIOBJ() const { return m_hObject; }
    win::HGDIOBJ GetSafeHandle() const { return m_hObject; }

    // The object holding the handle, or a temporary one of this thread (see GdiHandleMap).
    static CGdiObject* FromHandle(win::HGDIOBJ handle);
    // The thread's temporary objects go; the idle handler calls it.
    static void DeleteTempMap();

    // FALSE for a null handle or when this object already holds one.
    win::BOOL Attach(win::HGDIOBJ handle);
    win::HGDIOBJ Detach();
    win::BOOL DeleteObject();
    int GetObject(int count, void* buffer) const { return win::GetObjectW(m_hObject, count, buffer); }
    win::BOOL CreateStockObject(int index) { return Attach(win::GetStockObject(index)); }

    win::HGDIOBJ m_hObject = nullptr;

protected:
    using Map = GdiHandleMap<win::HGDIOBJ, CGdiObject>;
    static Map& Objects();
    // Takes a handle just made for this object; one it cannot take is deleted again.
    win::BOOL AttachNew(win::HGDIOBJ handle);
};

}  // namespace mfc
