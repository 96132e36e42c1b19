/*
 * Interprets the USB facts of a broker resource. The version member is trimmed, parsed into
 * numbers and compared with the local version, which settles whether USB is supported and can
 * switch it off for the resource. The authorized types are sorted into two maps, one from class to
 * subclasses and one from vendor to products. A separate helper converts lease times from seconds
 * to milliseconds.
 */
#include "shared/broker/calls/KSUsbCompatibility.h"
#include "shared/broker/calls/KSReplyMembers.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/logging/Log.h"

#include <climits>

using kes::broker::IsType;

namespace {

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool IsSpace(win::WCHAR ch) { return ch == u' ' || (ch >= u'\t' && ch <= u'\r'); }

// One "%d": blanks, a sign, digits. Out-of-range numbers saturate rather than wrap.
bool ReadNumber(const win::WCHAR*& p, std::int32_t& out) {
    // Works on a copy, so the caller's position moves only when a number was read.
    const win::WCHAR* q = p;
    while (IsSpace(*q)) ++q;
    bool negative = false;
    if (*q == u'+' || *q == u'-') negative = *q++ == u'-';
    if (*q < u'0' || *q > u'9') return false;
    std::int64_t value = 0;
    for (; *q >= u'0' && *q <= u'9'; ++q)
        if (value <= INT32_MAX) value = value * 10 + (*q - u'0');
    if (negative) value = -value;
    out = static_cast<std::int32_t>(value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : value);
    p = q;
    return true;
}

}  // namespace

std::uint64_t KSLeaseToMilliseconds(std::int32_t seconds) {
    // -1 maps to the largest unsigned 32-bit value. That is not a multiple of 1000, so no ordinary
    // lease can produce it; other negative values give 0.
    if (seconds == -1) return 4294967295u;
    if (seconds < 0) return 0;
    // Widened before multiplying, because 5,000,000 seconds already make 5,000,000,000
    // milliseconds, more than 32 bits hold.
    return static_cast<std::uint64_t>(seconds) * 1000u;
}

// Returns how many parts were read, 0 to 4. Parts that were not reached keep their earlier values
// and trailing text is ignored: "2.1 beta" sets major and minor and returns 2.
int KSReadUsbVersionText(const win::WCHAR* text, CKSVersion& version) {
    if (!text) return 0;
    std::int32_t* parts[] = {&version.m_major, &version.m_minor, &version.m_build, &version.m_revision};
    const win::WCHAR* p = text;
    int read = 0;
    for (std::int32_t* part : parts) {
        if (read > 0) {
            if (*p != u'.') break;
            ++p;
        }
        if (!ReadNumber(p, *part)) break;
        ++read;
    }
    return read;
}

bool KSIsUsbVersionCompatible(const CKSVersion& local, const CKSVersion& resource) {
    // A 0 in major or minor on either side passes at once, so the rules below see only versions
    // with both numbers set.
    if (local.m_major == 0 || local.m_minor == 0 || resource.m_major == 0 || resource.m_minor == 0) return true;
    // A -1 in the local minor or build matches any number; the same value on the resource side has
    // no such meaning.
    if (resource.m_major == local.m_major && (local.m_minor == -1 || local.m_minor == resource.m_minor) &&
        (local.m_build == -1 || local.m_build == resource.m_build))
        return true;
    // Across major versions, a local 6.1 accepts a resource at 5.2 or 2.5 but not one at 4.5.
    if (local.m_major == 6 &&
        (resource.Compare(CKSVersion(u"5.0.0.0")) >= 0 || resource.IsBetween(u"2.1", u"3.1")))
        return true;
    if (local.m_major == 5 && (resource.m_major == 5 || resource.IsBetween(u"2.1", u"2.7.2"))) return true;
    return false;
}

void KSReadUsbVersionMember(CKSRpcArgs& resource, const CKSString& resourceId, const CKSVersion& local,
                            CKSVersion& version, bool& usbEnabled, bool& supported) {
    CKSRpcValue member = resource.FindMember(u"USB_VERSION");
    if (!member.GetValue()) {
        kes::Log::Dig(u"USB version unspecified for resource({})", resourceId);
        supported = true;
        // Without the member, USB counts as supported, and the version and the enabled flag stay
        // as the caller set them.
        return;
    }
    CKSString text;
    // A member of another type leaves the text empty and so ends in the blank warning below.
    if (IsType(member, XMLRPC_TYPE_STRING)) text = member.GetString();
    text.Trim();
    if (text.IsEmpty())
        kes::Log::Wrn(u"USB version blank for resource({})", resourceId);
    else if (KSReadUsbVersionText(text, version) == 0)
        kes::Log::Wrn(u"Unable to parse USB version({}) for resource({})", text, resourceId);

    // Only the major, minor and build numbers of ours take part.
    CKSVersion ours = local;
    ours.m_revision = 0;
    supported = KSIsUsbVersionCompatible(ours, version);
    // The flag is only ever cleared here; a compatible version does not turn USB on.
    if (!supported) usbEnabled = false;
}

void KSReadUsbAuthorizedTypes(CKSRpcArgs& resource, const CKSString& resourceId, KSUsbAuthorizationMap& classes,
                              KSUsbAuthorizationMap& vendors) {
    CKSRpcValue member = resource.FindMember(u"USB_AUTHORIZED_TYPES");
    // Returns before the maps are cleared, so a missing member or one that is not an array keeps
    // their earlier contents.
    if (!IsType(member, XMLRPC_TYPE_ARRAY)) return;
    classes.RemoveAll();
    vendors.RemoveAll();
    CKSRpcArgsArray items(member.GetValue());
    for (std::int32_t i = 0; i < items.GetItemCount(); ++i) {
        CKSRpcValue item = items.GetItem(i);
        if (!IsType(item, XMLRPC_TYPE_STRUCT)) continue;
        CKSRpcArgs type(item.GetValue());
        CKSRpcValue usbClass = type.FindMember(u"USB_CLASS");
        if (usbClass.GetValue()) {
            // The lookup creates the entry, so a class given without a subclass is still recorded,
            // with an empty list.
            CKSList<std::int32_t>& subclasses = classes[usbClass.GetInt()];
            CKSRpcValue subclass = type.FindMember(u"USB_SUBCLASS");
            if (subclass.GetValue())
                subclasses.AddTail(subclass.GetInt());
            else
                subclasses.RemoveAll();  // every subclass of the class
            // The class takes precedence: vendor and product ids in the same item are not looked
            // at.
            continue;
        }
        CKSRpcValue vendor = type.FindMember(u"USB_VENDOR_ID");
        if (!vendor.GetValue()) {
            kes::Log::Err(u"Invalid USB vendor id for resource({})", resourceId);
            continue;
        }
        CKSRpcValue product = type.FindMember(u"USB_PRODUCT_ID");
        if (!product.GetValue()) {
            kes::Log::Err(u"Invalid USB product id for resource({})", resourceId);
            continue;
        }
        // Reached only with both ids present, so a faulty item does not leave behind a vendor
        // without products.
        vendors[vendor.GetInt()].AddTail(product.GetInt());
    }
}
