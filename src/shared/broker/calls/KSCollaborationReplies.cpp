/*
 * Turns the members of a broker reply into invitation and location records, plain arrays and an
 * image file. The lists go through ForEachStruct, which hands each struct item to a lambda and
 * tells whether the member was read, absent or not an array; each reader decides which of these
 * counts as failure. A field that is missing or of the wrong type keeps the value it had, so
 * defaults are set before reading. SessionImagePath creates the folder that its path needs.
 */
#include "shared/broker/calls/KSCollaborationReplies.h"

#include "platform/file/File.h"
#include "platform/file/KnownFolders.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/KSReplyMembers.h"

namespace kes::broker {

bool ReadInviteUsers(CKSRpcArgs& reply, std::vector<CKSString>& userNames, std::vector<std::int32_t>& userIds,
                     std::vector<std::int32_t>& intervals, std::vector<CKSString>& intervalTexts, bool& allowEmail) {
    const ListMember users = ForEachStruct(reply, u"INVITE_USERS", [&](CKSRpcArgs& item) {
        std::int32_t id = 0;
        if (ReadInt(item, u"USER_ID", id)) userIds.push_back(id);
        CKSString name;
        if (ReadText(item, u"USERNAME", name)) userNames.push_back(name);
    });
    // Returns before the intervals and the email flag are looked at, so those outputs stay as the
    // caller passed them.
    if (users == ListMember::NotArray) return false;
    const ListMember expirations = ForEachStruct(reply, u"INVITE_EXPIRATION_INTERVALS", [&](CKSRpcArgs& item) {
        std::int32_t interval = 0;
        if (ReadInt(item, u"INTERVAL", interval)) intervals.push_back(interval);
        CKSString text;
        if (ReadText(item, u"DISPLAY", text)) intervalTexts.push_back(text);
    });
    if (expirations == ListMember::NotArray) return false;
    CKSString allow;
    // The comparison is exact: "YES" sets the flag, while other text such as "yes" clears it, even
    // if the caller had set it.
    if (ReadText(reply, u"ALLOW_GENERATE_EMAIL", allow)) allowEmail = win::wcscmp(allow, u"YES") == 0;
    return true;
}

bool ReadInviteList(CKSRpcArgs& reply, std::vector<KSINVITATIONINFO>& invites) {
    return ForEachStruct(reply, u"INVITES", [&](CKSRpcArgs& item) {
               KSINVITATIONINFO invite;
               // The results of these reads are ignored because each field is optional. An item
               // with only STATUS is still appended, with id 0 and empty texts.
               ReadInt(item, u"INVITE_ID", invite.nInviteId);
               ReadText(item, u"SESSION_OWNER_USERNAME", invite.strSessionOwnerUserName);
               ReadText(item, u"INVITED_USERNAME", invite.strInvitedUserName);
               ReadText(item, u"DESKTOP_NAME", invite.strDesktopName);
               ReadInt(item, u"RESOURCE_ID", invite.nResourceId);
               ReadText(item, u"STATUS", invite.strStatus);
               ReadText(item, u"SENT_DATETIME", invite.strSentDateTime);
               ReadText(item, u"EXPIRATION_DATETIME", invite.strExpirationDateTime);
               ReadText(item, u"NOTES", invite.strNotes);
               invites.push_back(invite);
           }) != ListMember::NotArray;
}

bool ReadLocationList(CKSRpcArgs& reply, CKSList<KSLOCATIONINFO>& locations) {
    // Cleared before the reply is examined, so a failed read does not leave old locations behind.
    locations.RemoveAll();
    return ForEachStruct(reply, u"LOCATION_LIST", [&](CKSRpcArgs& item) {
               KSLOCATIONINFO location;
               ReadText(item, u"LOCATION_ID", location.strLocationId);
               ReadText(item, u"DISPLAY_NAME", location.strDisplayName);
               // Must follow the read of DISPLAY_NAME, which it copies: an item named "Office"
               // without a description gets the description "Office".
               if (!ReadText(item, u"DESCRIPTION", location.strDescription))
                   location.strDescription = location.strDisplayName;
               ReadBool(item, u"DEFAULT", location.bDefault);
               locations.AddTail(location);
           }) == ListMember::Read;
}

bool WriteSessionImage(CKSRpcArgs& reply, const win::WCHAR* path, std::int32_t* errorCode, CKSString* errorText) {
    std::vector<win::BYTE> image;
    // The result is ignored on purpose of the flow below: without an image the vector stays empty
    // and the file is still truncated, so an earlier picture does not remain.
    ReadBase64(reply, u"SESSION_IMAGE", image, nullptr, nullptr);
    win::HANDLE file = win::CreateFileW(path, win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win::INVALID_HANDLE_VALUE) {
        if (errorCode) *errorCode = static_cast<std::int32_t>(win::GetLastError());
        if (errorText) errorText->Format(u"Unable to create file %s", path ? path : u"");
        return false;
    }
    win::DWORD written = 0;
    const win::DWORD size = static_cast<win::DWORD>(image.size());
    // An empty image needs no write and counts as success; its data pointer may be null.
    const bool wrote = size == 0 || win::WriteFile(file, image.data(), size, &written, nullptr);
    // Taken before CloseHandle, which can change the thread's last error.
    const win::DWORD error = wrote ? win::ERROR_SUCCESS : win::GetLastError();
    win::CloseHandle(file);
    // Compares byte counts, so a write that stored only part of the image fails too, for example
    // 4096 of 5000 bytes.
    if (written < size) {
        if (errorCode) *errorCode = static_cast<std::int32_t>(error);
        if (errorText) errorText->Format(u"Failed to write valid session image, bytes written %d", static_cast<int>(written));
        return false;
    }
    return true;
}

void ReadEnrollment(CKSRpcArgs& reply, bool& enrolled, CKSString& userName) {
    // Both outputs are reset first, so values from an earlier call do not survive a reply that
    // lacks the members.
    enrolled = false;
    ReadBool(reply, u"ENROLLED", enrolled);
    userName.Empty();
    ReadText(reply, u"USERNAME", userName);
}

std::u16string SessionImagePath() {
    std::u16string folder = win::KnownFolderPath(win::KnownFolder::LocalAppData) + u"\\Kestrova";
    // CreateDirectoryW makes only the last folder of the path, so the local data folder itself
    // must already exist.
    win::CreateDirectoryW(folder.c_str(), nullptr);  // an existing folder is fine
    return folder + u"\\SessionImage";
}

}  // namespace kes::broker
