/*
 * Walks the entries of one folder that match a pattern and then, on request, looks for a match in
 * its subfolders one at a time. First opens the listing and Next advances it; NextSubfolder moves
 * the single find handle over to a listing of every entry and passes each folder to KSFindFile.
 * After that move Next returns false until First starts a new search.
 */
#include "shared/foundation/KSFileSearch.h"

#include "shared/foundation/KSFile.h"

using namespace win;

namespace {
bool IsDots(const WCHAR* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}
}  // namespace

KSFILESEARCH::~KSFILESEARCH() { Close(); }

CKSString KSFILESEARCH::Join(const WCHAR* name) const {
    CKSString path = m_folder;
    if (!m_folderEndsWithBackslash) path += u'\\';
    path += name;
    return path;
}

bool KSFILESEARCH::First(const WCHAR* folder, const WCHAR* pattern, bool recurse) {
    Close();
    if (!folder || !pattern) return false;
    m_recurse = recurse;
    m_folder = folder;
    m_pattern = pattern;
    const int length = m_folder.GetLength();
    m_folderEndsWithBackslash = length > 0 && m_folder.GetAt(length - 1) == u'\\';
    // The flag is set only when the call succeeds, so Close reverts only what was really switched
    // off. A search that finds nothing below leaves the flag set until Close or the destructor
    // runs.
    if (!m_redirectionOff) m_redirectionOff = Wow64DisableWow64FsRedirection(&m_oldRedirection) != FALSE;
    m_find = FindFirstFileW(Join(m_pattern), &m_data);
    if (m_find == INVALID_HANDLE_VALUE) return false;
    m_path = Join(m_data.cFileName);
    return true;
}

bool KSFILESEARCH::Next() {
    if (m_find == INVALID_HANDLE_VALUE || m_listingSubfolders) return false;
    if (!FindNextFileW(m_find, &m_data)) return false;
    m_path = Join(m_data.cFileName);
    return true;
}

bool KSFILESEARCH::NextSubfolder() {
    if (!m_listingSubfolders) {
        // Leave the pattern's listing for the folder's subfolders.
        if (m_find != INVALID_HANDLE_VALUE) FindClose(m_find);
        m_find = FindFirstFileW(Join(u"*"), &m_data);
        if (m_find == INVALID_HANDLE_VALUE) return false;
        m_listingSubfolders = true;
    } else if (m_find == INVALID_HANDLE_VALUE || !FindNextFileW(m_find, &m_data)) {
        return false;
    }
    // m_data still holds the entry just fetched, so it is tested before advancing; continue jumps
    // to the loop condition and therefore still advances.
    do {
        if (!(m_data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDots(m_data.cFileName)) continue;
        CKSString found;
        if (KSFindFile(Join(m_data.cFileName), m_pattern, m_recurse, found)) {
            m_path = found;
            return true;
        }
    } while (FindNextFileW(m_find, &m_data));
    return false;
}

void KSFILESEARCH::Close() {
    if (m_redirectionOff) {
        Wow64RevertWow64FsRedirection(m_oldRedirection);
        m_redirectionOff = false;
        m_oldRedirection = nullptr;
    }
    if (m_find != INVALID_HANDLE_VALUE) FindClose(m_find);
    m_find = INVALID_HANDLE_VALUE;
    m_listingSubfolders = false;
}
