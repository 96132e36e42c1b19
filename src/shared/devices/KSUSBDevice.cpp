/*
 * Keeps the last known descriptor of one USB device, answers questions from it and passes commands
 * on to the redirector through CKSUSBApi. The getters read the record under the object's lock and
 * never ask the redirector, so a new state shows only after SetDescriptor or Refresh. Share and
 * Unshare return whether the redirector took the command, while Disconnect judges by the recorded
 * state. Each command takes its own CKSUSBApi reference and gives it back before it returns.
 */
#include "shared/devices/KSUSBDevice.h"

#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/text/Text.h"
#include "shared/devices/KSUSBIdTables.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"

#include <cstring>

using namespace win;

namespace {

constexpr ULONGLONG kDisconnectWaitMs = 15000;
constexpr DWORD kDisconnectPollMs = 250;

// A descriptor text up to its first NUL, never past its field.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

// ANSI (UTF-8 here) to wide; invalid bytes become U+FFFD.
CKSString Wide(const std::string& text) { return CKSString(Utf8ToUtf16(text)); }

// The descriptor fields a description is made from, copied out so that Describe needs no lock.
struct LookupInput {
    WORD vendorId;
    WORD productId;
    BYTE classCode;
    std::string firstText;
    std::string secondText;
};

// Takes the first that fits: a product table name for the exact vendor and product, the device's
// first text, the class name, then the second text as it is, even if empty. A table name or first
// text of only blanks counts as missing, so the search goes on.
CKSString Describe(const LookupInput& in) {
    int count = 0;
    const KSUSBPRODUCT* products = KSGetUSBProductTable(&count);
    for (int i = 0; i < count; ++i) {
        if (products[i].vendorId != in.vendorId || products[i].productId != in.productId) continue;
        CKSString name(products[i].name);
        name.Trim();
        if (!name.IsEmpty()) return name;
    }
    CKSString first = Wide(in.firstText);
    first.Trim();
    if (!first.IsEmpty()) return first;
    const KSUSBCLASS* classes = KSGetUSBClassTable(&count);
    for (int i = 0; i < count; ++i)
        if (classes[i].classCode == in.classCode) return CKSString(classes[i].name);
    return Wide(in.secondText);
}

}  // namespace

CKSUSBDevice::CKSUSBDevice() { KSInitializeCriticalSection(&m_lock); }

CKSUSBDevice::CKSUSBDevice(const KSUSBDEVICEDESC& descriptor)
    : m_deviceId(descriptor.deviceId), m_clientId(descriptor.clientId), m_descriptor(descriptor) {
    KSInitializeCriticalSection(&m_lock);
}

CKSUSBDevice::~CKSUSBDevice() { KSDeleteCriticalSection(&m_lock); }

DWORD CKSUSBDevice::GetDeviceId() const {
    CKSAutoLock lock(&m_lock);
    return m_deviceId;
}
DWORD CKSUSBDevice::GetClientId() const {
    CKSAutoLock lock(&m_lock);
    return m_clientId;
}
// The raw number is cast unchecked; a value outside the enum matches none of the state questions
// below.
KSUSBDeviceState CKSUSBDevice::GetState() const {
    CKSAutoLock lock(&m_lock);
    return static_cast<KSUSBDeviceState>(m_descriptor.state);
}
WORD CKSUSBDevice::GetVendorId() const {
    CKSAutoLock lock(&m_lock);
    return m_descriptor.vendorId;
}
WORD CKSUSBDevice::GetProductId() const {
    CKSAutoLock lock(&m_lock);
    return m_descriptor.productId;
}
BYTE CKSUSBDevice::GetClass() const {
    CKSAutoLock lock(&m_lock);
    return m_descriptor.classCode;
}
BYTE CKSUSBDevice::GetSubclass() const {
    CKSAutoLock lock(&m_lock);
    return m_descriptor.subclassCode;
}
BYTE CKSUSBDevice::GetProtocol() const {
    CKSAutoLock lock(&m_lock);
    return m_descriptor.protocolCode;
}
std::string CKSUSBDevice::GetInstance() const {
    CKSAutoLock lock(&m_lock);
    return FieldText(m_descriptor.instance);
}
std::string CKSUSBDevice::GetSecondText() const {
    CKSAutoLock lock(&m_lock);
    return FieldText(m_descriptor.secondText);
}
KSUSBDEVICEDESC CKSUSBDevice::GetDescriptor() const {
    CKSAutoLock lock(&m_lock);
    return m_descriptor;
}
// Descriptor and ids change under one lock, so that Refresh never asks with a mix of old and new
// ids.
void CKSUSBDevice::SetDescriptor(const KSUSBDEVICEDESC& descriptor) {
    CKSAutoLock lock(&m_lock);
    m_descriptor = descriptor;
    m_deviceId = descriptor.deviceId;
    m_clientId = descriptor.clientId;
}

