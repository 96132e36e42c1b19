/*
 * Polls a web service for its users and reports when the first one listed appears or goes away.
 * The constructor reads the XML config, and Start reads the sign-in user, the protected password
 * and the certificate settings from the registry, so Start has to run before Check. Each Check
 * calls GetUsers, which signs in with a form post, fetches the user list and parses the last line
 * of the reply. The first name is compared with the one remembered from the poll before; a
 * difference becomes one connect or disconnect event.
 */
#include "agent/monitors/MonitorCCCraft.h"

#include "agent/monitors/JsonValue.h"
#include "platform/file/Path.h"
#include "platform/rt/Memory.h"
#include "platform/security/DataProtection.h"
#include "platform/text/Text.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

#include <tinyxml2.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>

namespace {

constexpr const char16_t* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const char16_t* kSignInUser = u"CCCraftSignInUser";
constexpr const char16_t* kSignInPassword = u"CCCraftSignInPassword";
constexpr const char16_t* kShadowPassword = u"CCCraftShadowPassword";
// The Content-Type header and the form body are both built from this, because a receiver splits
// the body by the boundary that the header names.
constexpr const char* kBoundary = "5055";
constexpr win::DWORD kTimeoutSeconds = 5;

// Wipes a text that held a secret on every path out.
struct WipedText {
    // The wipe covers the buffer held at the end. A text that outgrows its buffer leaves its
    // earlier copy behind, so reserve the full size before appending a secret.
    std::u16string text;
    ~WipedText() {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be freed.
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    }
};
struct WipedBytes {
    std::string bytes;
    ~WipedBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// A text value of the agent key; empty when absent.
std::u16string ReadText(CKSRegistry& key, const char16_t* name) {
    win::DWORD size = 0;
    if (!key.GetValueSize(name, &size) || size == 0) return {};
    // The size is in bytes. One zeroed unit is added so that a value stored without its terminator
    // still ends: 6 bytes give 3 + 1 = 4 units. The result stops at the first zero.
    std::vector<char16_t> buffer(size / sizeof(char16_t) + 1, 0);
    if (!key.ReadString(name, buffer.data(), static_cast<win::DWORD>(buffer.size() * sizeof(char16_t)))) return {};
    return std::u16string(buffer.data());
}

std::u16string ReadAgentText(const char16_t* name) {
    CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, false, true);
    return ReadText(key, name);
}

// Text in the thread's ANSI code page; false when a character of it does not convert.
bool ToThreadAnsi(const char16_t* text, std::size_t length, std::string& out) {
    out.clear();
    if (!text) return false;
    // Handled apart because the conversion returns 0 for an empty input, which would look like a
    // failure.
    if (length == 0) return true;
    const int count = static_cast<int>(length);
    const int need = win::WideCharToMultiByte(win::CP_THREAD_ACP, 0, text, count, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return false;
    out.assign(static_cast<std::size_t>(need), '\0');
    // Set when a character has no counterpart in the code page and a default one was put in its
    // place. Such a text is refused, since a changed host or password would be sent otherwise.
    win::BOOL usedDefault = win::FALSE;
    return win::WideCharToMultiByte(win::CP_THREAD_ACP, 0, text, count, out.data(), need, nullptr, &usedDefault) ==
               need &&
           !usedDefault;
}

// The clear password of the protected blob, or false.
bool Unprotect(std::vector<win::BYTE> blob, WipedText& password) {
    if (blob.empty()) return true;  // no password set: an empty one
    win::DATA_BLOB in{static_cast<win::DWORD>(blob.size()), blob.data()};
    win::DATA_BLOB out{};
    // With the UI forbidden the call fails instead of showing a prompt.
    if (!win::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, win::CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    // The blob decrypts to bytes that are read as UTF-16 units. Zeros at the end are stripped
    // below, so a password stored with its terminator does not carry it into the form.
    const std::size_t units = out.cbData / sizeof(char16_t);
    password.text.assign(units, u'\0');
    if (units) std::memcpy(password.text.data(), out.pbData, units * sizeof(char16_t));
    // The call allocated this buffer and the caller must free it; the wipe has to come first,
    // while the memory is still owned.
    OPENSSL_cleanse(out.pbData, out.cbData);
    win::LocalFree(out.pbData);
    while (!password.text.empty() && password.text.back() == u'\0') password.text.pop_back();
    return true;
}

}  // namespace

// The config file is read once, here. Start reads the registry settings alone, so a later change
// to the file does not reach this object.
MonitorCCCraft::MonitorCCCraft(const CKSString& protocolName, const std::string& configFile)
    : m_config(LoadConfig(protocolName, configFile)), m_protocolName(protocolName) {}

MonitorCCCraft::~MonitorCCCraft() {
    if (!m_protectedPassword.empty()) OPENSSL_cleanse(m_protectedPassword.data(), m_protectedPassword.size());
}

MonitorCCCraft::Config MonitorCCCraft::LoadConfig(const CKSString& name, const std::string& path) {
    Config config;
    config.name = name;
    kes::Log::Trc(u"Loading {} config file", name);
    try {
        const std::string file = win::ToLinuxPath(win::Utf8ToUtf16(path));
        // Keeping whitespace lets a shadow password with a blank at either end compare as it was
        // written.
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        if (file.empty() || document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
            kes::Log::Err(u"Can't read {} config file, using default settings", name);
            return config;
        }
        tinyxml2::XMLElement* root = document.FirstChildElement("config");
        tinyxml2::XMLElement* server = root ? root->FirstChildElement("Server") : nullptr;
        if (!server) return config;
        // Read before the port, whose default depends on it: with Secure true and no Port element
        // the port becomes 443, otherwise 80. A Port element that is not a number keeps the port
        // the config started with.
        if (const tinyxml2::XMLElement* secure = server->FirstChildElement("Secure")) {
            bool value = config.secure;
            if (secure->QueryBoolText(&value) == tinyxml2::XML_SUCCESS) config.secure = value;
        }
        if (const tinyxml2::XMLElement* port = server->FirstChildElement("Port")) {
            int value = config.port;
            if (port->QueryIntText(&value) == tinyxml2::XML_SUCCESS) config.port = value;
        } else {
            config.port = config.secure ? 443 : 80;
        }
        tinyxml2::XMLElement* broker = server->FirstChildElement("Broker");
        tinyxml2::XMLElement* shadow = broker ? broker->FirstChildElement("ShadowPassword") : nullptr;
        if (!shadow) return config;
        WipedText setting;
        setting.text = ReadAgentText(kShadowPassword);
        const char* current = shadow->GetText();
        // A filled element is compared with the agent key's value and left alone. An empty one is
        // filled from that value below, and the file is saved.
        if (current && *current) {
            if (win::Utf8ToUtf16(current) != setting.text)
                kes::Log::Err(u"{} sessions can't be monitored: the shadow password in its config file was changed. "
                              u"Remove the password hash from the {} config file and restart the agent",
                              name, name);
            return config;
        }
        shadow->SetText(win::Utf16ToUtf8(setting.text).c_str());
        if (document.SaveFile(file.c_str(), false) != tinyxml2::XML_SUCCESS)
            kes::Log::Err(u"Can't save {} config file", name);
    } catch (const std::exception&) {
        kes::Log::Err(u"Unknown error occurred when reading {} config file, using default settings", name);
    }
    return config;
}

bool MonitorCCCraft::Start() {
    // A second Start on an installed monitor returns without reading the registry again.
    if (m_installed) return true;
    kes::Log::Trc(u"MonitorCCCraft: enter");
    ReadSettings();
    kes::Log::Dig(u"MonitorCCCraft ({}): installed", m_protocolName);
    m_installed = true;
    kes::Log::Trc(u"MonitorCCCraft: exit");
    return true;
}

void MonitorCCCraft::ReadSettings() {
    CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, false, true);
    m_signInUser = ReadText(key, kSignInUser);
    win::DWORD size = 0;
    m_protectedPassword.clear();
    if (key.GetValueSize(kSignInPassword, &size) && size > 0) {
        m_protectedPassword.resize(size);
        // The call may change the size, and a failed read sets it to 0, so the second resize
        // leaves just the bytes that were read. An empty result counts as no password in
        // Unprotect.
        if (!key.ReadData(kSignInPassword, m_protectedPassword.data(), &size)) size = 0;
        m_protectedPassword.resize(size);
    }
    // The service's certificate is checked as the broker's is.
    m_trust.caFile = ReadText(key, u"BrokerCAFile");
    // Checking is on unless the value exists and is 0.
    m_trust.verifyServer = key.GetDWORD(u"BrokerCertificateCheck", 1) != 0;
}

int MonitorCCCraft::PostForm(CKSHttp& client, const char16_t* host, const char16_t* path, int port,
                             const char16_t* body, std::size_t bodyLength) {
    std::string ansiHost, ansiPath;
    WipedBytes ansiBody;
    // The null checks must precede the length calls below, which read through the pointers. The
    // port is checked before it is narrowed to 16 bits, where 65536 would turn into 0. A result of
    // 0 means nothing was sent, and GetUsers accepts 200 alone.
    if (!host || !path || port <= 0 || port > 0xFFFF) return 0;
    if (!ToThreadAnsi(host, std::char_traits<char16_t>::length(host), ansiHost) ||
        !ToThreadAnsi(path, std::char_traits<char16_t>::length(path), ansiPath) ||
        !ToThreadAnsi(body, bodyLength, ansiBody.bytes))
        return 0;
    return client.Post(ansiHost.c_str(), ansiPath.c_str(), static_cast<win::USHORT>(port), ansiBody.bytes.data(),
                       ansiBody.bytes.size());
}

std::vector<CCCraftUserEntry> MonitorCCCraft::GetUsers() {
    const int port = m_config.port;
    // The config's port is a plain int from the file, so it is checked before it goes into the
    // headers and the casts.
    if (port <= 0 || port > 0xFFFF) return {};
    CKSHttp http(u"KestrovaAgent");
    if (m_config.secure) http.SetUseSsl(true);
    http.m_trust = m_trust;
    http.m_useTimeout = true;
    http.m_timeout = kTimeoutSeconds;
    http.m_contentType = std::string("multipart/form-data; boundary=") + kBoundary;
    const std::string hostPort = win::Utf16ToUtf8(m_config.host) + ":" + std::to_string(port);
    http.m_extraHeaders["Host"] = hostPort;
    http.m_extraHeaders["Origin"] = hostPort;

    int status = 0;
    {
        // This block ends before the user list is fetched, so the clear password and the form that
        // contains it are wiped as soon as the post returns.
        WipedText password;
        if (!Unprotect(m_protectedPassword, password)) {
            // Once: the setting stays as it is until the agent starts again.
            if (!m_passwordUnreadable)
                kes::Log::Err(u"MonitorCCCraft ({}): the sign-in password can't be read", m_protocolName);
            m_passwordUnreadable = true;
            return {};
        }
        const std::u16string boundary = win::Utf8ToUtf16(kBoundary);
        const std::u16string field = u"Content-Disposition: form-data; name=";
        WipedText body;
        // The fixed parts come to 142 units, within the 256 set aside, so the appends do not move
        // the buffer and leave no copy of the password behind. Raise the number if the form grows
        // past it.
        body.text.reserve(256 + m_signInUser.size() + password.text.size());
        body.text += u"--" + boundary + u"\r\n";
        body.text += field + u"\"inputUserName\"\r\n\r\n";
        body.text += m_signInUser + u"\r\n";
        body.text += u"--" + boundary + u"\r\n";
        body.text += field + u"\"inputPassword\"\r\n\r\n";
        body.text += password.text;
        // The line break before the dashes belongs to the boundary, not to the password, and the
        // two dashes after it mark the end of the form.
        body.text += u"\r\n--" + boundary + u"--\r\n";
        status = PostForm(http, m_config.host.c_str(), u"/auth/signin", port, body.text.c_str(), body.text.size());
    }
    // The list is requested after a successful sign-in, on the same client object.
    if (status != 200) return {};

    const std::string host = win::Utf16ToUtf8(m_config.host);
    std::uint64_t length = 0;
    const char* reply =
        http.Get(host.c_str(), "/api/users", static_cast<win::USHORT>(port), &length, true, false, nullptr, nullptr, true);
    if (!reply || CKSHttp::ParseStatusCode(http.GetResponse(), http.GetResponseLength()) != 200) return {};
    // The service sends its body on one line: the text after the last line feed.
    const CKSString text(reply, static_cast<int>(std::min<std::uint64_t>(length, INT32_MAX)));
    return ParseUsers(LastLine(std::u16string(static_cast<const char16_t*>(text))));
}

std::vector<CCCraftUserEntry> MonitorCCCraft::ParseUsers(const std::u16string& text) {
    std::vector<CCCraftUserEntry> list;
    // Owns the tree that ParseUserArray walks, so it must outlive that call. The names are copied
    // into the list.
    const std::unique_ptr<JsonValue> value = ParseJson(text.c_str());
    if (!value || !value->IsObject()) return list;
    const JsonObject& members = value->AsObject();
    const auto service = members.find(u"service");
    // A reply such as {"service":[{"username":"ann"}]} gives one entry, named ann and marked
    // remote, because console is passed as false.
    if (service != members.end()) ParseUserArray(service->second, list, false);
    return list;
}

void MonitorCCCraft::ParseUserArray(const JsonValue* value, std::vector<CCCraftUserEntry>& list, bool console) {
    if (!value || !value->IsArray()) return;
    for (const JsonValue* element : value->AsArray()) {
        CCCraftUserEntry entry;
        if (element && element->IsObject()) {
            const JsonObject& members = element->AsObject();
            const auto name = members.find(u"username");
            // A missing name or one that is not a string leaves the entry's name as it was
            // constructed.
            if (name != members.end() && name->second && name->second->IsString()) entry.userName = name->second->AsString();
        }
        if (!entry.userName.empty()) {
            entry.console = console;
            entry.remote = !console;
        }
        // Entries without a name are added too, so the list keeps the positions of the array, and
        // Check looks at the first.
        list.push_back(entry);
    }
}

bool MonitorCCCraft::Check() {
    const std::vector<CCCraftUserEntry> users = GetUsers();
    // An empty list is treated like an entry without a name: nobody is connected.
    const CCCraftUserEntry first = users.empty() ? CCCraftUserEntry() : users.front();
    if (first.userName == m_lastUser) return true;
    const bool wasConnected = !m_lastUser.empty();
    // On a connect the new user is stored before the log line is built; on a disconnect the old
    // one is kept until after the report. The line therefore names the user the event is about.
    if (!wasConnected) {
        m_lastUser = first.userName;
        m_lastUserRemote = first.remote;
        m_lastUserConsole = first.console;
    }
    const win::DWORD session = ConsoleSession();
    std::u16string info;
    if (!m_lastUser.empty()) info = u"userName: " + m_lastUser + (m_lastUserRemote ? u", from remote" : u", from console");
    kes::Log::Dig(u"{} session({}) {} detected, info: '{}'", m_protocolName, session,
                  wasConnected ? u"disconnection" : u"connection", info);
    if (wasConnected) {
        Report(session, m_protocolName, AgentEventRemoteDisconnect);
        // Clearing the name lets the next poll report a successor. If ann is replaced by bob, this
        // poll reports ann's disconnect, and the next compares bob with the empty name and reports
        // a connect.
        m_lastUser.clear();
        m_lastUserRemote = false;
        m_lastUserConsole = false;
    } else {
        Report(session, m_protocolName, AgentEventRemoteConnect);
    }
    return true;
}

std::u16string LastLine(const std::u16string& text) {
    // "a\nb" gives "b", and a text without a line feed comes back whole. If the feed is the last
    // character the result is empty, which ParseJson refuses.
    const std::size_t feed = text.rfind(u'\n');
    return feed == std::string::npos ? text : text.substr(feed + 1);
}
