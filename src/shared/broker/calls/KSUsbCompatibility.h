// Reading a resource's USB facts from the broker: its lease, its USB redirector version and
// whether that version works with ours, and the USB devices it authorises.
#pragma once
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>

// A USB class (or vendor id) to the subclasses (or product ids) it allows.
using KSUsbAuthorizationMap = CKSMap<std::int32_t, CKSList<std::int32_t>>;

// LEASE seconds as milliseconds: -1 is "no limit" (4294967295); other negative values read 0.
// Computed in 64 bits so that long leases keep their length.
std::uint64_t KSLeaseToMilliseconds(std::int32_t seconds);

// "%d.%d.%d.%d" into the version's parts; the parts the text does not reach keep their values.
// Returns how many parts were read.
int KSReadUsbVersionText(const win::WCHAR* text, CKSVersion& version);

// Whether a resource's USB redirector version works with the local one. A zero major or minor
// on either side means "unknown" and passes.
bool KSIsUsbVersionCompatible(const CKSVersion& local, const CKSVersion& resource);

// The USB_VERSION member of one resource struct: reads it into `version` (logging unreadable
// texts) and sets `supported`; an incompatible version clears both `usbEnabled` and `supported`.
void KSReadUsbVersionMember(CKSRpcArgs& resource, const CKSString& resourceId, const CKSVersion& local,
                            CKSVersion& version, bool& usbEnabled, bool& supported);

// The USB_AUTHORIZED_TYPES member of one resource struct. When it is an array both maps are
// refilled from it; otherwise they stay as they were.
void KSReadUsbAuthorizedTypes(CKSRpcArgs& resource, const CKSString& resourceId, KSUsbAuthorizationMap& classes,
                              KSUsbAuthorizationMap& vendors);
