// The CCCraft monitor: a CCCraft sender's local web service lists the users connected to the
// desktop. Each poll signs in to it and reads the list; the first user listed counts, and a
// change of that user is a remote connect or disconnect of the console session.
//
// The sign-in comes from three values of the agent key: "CCCraftSignInUser" (text),
// "CCCraftSignInPassword" (binary: the machine-scope protected blob of the password's UTF-16
// text) and "CCCraftShadowPassword" (text: the password's SHA-512-crypt hash, which the
// sender's configuration must hold). None of them is ever logged.
#pragma once
#include "agent/monitors/CCCraftUserEntry.h"
#include "agent/monitors/Monitor.h"
#include "platform/rt/WinTypes.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSString.h"

#include <cstddef>
#include <string>
#include <vector>

class CKSHttp;
class JsonValue;

class MonitorCCCraft : public Monitor {
public:
    struct Config {
        std::u16string host = u"localhost";
        bool secure = true;
        int port = 443;
        CKSString name;
    };

    // The configuration file is a Windows-form path; it is read (and its empty shadow password
    // filled in) here.
    MonitorCCCraft(const CKSString& protocolName, const std::string& configFile);
    ~MonitorCCCraft() override;

    static Config LoadConfig(const CKSString& name, const std::string& path);

    bool Start() override;
    bool Check() override;

    // Signs in and reads the user list; empty on any failure.
    std::vector<CCCraftUserEntry> GetUsers();
    // Posts the body (host, path and body converted to the thread's ANSI code page) and returns
    // the HTTP status; 0 when a text does not convert or the post failed. The converted body is
    // wiped before it returns.
    static int PostForm(CKSHttp& client, const char16_t* host, const char16_t* path, int port, const char16_t* body,
                        std::size_t bodyLength);
    static std::vector<CCCraftUserEntry> ParseUsers(const std::u16string& text);
    static void ParseUserArray(const JsonValue* value, std::vector<CCCraftUserEntry>& list, bool console);

    const Config& GetConfig() const { return m_config; }

private:
    // The sign-in user and the protected password, and the trust of TLS connections.
    void ReadSettings();

    Config m_config;
    std::u16string m_lastUser;
    bool m_lastUserRemote = false;
    bool m_lastUserConsole = false;
    CKSString m_protocolName;

    std::u16string m_signInUser;
    std::vector<win::BYTE> m_protectedPassword;
    kes::KesSSLClientTrust m_trust;
    bool m_passwordUnreadable = false;
};

// The text after the last line feed; the whole text when there is none.
std::u16string LastLine(const std::u16string& text);
