/*
 * Keeps the firewall's state in one text file under the platform root and guards it with a
 * separate lock file. Loading takes the lock shared and parses the file into a FirewallModel.
 * Updating takes it exclusively, reads the current model, lets the caller's function change that
 * copy, replaces the file whole and then applies the model to the machine. Formatting and parsing
 * mirror each other, so a key added to one needs its counterpart in the other.
 */
#include "platform/firewall/FirewallModel.h"

#include "platform/firewall/Nftables.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win::detail {
namespace {

// Files replaced by this process, counted after the rename has succeeded. It is atomic because
// FirewallModelWrites reads it without taking the lock.
std::atomic<unsigned long> g_writes{0};
constexpr DWORD kErrorDiskFull = 112;  // ERROR_DISK_FULL

// Indexed by profile number and used for both writing and parsing. Changing the order would attach
// stored settings to other profiles, and changing a name would make existing files unreadable.
const char* const kProfileNames[kFwProfileCount] = {"domain", "private", "public"};

// Folds case one UTF-16 unit at a time, so strings of different length never match.
bool SameText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

// Keeps a value on one line of the file. A carriage return needs escaping as well, since the
// parser drops one at the end of a line. The equals sign can stay as it is because the parser
// splits at the first one, which follows the key. Working on UTF-8 bytes is sound, as no byte of a
// multibyte character equals an ASCII character.
std::string Escape(const std::u16string& text) {
    std::string out;
    for (char c : Utf16ToUtf8(text)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// Reverses Escape. A backslash at the end or before an unknown letter is an error, and text is
// then left as it was.
bool Unescape(const std::string& field, std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c == '\\') {
            if (++i == field.size()) return false;
            const char e = field[i];
            if (e == 'n') c = '\n';
            else if (e == 'r') c = '\r';
            else if (e == 't') c = '\t';
            else if (e == '\\') c = '\\';
            else return false;
        }
        out += c;
    }
    text = Utf8ToUtf16(out);
    return true;
}

// Accepts a decimal number only if it fills the whole text and lies within low and high, both
// included. "6x" fails because parsing stops before the end, and a number too large for long long
// fails through ec.
bool Number(const std::string& text, long long low, long long high, long long& value) {
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && at == end && value >= low && value <= high;
}

bool Flag(const std::string& text, bool& value) {
    if (text != "0" && text != "1") return false;
    value = text == "1";
    return true;
}

// Turns the errno of a file call into the HRESULT reported to callers; codes without a case of
// their own become E_FAIL.
HRESULT FromErrno(int error) {
    switch (error) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOSPC: return HRESULT_FROM_WIN32(kErrorDiskFull);
    default: return E_FAIL;
    }
}

// The lock file held for one read or one change.
class ModelLock {
public:
    // Waits until the lock is granted; operation is LOCK_SH or LOCK_EX. Callers must check Result
    // before touching the model, since the constructor reports failure only there.
    explicit ModelLock(int operation) {
        // The lock needs a file of its own because the rules file is replaced by rename: a lock on
        // that would stay with the old file while others locked the new one. Each lock opens the
        // file afresh, so it also holds between threads of one process.
        m_fd = ::open(PlatformPath("firewall/rules.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        while (::flock(m_fd, operation) != 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            ::close(m_fd);
            // Marks the lock as not held, so that Result reports the error and the destructor does
            // not close the descriptor again.
            m_fd = -1;
            return;
        }
    }
    ~ModelLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }
    // A copy would close the same descriptor twice and release the lock early.
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;
    HRESULT Result() const { return m_fd >= 0 ? S_OK : FromErrno(m_error); }

private:
    int m_fd = -1;
    int m_error = 0;
};

std::string ModelPath() { return PlatformPath("firewall/rules"); }

// Under the lock. A missing file is the model of a new root.
HRESULT ReadModel(FirewallModel& model) {
    // Starts from defaults, which is what the caller gets when there is no file yet.
    model = FirewallModel();
    const int fd = ::open(ModelPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? S_OK : FromErrno(errno);
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, as close may change errno.
            const int error = errno;
            ::close(fd);
            return FromErrno(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ParseFirewallModel(text, model) ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
}

// Under the exclusive lock: written beside the file and renamed over it, so that a reader
// without the lock never sees half a model either.
HRESULT WriteModel(const FirewallModel& model) {
    // The temporary file sits in the same folder because rename can replace a file in one step
    // only within a file system. Its fixed name is enough, as the exclusive lock admits one writer
    // at a time.
    const std::string path = ModelPath();
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());  // a leftover of a process that died while writing
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return FromErrno(errno);
    const std::string text = FormatFirewallModel(model);
    std::size_t done = 0;
    // write may take only part of the text, so the loop goes on from the bytes already done. A
    // result of 0 is treated as a full disk, which also keeps the loop from running forever.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(temporary.c_str());
            return FromErrno(error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return FromErrno(error);
    }
    // The new file is synced and closed by now, so the path goes from the complete old model to
    // the complete new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return FromErrno(error);
    }
    ++g_writes;
    return S_OK;
}

}  // namespace

