// Facts about the client machine that the client's broker requests carry: certificates,
// displays, viewers, the device, the OS family and chassis names. Builders only add members.
#pragma once
#include "shared/devices/KSCertificate.h"
#include "shared/broker/records/KSViewerInfo.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

// VIEWERS, only when the list is not empty: name, protocol and version of each viewer, in
// list order; the path stays on this machine.
void KSAddViewers(const CKSList<KSVIEWERINFO>& viewers, CKSRpcArgs& args);
// CERT_LIST, only when the list has an element.
void KSAddCertificateList(const CKSList<_KSCertificate>* certificates, CKSRpcArgs& args);
// DISPLAY_LIST when a display was read, then DISPLAY_COUNT (the displays on the desktop).
void KSAddDisplayList(CKSRpcArgs& args);
// DEVICE, DEVICE_VERSION (from the BIOS description) and DEVICE_UUID, each only when not empty.
void KSAddDeviceInfo(const CKSString& computerUuid, CKSRpcArgs& args);

// The Windows family the broker knows this system by ("WIN10", "WIN2022", "UNKNOWN" ...).
const win::WCHAR* KSGetOSFamilyName();
// The SMBIOS system-enclosure type's name; "Undefined" for a type out of the table.
const win::WCHAR* KSChassisTypeName(std::int32_t chassisType);
// True for the exact upper-case names of the Linux and BSD families.
bool KSIsLinuxOsName(const win::WCHAR* osName);
