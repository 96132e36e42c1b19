#include "shared/broker/records/KSResourceContext.h"

namespace {

// An empty list allows every id; otherwise the id must be listed.
bool Allows(const KSUsbIdMap& map, std::int32_t key, std::int32_t id, bool& found) {
    CKSList<std::int32_t> ids;
    found = map.Lookup(key, ids);
    if (!found) return false;
    if (ids.IsEmpty()) return true;
    for (POSITION p = ids.GetHeadPosition(); p;)
        if (ids.GetNext(p) == id) return true;
    return false;
}

}  // namespace

bool KSUSBPOLICY::IsDeviceAuthorized(std::int32_t usbClass, std::int32_t subclass, std::int32_t vendorId,
                                     std::int32_t productId) const {
    // Our own redirector's device never follows a resource.
    if (usbClass == 255 && subclass == 255 && vendorId == 0x0A28 && productId == 1) return false;
    if (m_allowAll) return true;
    bool found = false;
    if (Allows(m_classSubclasses, usbClass, subclass, found)) return true;
    return Allows(m_vendorProducts, vendorId, productId, found);
}
