// The framework's site of one embedded control: the client site the control sees, answered
// through interface maps (a derived site's interfaces first, then its bases'), and the sink
// that relays the control's events to the window holding it as CN_EVENT commands.
//
//     class CMySite : public mfc::COleControlSite {
//         ...
//         BEGIN_INTERFACE_PART(UiHandler, win::IDocHostUIHandler)
//             ... the interface's own members ...
//         END_INTERFACE_PART(UiHandler)
//         DECLARE_INTERFACE_MAP()
//     };
//     BEGIN_INTERFACE_MAP(CMySite, mfc::COleControlSite)
//         INTERFACE_PART(CMySite, win::IID_IDocHostUIHandler, UiHandler)
//     END_INTERFACE_MAP()
//
// A part's members reach their site with METHOD_PROLOGUE(CMySite, UiHandler) (pThis). Reference
// counts of every part are the site's; the container deletes the site, whatever its count.
#pragma once
#include "platform/com/DocHost.h"
#include "platform/mfc/app/CmdTarget.h"

namespace mfc {

class COleControlSite;
class COleControlContainer;
}  // namespace mfc

namespace win {
struct IOleObject;
}

namespace mfc {
class CWnd;

struct AFX_INTERFACEMAP_ENTRY {
    const IID* piid;                               // null ends the table
    IUnknown* (*pfnGetPart)(COleControlSite* site);  // the part answering piid
};

struct AFX_INTERFACEMAP {
    const AFX_INTERFACEMAP* (*pfnGetBaseMap)();  // null for the first site class
    const AFX_INTERFACEMAP_ENTRY* pEntry;
};

// An event of the control, relayed to the holding window's OnCmdMsg(control id, CN_EVENT, this).
struct AFX_EVENT {
    DISPID m_dispid;
    DISPPARAMS* m_pDispParams;
    VARIANT* m_pvarResult;
    HRESULT m_hResult;  // what Invoke answers the control; S_OK unless the handler says otherwise
};

constexpr int CN_EVENT = -2;

// One interface part of a site; its IUnknown is the site's.
#define BEGIN_INTERFACE_PART(localClass, baseInterface)                                              \
    class X##localClass : public baseInterface {                                                      \
    public:                                                                                           \
        explicit X##localClass(::mfc::COleControlSite* outer) : m_pOuter(outer) {}                   \
        X##localClass(const X##localClass&) = delete;                                                 \
        X##localClass& operator=(const X##localClass&) = delete;                                      \
        ::win::HRESULT QueryInterface(::win::REFIID iid, void** ppvObj) override {                    \
            return static_cast<::win::HRESULT>(m_pOuter->ExternalQueryInterface(&iid, ppvObj));       \
        }                                                                                             \
        ::win::ULONG AddRef() override { return m_pOuter->ExternalAddRef(); }                         \
        ::win::ULONG Release() override { return m_pOuter->ExternalRelease(); }                       \
        ::mfc::COleControlSite* m_pOuter;

#define END_INTERFACE_PART(localClass) \
    }                                  \
    m_x##localClass{this};             \
    friend class X##localClass;

#define METHOD_PROLOGUE(theClass, localClass) theClass* pThis = static_cast<theClass*>(m_pOuter)

#define DECLARE_INTERFACE_MAP()                               \
public:                                                       \
    static const ::mfc::AFX_INTERFACEMAP* GetThisInterfaceMap(); \
                                                              \
protected:                                                    \
    const ::mfc::AFX_INTERFACEMAP* GetInterfaceMap() const override;

