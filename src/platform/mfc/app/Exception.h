// The framework's exceptions. They are thrown as pointers and caught as CException*; whoever
// catches one calls Delete, which frees those made with new and leaves the shared ones that
// the AfxThrow functions throw (an out-of-memory case cannot allocate).
#pragma once
#include "platform/mfc/app/Object.h"

namespace mfc {

class CException : public CObject {
    DECLARE_DYNAMIC(CException)
public:
    explicit CException(win::BOOL bAutoDelete = win::TRUE) : m_bAutoDelete(bAutoDelete) {}
    CException(const CException&) = delete;
    CException& operator=(const CException&) = delete;
    ~CException() override = default;

    void Delete();
    // The message in the buffer (cut to fit, always terminated); FALSE and an empty buffer
    // when there is none. The help context is 0.
    virtual win::BOOL GetErrorMessage(win::LPWSTR lpszError, win::UINT nMaxError,
                                      win::UINT* pnHelpContext = nullptr) const;

    win::BOOL m_bAutoDelete;

protected:
    static win::BOOL CopyMessage(const char16_t* text, win::LPWSTR lpszError, win::UINT nMaxError,
                                 win::UINT* pnHelpContext);
};

// An exception whose message is a fixed text.
class CSimpleException : public CException {
    DECLARE_DYNAMIC(CSimpleException)
public:
    explicit CSimpleException(win::BOOL bAutoDelete = win::TRUE) : CException(bAutoDelete) {}
    win::BOOL GetErrorMessage(win::LPWSTR lpszError, win::UINT nMaxError,
                              win::UINT* pnHelpContext = nullptr) const override;

protected:
    virtual const char16_t* MessageText() const = 0;
};

#define KES_MFC_SIMPLE_EXCEPTION(name)                                                                            \
    class name : public CSimpleException {                                                                         \
        DECLARE_DYNAMIC(name)                                                                                      \
    public:                                                                                                        \
        explicit name(win::BOOL bAutoDelete = win::TRUE) : CSimpleException(bAutoDelete) {}                        \
                                                                                                                   \
    protected:                                                                                                     \
        const char16_t* MessageText() const override;                                                              \
    };

KES_MFC_SIMPLE_EXCEPTION(CMemoryException)
KES_MFC_SIMPLE_EXCEPTION(CNotSupportedException)
KES_MFC_SIMPLE_EXCEPTION(CInvalidArgException)
KES_MFC_SIMPLE_EXCEPTION(CResourceException)
KES_MFC_SIMPLE_EXCEPTION(CUserException)
#undef KES_MFC_SIMPLE_EXCEPTION

// Shared objects, except the user exception, which is made anew each time.
[[noreturn]] void AfxThrowMemoryException();
[[noreturn]] void AfxThrowNotSupportedException();
[[noreturn]] void AfxThrowInvalidArgException();
[[noreturn]] void AfxThrowResourceException();
[[noreturn]] void AfxThrowUserException();

}  // namespace mfc
