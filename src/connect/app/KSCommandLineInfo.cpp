/*
 * Turns arguments, handed over one per call, into the packed command record and a few members
 * beside it. A value option takes two calls: the first leaves its name in m_pendingOption, the
 * next stores the value through the option table. The first argument that cannot be used clears
 * m_valid; later calls then return at once, and m_pendingOption keeps the offender for the error
 * text. LogParams reads the result, while ShowUsage needs none of it.
 */
#include "connect/app/KSCommandLineInfo.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/WinThread.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"

#include <cstring>
#include <string.h>
#include <string>

using namespace win;

namespace {

// The value options: their field and capacity (in characters, the terminator included).
struct ValueOption {
    const char16_t* names[3];
    std::size_t offset;
    std::size_t capacity;
};

// Names must be lower case, because the lookup lowers only what the user typed. A capacity must
// equal its array's length in KSCOMMANDPARAMS: CopyCut clears the full capacity, so a larger
// number would wipe the field behind it.
constexpr ValueOption kValueOptions[] = {
    {{u"address", u"cb", nullptr}, offsetof(KSCOMMANDPARAMS, m_address), 256},
    {{u"user", u"username", u"u"}, offsetof(KSCOMMANDPARAMS, m_userName), 256},
    {{u"pwd", u"password", u"p"}, offsetof(KSCOMMANDPARAMS, m_password), 256},
    {{u"domain", u"d", nullptr}, offsetof(KSCOMMANDPARAMS, m_domain), 256},
    {{u"xyloc_iuid", nullptr, nullptr}, offsetof(KSCOMMANDPARAMS, m_xyLocIuid), 64},
    {{u"machine", u"m", nullptr}, offsetof(KSCOMMANDPARAMS, m_machine), 256},
    {{u"usb_address", nullptr, nullptr}, offsetof(KSCOMMANDPARAMS, m_usbAddress), 256},
};

constexpr std::size_t kPathCapacity = 260;

// Changes only A to Z, whatever the locale; a letter such as 'É' stays as typed.
std::u16string Lower(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

// The result points into the static table, so it stays valid after the name is gone; null means no
// such option. "CB" becomes "cb" and finds the m_address entry.
const ValueOption* FindValueOption(const std::u16string& name) {
    const std::u16string lower = Lower(name);
    for (const ValueOption& option : kValueOptions)
        for (const char16_t* candidate : option.names)
            if (candidate && lower == candidate) return &option;
    return nullptr;
}

// The offset counts bytes, so the record is stepped through as bytes before the cast to WCHAR.
WCHAR* Field(KSCOMMANDPARAMS& params, const ValueOption& option) {
    return reinterpret_cast<WCHAR*>(reinterpret_cast<unsigned char*>(&params) + option.offset);
}

// Cut to the capacity less one and terminated.
void CopyCut(WCHAR* field, std::size_t capacity, std::u16string_view value) {
    const std::size_t n = value.size() < capacity - 1 ? value.size() : capacity - 1;
    // Clearing the whole field supplies the terminator and removes the tail of a longer value
    // given earlier. With capacity 64, at most 63 characters follow.
    std::memset(field, 0, capacity * sizeof(WCHAR));
    if (n) std::memcpy(field, value.data(), n * sizeof(WCHAR));  // an empty value may have no data
}

}  // namespace

CKSCommandLineInfo::CKSCommandLineInfo() {
    // Zero bytes make every text field an empty, terminated string and every flag false. The port
    // has to be set afterwards or it would be cleared too.
    std::memset(&m_params, 0, sizeof m_params);
    m_params.m_port = 443;
}

// A plain memset just before the object dies may be dropped as a dead store; explicit_bzero is
// not.
CKSCommandLineInfo::~CKSCommandLineInfo() { explicit_bzero(m_params.m_password, sizeof m_params.m_password); }

void CKSCommandLineInfo::ParseParam(LPCWSTR pszParam, BOOL bFlag, BOOL) {
    if (!m_valid) return;
    m_noArguments = false;
    const std::u16string argument = pszParam ? pszParam : u"";

    if (bFlag) {
        if (!m_pendingOption.IsEmpty()) {  // the option still waiting for its value is the offender
            m_valid = false;
            return;
        }
        // Matching ignores case, but m_pendingOption gets the argument as typed, so an error shows
        // the user's own spelling.
        const std::u16string name = Lower(argument);
        if (name == u"help" || name == u"?") m_showHelp = true;
        else if (name == u"logout") m_params.m_logout = true;
        else if (name == u"exit" || name == u"e") m_params.m_exit = true;
        else if (name == u"closeall" || name == u"ca") m_params.m_closeAll = true;
        else if (name == u"noprompt" || name == u"np") m_params.m_noPrompt = true;
        else if (name == u"shell") m_shellMode = true;
        else if (name == u"clearuser" || name == u"cu") m_clearUser = true;
        else if (FindValueOption(argument)) m_pendingOption = argument.c_str();
        else {
            m_valid = false;
            m_pendingOption = argument.c_str();
        }
        return;
    }

    if (!m_pendingOption.IsEmpty()) {
        // Not null here: while m_valid holds, m_pendingOption is set only to names that
        // FindValueOption has already accepted.
        const ValueOption* option = FindValueOption(std::u16string(m_pendingOption.GetString()));
        // Emptied before the value is used, so the next bare argument is taken as a connection
        // file again.
        m_pendingOption.Empty();
        std::u16string_view value = argument;
        // The offset identifies the option whichever alias was typed: "cb" and "address" share one
        // entry.
        if (option->offset == offsetof(KSCOMMANDPARAMS, m_address)) {
            const std::size_t colon = value.find(u':');
            if (colon != std::u16string_view::npos) {
                unsigned long port = 0;
                for (char16_t c : value.substr(colon + 1)) {
                    if (c < u'0' || c > u'9') break;
                    port = port * 10 + static_cast<unsigned long>(c - u'0');
                    if (port > 0xFFFF) break;
                }
                m_params.m_port = static_cast<std::uint16_t>(port);
                value = value.substr(0, colon);
            }
        } else if (option->offset == offsetof(KSCOMMANDPARAMS, m_userName)) {
            const std::size_t backslash = value.find(u'\\');
            if (backslash != std::u16string_view::npos) {
                CopyCut(m_params.m_domain, 256, value.substr(0, backslash));
                value = value.substr(backslash + 1);
            }
        } else if (option->offset == offsetof(KSCOMMANDPARAMS, m_machine)) {
            // A leading '*' sets the flag and stores an empty name; a later real name clears the
            // flag again, so the two are not set together. The empty check must come first, as
            // front() needs a character.
            m_params.m_anyMachine = !value.empty() && value.front() == u'*';
            if (m_params.m_anyMachine) value = {};
        }
        CopyCut(Field(m_params, *option), option->capacity, value);
        return;
    }

    // A bare argument is a connection file. One too long for the field would name another
    // file once cut, so it is refused rather than cut.
    const std::u16string path = Lower(argument);
    if (path.size() >= kPathCapacity || path.find(u".ksc") == std::u16string::npos) {
        // A file accepted earlier on the line is dropped as well, so a line refused here carries
        // no connection file.
        std::memset(m_params.m_connectionFile, 0, sizeof m_params.m_connectionFile);
        m_valid = false;
        m_pendingOption = argument.c_str();
        return;
    }
    CopyCut(m_params.m_connectionFile, kPathCapacity, path);
}

void CKSCommandLineInfo::LogParams() const {
    if (m_noArguments) {
        kes::Log::Inf(u"CMD: there are no arguments");
        return;
    }
    const auto yes = [](bool b) { return b ? 1 : 0; };
    kes::Log::Inf(u"CMD: showhelp({}), shell({}), logout({}), exit({}), closeall({}), clearuser({})", yes(m_showHelp),
                  yes(m_shellMode), yes(m_params.m_logout), yes(m_params.m_exit), yes(m_params.m_closeAll),
                  yes(m_clearUser));
    kes::Log::Inf(u"CMD: address({}), port({})", kes::Log::Obfuscate(m_params.m_address), m_params.m_port);
    kes::Log::Inf(u"CMD: user({}), pwd({}), domain({})", kes::Log::Obfuscate(m_params.m_userName),
                  m_params.m_password[0] ? u"***" : u"<none>", kes::Log::Obfuscate(m_params.m_domain));
    kes::Log::Inf(u"CMD: XyLoc iuid: {}", kes::Log::Obfuscate(m_params.m_xyLocIuid));
    kes::Log::Inf(u"CMD: machine: {}", kes::Log::Obfuscate(m_params.m_machine));
    if (m_params.m_usbAddress[0]) kes::Log::Inf(u"CMD: usb_address: {}", kes::Log::Obfuscate(m_params.m_usbAddress));
}

void CKSCommandLineInfo::ShowUsage(LPCWSTR errorText) const {
    mfc::CString usage;
    usage.LoadString(14);
    mfc::CString text;
    if (errorText) {
        text = u"Error: ";
        text += errorText;
        text += u"\n\n";
    }
    text += usage;
    const mfc::CWnd* main = mfc::AfxGetMainWnd();
    // Falls back to the application's own main window pointer, after checking that there is an
    // application object.
    if (!main && mfc::AfxGetApp()) main = mfc::AfxGetApp()->m_pMainWnd;
    KSMessageBox(mfc::CWnd::SafeHwnd(main), text, mfc::AfxGetAppName(), errorText ? MB_ICONERROR : MB_ICONINFORMATION);
}
