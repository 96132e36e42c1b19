/*
 * Implements exceptions thrown by pointer, whose messages all go through CopyMessage. Four of the
 * throw functions hand out one static object per class, built with auto-delete off, while the user
 * exception is allocated for each throw. Delete tells the two kinds apart by m_bAutoDelete, so a
 * catcher can call it on either.
 */
#include "platform/mfc/app/Exception.h"

namespace mfc {

IMPLEMENT_DYNAMIC(CException, CObject)
IMPLEMENT_DYNAMIC(CSimpleException, CException)
IMPLEMENT_DYNAMIC(CMemoryException, CSimpleException)
IMPLEMENT_DYNAMIC(CNotSupportedException, CSimpleException)
IMPLEMENT_DYNAMIC(CInvalidArgException, CSimpleException)
IMPLEMENT_DYNAMIC(CResourceException, CSimpleException)
IMPLEMENT_DYNAMIC(CUserException, CSimpleException)

void CException::Delete() {
    // The object may be gone after this, so the caller must not touch it again.
    if (m_bAutoDelete > 0) delete this;
}

win::BOOL CException::CopyMessage(const char16_t* text, win::LPWSTR lpszError, win::UINT nMaxError,
                                  win::UINT* pnHelpContext) {
    // Written before the buffer is checked, so the caller gets 0 even when it passes no buffer.
    if (pnHelpContext) *pnHelpContext = 0;
    if (!lpszError || nMaxError == 0) return win::FALSE;
    win::UINT n = 0;
    // One place is kept for the terminator: with nMaxError 4, "Out of memory." is cut to "Out".
    for (; text && text[n] && n + 1 < nMaxError; ++n) lpszError[n] = text[n];
    lpszError[n] = u'\0';
    return text && *text ? win::TRUE : win::FALSE;
}

win::BOOL CException::GetErrorMessage(win::LPWSTR lpszError, win::UINT nMaxError, win::UINT* pnHelpContext) const {
    // The null text still empties the buffer and clears the help context.
    CopyMessage(nullptr, lpszError, nMaxError, pnHelpContext);
    return win::FALSE;
}

win::BOOL CSimpleException::GetErrorMessage(win::LPWSTR lpszError, win::UINT nMaxError,
                                            win::UINT* pnHelpContext) const {
    return CopyMessage(MessageText(), lpszError, nMaxError, pnHelpContext);
}

const char16_t* CMemoryException::MessageText() const { return u"Out of memory."; }
const char16_t* CNotSupportedException::MessageText() const { return u"An unsupported operation was attempted."; }
const char16_t* CInvalidArgException::MessageText() const { return u"Encountered an improper argument."; }
const char16_t* CResourceException::MessageText() const { return u"A required resource was unavailable."; }
const char16_t* CUserException::MessageText() const { return u"An unknown error has occurred."; }

namespace {
// Never changed after they are made, so that any thread may throw and read them.
template <class E>
E* Shared() {
    // Static storage, so throwing the memory exception needs no heap allocation for the object
    // itself.
    static E shared(win::FALSE);
    return &shared;
}
}  // namespace

void AfxThrowMemoryException() { throw Shared<CMemoryException>(); }
void AfxThrowNotSupportedException() { throw Shared<CNotSupportedException>(); }
void AfxThrowInvalidArgException() { throw Shared<CInvalidArgException>(); }
void AfxThrowResourceException() { throw Shared<CResourceException>(); }
void AfxThrowUserException() { throw new CUserException; }

}  // namespace mfc
