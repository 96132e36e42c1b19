/*
 * Supplies the root class's run-time record and answers the kind test through the virtual
 * GetRuntimeClass, so a derived class's own record decides.
 */
#include "platform/mfc/app/Object.h"

namespace mfc {

const CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), 0xFFFF, nullptr,
                                             nullptr};

CRuntimeClass* CObject::GetRuntimeClass() const { return RUNTIME_CLASS(CObject); }

BOOL CObject::IsKindOf(const CRuntimeClass* runtimeClass) const {
    return GetRuntimeClass()->IsDerivedFrom(runtimeClass);
}

}  // namespace mfc
