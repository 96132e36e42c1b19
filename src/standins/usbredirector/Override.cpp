/*
 * Turns the text of an override file into an Override. ParseOverride goes line by line: Words
 * splits the line, the first word chooses the kind of entry, and the words after it become a map
 * of name=value pairs. Number converts the numeric values, in the base that each key is written
 * in. A line that lacks what its kind needs adds nothing, and the lines after it are still read.
 */
#include "standins/usbredirector/Override.h"

#include <cstdlib>
#include <sstream>

namespace usbrdr {
namespace {

// Splits a line into words; a quoted part keeps its blanks and "" stands for one quote.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // inWord is kept apart from word being empty, so that a quoted empty text still counts as a
    // word.
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes, text="a ""b"" c" becomes the single word text=a "b" c. The index
            // skips the second quote of the pair, which would otherwise end the quoted part.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                word += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// Reading stops at the first character that is no digit of the base, and an empty text gives 0, so
// a key that is left out reads as 0.
unsigned long Number(const std::string& text, int base) { return std::strtoul(text.c_str(), nullptr, base); }

}  // namespace

Override ParseOverride(const std::string& text) {
    Override result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> words = Words(line);
        if (words.empty() || words[0][0] == '#') continue;
        std::map<std::string, std::string> values;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::size_t eq = words[i].find('=');
            // Only the first '=' splits, so a value may contain more of them. A repeated key keeps
            // its last value, and a word without '=' is ignored.
            if (eq != std::string::npos) values[words[i].substr(0, eq)] = words[i].substr(eq + 1);
        }
        auto has = [&](const char* name) { return values.count(name) != 0; };
        if (words[0] == "device" || words[0] == "remote") {
            const bool remote = words[0] == "remote";
            FakeDevice d;
            if (has("id")) d.id = static_cast<std::uint32_t>(Number(values["id"], 10));
            d.clientId = static_cast<std::uint32_t>(Number(values["client"], 10));
            // The condition groups as (has state, or not remote): a remote line without state gets
            // 3, a device line without it gets 0 from the empty text.
            d.state = has("state") || !remote ? static_cast<std::uint32_t>(Number(values["state"], 10)) : 3;
            d.vendorId = static_cast<std::uint16_t>(Number(values["vendor"], 16));
            d.productId = static_cast<std::uint16_t>(Number(values["product"], 16));
            d.classCode = static_cast<std::uint8_t>(Number(values["class"], 16));
            d.subclassCode = static_cast<std::uint8_t>(Number(values["subclass"], 16));
            d.protocolCode = static_cast<std::uint8_t>(Number(values["protocol"], 16));
            d.firstText = values["first"];
            d.secondText = values["second"];
            d.instance = values["instance"];
            d.server = values["server"];
            // The instance, with the server for a remote device, is what the merges match devices
            // by, so a line without it is dropped.
            if (d.instance.empty() || (remote && d.server.empty())) continue;
            (remote ? result.remoteDevices : result.devices).push_back(d);
        } else if (words[0] == "client" && has("id")) {
            FakeClient c;
            c.id = static_cast<std::uint32_t>(Number(values["id"], 10));
            c.port = static_cast<std::uint16_t>(Number(values["port"], 10));
            c.text = values["text"];
            result.clients.push_back(c);
        } else if (words[0] == "fail" && has("entry")) {
            ScriptedFailure f;
            f.error = static_cast<std::uint32_t>(Number(values["error"], 10));
            f.extra = static_cast<std::uint32_t>(Number(values["extra"], 10));
            if (has("count")) f.count = static_cast<int>(Number(values["count"], 10));
            // A second fail line for the same entry replaces the first; their counts do not add
            // up.
            result.failures[values["entry"]] = f;
        } else if (words[0] == "timing") {
            if (has("sharing")) result.sharingMs = static_cast<std::uint32_t>(Number(values["sharing"], 10));
            if (has("disconnecting"))
                result.disconnectingMs = static_cast<std::uint32_t>(Number(values["disconnecting"], 10));
            if (has("unsharing")) result.unsharingMs = static_cast<std::uint32_t>(Number(values["unsharing"], 10));
            if (has("connecting")) result.connectingMs = static_cast<std::uint32_t>(Number(values["connecting"], 10));
        } else if (words[0] == "disconnect-keeps-redirected") {
            result.disconnectKeepsRedirected = true;
        }
    }
    return result;
}

}  // namespace usbrdr
