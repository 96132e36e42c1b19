/*
 * Decides the answer to a domain join call and keeps a log of the calls that can be read back. A
 * call passes the domain, server and administrator checks, then the password check, before it
 * takes a scripted result; whatever the outcome, one line is appended to the log. JoinRecords
 * parses those lines again, so writer and reader must agree on field order and marks. The log
 * belongs to the current root, while the script and the expected password live in process memory
 * and outlast a change of root.
 */
#include "platform/sysinfo/Join.h"

#include "platform/rt/Root.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/Domain.h"
#include "platform/sysinfo/ScriptedResults.h"
#include "platform/text/Text.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace win {
namespace {

detail::ScriptedResults g_scripted;
std::mutex g_passwordLock;
std::optional<std::u16string> g_password;

std::string LogPath() { return PlatformPath("sysinfo/netjoin.log"); }

// A text field of a record line: "-" for a null argument, otherwise "+" and the text in UTF-8
// with tabs and line breaks replaced, so that a line stays one record.
std::string Field(const std::optional<std::u16string>& text) {
    if (!text) return "-";
    std::string out = "+" + Utf16ToUtf8(*text);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// Reverses Field: "+" alone gives an empty text and "-" gives nullopt, so an empty argument and a
// null one stay apart in the log.
std::optional<std::u16string> ParseField(const std::string& field) {
    if (field.empty() || field[0] != '+') return std::nullopt;
    return Utf8ToUtf16(field.substr(1));
}

std::optional<std::u16string> Argument(LPCWSTR text) {
    return text ? std::optional<std::u16string>(text) : std::nullopt;
}

// Options and result are written in decimal, the base std::stoul reads by default: options
// 0x10000223 are logged as 268436003.
void Record(const detail::JoinRecord& r) {
    std::ofstream out(LogPath(), std::ios::app);
    out << Field(r.server) << '\t' << Field(r.domain) << '\t' << Field(r.accountOU) << '\t' << Field(r.account)
        << '\t' << r.options << '\t' << r.result << '\n';
}

// The password is checked first, so a refused password does not use up a scripted result.
NET_API_STATUS Answer(LPCWSTR password) {
    {
        std::lock_guard<std::mutex> g(g_passwordLock);
        // A null password is compared as an empty one.
        if (g_password && *g_password != std::u16string_view(password ? password : u"")) return ERROR_LOGON_FAILURE;
    }
    return g_scripted.Next();
}

}  // namespace

NET_API_STATUS NetJoinDomain(LPCWSTR server, LPCWSTR domain, LPCWSTR accountOU, LPCWSTR account, LPCWSTR password,
                             DWORD options) {
    detail::JoinRecord r;
    r.server = Argument(server);
    r.domain = domain ? domain : u"";
    r.accountOU = Argument(accountOU);
    r.account = Argument(account);
    r.options = options;
    // The first failing check decides the result: without a domain even a foreign server name
    // gives ERROR_INVALID_PARAMETER.
    if (r.domain.empty())
        r.result = ERROR_INVALID_PARAMETER;
    else if (!detail::IsLocalServerName(server))
        r.result = ERROR_BAD_NETPATH;
    else if (!detail::CurrentIdentity().administrator)
        r.result = ERROR_ACCESS_DENIED;
    else
        r.result = Answer(password);
    Record(r);
    return r.result;
}

namespace test {

void ScriptJoinResults(std::vector<NET_API_STATUS> results) { g_scripted.Assign(results); }

void SetDomainAccountPassword(std::optional<std::u16string> password) {
    std::lock_guard<std::mutex> g(g_passwordLock);
    g_password = std::move(password);
}

std::vector<detail::JoinRecord> JoinRecords() {
    std::vector<detail::JoinRecord> out;
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::vector<std::string> f;
        for (std::string field; std::getline(ls, field, '\t');) f.push_back(field);
        // A line without exactly six fields is skipped, which keeps the indexes below in range.
        if (f.size() != 6) continue;
        detail::JoinRecord r;
        r.server = ParseField(f[0]);
        r.domain = ParseField(f[1]).value_or(u"");
        r.accountOU = ParseField(f[2]);
        r.account = ParseField(f[3]);
        r.options = static_cast<DWORD>(std::stoul(f[4]));
        r.result = static_cast<NET_API_STATUS>(std::stoul(f[5]));
        out.push_back(r);
    }
    return out;
}

}  // namespace test
}  // namespace win
