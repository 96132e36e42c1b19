/*
 * Applies a caller's settings for local users, local group members and registry keys, each handed
 * over as an array of XML-RPC structs. KSSetLocalUserValues and SetLocalGroups first read the
 * whole array into a set of deletes and a set of adds, then carry out the deletes before the adds,
 * so a malformed entry ends the call before an account or group is changed. SetRegistryKeys writes
 * while it reads, so earlier keys stay changed when a later entry is refused. An array entry that
 * is no struct makes the call return false with code 111, while a system call that fails is logged
 * and the work goes on.
 */
#include "agent/core/RpcLocalConfig.h"

#include "agent/rpc/AccountNames.h"
#include "agent/rpc/RpcRequest.h"
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/process/Environment.h"
#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMapStringToPtr.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/foundation/KSVersion.h"
#include "shared/logging/Log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace win;
using kes::Log;

namespace {

// A user or group name as log lines show it: escaped, then through the logger's alias masking.
std::u16string Who(const WCHAR* name) { return Log::Obfuscate(EscapeLogText(name)); }

// Overwrites a text that held a secret, when this copy is the only one.
void Wipe(CKSString& text) {
    // The buffer may be shared between strings, and clearing a shared one would blank the others
    // too, so then only this reference is dropped. The volatile pointer keeps the compiler from
    // leaving out writes to memory that is not read again.
    CKSStringData* data = text.GetData();
    if (data->refs == 1 && data->length > 0) {
        volatile WCHAR* chars = data->data();
        for (std::int64_t i = 0; i < data->length; ++i) chars[i] = 0;
    }
    text = u"";
}

// The member as a text; none when it is absent or no text.
std::optional<CKSString> ReadText(CKSRpcArgs& args, const WCHAR* name, bool trim) {
    // An empty text is returned as a value, not as none, so a caller can tell an absent member
    // from an empty one: DEFAULT_VALUE "" clears a key's default value, while no DEFAULT_VALUE
    // leaves it alone.
    CKSRpcValue value = args.GetMember(name);
    if (!value.GetValue()) return std::nullopt;
    const WCHAR* text = value.GetString();
    if (!text) return std::nullopt;
    CKSString out(text);
    if (trim) out.Trim();
    return out;
}

// An absent member reads as false, so the deleting, attaching and creating options have to be
// asked for.
bool ReadBool(CKSRpcArgs& args, const WCHAR* name) {
    CKSRpcValue value = args.GetMember(name);
    return value.GetValue() && value.GetBool();
}

// A secret member read straight from the request, trimmed, with the library's UTF-8 copy wiped.
CKSString ReadSecret(CKSRpcArgs& args, const WCHAR* name) {
    CKSRpcValue value = args.GetMember(name);
    CKSString text;
    if (!value.GetValue()) return text;
    // The environment is local: when the member is no string, the fault ends here and the caller
    // gets an empty text.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char* utf8 = nullptr;
    size_t length = 0;
    xmlrpc_read_string_lp(&env, value.GetValue(), &length, &utf8);
    if (!env.fault_occurred && utf8) {
        // Trims by moving two positions over the bytes, without making a further copy of the
        // secret. For "  ab" and a line feed, begin stops at 2 and end at 4, which leaves "ab". A
        // text of white space only ends with begin equal to end.
        std::size_t begin = 0, end = length;
        while (begin < end && (utf8[begin] == ' ' || utf8[begin] == '\t' || utf8[begin] == '\r' || utf8[begin] == '\n'))
            ++begin;
        while (end > begin && (utf8[end - 1] == ' ' || utf8[end - 1] == '\t' || utf8[end - 1] == '\r' || utf8[end - 1] == '\n'))
            --end;
        text = kes::rpc::FromUtf8(utf8 + begin, static_cast<int>(end - begin));
    }
    // The library hands out a copy made with malloc that the reader has to free, whether or not
    // the conversion above gave a text.
    if (utf8) {
        std::memset(const_cast<char*>(utf8), 0, length);
        std::free(const_cast<char*>(utf8));
    }
    xmlrpc_env_clean(&env);
    return text;
}

// The array's item as a struct; none, with the reader's code and text, when it is no struct.
std::unique_ptr<CKSRpcArgs> OpenStruct(CKSRpcArgsArray& array, std::int32_t index, std::int32_t& code, CKSString& text) {
    // There are two ways to fail: the array has no such item, or the item is no struct. The code
    // and text are written only then, so callers test the returned pointer and not the code.
    CKSRpcValue item = array.GetItem(index);
    if (!item.GetValue()) {
        code = item.GetErrorCode();
        text = item.GetErrorText();
        return nullptr;
    }
    auto entry = std::make_unique<CKSRpcArgs>(item.GetValue(), false);
    if (entry->GetErrorCode() != 0) {
        code = entry->GetErrorCode();
        text = entry->GetErrorText();
        return nullptr;
    }
    return entry;
}

void SetError(std::int32_t* errorCode, CKSString* errorText, std::int32_t code, const CKSString& text) {
    // Either pointer may be null when the caller does not want that part.
    if (errorCode) *errorCode = code;
    if (errorText) *errorText = text;
}

std::u16string ProfilesFolder() {
    WCHAR folder[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    // Callers take the empty text as "folder unknown". A path longer than the buffer is such a
    // failure too.
    if (!GetProfilesDirectoryW(folder, &size)) return {};
    return folder;
}

// Whether the profile may be deleted; a warning when it may not.
bool ProfileMayGo(const CKSString& path) {
    // Both passes over the users ask this right before KSDeleteDirectory, so the check sees the
    // folder as it is at that moment.
    if (!IsProfileInProfilesFolder(path)) {
        Log::Wrn(u"Profile path({}) is outside the profiles folder, skipping", EscapeLogText(path));
        return false;
    }
    return true;
}

// The member records of one group's change; the texts stay in the list.
std::vector<LOCALGROUP_MEMBERS_INFO_3> MemberRecords(CKSList<CKSString>& members) {
    // The records only point at the characters in the list, so the list must outlive them and stay
    // unchanged until the system call returns. The cast is there because the structure's field is
    // not const.
    std::vector<LOCALGROUP_MEMBERS_INFO_3> records;
    for (POSITION at = members.GetHeadPosition(); at;) {
        CKSString& member = members.GetNext(at);
        records.push_back({const_cast<WCHAR*>(static_cast<const WCHAR*>(member))});
    }
    return records;
}

// Group name -> member list (owned), in the map the caller keeps.
void AddMember(CKSMapStringToPtr& map, const CKSString& group, const CKSString& member) {
    // The first use of a group creates its slot with a null pointer, which is then filled with a
    // new list through the reference. Two members of the same group share one list and so go out
    // in one system call, in the order they were read.
    void*& slot = map[group];
    if (!slot) slot = new CKSList<CKSString>;
    static_cast<CKSList<CKSString>*>(slot)->AddTail(member);
}

// The map holds untyped pointers and cannot delete the lists itself. It is emptied afterwards so
// that it keeps no pointer to a deleted list.
void FreeMembers(CKSMapStringToPtr& map) {
    for (POSITION at = map.GetStartPosition(); at;) {
        CKSString key;
        void* value = nullptr;
        map.GetNextAssoc(at, key, value);
        delete static_cast<CKSList<CKSString>*>(value);
    }
    map.RemoveAll();
}

// Makes one system call per group with all of its members, where level 3 names a member as
// "domain\name" or plain "name". Failures are logged and the loop goes on; the caller does not
// hear of them.
void ChangeGroups(CKSMapStringToPtr& map, bool add) {
    const WCHAR* verb = add ? u"add" : u"remove";
    if (map.IsEmpty()) {
        Log::Dig(u"No group members to {}", verb);
        return;
    }
    for (POSITION at = map.GetStartPosition(); at;) {
        CKSString group;
        void* value = nullptr;
        map.GetNextAssoc(at, group, value);
        auto records = MemberRecords(*static_cast<CKSList<CKSString>*>(value));
        const auto count = static_cast<DWORD>(records.size());
        auto* buffer = reinterpret_cast<LPBYTE>(records.data());
        // The null server name means this machine.
        const NET_API_STATUS status = add ? NetLocalGroupAddMembers(nullptr, group, 3, buffer, count)
                                          : NetLocalGroupDelMembers(nullptr, group, 3, buffer, count);
        // From here on the status only picks the log level. A member already in the group, a
        // member not in it on removal, and an unknown group on adding are expected outcomes and go
        // to DIG; the rest are errors.
        const std::u16string name = EscapeLogText(group);
        if (status == NERR_Success)
            Log::Trc(u"Successfully {} users, group({})", add ? u"added" : u"removed", name);
        else if (add && status == ERROR_MEMBER_IN_ALIAS)
            Log::Dig(u"User already in group({})", name);
        else if (add && status == NERR_GroupNotFound)
            Log::Dig(u"User group({}) not found", name);
        else if (!add && (status == ERROR_MEMBER_NOT_IN_ALIAS || status == ERROR_NO_SUCH_MEMBER))
            Log::Dig(u"User already not in group({})", name);
        else
            Log::Err(u"Unable to {} users, group({}), error {}", verb, name, status);
    }
}

// The leading decimal number of a text (optional sign), 0 when there is none.
DWORD LeadingNumber(const WCHAR* text) {
    // Reads up to the first character that is no digit: " 42abc" gives 42, "0x10" gives 0, and a
    // null text gives 0 as well.
    if (!text) return 0;
    while (*text == u' ' || *text == u'\t') ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    std::uint64_t n = 0;
    // The mask after each digit keeps the number within 32 bits, so the product cannot overflow 64
    // bits however long the text is. Numbers wrap: "4294967296" gives 0.
    for (; *text >= u'0' && *text <= u'9'; ++text) n = (n * 10 + static_cast<unsigned>(*text - u'0')) & 0xFFFFFFFFu;
    // A negative number becomes its two's complement, so "-1" is stored as 0xFFFFFFFF.
    return static_cast<DWORD>(negative ? (0u - n) : n);
}

// Writes one value into the key that the caller has opened. The path serves the log lines only. A
// failed write is a warning and does not stop the remaining values.
void WriteValue(CKSRegistry& key, const CKSString& path, const CKSString& name, const CKSString& type,
                CKSRpcValue data) {
    bool written = false;
    // The data may be an integer or a text holding a number; data of another XML-RPC type leaves
    // the 0 set here, and that 0 is written.
    if (type == u"DWORD") {
        DWORD number = 0;
        xmlrpc_value* v = data.GetValue();
        if (xmlrpc_value_type(v) == XMLRPC_TYPE_INT)
            number = static_cast<DWORD>(data.GetInt());
        else if (xmlrpc_value_type(v) == XMLRPC_TYPE_STRING)
            number = LeadingNumber(data.GetString());
        written = key.WriteDWORD(name, number);
    } else if (type == u"STRING") {
        // Data that is no text is written as an empty string; a number is not turned into digits.
        const WCHAR* text = xmlrpc_value_type(data.GetValue()) == XMLRPC_TYPE_STRING ? data.GetString() : nullptr;
        written = key.WriteString(name, text ? text : u"");
    } else {
        // Returns here, so that the warning about a failed write is not logged for a value that
        // was not tried.
        Log::Wrn(u"Unknown value({}) type({})", EscapeLogText(name), EscapeLogText(type));
        return;
    }
    if (!written)
        Log::Wrn(u"Unable to write registry key({}) value({}), reason {}", EscapeLogText(path), EscapeLogText(name),
                 key.m_lastError);
}

}  // namespace

// Decides whether a path is a real folder directly below the profiles folder. Deleting a profile,
// attaching it to a new account and changing its access all depend on it, so each doubt, such as
// an unknown folder or a path that cannot be resolved, answers false.
bool IsProfileInProfilesFolder(const WCHAR* path) {
    if (!path || !*path) return false;
    const std::u16string folder = ProfilesFolder();
    if (folder.empty()) return false;
    const std::string linuxPath = ToLinuxPath(path);
    const std::string linuxFolder = ToLinuxPath(folder);
    if (linuxPath.empty() || linuxFolder.empty()) return false;
    // lstat looks at the last part itself and does not follow it, so a link standing in the
    // profiles folder is refused even when it points to a directory.
    struct stat st {};
    if (::lstat(linuxPath.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
    namespace fs = std::filesystem;
    const fs::path profile(linuxPath);
    const std::string leaf = profile.filename().string();
    // "." and ".." have to be refused by name: the parent of "Users/." is Users, so the comparison
    // below would pass and the path would mean the whole profiles folder. A path that ends in a
    // slash has an empty leaf.
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    std::error_code e1, e2;
    // Resolves links and ".." in the parent, so both sides are compared as real paths. With the
    // folder "/r/Users", "/r/Users/bob" passes, while "/r/Users/bob/x" and "/r/Users" itself do
    // not. The error codes take the place of exceptions when a path does not exist.
    const fs::path parent = fs::canonical(profile.parent_path(), e1);
    const fs::path profiles = fs::canonical(linuxFolder, e2);
    return !e1 && !e2 && parent == profiles;
}

// Finds the user's profile folder from three sources in turn: the path stored in the account, the
// profiles folder with the user name added, and a default that depends on the Windows version. The
// result may still lie outside the profiles folder; callers check that with
// IsProfileInProfilesFolder.
bool GetUserProfilePath(const WCHAR* userName, CKSString& path) {
    path = u"";
    if (!userName || !*userName) return false;
    LPBYTE buffer = nullptr;
    if (NetUserGetInfo(nullptr, userName, 4, &buffer) == NERR_Success && buffer) {
        const auto* info = reinterpret_cast<const USER_INFO_4*>(buffer);
        // Must be taken over before the buffer is freed, because the text lies inside it. An
        // account without a stored path leaves the path empty for the next source.
        if (info->usri4_profile && *info->usri4_profile) path = info->usri4_profile;
        NetApiBufferFree(buffer);
    }
    if (path.IsEmpty()) {
        const std::u16string folder = ProfilesFolder();
        if (!folder.empty()) {
            path.Format(u"%s\\%s", folder.c_str(), userName);
        } else {
            CKSVersion version;
            // From version 6.1 on the folder is "Users". When the version cannot be read, the
            // older folder name is used.
            const bool seven = KSGetWindowsVersion(version) &&
                               (version.m_major > 6 || (version.m_major == 6 && version.m_minor >= 1));
            CKSString pattern;
            // The doubled percent signs survive Format as single ones, so
            // "%SYSTEMDRIVE%\Users\bob" is what the expansion below turns into a path such as
            // "C:\Users\bob".
            pattern.Format(seven ? u"%%SYSTEMDRIVE%%\\Users\\%s" : u"%%SYSTEMDRIVE%%\\Documents and Settings\\%s",
                           userName);
            WCHAR expanded[MAX_PATH] = {};
            const DWORD n = ExpandEnvironmentStringsW(pattern, expanded, MAX_PATH);
            // The count includes the closing zero, and is larger than the buffer when the result
            // did not fit. Then the path stays empty instead of being cut short.
            if (n > 0 && n <= MAX_PATH) path = expanded;
        }
    }
    // Holds for all three sources: a folder that is not there counts as no profile, and the caller
    // gets false with an empty path.
    if (!path.IsEmpty() && !KSDirectoryExists(path)) {
        Log::Dig(u"Profile path({}) does not exist", EscapeLogText(path));
        path = u"";
    }
    return !path.IsEmpty();
}

// Updates the account when it exists and creates it otherwise. On failure it returns false with
// the system's status, and parmErr then tells which field was refused. Only a new account gets the
// profile, the folder access and the membership in Users.
bool SetLocalUser(const WCHAR* userName, const WCHAR* password, const WCHAR* comment, const WCHAR* fullName,
                  bool attachProfile, DWORD* status, DWORD* parmErr) {
    DWORD ignoredStatus = 0, ignoredParm = 0;
    // Null pointers are turned to local variables, so the code below can write through both
    // without testing them.
    if (!status) status = &ignoredStatus;
    if (!parmErr) parmErr = &ignoredParm;
    *status = NERR_Success;
    *parmErr = 0;
    const std::u16string who = Who(userName);
    // Copies of the texts the records point at, the password wiped when they go.
    std::u16string secret = password ? password : u"";
    std::u16string commentText = comment ? comment : u"", fullNameText = fullName ? fullName : u"";
    // Clears the password on each way out of the function. It is declared after the text it refers
    // to, so it is destroyed first, while the characters still exist.
    struct WipeOnExit {
        std::u16string& text;
        ~WipeOnExit() {
            volatile char16_t* chars = text.data();
            for (std::size_t i = 0; i < text.size(); ++i) chars[i] = 0;
        }
    } wipe{secret};

    LPBYTE buffer = nullptr;
    // A successful lookup is the only sign that the account exists; any failure leads on to the
    // adding below.
    if (NetUserGetInfo(nullptr, userName, 4, &buffer) == NERR_Success && buffer) {
        auto* info = reinterpret_cast<USER_INFO_4*>(buffer);
        Log::Dig(u"User({}) exists, not adding, priv({}), profile({}), flags({:#010x}), parms({}), group_id({:#010x})", who,
                 info->usri4_priv, EscapeLogText(info->usri4_profile), info->usri4_flags,
                 EscapeLogText(info->usri4_parms), info->usri4_primary_group_id);
        // Only these three fields are replaced. The record goes back with the other fields as they
        // were read, so the account keeps its flags, profile path and primary group.
        info->usri4_password = secret.data();
        info->usri4_comment = commentText.data();
        info->usri4_full_name = fullNameText.data();
        const NET_API_STATUS st = NetUserSetInfo(nullptr, userName, 4, buffer, parmErr);
        // This pointer leads into the local text and not into the system's buffer, so it is taken
        // out before the buffer is given back.
        info->usri4_password = nullptr;
        NetApiBufferFree(buffer);
        if (st != NERR_Success) {
            Log::Err(u"Unable to set user({}) info, reason {}, error {}", who, st, GetLastError());
            *status = st;
            return false;
        }
        Log::Dig(u"Successfully updated user({}) profile", who);
        return true;
    }

    CKSString profile;
    // A profile outside the profiles folder does not stop the creation: the account is added
    // without one, and the access change below is left out.
    if (attachProfile && GetUserProfilePath(userName, profile) && !IsProfileInProfilesFolder(profile)) {
        Log::Wrn(u"Profile path({}) is outside the profiles folder, skipping", EscapeLogText(profile));
        profile = u"";
    }
    // The record's fields want writable characters, hence the copies. They must live until the
    // calls are done; the name is used again for the group record.
    std::u16string name = userName;
    std::u16string profileText = static_cast<const WCHAR*>(profile);
    // Starts with all fields zero, so those not set below are passed as null or 0.
    USER_INFO_4 record{};
    record.usri4_name = name.data();
    record.usri4_password = secret.data();
    record.usri4_comment = commentText.data();
    record.usri4_full_name = fullNameText.data();
    record.usri4_priv = USER_PRIV_USER;
    // UF_SCRIPT is a flag that the system expects on each account it adds. The others make this a
    // normal account whose password neither expires nor can be changed by its user.
    record.usri4_flags = UF_SCRIPT | UF_PASSWD_CANT_CHANGE | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
    record.usri4_acct_expires = TIMEQ_FOREVER;
    record.usri4_max_storage = USER_MAXSTORAGE_UNLIMITED;
    record.usri4_country_code = 1;
    record.usri4_code_page = 1252;
    // NetUserAdd expects this group id for a new account at this level.
    record.usri4_primary_group_id = DOMAIN_GROUP_RID_USERS;
    record.usri4_profile = profileText.data();
    record.usri4_password_expired = 0;
    Log::Dig(u"Adding user({})", who);
    const NET_API_STATUS added = NetUserAdd(nullptr, 4, reinterpret_cast<LPBYTE>(&record), parmErr);
    if (added != NERR_Success) {
        Log::Err(u"Unable to add user({}), reason {}, error {}", who, added, *parmErr);
        *status = added;
        return false;
    }

    // A new account gets a new security identifier, so a folder that was there before does not yet
    // grant it access. Failures here are logged only; the account is usable and the function goes
    // on.
    if (!profile.IsEmpty()) {
        PSID sid = nullptr;
        if (KSGetAccountSid(userName, nullptr, &sid)) {
            if (KSSetFolderAccess(profile, sid, nullptr, 0))
                Log::Dig(u"Updated security context for user({})", who);
            else
                Log::Err(u"Unable to update security context for user({}), error {}", who, GetLastError());
        } else {
            Log::Dig(u"Unable to find SID for user({}), error {}", who, GetLastError());
        }
        // The pointer stays null when no identifier was stored, and free accepts null.
        std::free(sid);
    }

    // Adding an account does not by itself put it into the local group Users. Being a member
    // already counts as success.
    LOCALGROUP_MEMBERS_INFO_3 member{name.data()};
    const NET_API_STATUS grouped = NetLocalGroupAddMembers(nullptr, u"Users", 3, reinterpret_cast<LPBYTE>(&member), 1);
    if (grouped != NERR_Success && grouped != ERROR_MEMBER_IN_ALIAS) {
        // The account exists by now and stays when this fails, so the caller gets false together
        // with a created user.
        Log::Err(u"Unable to add user({}) to local Users group, reason {}, error {}", who, grouped, GetLastError());
        *status = grouped;
        return false;
    }
    return true;
}

// Reads all users first and changes accounts afterwards. Entries with a missing or unusable name
// or action are skipped with a warning; once the array is read, the result is true, even when
// single accounts fail.
bool KSSetLocalUserValues(CKSRpcArgsArray& users, std::int32_t* errorCode, CKSString* errorText) {
    struct CKSUserData {
        CKSString user;
        CKSString password;
        CKSString comment;
        CKSString fullName;
        bool attachProfile = false;
        bool deleteProfile = false;
        // The password is cleared wherever the record dies, also when a later entry makes the
        // function return early.
        ~CKSUserData() { Wipe(password); }
    };
    // The list stores plain pointers, so this type adds the ownership. GetNext moves the position
    // on before the record is deleted.
    struct OwnedList : CKSList<CKSUserData*> {
        ~OwnedList() {
            for (POSITION at = GetHeadPosition(); at;) delete GetNext(at);
        }
    };
    OwnedList adds, deletes;

    for (std::int32_t i = 0; i < users.GetItemCount(); ++i) {
        std::int32_t code = 0;
        CKSString text;
        auto entry = OpenStruct(users, i, code, text);
        if (!entry) {
            CKSString message;
            message.Format(u"Invalid user(%d), error %d, %s", i, code, static_cast<const WCHAR*>(text));
            // Both lists have been filled only in memory up to here, so returning now leaves every
            // account as it was. The index in the text counts from 0.
            SetError(errorCode, errorText, 111, message);
            return false;
        }
        const CKSString user = ReadText(*entry, u"USERNAME", true).value_or(CKSString());
        if (user.IsEmpty()) {
            Log::Wrn(u"Username not specified for user({})", i);
            continue;
        }
        // The check comes before the action is read, so this name is refused for deleting as well
        // as for adding.
        if (user == u"local") {
            Log::Wrn(u"Username(local) is a system account, skipping creation");
            continue;
        }
        // The name later becomes part of a folder path in GetUserProfilePath, so it has to be
        // checked before it is used at all.
        if (!IsValidAccountName(std::u16string_view(user, user.GetLength()))) {
            Log::Wrn(u"Username({}) is not valid for user({}), skipping", EscapeLogText(user), i);
            continue;
        }
        const std::optional<CKSString> action = ReadText(*entry, u"ACTION", false);
        if (!action) {
            Log::Wrn(u"User({}) action unspecified", Who(user));
            continue;
        }
        if (*action != u"ADD" && *action != u"DELETE") {
            Log::Wrn(u"User({}) invalid action({})", Who(user), EscapeLogText(*action));
            continue;
        }
        auto data = std::make_unique<CKSUserData>();
        data->user = user;
        // The password is read with ReadSecret and not with ReadText, which would leave the
        // library's copy of it as it is.
        data->password = ReadSecret(*entry, u"PASSWORD");
        data->comment = ReadText(*entry, u"COMMENT", true).value_or(CKSString());
        data->fullName = ReadText(*entry, u"FULL_NAME", true).value_or(CKSString());
        data->attachProfile = ReadBool(*entry, u"ATTACH_PROFILE");
        data->deleteProfile = ReadBool(*entry, u"DELETE_PROFILE");
        (*action == u"ADD" ? adds : deletes).AddTail(data.release());
    }

    if (deletes.IsEmpty()) Log::Dig(u"No users to {}", u"remove");
    // Deletes run first, so a user named in both lists is removed and then created anew.
    for (POSITION at = deletes.GetHeadPosition(); at;) {
        const CKSUserData& d = *deletes.GetNext(at);
        const std::u16string who = Who(d.user);
        CKSString profile;
        bool haveProfile = false;
        if (d.deleteProfile) {
            // The path must be found before the account is deleted, because the first place to
            // look is the account itself.
            haveProfile = GetUserProfilePath(d.user, profile);
            if (!haveProfile) Log::Wrn(u"Unable to find user({}) profile, error {}", who, GetLastError());
        }
        const NET_API_STATUS status = NetUserDel(nullptr, d.user);
        // Saved at once, since the profile's deletion and the logging may change the last error
        // before it is logged.
        const DWORD error = GetLastError();
        // The folder goes only when the account is really gone, so a refused deletion leaves the
        // user with the profile.
        if (status == NERR_Success && haveProfile && ProfileMayGo(profile)) {
            Log::Dig(u"Deleting user({}) profile({}) on delete", who, EscapeLogText(profile));
            if (KSDeleteDirectory(profile))
                Log::Trc(u"Successfully deleted user({}) profile", who);
            else
                Log::Err(u"Unable to delete user({}) profile, error {}", who, GetLastError());
        }
        // An account that is already missing counts as an ordinary outcome and is logged at DIG.
        if (status == NERR_Success)
            Log::Dig(u"Successfully {} user({})", u"removed", who);
        else if (status == NERR_UserNotFound)
            Log::Dig(u"User({}) not found", who);
        else
            Log::Err(u"Unable to {} user({}), status {}, error {}", u"remove", who, status, error);
    }

    if (adds.IsEmpty()) Log::Dig(u"No users to {}", u"add");
    for (POSITION at = adds.GetHeadPosition(); at;) {
        const CKSUserData& d = *adds.GetNext(at);
        const std::u16string who = Who(d.user);
        CKSString profile;
        // The old folder is deleted before the account is set up. With both DELETE_PROFILE and
        // ATTACH_PROFILE, SetLocalUser then no longer finds that folder, and a new account starts
        // without a stored profile path.
        if (d.deleteProfile && GetUserProfilePath(d.user, profile) && ProfileMayGo(profile)) {
            Log::Dig(u"Deleting user({}) profile({}) on add", who, EscapeLogText(profile));
            if (KSDeleteDirectory(profile))
                Log::Trc(u"Successfully deleted profile({})", EscapeLogText(profile));
            else
                Log::Err(u"Unable to delete profile({}), error {}", EscapeLogText(profile), GetLastError());
        }
        DWORD status = 0, parmErr = 0;
        // The returned bool is left aside because the status, set on each failure, says more.
        SetLocalUser(d.user, d.password, d.comment, d.fullName, d.attachProfile, &status, &parmErr);
        if (status == NERR_Success)
            Log::Dig(u"Successfully {} user({})", u"added", who);
        else if (status == NERR_UserExists)
            Log::Dig(u"User({}) already exists", who);
        else
            Log::Err(u"Unable to {} user({}), status {}, error {}", u"add", who, status, parmErr);
    }
    return true;
}

// Collects the members by group name in two maps, then makes the changes with ChangeGroups. The
// lists in the maps belong to this function.
bool SetLocalGroups(CKSRpcArgsArray& groups, std::int32_t* errorCode, CKSString* errorText) {
    CKSMapStringToPtr adds(10), deletes(10);
    // Frees the lists on each return, including those in the middle of reading.
    struct Release {
        CKSMapStringToPtr& a;
        CKSMapStringToPtr& b;
        ~Release() {
            FreeMembers(a);
            FreeMembers(b);
        }
    } release{adds, deletes};

    for (std::int32_t i = 0; i < groups.GetItemCount(); ++i) {
        std::int32_t code = 0;
        CKSString text;
        auto entry = OpenStruct(groups, i, code, text);
        if (!entry) {
            CKSString message;
            message.Format(u"Invalid group(%d) value, error %d, %s", i, code, static_cast<const WCHAR*>(text));
            SetError(errorCode, errorText, 111, message);
            return false;
        }
        const CKSString sid = ReadText(*entry, u"SID", true).value_or(CKSString());
        CKSString group;
        // The SID goes before the name, because the names of built-in groups depend on the
        // system's language while their SIDs do not.
        if (!sid.IsEmpty()) {
            // The WMI object refuses a text without SID syntax before any query.
            CKSWmi wmi(u"root\\CIMV2", true);
            if (!wmi.GetGroupNameBySid(sid, group) || group.IsEmpty()) {
                Log::Wrn(u"Unable to get group name using sid({}), error {}, {}", EscapeLogText(sid),
                         static_cast<std::uint32_t>(wmi.GetLastResult()), EscapeLogText(wmi.GetErrorText()));
                // Emptied so that the entry falls back to GROUPNAME below. Only when that is
                // missing too is the group skipped.
                group = u"";
            }
        }
        if (group.IsEmpty()) group = ReadText(*entry, u"GROUPNAME", false).value_or(CKSString());
        if (group.IsEmpty()) {
            Log::Wrn(u"Group({}) name unspecified, skipping", i);
            continue;
        }
        const std::u16string groupText = EscapeLogText(group);
        CKSRpcValue membersValue = entry->GetMember(u"MEMBERS");
        // An entry without MEMBERS asks for no change and is passed over.
        if (!membersValue.GetValue()) continue;
        CKSRpcArgsArray members(membersValue.GetValue(), false);
        if (members.GetErrorCode() != 0) {
            CKSString message;
            message.Format(u"Invalid member(%d) settings, group(%s), error %d, %s", i,
                           static_cast<const WCHAR*>(sid.IsEmpty() ? group : sid), members.GetErrorCode(),
                           static_cast<const WCHAR*>(members.GetErrorText()));
            SetError(errorCode, errorText, 111, message);
            return false;
        }
        if (members.GetItemCount() == 0) Log::Wrn(u"No members specified for group({})", groupText);
        for (std::int32_t k = 0; k < members.GetItemCount(); ++k) {
            std::int32_t memberCode = 0;
            CKSString memberText;
            auto member = OpenStruct(members, k, memberCode, memberText);
            // A member that is no struct ends this group's list, not the call: members read before
            // it are still carried out, those after it are dropped, and the next group follows.
            if (!member) {
                Log::Err(u"Invalid member({}) settings, group({}), error {}, {}", k,
                         EscapeLogText(sid.IsEmpty() ? group : sid), memberCode, EscapeLogText(memberText));
                break;
            }
            const CKSString user = ReadText(*member, u"USERNAME", true).value_or(CKSString());
            if (user.IsEmpty()) {
                Log::Wrn(u"Username not specified for group({})", groupText);
                continue;
            }
            if (user == u"local") {
                Log::Wrn(u"Username(local) is a system account, not adding to group");
                continue;
            }
            const CKSString domain = ReadText(*member, u"DOMAIN", true).value_or(CKSString());
            // The two parts are checked one by one before a backslash joins them. An empty domain
            // is allowed and stands for a plain account name.
            if (!IsValidAccountName(std::u16string_view(user, user.GetLength())) ||
                (!domain.IsEmpty() && !IsValidDomainName(std::u16string_view(domain, domain.GetLength())))) {
                // Logs the member's index instead of the name that was refused.
                Log::Wrn(u"Member({}) name is not valid for group({}), skipping", k, groupText);
                continue;
            }
            const std::optional<CKSString> action = ReadText(*member, u"ACTION", false);
            if (!action) {
                Log::Wrn(u"Group({}) action unspecified", groupText);
                continue;
            }
            if (*action != u"ADD" && *action != u"DELETE") {
                Log::Wrn(u"Group({}) invalid action({})", groupText, EscapeLogText(*action));
                continue;
            }
            // For the domain "CORP" and the user "bob" the system gets "CORP\bob"; without a
            // domain just "bob".
            CKSString name;
            if (domain.IsEmpty())
                name = user;
            else
                name.Format(u"%s\\%s", static_cast<const WCHAR*>(domain), static_cast<const WCHAR*>(user));
            AddMember(*action == u"ADD" ? adds : deletes, group, name);
        }
    }
    // Removing comes first, so a member listed with both actions ends up in the group.
    ChangeGroups(deletes, false);
    ChangeGroups(adds, true);
    return true;
}

// Handles one key after the other: read the entry, open the key at its first usable value, write
// the values, close. The hive is HKEY_LOCAL_MACHINE for each entry; ROOT must be present but only
// chooses the view.
bool SetRegistryKeys(CKSRpcArgsArray& keys, std::int32_t* errorCode, CKSString* errorText) {
    CKSRegistry registry;
    for (std::int32_t i = 0; i < keys.GetItemCount(); ++i) {
        std::int32_t code = 0;
        CKSString text;
        auto entry = OpenStruct(keys, i, code, text);
        CKSString message;
        if (!entry) {
            message.Format(u"Invalid registry key %d settings, error %d, %s", i, code, static_cast<const WCHAR*>(text));
            SetError(errorCode, errorText, 111, message);
            return false;
        }
        const std::optional<CKSString> root = ReadText(*entry, u"ROOT", false);
        if (!root) {
            message.Format(u"Missing %s registy parameter", u"ROOT");
            SetError(errorCode, errorText, 104, message);
            return false;
        }
        // The 32- and 64-bit views of this registry are one key set: "HKLM32" reaches the
        // same keys as the native view.
        const DWORD view = *root == u"HKLM32" ? KEY_WOW64_32KEY : 0;
        const bool addKey = ReadBool(*entry, u"ADD");
        CKSString path = ReadText(*entry, u"PATH", true).value_or(CKSString());
        for (;;) {
            path.TrimLeft(u'\\');
            const int before = path.GetLength();
            path.TrimLeft();
            if (path.GetLength() == before) break;
        }
        if (path.IsEmpty()) {
            message.Format(u"Invalid %s value", u"PATH");
            // Creating a key without a name is an error that ends the call; changing one is only
            // skipped.
            if (addKey) {
                SetError(errorCode, errorText, 111, message);
                return false;
            }
            // No key below HKEY_LOCAL_MACHINE is named: the hive itself is never written.
            Log::Wrn(u"{}, registry key {} skipped", message, i);
            continue;
        }
        const std::u16string pathText = EscapeLogText(path);
        const std::optional<CKSString> defaultValue = ReadText(*entry, u"DEFAULT_VALUE", false);
        CKSRpcValue valuesValue = entry->GetMember(u"VALUES");
        if (!valuesValue.GetValue()) continue;
        CKSRpcArgsArray values(valuesValue.GetValue(), false);
        if (values.GetErrorCode() != 0) {
            message.Format(u"Invalid registry value list, error %d, %s", values.GetErrorCode(),
                           static_cast<const WCHAR*>(values.GetErrorText()));
            SetError(errorCode, errorText, 104, message);
            continue;
        }
        if (values.GetItemCount() == 0) Log::Trc(u"Registry key({}) values not provided", pathText);
        // The key is opened at the first value that has a name and data. An entry in which no
        // value has both neither creates the key nor writes its default value.
        bool opened = false;
        for (std::int32_t j = 0; j < values.GetItemCount(); ++j) {
            std::int32_t valueCode = 0;
            CKSString valueText;
            auto value = OpenStruct(values, j, valueCode, valueText);
            if (!value) {
                // The key may be open from an earlier value of this entry. Values already written
                // stay written.
                registry.Close();
                message.Format(u"Invalid registry key(%s) value %d settings, error %d, %s",
                               static_cast<const WCHAR*>(path), j, valueCode, static_cast<const WCHAR*>(valueText));
                SetError(errorCode, errorText, 111, message);
                return false;
            }
            const std::optional<CKSString> name = ReadText(*value, u"NAME", true);
            if (!name) {
                Log::Wrn(u"Key({}) value({}) name unspecified", pathText, j);
                continue;
            }
            CKSRpcValue data = value->GetMember(u"VALUE");
            if (!data.GetValue()) {
                Log::Wrn(u"Key({}) value({}) unspecified", pathText, j);
                continue;
            }
            const bool addValue = ReadBool(*value, u"ADD");
            // A value without a TYPE is taken as a string.
            const CKSString type = ReadText(*value, u"TYPE", false).value_or(CKSString(u"STRING"));
            if (!opened) {
                // ADD on the entry decides whether a missing key is created or the open fails.
                if (!registry.Open(path, HKEY_LOCAL_MACHINE, addKey, true, false, view)) {
                    Log::Wrn(u"Unable to {} registry key({}), reason {}", addKey ? u"create" : u"modify", pathText,
                             registry.m_lastError);
                    // Without the key its other values cannot be written either, so the rest of
                    // this entry is dropped and the next key is tried.
                    break;
                }
                opened = true;
                // The empty name stands for the key's default value. It is written once, right
                // after the opening, and only when DEFAULT_VALUE was given.
                if (defaultValue && !registry.WriteString(u"", *defaultValue))
                    Log::Wrn(u"Unable to write registry key({}) default value, reason {}", pathText,
                             registry.m_lastError);
            }
            // Without ADD on the value only an existing one is overwritten; a missing one is
            // passed over without a log line.
            if (!addValue && !registry.ValueExists(*name)) continue;
            WriteValue(registry, path, *name, type, data);
        }
        // The same registry object serves the next entry, so it has to be closed even when the
        // loop ended early.
        registry.Close();
    }
    return true;
}
