/*
 * Turns a static control into a link by handling messages its parent reflects back to it. CtlColor
 * gives the text its colour and underline and also switches on SS_NOTIFY, so the control must be
 * painted once before clicks arrive. A click or Space ends in OnClicked, which either posts a
 * message to the parent or opens the address; success sets m_bVisited, which the next painting
 * reads. Mouse capture and a focus frame drawn on the parent complete the behaviour.
 */
#include "shared/gui/KSStaticHyperlink.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/gdi/ClientDC.h"
#include "platform/mfc/gdi/Rect.h"
#include "platform/shell/ShellExecute.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

using namespace win;

BEGIN_MESSAGE_MAP(CKSStaticHyperlink, mfc::CStatic)
ON_CONTROL_REFLECT(STN_CLICKED, OnClicked)
ON_WM_CTLCOLOR_REFLECT()
ON_WM_GETDLGCODE()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_CHAR()
ON_WM_NCHITTEST()
ON_WM_MOUSEMOVE()
ON_WM_CAPTURECHANGED()
END_MESSAGE_MAP()

CKSStaticHyperlink::CKSStaticHyperlink() = default;
CKSStaticHyperlink::~CKSStaticHyperlink() = default;

LRESULT CKSStaticHyperlink::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // No tooltip is made for a control on its way out.
    if (m_toolTip.m_hWnd == nullptr && message != WM_DESTROY && message != WM_NCDESTROY) {
        // Done at the first message after the control is attached, and tried again at the next one
        // if creation fails. The address must be set by then, as a later change does not reach the
        // tooltip.
        if (m_toolTip.Create(this)) {
            mfc::CString text;
            const int length = GetWindowTextLength();
            if (length > 0) {
                std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
                GetWindowText(buffer.data(), length + 1);
                text = buffer.c_str();
            }
            // An address that differs from the visible text only in case would tell the user
            // nothing new.
            if (!m_strAddress.IsEmpty() && m_strAddress.CompareNoCase(text) != 0) {
                m_toolTip.SetDelayTime(300);
                m_toolTip.AddTool(this, m_strAddress);
                m_toolTip.Activate(TRUE);
            }
        }
    }
    if (message >= WM_MOUSEMOVE && message <= WM_MBUTTONUP && message != WM_LBUTTONDBLCLK &&
        message != WM_RBUTTONDBLCLK && m_toolTip.m_hWnd != nullptr) {
        // The tooltip expects a whole MSG, so one is put together from the parts at hand and the
        // current cursor position.
        MSG msg{m_hWnd, message, wParam, lParam, 0, {}};
        GetCursorPos(&msg.pt);
        m_toolTip.RelayEvent(&msg);
    }
    return mfc::CStatic::WindowProc(message, wParam, lParam);
}

void CKSStaticHyperlink::OnClicked() {
    // The notify message wins over the address: nothing is opened and the link is not marked
    // visited.
    if (m_nNotifyMessage != 0) {
        if (mfc::CWnd* parent = GetParent()) parent->PostMessage(m_nNotifyMessage, 0, 0);
        return;
    }
    if (m_strAddress.IsEmpty()) {
        const int length = GetWindowTextLength();
        std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
        GetWindowText(buffer.data(), length + 1);
        // Kept from now on, so a later change of the control's text does not change what is
        // opened.
        m_strAddress = buffer.c_str();
    }
    const auto answer = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", m_strAddress, nullptr, nullptr,
                                                                SW_SHOWNORMAL));
    // A failure changes nothing and shows nothing.
    if (answer <= 32) return;
    // Nothing sets this back; the repaint makes CtlColor choose the visited colour.
    m_bVisited = TRUE;
    Invalidate(TRUE);
}

