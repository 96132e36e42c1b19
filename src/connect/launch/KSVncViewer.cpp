/*
 * Finds a vncviewer program, keeps a command template for it and starts it. Initialize tries the
 * configured path, the open command of a class, the stored installation folder and, unless silent,
 * a search of the program folder; finds after the first must agree with the association of the
 * .vnc extension, if there is one. Start fills in the template from m_command and, for a program
 * that resolves to xtigervncviewer, rewrites the line before running it. It returns false while
 * m_command is empty, so Initialize comes first.
 */
#include "connect/launch/KSVncViewer.h"

#include "connect/launch/KSViewerSettings.h"
#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/process/CommandLine.h"
#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/shell/ShellFolders.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSFile.h"
#include "shared/logging/Log.h"

#include <cstdlib>
#include <string>

using namespace win;

namespace {

constexpr int kPathChars = 260;
const WCHAR* const kGenericClass = u"VNC.ConnectionInfo";

KSViewerType TypeOf(std::int32_t number) {
    KSViewerType type;
    type.m_type = number;
    return type;
}

CKSString FolderOf(const CKSString& path) {
    const int slash = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
    return slash < 0 ? CKSString() : path.Left(slash + 1);
}

// "<folder>\<name>", without doubling a separator the folder already ends with.
CKSString Join(const WCHAR* folder, const WCHAR* name) {
    CKSString path(folder ? folder : u"");
    if (!path.IsEmpty() && path.GetAt(path.GetLength() - 1) != u'\\') path += u"\\";
    return path + (name ? name : u"");
}

bool ReadDefault(HKEY root, const CKSString& path, CKSString& value, REGSAM view = 0) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    WCHAR buffer[kPathChars + 1] = {};
    DWORD size = kPathChars * sizeof(WCHAR);
    DWORD type = 0;
    const LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // The stored text need not end in a null and the size comes back in bytes, so 40 bytes put the
    // null at index 20. The buffer has one character more than was offered, so index 260 exists
    // too.
    buffer[std::min<DWORD>(size / sizeof(WCHAR), kPathChars)] = 0;
    value = buffer;
    return !value.IsEmpty();
}

// vncviewer's switches that have no equivalent there, and whether they take a value.
struct DroppedSwitch {
    const char16_t* name;
    bool takesValue;
};
const DroppedSwitch kDropped[] = {
    {u"-password", true},  {u"-autoscaling", false}, {u"-quickoption", true},
    {u"-notoolbar", false}, {u"-nostatus", false},   {u"-dsmplugin", true},
};

// The dropped switch the argument starts ("-password", "-password=x", "-password x"), or null.
const DroppedSwitch* FindDropped(const std::u16string& argument, bool& valueInside) {
    for (const DroppedSwitch& entry : kDropped) {
        const std::size_t length = std::char_traits<char16_t>::length(entry.name);
        if (argument.size() < length || _wcsnicmp(argument.c_str(), entry.name, length) != 0) continue;
        if (argument.size() == length) {
            valueInside = false;
            return &entry;
        }
        // Only the switch's own length was compared, so the next character decides: -password=x is
        // dropped, while -passwordfile goes on with f and stays.
        if (argument[length] == u'=' || argument[length] == u' ' || argument[length] == u'\t') {
            valueInside = true;
            return &entry;
        }
    }
    return nullptr;
}

std::u16string LinuxPathOf(const std::u16string& windowsPath) {
    const std::string linux = ToLinuxPath(windowsPath);
    return std::u16string(linux.begin(), linux.end());
}

}  // namespace

CKSVncViewer::CKSVncViewer(std::int32_t type) : CKSRemoteViewer(TypeOf(type), nullptr) {}

CKSString CKSVncViewer::GetExecutableName() { return CKSString(u"vncviewer.exe"); }

// Start fills in the two marks later. %1 is quoted because the file's path may hold blanks; %2 is
// not, since it can stand for several arguments.
CKSString CKSVncViewer::GetVncCommandTemplate(const WCHAR* folder, const WCHAR* name) {
    return CKSString(u"\"") + Join(folder, name) + u"\" -config \"%1\" %2";
}

