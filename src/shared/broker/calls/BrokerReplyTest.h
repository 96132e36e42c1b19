// Test helpers for reading broker replies: a reply struct parsed from XML-RPC text, and the
// lines the log wrote while the test ran.
#pragma once
#include "shared/broker/rpc/KSRpcValue.h"

#include "platform/file/Path.h"
#include "shared/logging/Log.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <xmlrpc-c/base.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

// One parsed reply, released at the end of the test.
struct ParsedReply {
    // Stays null if the text cannot be parsed.
    xmlrpc_value* value = nullptr;
    explicit ParsedReply(const std::string& structXml) {
        // The library parses only whole responses, so the struct is wrapped in one. Pass the
        // output of Struct(), without a value element around it.
        const std::string xml = "<?xml version=\"1.0\"?><methodResponse><params><param><value>" + structXml +
                                "</value></param></params></methodResponse>";
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        int faultCode = 0;
        const char* faultString = nullptr;
        xmlrpc_parse_response2(&env, xml.data(), xml.size(), &value, &faultCode, &faultString);
        if (env.fault_occurred) {
            // Records a test failure and carries on, since a constructor cannot return early with
            // a fatal assertion's result.
            ADD_FAILURE() << "unparsable reply: " << env.fault_string;
            value = nullptr;
        }
        xmlrpc_env_clean(&env);
    }
    ~ParsedReply() { KSReleaseRpcResult(value); }
    // A copy would release the same value a second time.
    ParsedReply(const ParsedReply&) = delete;
    ParsedReply& operator=(const ParsedReply&) = delete;
};

// Wraps the value itself, so pass Int(3) rather than Value(Int(3)). The text goes in as given by
// all these builders: characters special to XML must already be escaped.
inline std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}
inline std::string Struct(const std::string& members) { return "<struct>" + members + "</struct>"; }
// Adds no value elements, unlike Member: wrap each entry, as in Array(Value(Int(1)) +
// Value(Int(2))).
inline std::string Array(const std::string& values) { return "<array><data>" + values + "</data></array>"; }
inline std::string Value(const std::string& value) { return "<value>" + value + "</value>"; }
inline std::string Int(int value) { return "<int>" + std::to_string(value) + "</int>"; }
inline std::string Str(const std::string& text) { return "<string>" + text + "</string>"; }
inline std::string Bool(bool value) { return value ? "<boolean>1</boolean>" : "<boolean>0</boolean>"; }

// A test with its own root whose log, at every level down to DIG, goes to a file it can read.
class LoggedTest : public TempRoot {
protected:
    void SetUp() override {
        // The root must exist before the log directory is created in it.
        TempRoot::SetUp();
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        log = Log::Instance();
        log->SetFileName(u"C:\\logs\\broker.log");
        log->levelMask = Log::kErr | Log::kWrn | Log::kInf | Log::kTrc | Log::kDig;
        log->obfuscation = false;
        log->enabled = true;
    }
    void TearDown() override {
        // The log object is shared, so it is switched off, its mask loses the two finest levels
        // and its file name is cleared before the root goes away.
        log->enabled = false;
        log->levelMask = Log::kErr | Log::kWrn | Log::kInf;
        log->SetFileName(u"");
        TempRoot::TearDown();
    }
    // Reads the file anew on each call, so it sees what has been written so far. A file that
    // cannot be opened gives an empty list.
    std::vector<std::string> LogLines() const {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\broker.log"));
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            // getline removes only the line feed; this drops the carriage return left by Windows
            // line ends.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
    // A case-sensitive search for the text within single lines; it cannot match across a line
    // break.
    bool Logged(const std::string& text) const {
        for (const std::string& line : LogLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<Log> log;
};

}  // namespace kes::test
