// The DCV monitor: at every poll it lists the DCV server's sessions with its command program
// and, while the first session has connections, that session's connections, so that each user
// who joins or leaves is reported.
#pragma once
#include "agent/monitors/Monitor.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <string>
#include <vector>

// One session of the DCV server's list.
struct DcvSession {
    std::u16string id;
    std::u16string owner;
    std::int32_t connections = 0;
};

// Starts the count of invalid outputs over, for tests.
void ResetDcvInvalidOutputsForTest();
// The sessions the program lists; empty when its output is not a JSON array. Invalid outputs
// are counted for the whole process and the 1st, 11th, 21st ... is logged.
std::vector<DcvSession> DcvListSessions(const CKSString& program);
// The objects of a JSON array with a non-empty "id", in order; anything else gives none.
std::vector<DcvSession> ParseDcvSessions(const std::u16string& text);
// The user names of the session's connections; empty on any failure.
std::vector<std::u16string> DcvListConnections(const CKSString& program, const std::u16string& sessionId);
// The "username" of each object of a JSON array, without a DOMAIN\ part.
std::vector<std::u16string> ParseDcvConnections(const std::u16string& text);

class MonitorDCVUsingAPI : public Monitor {
public:
    static constexpr const char16_t* kDefaultProgram = u"c:\\Program Files\\NICE\\DCV\\Server\\bin\\dcv.exe";

    explicit MonitorDCVUsingAPI(const CKSString& program = kDefaultProgram) : m_program(program) {}
    ~MonitorDCVUsingAPI() override;
    // Installed when the agent found a DCV sender.
    bool Start() override;
    bool Check() override;

private:
    CKSString m_program;
    bool m_connected = false;
    std::vector<std::u16string> m_users;  // as reported connected, in that order
};