// A port is identified by number and protocol together, so 53 with protocol 6 and 53 with 17 are
// separate entries. The pointer leads into the model's list and must not be kept once entries are
// added or removed. The other find methods return such pointers too.
FwPort* FirewallModel::FindPort(LONG port, LONG protocol) {
    for (FwPort& p : ports)
        if (p.port == port && p.protocol == protocol) return &p;
    return nullptr;
}

// Paths are compared without regard to case, as is usual for Windows file names.
FwApplication* FirewallModel::FindApplication(const std::u16string& imageFileName) {
    for (FwApplication& a : applications)
        if (SameText(a.imageFileName, imageFileName)) return &a;
    return nullptr;
}

FwRule* FirewallModel::FindRule(ULONG id) {
    for (FwRule& r : rules)
        if (r.id == id) return &r;
    return nullptr;
}

// Names need not be unique, as the parser checks only ids for that; the first match in list order
// is returned.
FwRule* FirewallModel::FindRuleByName(const std::u16string& name) {
    for (FwRule& r : rules)
        if (SameText(r.name, name)) return &r;
    return nullptr;
}

// Writes the text that ParseFirewallModel reads. Flags come out as 0 or 1, the two values that
// Flag accepts, and free text goes through Escape. currentProfile must be a valid profile index,
// since it selects the name directly.
std::string FormatFirewallModel(const FirewallModel& model) {
    std::ostringstream out;
    out << "; The firewall of this platform root. Replaced whole on every change.\n";
    out << "CurrentProfile=" << kProfileNames[model.currentProfile] << "\n";
    out << "NextRuleId=" << model.nextRuleId << "\n";
    for (int i = 0; i < kFwProfileCount; ++i) {
        const FwProfileState& p = model.profiles[i];
        out << "[Profile " << kProfileNames[i] << "]\n"
            << "FirewallEnabled=" << p.firewallEnabled << "\n"
            << "ExceptionsNotAllowed=" << p.exceptionsNotAllowed << "\n"
            << "NotificationsDisabled=" << p.notificationsDisabled << "\n"
            << "UnicastResponsesToMulticastBroadcastDisabled=" << p.unicastResponsesDisabled << "\n";
    }
    for (const FwPort& p : model.ports)
        out << "[Port]\nPort=" << p.port << "\nProtocol=" << p.protocol << "\nName=" << Escape(p.name)
            << "\nEnabled=" << p.enabled << "\n";
    for (const FwApplication& a : model.applications)
        out << "[Application]\nProcessImageFileName=" << Escape(a.imageFileName) << "\nName=" << Escape(a.name)
            << "\nEnabled=" << a.enabled << "\n";
    for (const FwRule& r : model.rules)
        out << "[Rule]\nId=" << r.id << "\nName=" << Escape(r.name) << "\nApplicationName=" << Escape(r.applicationName)
            << "\nDescription=" << Escape(r.description) << "\nGrouping=" << Escape(r.grouping)
            << "\nAction=" << r.action << "\nEnabled=" << r.enabled << "\nProtocol=" << r.protocol
            << "\nProfiles=" << r.profiles << "\n";
    return out.str();
}

