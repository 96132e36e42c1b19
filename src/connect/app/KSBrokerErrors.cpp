/*
 * Turns a broker error code and its text into the message shown to the user. The code selects
 * either the string-table entry or the text put into it, and pointers from the caller pass through
 * OrEmpty before they are formatted. The three public functions share no state, so they can be
 * called in any order.
 */
#include "connect/app/KSBrokerErrors.h"

using namespace win;

namespace {

constexpr UINT IDS_LOGIN_FAILED = 4;
constexpr UINT IDS_COMMUNICATION_FAILED = 46;
constexpr UINT IDS_BROKER_REBOOTING = 99;
constexpr UINT IDS_NO_SERVER = 100;
constexpr UINT IDS_NOT_A_BROKER = 101;
constexpr UINT IDS_NO_VALID_ADDRESS = 103;
constexpr std::int32_t kBrokerRebooting = -503;

// A %s argument must point to a string, so null becomes empty text.
const WCHAR* OrEmpty(const WCHAR* text) { return text ? text : u""; }

mfc::CString Load(UINT id) {
    mfc::CString text;
    text.LoadString(id);
    return text;
}

}  // namespace

mfc::CString KSFormatBrokerCheckError(const WCHAR* address, std::int32_t code, const WCHAR* text) {
    mfc::CString message;
    if (code == 302)
        message.Format(IDS_NOT_A_BROKER, OrEmpty(address));
    else if (code == 403 || code == 10060)
        message = Load(IDS_NO_SERVER);
    else
        message.Format(IDS_COMMUNICATION_FAILED, OrEmpty(address), static_cast<unsigned int>(code), OrEmpty(text));
    return message;
}

mfc::CString KSFormatBrokerCallError(UINT formatId, std::int32_t code, const WCHAR* text) {
    mfc::CString message;
    if (code == kBrokerRebooting)
        message.Format(formatId, Load(IDS_BROKER_REBOOTING).GetString());
    else if (code == 405)
        message = Load(IDS_NO_VALID_ADDRESS);
    else
        message.Format(formatId, OrEmpty(text));
    return message;
}

mfc::CString KSFormatLoginError(const WCHAR* address, std::int32_t code, const WCHAR* text) {
    mfc::CString message;
    // Held in a named variable so that the pointer from GetString stays valid until Format has
    // read it.
    const mfc::CString rebooting = Load(IDS_BROKER_REBOOTING);
    message.Format(IDS_LOGIN_FAILED, OrEmpty(address), code == kBrokerRebooting ? rebooting.GetString() : OrEmpty(text));
    return message;
}