// The folder alone decides when the association gave one. Otherwise the classes are compared, and
// with one of them missing there is nothing to contradict the find, so it is accepted. m_command
// has to be set before the call, for GetViewerPath to tell the program just found.
bool CKSVncViewer::AssociationMatches(const WCHAR* classKey) {
    if (!m_associationFolder.IsEmpty()) {
        const CKSString folder = FolderOf(GetViewerPath());
        const bool same = _wcsicmp(folder, m_associationFolder) == 0;
        kes::Log::Inf(u"VNC ext path({}) does{} match command path({})", m_associationFolder, same ? u"" : u" not",
                      folder);
        return same;
    }
    if (!classKey || m_associationClass.IsEmpty()) return true;
    const bool same = _wcsicmp(classKey, m_associationClass) == 0;
    kes::Log::Inf(u"VNC command key({}) does{} match associated command key({})", classKey, same ? u"" : u" not",
                  m_associationClass);
    return same;
}

// The flag is false after a failure too, so it means something only when the result is true.
bool CKSVncViewer::ReadOpenCommand(const WCHAR* key, CKSString& command, bool& fromClassesRoot) {
    const CKSString path = CKSString(key) + u"\\shell\\open\\command";
    fromClassesRoot = true;
    if (ReadDefault(HKEY_CLASSES_ROOT, path, command)) return true;
    fromClassesRoot = false;
    return ReadDefault(HKEY_LOCAL_MACHINE, CKSString(u"SOFTWARE\\Classes\\") + path, command);
}

bool CKSVncViewer::ReadMachineValue(const WCHAR* keyPath, const WCHAR* name, CKSString& value) {
    HKEY key = nullptr;
    // The 32-bit view is tried only when the key cannot be opened in the native one. A native key
    // without the value ends the lookup.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return false;
    WCHAR buffer[kPathChars + 1] = {};
    DWORD size = kPathChars * sizeof(WCHAR);
    DWORD type = 0;
    const LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    buffer[std::min<DWORD>(size / sizeof(WCHAR), kPathChars)] = 0;
    value = buffer;
    if (value.IsEmpty()) return false;
    kes::Log::Inf(u"Found '{}' in the registry", value);
    return true;
}

// The folder must not be empty, since its last character is read. The rest follows the closing
// quote directly, so it has to bring its own leading blank.
void CKSVncViewer::SetInstallLocationCommand(CKSString folder, const WCHAR* rest) {
    if (folder.GetAt(folder.GetLength() - 1) != u'\\') folder += u"\\";
    m_command = CKSString(u"\"") + folder + u"vncviewer.exe\"" + rest;
}

void CKSVncViewer::FindAssociation(const WCHAR* extension) {
    // Without an association of the extension nothing is compared: the members stay empty.
    CKSString command, folder, className;
    if (!FindAssociatedCommand(extension, command, folder, className)) return;
    m_associationCommand = command;
    // The folder of the program the command starts: commands usually quote it, and a quote left in
    // front would never match the viewer's own folder.
    CKSString program = command;
    program.TrimLeft();
    if (program.GetLength() > 1 && program.GetAt(0) == u'"') {
        // In "C:\VNC\vncviewer.exe" "%1" the closing quote is at 21, and Mid(1, 20) leaves
        // C:\VNC\vncviewer.exe. With no closing quote the whole remainder is taken.
        const int close = program.Find(u'"', 1);
        program = close < 0 ? program.Mid(1) : program.Mid(1, close - 1);
    }
    m_associationFolder = FolderOf(program);
    m_associationClass = className;
}

bool CKSVncViewer::InitializeGeneric() {
    // A configured path wins and is not compared with the association. m_command holds the bare
    // path here; it gets its quotes and %2 but no %1, so the connection file is not passed on.
    if (GetConfiguredPath()) {
        m_command = CKSString(u"\"") + m_command + u"\" %2";
        return true;
    }
    // Has to come first, as AssociationMatches compares the finds below with what this stores.
    FindAssociation(u"vnc");
    CKSString found;
    bool fromClassesRoot = false;
    if (ReadOpenCommand(kGenericClass, found, fromClassesRoot)) {
        kes::Log::Inf(fromClassesRoot ? u"Found VNC path using classes root: {}" : u"Found VNC path using HKLM command: {}",
                      found);
        // Registry text of the expandable type comes with its variables unresolved. If the
        // association names another program the search ends here, and the places below are not
        // tried.
        m_command = ExpandEnvironment(found) + u" %2";
        return AssociationMatches(kGenericClass);
    }
    const CKSString installFolder = KSGetViewerSettings().GetVNCInstallPath();
    if (!installFolder.IsEmpty()) {
        const CKSString path = Join(installFolder, GetExecutableName());
        kes::Log::Inf(u"Checking access to: {}", path);
        if (KSFileExists(path)) {
            m_command = GetVncCommandTemplate(installFolder, GetExecutableName());
            return AssociationMatches(kGenericClass);
        }
    }
    if (m_silent) return false;
    kes::Log::Inf(u"Looking for {}", GetExecutableName());
    WCHAR programs[kPathChars] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, programs);
    if (FAILED(hr)) {
        kes::Log::Err(u"SHGetFolderPath(CSIDL_PROGRAM_FILES) error {:#010x}", static_cast<DWORD>(hr));
        return false;
    }
    CKSString file;
    if (!FindViewerFile(programs, GetExecutableName(), true, file)) return false;
    const CKSString stored = FolderOf(file);
    // Stored before the association is checked, so a later lookup gets the folder from the setting
    // without searching, even if this find is refused.
    KSGetViewerSettings().SetVNCInstallPath(stored);
    m_command = GetVncCommandTemplate(stored, GetExecutableName());
    kes::Log::Inf(u"Found VNC client: '{}'", m_command);
    return AssociationMatches(kGenericClass);
}