// Reads line by line, with block telling which section the current key belongs to. Returns false
// at the first malformed line or value; the model then holds whatever was read up to that point
// and should not be used.
bool ParseFirewallModel(const std::string& text, FirewallModel& model) {
    model = FirewallModel();
    enum class Block { Top, Profile, Port, Application, Rule } block = Block::Top;
    FwProfileState* profile = nullptr;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return false;
            const std::string section = line.substr(1, line.size() - 2);
            if (section.rfind("Profile ", 0) == 0) {
                const std::string name = section.substr(8);
                // Cleared first, so that an unknown name is rejected instead of leaving the
                // previous profile selected.
                profile = nullptr;
                for (int i = 0; i < kFwProfileCount; ++i)
                    if (name == kProfileNames[i]) profile = &model.profiles[i];
                if (!profile) return false;
                block = Block::Profile;
            } else if (section == "Port") {
                // The header itself adds an entry with default values, and the keys below it fill
                // the last one in the list. Applications and rules work the same way.
                model.ports.emplace_back();
                block = Block::Port;
            } else if (section == "Application") {
                model.applications.emplace_back();
                block = Block::Application;
            } else if (section == "Rule") {
                model.rules.emplace_back();
                block = Block::Rule;
            } else {
                return false;
            }
            continue;
        }
        // Splits at the first equals sign, so "Name=a=b" gives the key Name and the value a=b.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) return false;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        long long n = 0;
        bool ok = true;  // unknown keys are left alone: a newer writer may add some
        switch (block) {
        case Block::Top:
            if (key == "CurrentProfile") {
                // Stays false unless one of the profile names matches.
                ok = false;
                for (int i = 0; i < kFwProfileCount; ++i)
                    if (value == kProfileNames[i]) {
                        model.currentProfile = i;
                        ok = true;
                    }
            } else if (key == "NextRuleId") {
                ok = Number(value, 1, 0xFFFFFFFFll, n);
                // Stored even when the check failed, which does no harm because ok then ends the
                // parse below. The other numeric keys rely on this too.
                model.nextRuleId = static_cast<ULONG>(n);
            }
            break;
        case Block::Profile:
            if (key == "FirewallEnabled") ok = Flag(value, profile->firewallEnabled);
            else if (key == "ExceptionsNotAllowed") ok = Flag(value, profile->exceptionsNotAllowed);
            else if (key == "NotificationsDisabled") ok = Flag(value, profile->notificationsDisabled);
            else if (key == "UnicastResponsesToMulticastBroadcastDisabled")
                ok = Flag(value, profile->unicastResponsesDisabled);
            break;
        case Block::Port: {
            FwPort& p = model.ports.back();
            if (key == "Port") {
                ok = Number(value, 1, 65535, n);
                p.port = static_cast<LONG>(n);
            } else if (key == "Protocol") {
                // Only TCP (6) and UDP (17) are valid for a port entry, whereas a rule's protocol
                // may be anything from 0 to 256.
                ok = value == "6" || value == "17";
                p.protocol = value == "17" ? 17 : 6;
            }
            else if (key == "Name") ok = Unescape(value, p.name);
            else if (key == "Enabled") ok = Flag(value, p.enabled);
            break;
        }
        case Block::Application: {
            FwApplication& a = model.applications.back();
            if (key == "ProcessImageFileName") ok = Unescape(value, a.imageFileName);
            else if (key == "Name") ok = Unescape(value, a.name);
            else if (key == "Enabled") ok = Flag(value, a.enabled);
            break;
        }
        case Block::Rule: {
            FwRule& r = model.rules.back();
            if (key == "Id") {
                ok = Number(value, 1, 0xFFFFFFFFll, n);
                r.id = static_cast<ULONG>(n);
            } else if (key == "Name") ok = Unescape(value, r.name);
            else if (key == "ApplicationName") ok = Unescape(value, r.applicationName);
            else if (key == "Description") ok = Unescape(value, r.description);
            else if (key == "Grouping") ok = Unescape(value, r.grouping);
            else if (key == "Enabled") ok = Flag(value, r.enabled);
            else if (key == "Action" || key == "Protocol" || key == "Profiles") {
                const bool action = key == "Action", protocol = key == "Protocol";
                // The bounds depend on the key: Action takes 0 or 1, Protocol 0 to 256, and
                // Profiles 1 to 0x7FFFFFFF, so a rule must name at least one profile.
                ok = Number(value, action ? 0 : protocol ? 0 : 1, action ? 1 : protocol ? 256 : 0x7FFFFFFF, n);
                (action ? r.action : protocol ? r.protocol : r.profiles) = static_cast<LONG>(n);
            }
            break;
        }
        }
        if (!ok) return false;
    }
    // Every entry needs its key; rule ids are unique and below the next one.
    for (const FwPort& p : model.ports)
        if (p.port == 0) return false;
    for (const FwApplication& a : model.applications)
        if (a.imageFileName.empty()) return false;
    // Done after the last line, so it does not matter where NextRuleId stood in the file. With
    // NextRuleId=5 the ids 1 to 4 are allowed, and 0 means the rule had no Id line.
    for (std::size_t i = 0; i < model.rules.size(); ++i) {
        const ULONG id = model.rules[i].id;
        if (id == 0 || id >= model.nextRuleId) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (model.rules[j].id == id) return false;
    }
    return true;
}

// The shared lock lets several readers in at once but keeps them out while an update is running.
HRESULT LoadFirewallModel(FirewallModel& model) {
    ModelLock lock(LOCK_SH);
    if (FAILED(lock.Result())) return lock.Result();
    return ReadModel(model);
}

// Runs one read, change and write under the exclusive lock, so that updates from different
// processes cannot overwrite each other. change must not call this function or LoadFirewallModel:
// they would open the lock file again and wait for the lock already held here.
HRESULT UpdateFirewallModel(const std::function<HRESULT(FirewallModel&)>& change) {
    ModelLock lock(LOCK_EX);
    if (FAILED(lock.Result())) return lock.Result();
    FirewallModel model;
    HRESULT hr = ReadModel(model);
    if (FAILED(hr)) return hr;
    // change works on a local copy, so when it fails nothing is written and the stored model stays
    // as it was.
    hr = change(model);
    if (FAILED(hr)) return hr;
    const HRESULT written = WriteModel(model);
    if (FAILED(written)) return written;
    // Still under the lock, so that the machine's table follows the order of the changes.
    ApplyFirewallModel(model);
    // Returns the code from change, so that a success code other than S_OK also reaches the
    // caller.
    return hr;
}

}  // namespace win::detail

namespace win::test {
// Lets a test compare the count before and after a call to see whether the file was rewritten.
unsigned long FirewallModelWrites() { return detail::g_writes.load(); }
}  // namespace win::test
