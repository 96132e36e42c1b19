// What makes a client dialog resizable: children anchored to points of the client area given in
// percent (CKSResizeLayout), a size grip in the lower right corner (CKSResizeGrip) and the
// tracking limits the dialog reports (CKSResizeLimit). A dialog derives from its base and from
// the three, in the order grip, layout, limit, and names itself as their resizable window.
#pragma once
#include "platform/mfc/controls/ScrollBar.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/window/WinUser.h"

#include <cstdint>
#include <vector>

// A point of the client area in percent of its width and height.
struct KSANCHOR {
    int cx;
    int cy;
    bool operator==(const KSANCHOR&) const = default;
};

inline constexpr KSANCHOR ANCHOR_TOP_LEFT{0, 0};
inline constexpr KSANCHOR ANCHOR_TOP_CENTER{50, 0};
inline constexpr KSANCHOR ANCHOR_TOP_RIGHT{100, 0};
inline constexpr KSANCHOR ANCHOR_MIDDLE_LEFT{0, 50};
inline constexpr KSANCHOR ANCHOR_MIDDLE_CENTER{50, 50};
inline constexpr KSANCHOR ANCHOR_MIDDLE_RIGHT{100, 50};
inline constexpr KSANCHOR ANCHOR_BOTTOM_LEFT{0, 100};
inline constexpr KSANCHOR ANCHOR_BOTTOM_CENTER{50, 100};
inline constexpr KSANCHOR ANCHOR_BOTTOM_RIGHT{100, 100};
// As the bottom-right anchor: the same as the top-left one (the child keeps its size).
inline constexpr KSANCHOR ANCHOR_NONE{-1, -1};

// One anchored child.
struct CKSLayoutInfo {
    win::HWND hWnd = nullptr;
    std::int32_t callbackId = 0;   // 0 for an anchored window
    bool listBox = false;
    bool refresh = false;          // redrawn whole when it moves or changes size
    KSANCHOR topLeft{};
    win::SIZE topLeftMargin{};
    KSANCHOR bottomRight{};
    win::SIZE bottomRightMargin{};
};

class CKSResizeLayout {
public:
    virtual ~CKSResizeLayout() = default;

    void AddAnchor(win::HWND child, KSANCHOR topLeft, KSANCHOR bottomRight = ANCHOR_NONE);
    void AddAnchor(win::UINT childId, KSANCHOR topLeft, KSANCHOR bottomRight = ANCHOR_NONE);
    // Moves every anchored child whose rectangle changes, all in one deferred batch.
    void ArrangeLayout();

    const std::vector<CKSLayoutInfo>& GetLayout() const { return m_layout; }

    virtual bool LikesClipping(win::HWND child);
    virtual bool NeedsRefresh(win::HWND child);
    virtual void GetTotalClientRect(win::RECT* rect);
    virtual bool ArrangeLayoutCallback(CKSLayoutInfo& layout);
    virtual mfc::CWnd* GetResizableWnd() = 0;

private:
    std::vector<CKSLayoutInfo> m_layout;
};

class CKSResizeGrip {
public:
    CKSResizeGrip();
    virtual ~CKSResizeGrip() = default;

    // False when the grip window could not be made (the dialog stays fixed).
    bool CreateSizeGrip();
    // Into the lower right corner, enabled unless the window is maximised.
    void UpdateSizeGrip();

    mfc::CScrollBar& GetGrip() { return m_grip; }
    int GetGripWidth() const { return m_gripWidth; }
    int GetGripHeight() const { return m_gripHeight; }

    virtual mfc::CWnd* GetResizableWnd() = 0;

private:
    static win::LRESULT GripProc(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

    int m_gripWidth;
    int m_gripHeight;
    mfc::CScrollBar m_grip;
    bool m_created = false;
};

class CKSResizeLimit {
public:
    virtual ~CKSResizeLimit() = default;

    void SetMinTrackSize(const win::SIZE& size);
    void SetMaxTrackSize(const win::SIZE& size);
    void SetMaximizedRect(const win::RECT& rect);
    // Fills only what was set; the rest stays as the system filled it.
    void GetMinMaxInfo(win::MINMAXINFO* info) const;

private:
    bool m_maxTrackSet = false;
    bool m_minTrackSet = false;
    bool m_maximizedSet = false;
    win::SIZE m_minTrackSize{};
    win::SIZE m_maxTrackSize{};
    win::POINT m_maximizedPosition{};
    win::SIZE m_maximizedSize{};
};
