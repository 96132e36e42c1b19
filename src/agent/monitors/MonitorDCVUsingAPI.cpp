/*
 * Turns the output of the dcv command program into connect and disconnect events for the console
 * session. Each Check lists the sessions, takes the first one and compares its connection count
 * with the state kept from the last poll; while there are connections it also lists the user names
 * and compares them with m_users. The parse functions turn the output into typed values, and text
 * of the wrong shape gives an empty result instead of an error. Start must have found the sender
 * before a MonitorContext calls Check.
 */
#include "agent/monitors/MonitorDCVUsingAPI.h"

#include "agent/monitors/JsonValue.h"
#include "agent/monitors/MonitorAgent.h"
#include "shared/foundation/SystemCommandWindows.h"
#include "shared/logging/Log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Invalid list-sessions outputs of the process; only paces the log line.
std::atomic<unsigned> s_invalidOutputs{0};

// A dcv run: output captured, not logged by the runner, ended when it hangs past the
// runner's default time-out.
SystemCommand::Result RunDcv(const CKSString& program, std::initializer_list<CKSString> arguments,
                             bool returnCommandLine) {
    SystemCommand::Options options;
    options.returnCommandLine = returnCommandLine ? 1 : 0;
    options.captureOutput = 1;
    options.terminateOnTimeout = 1;
    options.noWindow = 1;
    SystemCommand::Command command(options);
    command.SetProgram(program);
    for (const CKSString& argument : arguments) command.AddArgument(argument);
    return SystemCommandWindows::GetInstance()->Execute(command);
}

std::u16string Text(const CKSString& s) { return std::u16string(static_cast<const char16_t*>(s), s.GetLength()); }

// The parsed array, or null when the text is not one.
std::unique_ptr<JsonValue> ParseArray(const std::u16string& text) {
    std::unique_ptr<JsonValue> value = ParseJson(text.c_str());
    if (!value || !value->IsArray()) return nullptr;
    return value;
}

