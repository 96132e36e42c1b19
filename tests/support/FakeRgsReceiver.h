// The stand-in of the HP RGS receiver: a library (tests/peers/fake_rgs_receiver.cpp) registered
// as the receiver's local server under HKEY_CLASSES_ROOT, whose application and session objects
// sit at the receiver's vtable positions. Tests script what each connect request makes it send
// (events from its own thread) and read what it was given through the state its export
// "FakeRgsReceiverControl" hands out; the fixture keeps the library loaded. When its application
// starts it runs a copy of the recording fake viewer as "rgreceiver.exe", and ends it on stop.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/rt/WinError.h"
#include "support/FakeViewer.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kes::test {

class FakeRgsState {
public:
    virtual ~FakeRgsState() = default;
    // Forgets the script and the records, ends a receiver process still running.
    virtual void Reset() = 0;
    // Sends one event step now, from the receiver's thread, to the current session's sink; false
    // when no application runs.
    virtual bool Fire(const std::string& step) = 0;
    // Ends the running receiver process, as when it crashes.
    virtual bool EndReceiverProcess() = 0;
    // Starts another receiver process, then ends the one running, as when the receiver
    // restarts itself.
    virtual bool ReplaceReceiverProcess() = 0;

    std::mutex lock;
    // Under lock. Steps, sent in order after a connect request: "connecting", "failed <code>",
    // "connected", "authenticating", "authenticated", "authorizing", "authorized", "ok",
    // "warning", "disconnect", "credentials" (asks the sink for them), "pam <style> <prompt>".
    std::deque<std::vector<std::string>> connectScripts;  // one entry per connect request
    std::deque<win::HRESULT> connectResults;              // S_OK once none are left
    std::map<std::string, win::HRESULT> failures;         // method name (as recorded) to its result
    std::string version = "Receiver 7.7.2.19577";
    std::u16string receiverProgram;  // Windows path of the copy started as the receiver process
    // What the receiver was asked, one line each: "Start", "Stop", "SetProperty <name>=<value>",
    // "Connect <address>:<port>", "ShowAuthenticationDialogs 1", "HideAuthenticationDialogs 0",
    // "Disconnect", "AddEventSink", "RemoveEventSink", "DisableSplashScreen", and the sink's
    // answers: "credentials <flag> <user> <password>", "pam <style> <answer>".
    std::vector<std::string> records;
    int liveObjects = 0;        // application and session objects
    win::DWORD receiverPid = 0; // of the receiver process running, 0 for none
};

// Registers the fake (as a local server, a second time under a folder of its own when asked),
// places the receiver process's copy and keeps the library loaded; unregistered and reset when
// it goes.
class FakeRgsReceiver {
public:
    FakeRgsReceiver();
    ~FakeRgsReceiver();
    FakeRgsReceiver(const FakeRgsReceiver&) = delete;
    FakeRgsReceiver& operator=(const FakeRgsReceiver&) = delete;

    bool Ready() const { return m_state != nullptr && m_receiver->Installed(); }
    FakeRgsState& State() { return *m_state; }
    // A copy of the records, under the state's lock.
    std::vector<std::string> Records();
    // The records that start with the text.
    std::vector<std::string> Records(const std::string& prefix);
    // Adds one connect request's steps (and the connect call's result).
    void OnConnect(std::vector<std::string> steps, win::HRESULT result = win::S_OK);
    void Fail(const std::string& method, win::HRESULT hr);
    FakeViewer& ReceiverProgram() { return *m_receiver; }

private:
    std::unique_ptr<FakeViewer> m_receiver;
    win::HMODULE m_library = nullptr;
    FakeRgsState* m_state = nullptr;
};

}  // namespace kes::test
