/*
 * Turns the output of a PowerShell script into sender finders. Locate runs the script from the
 * module's folder, parses its output as JSON and appends a finder for each object in the array it
 * finds; Find later reads the file version of that finder's executable and fills a sender record.
 * The finders share nothing with one another, and a failed run leaves the caller's list as it was.
 */
#include "agent/monitors/CCCraftSenderFinder.h"

#include "agent/monitors/JsonValue.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/SystemCommandWindows.h"
#include "shared/logging/Log.h"

CCCraftSenderFinder::CCCraftSenderFinder(const CKSString& protocolName, const CKSString& executable,
                                         const std::string& configFile)
    : SenderFinder(SENDER_CCCRAFT, protocolName), executable(executable), configFile(configFile) {}

KSSENDERINFO CCCraftSenderFinder::Find() {
    KSSENDERINFO r = Record();
    // When the version can't be read, the record still goes back, but without the display name and
    // configuration file set here.
    if (GetFileVersionNumbers(*this, executable, r.version)) {
        r.protocolName = displayName;
        r.configFile = configFile;
    }
    return r;
}

namespace {

// The member's text when it is a string, else empty.
std::u16string Text(const JsonObject& object, const char16_t* name) {
    const auto it = object.find(name);
    return it != object.end() && it->second->IsString() ? it->second->AsString() : std::u16string();
}

}  // namespace

void CCCraftSenderFinder::Locate(SenderFinderList& finders) {
    CKSString folder;
    KSGetModuleDirectory(folder);
    CKSString script = folder;
    script += u"\\locate-xrm.ps1";
    SystemCommand::Options options;
    options.returnCommandLine = 1;
    options.captureOutput = 1;
    options.log = 1;
    options.noWindow = 1;
    SystemCommand::Command command(options);
    // The runner quotes the script path itself; quoting it here would make the marks part of it.
    command.SetProgram(u"PowerShell").AddArgument(u"-executionpolicy").AddArgument(u"ByPass").AddArgument(u"-File")
        .AddArgument(script);
    const SystemCommand::Result result = SystemCommandWindows::GetInstance()->Execute(command);
    // Our lines show the script path in quotation marks whatever the runner needed.
    CKSString shown = u"PowerShell -executionpolicy ByPass -File \"";
    shown += script;
    shown += u"\"";
    // Empty output is the sign of a failed run; a script that prints text but fails is judged by
    // that text alone.
    if (result.output.IsEmpty()) {
        kes::Log::Err(u"CCCraft: invalid data, command: '{}', PowerShell may not be installed on the system", shown);
        return;
    }
    const std::unique_ptr<JsonValue> parsed = ParseJson(result.output);
    if (!parsed) {
        kes::Log::Err(u"CCCraft: wrong output, command: '{}', output: '{}'", shown, result.output);
        return;
    }
    // The outer object's member name is not checked: the first member in the map's order must hold
    // the array, and an empty object would leave begin() with nothing to point at.
    if (!parsed->IsObject() || parsed->AsObject().empty()) return;
    const JsonValue* first = parsed->AsObject().begin()->second;
    if (!first->IsArray()) return;
    for (const JsonValue* element : first->AsArray()) {
        if (!element->IsObject()) continue;
        const JsonObject& installation = element->AsObject();
        std::u16string protocol = Text(installation, u"protocol");
        // Raises ASCII letters only, so "abc1" becomes "ABC1" and an accented letter stays as it
        // is.
        for (char16_t& c : protocol)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
        const std::string config = win::Utf16ToUtf8(Text(installation, u"config-file"));
        finders.push_back(std::make_shared<CCCraftSenderFinder>(CKSString(protocol), CKSString(Text(installation, u"executable")),
                                                                config));
    }
}