std::vector<DcvSession> SessionsOf(const JsonValue& array) {
    std::vector<DcvSession> sessions;
    for (const JsonValue* element : array.AsArray()) {
        if (!element || !element->IsObject()) continue;
        const JsonObject& members = element->AsObject();
        DcvSession session;
        auto member = [&](const char16_t* name) -> const JsonValue* {
            const auto it = members.find(name);
            return it == members.end() ? nullptr : it->second;
        };
        // A member that is missing or of another type leaves its default, so a session without a
        // count has 0 connections. Only a missing or empty id drops the element.
        if (const JsonValue* v = member(u"id"); v && v->IsString()) session.id = v->AsString();
        if (const JsonValue* v = member(u"owner"); v && v->IsString()) session.owner = v->AsString();
        if (const JsonValue* v = member(u"num-of-connections"); v && v->IsNumber()) {
            // Truncated; a count beyond the 32-bit range is held at its edge instead of overflowing.
            const double n = std::trunc(v->AsNumber());
            // NaN is tested first because it fails both range comparisons and would reach the
            // cast, which is undefined for it. For example, 2.9 is truncated to 2 and 0.5 to 0,
            // while 3000000000 becomes 2147483647.
            if (std::isnan(n))
                session.connections = 0;
            else if (n >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
                session.connections = std::numeric_limits<std::int32_t>::max();
            else if (n <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
                session.connections = std::numeric_limits<std::int32_t>::min();
            else
                session.connections = static_cast<std::int32_t>(n);
        }
        if (!session.id.empty()) sessions.push_back(std::move(session));
    }
    return sessions;
}

}  // namespace

std::vector<DcvSession> ParseDcvSessions(const std::u16string& text) {
    const std::unique_ptr<JsonValue> array = ParseArray(text);
    // The strings are copied into the sessions, so the result outlives the parsed tree, which is
    // freed on return.
    return array ? SessionsOf(*array) : std::vector<DcvSession>();
}

void ResetDcvInvalidOutputsForTest() { s_invalidOutputs.store(0); }

std::vector<DcvSession> DcvListSessions(const CKSString& program) {
    const SystemCommand::Result result = RunDcv(program, {u"list-sessions", u"--json"}, true);
    const std::u16string output = Text(result.output);
    // A text that starts like an array but does not parse is as invalid as any other, so a
    // broken output never passes unseen.
    if (!output.empty() && output[0] == u'[') {
        // An empty array is a valid answer and returns here with no sessions, uncounted; empty
        // output falls through and counts as invalid.
        if (const std::unique_ptr<JsonValue> array = ParseArray(output)) return SessionsOf(*array);
    }
    if (s_invalidOutputs.fetch_add(1, std::memory_order_relaxed) % 10 == 0)
        kes::Log::Err(u"DCV: invalid data, command: '{}', output: '{}'", result.commandLine, result.output);
    return {};
}

std::vector<std::u16string> ParseDcvConnections(const std::u16string& text) {
    std::vector<std::u16string> users;
    const std::unique_ptr<JsonValue> array = ParseArray(text);
    if (!array) return users;
    for (const JsonValue* element : array->AsArray()) {
        if (!element || !element->IsObject()) continue;
        const auto it = element->AsObject().find(u"username");
        if (it == element->AsObject().end() || !it->second || !it->second->IsString()) continue;
        const std::u16string& name = it->second->AsString();
        // In CORP\ann the first backslash is at 4, so the copy starts at 5 and gives ann; a plain
        // ann is kept whole.
        const std::size_t slash = name.find(u'\\');
        users.push_back(slash == std::u16string::npos ? name : name.substr(slash + 1));
    }
    return users;
}

std::vector<std::u16string> DcvListConnections(const CKSString& program, const std::u16string& sessionId) {
    const SystemCommand::Result result =
        RunDcv(program, {u"list-connections", CKSString(sessionId.c_str()), u"--json"}, false);
    const std::u16string output = Text(result.output);
    if (output.empty() || output[0] != u'[') return {};
    return ParseDcvConnections(output);
}

MonitorDCVUsingAPI::~MonitorDCVUsingAPI() = default;

bool MonitorDCVUsingAPI::Start() {
    if (m_installed) return true;
    kes::Log::Trc(u"MonitorDCVUsingAPI: enter");
    const MonitorAgent* agent = MonitorAgent::Instance();
    KSSENDERINFO found;
    if (agent && agent->GetInstalledSenders().Find(SENDER_DCV, found)) {
        kes::Log::Dig(u"MonitorDCVUsingAPI: installed");
        m_installed = true;
    }
    kes::Log::Trc(u"MonitorDCVUsingAPI: exit");
    return m_installed;
}

bool MonitorDCVUsingAPI::Check() {
    // An empty list, whether there are no sessions or the run failed, gives a session with no id
    // and 0 connections below, which counts as disconnected.
    const std::vector<DcvSession> sessions = DcvListSessions(m_program);
    // Only the first session counts.
    const DcvSession first = sessions.empty() ? DcvSession() : sessions.front();

    const win::DWORD console = ConsoleSession();
    MonitorAgent* agent = MonitorAgent::Instance();
    if (agent) agent->SetProtocolSession(console, u"DCV");
    SessionInfo record = CachedSession(console);
    record.dcvSessionId = first.id.c_str();
    // Brokers learn the DCV session with every event of this session, so the cache keeps it.
    if (agent) agent->UpdateCachedSession(console, record);

    const bool now = first.connections > 0;
    if (now != m_connected) {
        m_connected = now;
        std::u16string info;
        if (!first.id.empty()) info = u"id: " + first.id + u", owner: " + first.owner;
        kes::Log::Dig(u"DCV session({}) {} detected, info: '{}'", console, now ? u"connection" : u"disconnection",
                      info);
        if (now) {
            // The first poll with connections queues one event, named after the first user, and
            // keeps all the names for later comparison. When no name is found, the record keeps
            // the user name it got from the cache.
            m_users = DcvListConnections(m_program, first.id);
            if (!m_users.empty()) record.userName = m_users.front().c_str();
            Queue(AgentEventRemoteConnect, record);
        } else {
            // There are no connections left to list, so the name comes from the users kept by
            // earlier polls; the list is cleared only after that.
            if (!m_users.empty()) record.userName = m_users.front().c_str();
            Queue(AgentEventRemoteDisconnect, record);
            m_users.clear();
        }
    } else if (now) {
        const std::vector<std::u16string> current = DcvListConnections(m_program, first.id);
        // With ann and bob in m_users and the program now listing bob and cy, this loop adds cy
        // and queues a connect; the next one finds ann gone and queues a disconnect, which leaves
        // bob and cy. The search covers names just added, so a new name listed twice is reported
        // once.
        for (const std::u16string& name : current) {
            if (std::find(m_users.begin(), m_users.end(), name) != m_users.end()) continue;
            m_users.push_back(name);
            record.userName = name.c_str();
            Queue(AgentEventRemoteConnect, record);
        }
        for (auto it = m_users.begin(); it != m_users.end();) {
            if (std::find(current.begin(), current.end(), *it) != current.end()) {
                ++it;
                continue;
            }
            record.userName = it->c_str();
            Queue(AgentEventRemoteDisconnect, record);
            it = m_users.erase(it);
        }
    }
    return true;
}
