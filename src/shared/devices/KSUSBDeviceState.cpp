/*
 * Turns a state number into its text; the table is indexed by that number, so its order must
 * follow the enum.
 */
#include "shared/devices/KSUSBDeviceState.h"

const win::WCHAR* KSUSBDeviceStateName(win::DWORD state) {
    static const win::WCHAR* const kNames[] = {
        u"Plugged In", u"No Driver", u"Sharing",   u"ReadyToShare",  u"Redirected", u"Shared Unplugged",
        u"Connected",  u"Disconnecting", u"Not Available", u"Inactive", u"Not Shared", u"Unsharing",
    };
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : u"Unknown";
}