HBRUSH CKSStaticHyperlink::CtlColor(mfc::CDC* pDC, UINT nCtlColor) {
    if (nCtlColor != mfc::CTLCOLOR_STATIC) return nullptr;
    // Clicks are reported only with SS_NOTIFY.
    if ((GetStyle() & SS_NOTIFY) == 0) ModifyStyle(0, SS_NOTIFY);
    // Only texts (left, centred, right) are links; the flags above the type (SS_NOPREFIX) do not
    // make a text something else.
    if ((GetStyle() & SS_TYPEMASK) > SS_RIGHT) return nullptr;
    // Made once from the control's font, or the system font if it has none. A font set later is
    // not picked up.
    if (m_fontUnderline.m_hObject == nullptr) {
        LOGFONTW font{};
        auto own = reinterpret_cast<HFONT>(SendMessage(WM_GETFONT));
        GetObjectW(own != nullptr ? ToGdiObj(own) : GetStockObject(SYSTEM_FONT), sizeof font, &font);
        font.lfUnderline = TRUE;
        m_fontUnderline.CreateFontIndirect(&font);
    }
    pDC->SelectObject(&m_fontUnderline);
    pDC->SetTextColor(m_bVisited ? m_crVisited : m_crLink);
    pDC->SetBkMode(TRANSPARENT);
    // A null brush would mean that the colouring was not handled; the hollow one leaves the
    // background as it is.
    return reinterpret_cast<HBRUSH>(GetStockObject(HOLLOW_BRUSH));
}

// Asks the dialog to pass characters on, without which Space would not reach OnChar.
UINT CKSStaticHyperlink::OnGetDlgCode() { return static_cast<UINT>(DLGC_WANTCHARS); }

void CKSStaticHyperlink::OnChar(UINT nChar, UINT, UINT) {
    if (nChar == u' ') OnClicked();
}

LRESULT CKSStaticHyperlink::OnNcHitTest(mfc::CPoint) {
    // With the capture held, moves keep coming after the cursor has left, which is how OnMouseMove
    // notices it and releases.
    SetCapture();
    return Default();
}

void CKSStaticHyperlink::OnMouseMove(UINT, mfc::CPoint point) {
    // Brought into client coordinates, as the point of the message is.
    mfc::CRect window;
    GetWindowRect(&window);
    ScreenToClient(&window);
    if (window.PtInRect(point))
        ::win::SetCursor(LoadCursorW(mfc::AfxGetInstanceHandle(), MAKEINTRESOURCEW(203)));
    else
        ReleaseCapture();
    Default();
}

void CKSStaticHyperlink::OnCaptureChanged(mfc::CWnd*) { Default(); }

void CKSStaticHyperlink::OnSetFocus(mfc::CWnd*) {
    Default();
    DrawFocusFrame();
}

void CKSStaticHyperlink::OnKillFocus(mfc::CWnd*) {
    Default();
    DrawFocusFrame();
}

// DrawFocusRect inverts: the same frame drawn again takes it away.
void CKSStaticHyperlink::DrawFocusFrame() {
    mfc::CWnd* parent = GetParent();
    // Nothing is drawn while hidden.
    if (parent == nullptr || !IsWindowVisible()) return;
    mfc::CRect frame;
    if ((GetStyle() & SS_TYPEMASK) == SS_LEFT) {
        const int length = GetWindowTextLength();
        std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
        GetWindowText(text.data(), length + 1);
        mfc::CClientDC dc(this);
        HGDIOBJ old = dc.SelectObject(ToGdiObj(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT))));
        GetClientRect(&frame);
        // Only measures: DT_CALCRECT shrinks the frame to the text and draws nothing. Centred and
        // right-aligned texts get the whole control framed.
        dc.DrawText(text.c_str(), length, &frame, DT_CALCRECT | DT_WORDBREAK);
        if (old != nullptr) dc.SelectObject(old);
        ClientToScreen(&frame);
    } else {
        GetWindowRect(&frame);
    }
    frame.InflateRect(1, 1);
    // Both branches leave screen coordinates. The frame reaches one pixel outside the control, so
    // it is drawn on the parent.
    parent->ScreenToClient(&frame);
    mfc::CClientDC dc(parent);
    DrawFocusRect(dc, &frame);
}