#define BEGIN_INTERFACE_MAP(theClass, baseClass)                                                          \
    const ::mfc::AFX_INTERFACEMAP* theClass::GetInterfaceMap() const { return GetThisInterfaceMap(); }   \
    const ::mfc::AFX_INTERFACEMAP* theClass::GetThisInterfaceMap() {                                      \
        using TheBaseSite = baseClass;                                                                    \
        static const ::mfc::AFX_INTERFACEMAP_ENTRY entries[] = {
#define INTERFACE_PART(theClass, iid, localClass)                                               \
    {&(iid), [](::mfc::COleControlSite* site) -> IUnknown* {                                    \
         return static_cast<IUnknown*>(&static_cast<theClass*>(site)->m_x##localClass);         \
     }},
#define END_INTERFACE_MAP()                                                           \
    {nullptr, nullptr}                                                                \
    }                                                                                 \
    ;                                                                                 \
    static const ::mfc::AFX_INTERFACEMAP map = {&TheBaseSite::GetThisInterfaceMap, entries}; \
    return &map;                                                                      \
    }

class COleControlSite : public CCmdTarget {
public:
    explicit COleControlSite(COleControlContainer* pCtrlCont);
    ~COleControlSite() override;
    COleControlSite(const COleControlSite&) = delete;
    COleControlSite& operator=(const COleControlSite&) = delete;

    // Makes the control: CoCreateInstance, this site as its client site, in-place activation as a
    // child of the container's window over rect, its window attached to pWndCtrl (may be null)
    // with nID, and the sink advised to the control's events. S_OK or the failing step's error,
    // with nothing left behind.
    virtual HRESULT CreateControl(CWnd* pWndCtrl, REFCLSID clsid, LPCWSTR lpszWindowName, DWORD dwStyle,
                                  const RECT& rect, UINT nID);
    // Stops the control: the sink unadvised, the object closed (its window goes) and released.
    void DestroyControl();

    // The site's COM identity: the interface map walked from the most derived class.
    DWORD ExternalQueryInterface(const void* iid, void** ppvObj);
    DWORD ExternalAddRef();
    DWORD ExternalRelease();
    IUnknown* GetInterface(const void* iid);

    COleControlContainer* m_pCtrlCont;
    HWND m_hWnd = nullptr;          // the control's window
    CWnd* m_pWndCtrl = nullptr;     // its object, when the creator gave one
    UINT m_nID = 0;
    win::IOleObject* m_pObject = nullptr;
    DWORD m_dwEventSink = 0;        // the sink's advise cookie, 0 when not advised
    IID m_iidEvents{};              // the control's event interface
    LONG m_dwRef = 1;

    // What the control finds by default, answered after a derived site's parts: the client site,
    // and the document host's handler with the browser's own defaults.
    BEGIN_INTERFACE_PART(OleClientSite, IOleClientSite)
        HRESULT SaveObject() override;
        HRESULT GetMoniker(DWORD assign, DWORD whichMoniker, win::IMoniker** moniker) override;
        HRESULT GetContainer(win::IOleContainer** container) override;
        HRESULT ShowObject() override;
        HRESULT OnShowWindow(BOOL show) override;
        HRESULT RequestNewObjectLayout() override;
    END_INTERFACE_PART(OleClientSite)

    BEGIN_INTERFACE_PART(DocHostUIHandler, win::IDocHostUIHandler)
        HRESULT ShowContextMenu(DWORD id, POINT* point, IUnknown* commandTarget, IDispatch* object) override;
        HRESULT GetHostInfo(win::DOCHOSTUIINFO* info) override;
        HRESULT ShowUI(DWORD id, win::IOleInPlaceActiveObject* activeObject, win::IOleCommandTarget* commandTarget,
                       win::IOleInPlaceFrame* frame, win::IOleInPlaceUIWindow* document) override;
        HRESULT HideUI() override;
        HRESULT UpdateUI() override;
        HRESULT EnableModeless(BOOL enable) override;
        HRESULT OnDocWindowActivate(BOOL activate) override;
        HRESULT OnFrameWindowActivate(BOOL activate) override;
        HRESULT ResizeBorder(const RECT* border, win::IOleInPlaceUIWindow* window, BOOL frameWindow) override;
        HRESULT TranslateAccelerator(LPMSG message, const GUID* group, DWORD commandId) override;
        HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) override;
        HRESULT GetDropTarget(win::IDropTarget* dropTarget, win::IDropTarget** replacement) override;
        HRESULT GetExternal(IDispatch** dispatch) override;
        HRESULT TranslateUrl(DWORD translate, LPWSTR url, LPWSTR* translated) override;
        HRESULT FilterDataObject(win::IDataObject* object, win::IDataObject** replacement) override;
    END_INTERFACE_PART(DocHostUIHandler)

    // The control's events (answered for IDispatch and the event interface; not in the map).
    BEGIN_INTERFACE_PART(EventSink, IDispatch)
        HRESULT GetTypeInfoCount(UINT* count) override;
        HRESULT GetTypeInfo(UINT index, LCID lcid, win::ITypeInfo** info) override;
        HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
        HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       win::EXCEPINFO* exception, UINT* argError) override;
    END_INTERFACE_PART(EventSink)

    static const AFX_INTERFACEMAP* GetThisInterfaceMap();

protected:
    virtual const AFX_INTERFACEMAP* GetInterfaceMap() const;
};

}  // namespace mfc
