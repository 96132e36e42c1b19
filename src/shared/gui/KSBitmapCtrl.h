// A static control showing a DIB resource of the program with its own palette, picking one of up
// to three pictures by the colour depth of the display.
#pragma once
#include "platform/gdi/WinGdi.h"
#include "platform/mfc/gdi/Palette.h"
#include "platform/mfc/controls/Static.h"

class CKSBitmapCtrl : public mfc::CStatic {
public:
    CKSBitmapCtrl();
    ~CKSBitmapCtrl() override;

    // Resource ids of the custom type "DIB" for displays of at most 256 colours without a
    // palette, for palette displays and for displays of more colours; -1 where none is given.
    // A missing resource leaves the control painting as a plain static.
    void LoadDIB(int nIDLowColour, int nIDPalette, int nIDHighColour);

protected:
    afx_msg void OnPaint();
    afx_msg void OnPaletteChanged(mfc::CWnd* pFocusWnd);
    afx_msg win::BOOL OnQueryNewPalette();

    DECLARE_MESSAGE_MAP()

private:
    void RealizeOwnPalette(win::BOOL bBackground);

    // The resource is mapped, never copied: these point into it.
    const win::BYTE* m_pDIB = nullptr;
    const win::BYTE* m_pBits = nullptr;
    mfc::CPalette m_palette;
    const win::BITMAPINFO* m_pInfo = nullptr;
};
