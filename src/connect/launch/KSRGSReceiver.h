// The HP RGS receiver's COM interface as the client calls it: its class, the application and
// session objects (only the positions we call carry names; the others hold their places), and
// the session events it sends to the client's sink.
#pragma once
#include "platform/com/Com.h"
#include "platform/com/OleAuto.h"

// Names the receiver's class for CoGetClassObject. The values are part of the receiver's binary
// interface and must match its registration exactly.
inline constexpr win::CLSID CLSID_KSRgsReceiver = {
    0xBBABA498, 0x902E, 0x4685, {0x84, 0x5E, 0x6D, 0x66, 0x92, 0x15, 0xFD, 0xB3}};
// Asked for when the class factory creates the application object.
inline constexpr win::IID IID_IKSRgsReceiverApplication = {
    0x0796BD9F, 0x8F8E, 0x4F91, {0xA9, 0x80, 0x58, 0x50, 0x3E, 0x2F, 0x33, 0xDA}};
// The sink's QueryInterface has to accept this one, or the receiver can't obtain the event
// interface from it.
inline constexpr win::IID IID_ICoRgreceiverSessionEvents = {
    0xBE56BE31, 0xF5EF, 0x48FB, {0x9F, 0x0C, 0x7B, 0xBB, 0x70, 0x54, 0xAB, 0xFF}};

// The events of one receiver session, sent on the receiver's own threads.
struct ICoRgreceiverSessionEvents : win::IUnknown {
    // The number behind a method is its place in the virtual table, where IUnknown takes 0 to 2.
    // The receiver calls by place, so a method added, removed or moved here would make it call the
    // wrong one.
    virtual win::HRESULT OnConnecting() = 0;                       // 3
    virtual win::HRESULT OnConnectFailed(win::LONG code) = 0;      // 4
    virtual win::HRESULT OnConnected() = 0;                        // 5
    virtual win::HRESULT OnAuthenticating() = 0;                   // 6
    virtual win::HRESULT OnAuthenticated() = 0;                    // 7
    virtual win::HRESULT OnAuthorizing() = 0;                      // 8
    virtual win::HRESULT OnAuthorized() = 0;                       // 9
    virtual win::HRESULT OnDisconnect() = 0;                       // 10
    virtual win::HRESULT OnConnectionOK() = 0;                     // 11
    virtual win::HRESULT OnConnectionWarning() = 0;                // 12
    // 13: the answer's texts become the caller's.
    virtual win::HRESULT OnCredentialsPrompt(win::LONG* answered, win::BSTR* user, win::BSTR* password) = 0;
    // 14
    virtual win::HRESULT OnPamResponse(win::LONG style, win::BSTR prompt, win::BSTR* response) = 0;

protected:
    // Not virtual, as a virtual destructor would take places in the table. Being protected, it
    // also stops a delete through the interface; lifetime goes through Release.
    ~ICoRgreceiverSessionEvents() = default;
};

struct IKSRgsReceiverSession : win::IUnknown {
    virtual win::HRESULT Connect(win::BSTR address, win::USHORT port) = 0;        // 3
    virtual win::HRESULT Disconnect() = 0;                                        // 4
    virtual win::HRESULT AddEventSink(ICoRgreceiverSessionEvents* sink) = 0;      // 5
    virtual win::HRESULT RemoveEventSink(ICoRgreceiverSessionEvents* sink) = 0;   // 6
    // Holds place 7. Without it ShowAuthenticationDialogs would move from 8 to 7 and the call
    // would reach another method.
    virtual win::HRESULT Unused7() = 0;
    virtual win::HRESULT ShowAuthenticationDialogs(win::LONG show) = 0;           // 8, with 1
    virtual win::HRESULT HideAuthenticationDialogs(win::LONG show) = 0;           // 9, with 0

protected:
    ~IKSRgsReceiverSession() = default;
};

struct IKSRgsReceiverApplication : win::IUnknown {
    // The returned string belongs to the caller, who frees it with SysFreeString.
    virtual win::HRESULT GetVersion(win::BSTR* version) = 0;                      // 3
    virtual win::HRESULT Start() = 0;                                             // 4
    virtual win::HRESULT Stop() = 0;                                              // 5
    virtual win::HRESULT Unused6() = 0;
    virtual win::HRESULT SetProperty(win::BSTR name, win::BSTR value) = 0;        // 7
    virtual win::HRESULT Unused8() = 0;
    virtual win::HRESULT Unused9() = 0;
    // Hands out a session with a reference that the caller must release.
    virtual win::HRESULT CreateSession(IKSRgsReceiverSession** session) = 0;      // 10
    // The placeholders 11 to 14 keep DisableSplashScreen at 15. Their parameters aren't declared,
    // so they must not be called.
    virtual win::HRESULT Unused11() = 0;
    virtual win::HRESULT Unused12() = 0;
    virtual win::HRESULT Unused13() = 0;
    virtual win::HRESULT Unused14() = 0;
    virtual win::HRESULT DisableSplashScreen() = 0;                               // 15

protected:
    ~IKSRgsReceiverApplication() = default;
};