bool CKSUSBDevice::IsPluggedIn() const { return GetState() == KSUSBDeviceStatePluggedIn; }
bool CKSUSBDevice::HasNoDriver() const { return GetState() == KSUSBDeviceStateNoDriver; }
bool CKSUSBDevice::IsSharing() const { return GetState() == KSUSBDeviceStateSharing; }
bool CKSUSBDevice::IsReadyToShare() const { return GetState() == KSUSBDeviceStateReadyToShare; }
bool CKSUSBDevice::IsRedirected() const { return GetState() == KSUSBDeviceStateRedirected; }
bool CKSUSBDevice::IsSharedUnplugged() const { return GetState() == KSUSBDeviceStateSharedUnplugged; }
bool CKSUSBDevice::IsConnected() const { return GetState() == KSUSBDeviceStateConnected; }
bool CKSUSBDevice::IsUnsharing() const { return GetState() == KSUSBDeviceStateUnsharing; }
bool CKSUSBDevice::IsShared() const {
    // Read once, so both comparisons see the same state; two separate reads could miss a device
    // that changes from one to the other in between.
    const KSUSBDeviceState state = GetState();
    return state == KSUSBDeviceStateReadyToShare || state == KSUSBDeviceStateRedirected;
}

// LookupDescription enters the same lock again, which a critical section allows to the thread that
// owns it.
CKSString CKSUSBDevice::GetDescription() {
    CKSAutoLock lock(&m_lock);
    if (m_description.IsEmpty()) m_description = LookupDescription();  // an empty result is asked again
    return m_description;
}

CKSString CKSUSBDevice::LookupDescription() const {
    LookupInput in;
    {
        CKSAutoLock lock(&m_lock);  // only the copy: the table walk runs unlocked
        in = LookupInput{m_descriptor.vendorId, m_descriptor.productId, m_descriptor.classCode,
                         FieldText(m_descriptor.firstText), FieldText(m_descriptor.secondText)};
    }
    return Describe(in);
}

// Refuses by class codes, then by two fixed products, and last by words in the description. For
// example, class 3, subclass 1, protocol 2 stops at the first test, while a device of another
// class described as "Optical Mouse" is caught by the last.
bool CKSUSBDevice::IsRedirectable() {
    KSUSBDEVICEDESC d;
    {
        CKSAutoLock lock(&m_lock);
        d = m_descriptor;
    }
    if (d.classCode == 0x03 && (d.subclassCode == 0 || d.subclassCode == 1) &&
        (d.protocolCode == 1 || d.protocolCode == 2))
        return false;  // keyboards and mice
    if (d.classCode == 0xE0) return false;  // wireless controllers
    if ((d.vendorId == 0x046D && d.productId == 0xC313) || (d.vendorId == 0x0461 && d.productId == 0x4E04))
        return false;
    // Lowered because the search minds case; this needs the lock free again only for other
    // threads, as GetDescription locks for itself.
    CKSString description = GetDescription();
    description.MakeLower();
    return description.Find(u"keyboard") < 0 && description.Find(u"wireless") < 0 && description.Find(u"mouse") < 0;
}

// The recorded state stays as it was; the new one arrives with the next Refresh or SetDescriptor.
// Without a loaded library the call answers 0, so the result is false.
bool CKSUSBDevice::Share() {
    CKSUSBApi* api = CKSUSBApi::GetInstance();
    const bool shared = api->urShareDeviceEx(GetDeviceId(), 1) != 0;
    api->Release();
    return shared;
}