// Only success is remembered: after a failure the next call searches again. The version is read
// for whatever command was found, also one the association refused.
bool CKSVncViewer::Initialize() {
    if (m_initialized) return true;
    m_initialized = InitializeGeneric();
    if (!m_command.IsEmpty()) ReadVersion();
    return m_initialized;
}

bool CKSVncViewer::Start(KSCONNECTIONINFO& info, CRITICAL_SECTION* /*launchLock*/) {
    m_lastError = 0;
    if (m_command.IsEmpty()) return false;
    const WCHAR* params = info.m_commandParams;
    CKSString line, shown;
    if (!info.m_connectionFile.IsEmpty()) {
        // Both texts come from the same template, but the shown one has *** for the parameters,
        // which may hold a password. Only that one is logged.
        line.FormatMessage(m_command, static_cast<const WCHAR*>(info.m_connectionFile), params);
        shown.FormatMessage(m_command, static_cast<const WCHAR*>(info.m_connectionFile), u"***");
    } else {
        // Without a file %2 goes and the parameters are the first insert, so they land where %1
        // stands: "C:\V\vncviewer.exe" -config "%1" %2 becomes the program followed by the quoted
        // parameters.
        CKSString command = m_command;
        command.Replace(u"-optionsfile=", u"");
        command.Replace(u"-config", u"");
        command.Replace(u"%2", u"");
        line.FormatMessage(command, params);
        shown.FormatMessage(command, u"***");
    }
    line.Trim();
    shown.Trim();
    kes::Log::Inf(u"VNC command: '{}'", shown);
    if (IsTigerVncViewer(GetViewerPath())) line = ToTigerVncCommandLine(line, info.m_connectionFile);
    return RunProgram(line);
}

// realpath follows the links to the real program and fails when the file does not exist, which
// gives false. Only the last name of the result is compared.
bool CKSVncViewer::IsTigerVncViewer(const WCHAR* path) {
    const std::string linux = ToLinuxPath(path ? path : u"");
    if (linux.empty()) return false;
    char* real = ::realpath(linux.c_str(), nullptr);
    if (!real) return false;
    const std::string target(real);
    std::free(real);
    return target.substr(target.find_last_of('/') + 1) == "xtigervncviewer";
}

// Works on split arguments and quotes each again, so a blank inside a path or value does not break
// it apart. The program keeps its Windows path, and an empty line is returned as it came.
CKSString CKSVncViewer::ToTigerVncCommandLine(const WCHAR* commandLine, const WCHAR* connectionFile) {
    const std::vector<std::u16string> arguments = SplitCommandLine(commandLine ? commandLine : u"");
    if (arguments.empty()) return CKSString(commandLine);
    const std::u16string file(connectionFile ? connectionFile : u"");
    std::u16string line = QuoteCommandLineProgram(arguments[0]);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::u16string& argument = arguments[i];
        std::u16string mapped = argument;
        // Takes the next argument along, so the two become one. A -config at the end of the line
        // has no file and is kept as it is.
        if (_wcsicmp(argument.c_str(), u"-config") == 0 && i + 1 < arguments.size()) {
            mapped = LinuxPathOf(arguments[++i]);
        } else if (!file.empty() && argument == file) {
            mapped = LinuxPathOf(argument);
        } else {
            bool valueInside = false;
            if (const DroppedSwitch* dropped = FindDropped(argument, valueInside)) {
                kes::Log::Dig(u"vncviewer has no equivalent of '{}', left out", dropped->name);
                // -password x loses both arguments; -password=x or a quoted "-password x" has its
                // value inside, so the argument after it stays.
                if (dropped->takesValue && !valueInside && i + 1 < arguments.size()) ++i;
                continue;
            }
        }
        line += u" " + QuoteCommandLineArgument(mapped);
    }
    return CKSString(line.c_str());
}
