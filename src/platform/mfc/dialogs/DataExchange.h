// Dialog data exchange: moving values between a dialog's controls and its members (UpdateData)
// with validation; a bad value is prompted for, its control gets the focus, and the exchange
// stops.
#pragma once
#include "platform/mfc/collections/MfcString.h"
#include "platform/mfc/app/Object.h"

namespace mfc {

class CWnd;

// The framework's prompts (string resources of the framework's own module).
constexpr UINT AFX_IDP_PARSE_INT = 61704;
constexpr UINT AFX_IDP_PARSE_REAL = 61705;
constexpr UINT AFX_IDP_PARSE_INT_RANGE = 61706;
constexpr UINT AFX_IDP_PARSE_STRING_SIZE = 61712;
constexpr UINT AFX_IDP_PARSE_UINT = 61719;

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate);

    BOOL m_bSaveAndValidate;   // TRUE: controls to members
    CWnd* m_pDlgWnd;
    int m_idLastControl = 0;
    BOOL m_bEditLastControl = FALSE;

    HWND PrepareCtrl(int nIDC);
    HWND PrepareEditCtrl(int nIDC);
    // Gives the last control the focus (selecting an edit's text) and ends the exchange with a
    // CUserException, which UpdateData catches.
    [[noreturn]] void Fail();
};

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
void DDX_Text(CDataExchange* pDX, int nIDC, int& value);
void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value);   // read as "%lu"
void DDX_Check(CDataExchange* pDX, int nIDC, int& value);
// The index of the checked button of the group that starts at nIDC (-1 for none).
void DDX_Radio(CDataExchange* pDX, int nIDC, int& value);
void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index);
void DDX_CBString(CDataExchange* pDX, int nIDC, CString& value);
void DDX_LBIndex(CDataExchange* pDX, int nIDC, int& index);
// Subclasses the control onto the object the first time.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars);
void DDV_MinMaxInt(CDataExchange* pDX, int value, int minVal, int maxVal);

// A framework prompt with %1 (and %2) filled in.
void AfxFormatString1(CString& rString, UINT nIDS, LPCWSTR lpsz1);
void AfxFormatString2(CString& rString, UINT nIDS, LPCWSTR lpsz1, LPCWSTR lpsz2);

}  // namespace mfc