bool CKSUSBDevice::Unshare() {
    CKSUSBApi* api = CKSUSBApi::GetInstance();
    // Waits only if the redirector accepted the disconnection; otherwise there is nothing to wait
    // for.
    if (IsRedirected() && api->urDisconnectDeviceFromClient(GetDeviceId()) != 0) DisconnectWait();
    const bool unshared = api->urUnshareDevice(GetDeviceId()) != 0;  // whatever the disconnection did
    api->Release();
    return unshared;
}

bool CKSUSBDevice::Disconnect() {
    CKSUSBApi* api = CKSUSBApi::GetInstance();
    if (api->urDisconnectDeviceFromClient(GetDeviceId()) != 0) DisconnectWait();
    api->Release();
    // When the call fails nothing is refreshed, so the answer comes from the state last recorded.
    return !IsRedirected();
}

// Polls until the state leaves Redirected or 15 seconds have passed, about 60 rounds at most. The
// caller's thread is blocked meanwhile, but the lock is not held during the sleep, so other
// threads can still read the device. If Refresh keeps failing, the old state stays and the wait
// runs to its limit.
void CKSUSBDevice::DisconnectWait() {
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < kDisconnectWaitMs && IsRedirected()) {
        Sleep(kDisconnectPollMs);
        Refresh();
    }
}

bool CKSUSBDevice::Refresh() {
    // Held across the redirector's call, so the ids asked for and the record stored belong
    // together; other users of this object wait until it answers.
    CKSAutoLock lock(&m_lock);
    CKSUSBApi* api = CKSUSBApi::GetInstance();
    KSUSBDEVICEDESC fresh{};
    const bool read = api->urGetDeviceDescriptor(m_clientId, m_deviceId, &fresh) != 0;
    api->Release();
    if (read) m_descriptor = fresh;  // a failed call leaves the record as it was
    return read;
}

// Equal counts plus every key of this map found in the other with the same value make the maps
// equal, with no second pass needed. Only the values are compared, not m_text. The lock covers
// this object's map alone, so the caller must keep the other one unchanged during the call.
bool CKSUSBDevice::IsUserDataEqual(const CKSMap<int, CKSString>* other) const {
    CKSAutoLock lock(&m_lock);
    const CKSMap<int, CKSString>& mine = m_userData.m_values;
    if (!other) return mine.IsEmpty();
    if (mine.GetCount() != other->GetCount()) return false;
    for (auto position = mine.GetStartPosition(); position;) {
        int key = 0;
        CKSString value, theirs;
        mine.GetNextAssoc(position, key, value);
        if (!other->Lookup(key, theirs)) return false;
        // Compares by length and raw units, so case matters and a NUL inside a value does not end
        // it.
        if (value.GetLength() != theirs.GetLength() ||
            std::memcmp(static_cast<const WCHAR*>(value), static_cast<const WCHAR*>(theirs),
                        sizeof(WCHAR) * static_cast<std::size_t>(value.GetLength())) != 0)
            return false;
    }
    return true;
}

CKSUSBUserData CKSUSBDevice::GetUserData() const {
    CKSAutoLock lock(&m_lock);
    return m_userData;
}

void CKSUSBDevice::SetUserData(const CKSMap<int, CKSString>& values) {
    CKSAutoLock lock(&m_lock);
    m_userData.m_values = values;
}

// Empties the text as well as the values, whereas SetUserData replaces the values only.
void CKSUSBDevice::ClearUserData() {
    CKSAutoLock lock(&m_lock);
    m_userData.m_values.RemoveAll();
    m_userData.m_text.Empty();
}

DWORD CKSUSBDevice::GetClientAddress() const {
    CKSAutoLock lock(&m_lock);
    return m_clientAddress;
}
void CKSUSBDevice::SetClientAddress(DWORD address) {
    CKSAutoLock lock(&m_lock);
    m_clientAddress = address;
}
bool CKSUSBDevice::IsChanged() const {
    CKSAutoLock lock(&m_lock);
    return m_changed;
}
void CKSUSBDevice::SetChanged(bool changed) {
    CKSAutoLock lock(&m_lock);
    m_changed = changed;
}
