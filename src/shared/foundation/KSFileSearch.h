// The state of one file search: a folder, a pattern and the find handle walking them, with
// WOW64 file-system redirection switched off while it runs.
#pragma once
#include "platform/file/File.h"
#include "shared/foundation/KSString.h"

struct KSFILESEARCH {
    KSFILESEARCH() = default;
    ~KSFILESEARCH();
    KSFILESEARCH(const KSFILESEARCH&) = delete;
    KSFILESEARCH& operator=(const KSFILESEARCH&) = delete;

    // The first entry of folder + pattern (a backslash between them unless the folder ends with
    // one); m_path and m_data describe it. Redirection is switched off until Close.
    bool First(const win::WCHAR* folder, const win::WCHAR* pattern, bool recurse);
    // The next entry of the same listing.
    bool Next();
    // Continues a recursive search in the next subfolder (other than "." and ".."): true with
    // m_path at the first match of the pattern in or below it.
    bool NextSubfolder();
    // Reverts redirection when it was switched off, closes the find handle and marks it invalid.
    void Close();

    bool m_recurse = false;
    CKSString m_folder;
    CKSString m_pattern;
    win::HANDLE m_find = win::INVALID_HANDLE_VALUE;
    win::PVOID m_oldRedirection = nullptr;
    bool m_redirectionOff = false;
    bool m_folderEndsWithBackslash = false;
    win::WIN32_FIND_DATAW m_data{};
    CKSString m_path;

private:
    CKSString Join(const win::WCHAR* name) const;
    bool m_listingSubfolders = false;  // m_find walks folder\* for NextSubfolder
};
