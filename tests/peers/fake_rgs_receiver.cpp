// FakeRgsReceiver.dll: the HP RGS receiver's stand-in, registered as the receiver's local
// server and scripted through the state of support/FakeRgsReceiver.h. It serves the receiver's
// interfaces as the client declares them, at the receiver's positions (one type on both sides,
// as the sanitizer's type checks ask). It links the platform library, so BSTRs, handles and
// processes are the host's. Its events come from a thread of its own, as a
// local server's come from the multithreaded apartment.
#include "support/FakeRgsReceiver.h"

#include "connect/launch/KSRGSReceiver.h"

#include "platform/com/Com.h"
#include "platform/com/ComObject.h"
#include "platform/com/OleAuto.h"
#include "platform/process/Process.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

using namespace win;
using kes::test::FakeRgsState;

constexpr CLSID kReceiverClass = CLSID_KSRgsReceiver;
constexpr IID kApplicationIid = IID_IKSRgsReceiverApplication;

namespace {

// Counts the live applications, sessions and factories, and DllCanUnloadNow answers S_OK only at
// zero. The state's liveObjects is a separate count that leaves factories out.
std::atomic<long> g_objects{0};

// A null string becomes an empty one, so a prompt the sink leaves unanswered can still be
// recorded.
std::string Narrow(const WCHAR* text) { return text ? Utf16ToUtf8(text) : std::string(); }

class State;
State& TheState();

class Application;

// One instance is shared by the test, through FakeRgsReceiverControl, and by the COM objects. An
// application's m_lock may be held when this class's lock is taken (Send records that way), so
// m_lock must never be taken while this lock is held, or two threads could wait for each other.
class State final : public FakeRgsState {
public:
    void Reset() override;
    bool Fire(const std::string& step) override;
    bool EndReceiverProcess() override;
    bool ReplaceReceiverProcess() override;

    // Records the call and answers its scripted result.
    HRESULT Answer(const std::string& method, const std::string& record) {
        std::lock_guard<std::mutex> hold(lock);
        // The call is recorded even when its scripted result is a failure. Failures are looked up
        // by the bare method name: an entry for "Connect" applies to each Connect, whatever
        // address and port its record shows.
        records.push_back(record.empty() ? method : record);
        const auto it = failures.find(method);
        return it == failures.end() ? S_OK : it->second;
    }
    void Record(const std::string& line) {
        std::lock_guard<std::mutex> hold(lock);
        records.push_back(line);
    }
    bool StartReceiver() {
        std::lock_guard<std::mutex> hold(lock);
        return StartReceiverLocked();
    }
    void EndReceiver() {
        std::lock_guard<std::mutex> hold(lock);
        EndReceiverLocked();
    }

    // Under lock: the application whose thread sends the events.
    Application* running = nullptr;

private:
    // Overwrites m_process without closing the handle it held, so a caller with a running process
    // must keep the old handle itself, as ReplaceReceiverProcess does. On failure m_process and
    // receiverPid stay as they were.
    bool StartReceiverLocked() {
        if (receiverProgram.empty()) return false;
        // The program is named only by the command line, so the quotes keep a path with blanks in
        // one piece. The string is not const because CreateProcessW may write into the buffer it
        // is given.
        std::u16string line = u"\"" + receiverProgram + u"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return false;
        CloseHandle(info.hThread);
        m_process = info.hProcess;
        receiverPid = info.dwProcessId;
        return true;
    }
    // Does nothing without a process, so it can be called repeatedly. It waits up to ten seconds
    // for the process to end before the pid is cleared, and the state's lock is held all that
    // time, so calls from other threads that record or read the state wait too.
    void EndReceiverLocked() {
        if (!m_process) return;
        TerminateProcess(m_process, 0);
        WaitForSingleObject(m_process, 10000);
        CloseHandle(m_process);
        m_process = nullptr;
        receiverPid = 0;
    }

    HANDLE m_process = nullptr;
};

State& TheState() {
    static State state;  // goes with the library, which COM unloads only once no object lives
    return state;
}

class Session;

// The application: its thread sends the events of its current session.
class Application final : public win::detail::ComObject<IKSRgsReceiverApplication, kApplicationIid> {
public:
    Application() { ++g_objects; Count(1); }

    HRESULT GetVersion(BSTR* version) override {
        const HRESULT hr = TheState().Answer("GetVersion", "");
        if (FAILED(hr)) return hr;
        std::string text;
        {
            // Copied under the lock because Reset can assign a new version from another thread.
            // The BSTR made from the copy is the caller's to free.
            std::lock_guard<std::mutex> hold(TheState().lock);
            text = TheState().version;
        }
        *version = SysAllocString(Utf8ToUtf16(text).c_str());
        return S_OK;
    }
    HRESULT Start() override {
        const HRESULT hr = TheState().Answer("Start", "");
        if (FAILED(hr)) return hr;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // A repeated Start succeeds without a second thread or a second process.
            if (m_started) return S_OK;
            m_started = true;
            // StopThread leaves this flag true; without clearing it, a thread started after a Stop
            // would return from Run at once.
            m_stopping = false;
            m_thread = std::thread([this] { Run(); });
        }
        // The result is not looked at: with an empty receiverProgram no process starts, yet Start
        // succeeds and events are still sent.
        TheState().StartReceiver();
        std::lock_guard<std::mutex> state(TheState().lock);
        // From here Fire finds this application. The pointer holds no reference; StopThread clears
        // it, and the destructor calls StopThread.
        TheState().running = this;
        return S_OK;
    }
    HRESULT Stop() override {
        const HRESULT hr = TheState().Answer("Stop", "");
        if (FAILED(hr)) return hr;
        StopThread();
        return S_OK;
    }
    HRESULT Unused6() override { return E_NOTIMPL; }
    HRESULT SetProperty(BSTR name, BSTR value) override {
        return TheState().Answer("SetProperty", "SetProperty " + Narrow(name) + "=" + Narrow(value));
    }
    HRESULT Unused8() override { return E_NOTIMPL; }
    HRESULT Unused9() override { return E_NOTIMPL; }
    HRESULT CreateSession(IKSRgsReceiverSession** session) override;
    HRESULT Unused11() override { return E_NOTIMPL; }
    HRESULT Unused12() override { return E_NOTIMPL; }
    HRESULT Unused13() override { return E_NOTIMPL; }
    HRESULT Unused14() override { return E_NOTIMPL; }
    HRESULT DisableSplashScreen() override { return TheState().Answer("DisableSplashScreen", ""); }

    // The session's sink, kept under the application's lock so that no event reaches a sink
    // after its removal.
    void SetSink(Session* session, ICoRgreceiverSessionEvents* sink);
    void SessionGone(Session* session);
    // All steps go in under one hold of the lock, so a step from Fire cannot land in the middle of
    // a script. Steps queued before Start wait in the queue until the thread runs.
    void Queue(const std::vector<std::string>& steps) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const std::string& step : steps) m_steps.push_back(step);
        m_wake.notify_all();
    }

private:
    ~Application() override {
        // The thread uses this object without holding a reference, so it must have ended before
        // the members go. No sink is left to release here: each session holds a reference to the
        // application, and the current one drops its sink in SessionGone before giving that
        // reference up.
        StopThread();
        Count(-1);
        --g_objects;
    }
    static void Count(int delta) {
        std::lock_guard<std::mutex> hold(TheState().lock);
        TheState().liveObjects += delta;
    }
    // Serves both Stop and the destructor, and may run twice: the second time there is no thread
    // to join and started is false. Steps not yet sent are dropped.
    void StopThread() {
        std::thread thread;
        bool started = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stopping = true;
            m_steps.clear();
            m_wake.notify_all();
            // Moved out so that the join happens without m_lock. Run needs that lock to wake and
            // see m_stopping, so joining under it would never end.
            thread = std::move(m_thread);
            started = m_started;
            m_started = false;
        }
        if (thread.joinable()) thread.join();
        {
            std::lock_guard<std::mutex> state(TheState().lock);
            // Another application may have started since and taken this place; its entry must
            // stay.
            if (TheState().running == this) TheState().running = nullptr;
        }
        // An application that was created but not started leaves the receiver process alone.
        if (started) TheState().EndReceiver();
    }
    void Run() {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_wake.wait(hold, [this] { return m_stopping || !m_steps.empty(); });
            // Stopping is tested before the queue, so a stop wins over waiting steps.
            if (m_stopping) return;
            const std::string step = m_steps.front();
            m_steps.pop_front();
            // A step that comes up while no sink is set is lost, not kept for a later sink. Since
            // the sink is called with m_lock held, it must not, on this thread, call back into
            // anything that takes that lock, such as Connect or RemoveEventSink.
            if (m_sink) Send(m_sink, step);  // under the lock: a removal waits for it
        }
    }
    static void Send(ICoRgreceiverSessionEvents* sink, const std::string& step) {
        // The first word picks the event and the rest is its argument: "failed 5" calls
        // OnConnectFailed(5), while a bare "failed" passes 0. An unknown name sends nothing.
        const std::size_t blank = step.find(' ');
        const std::string name = step.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : step.substr(blank + 1);
        if (name == "connecting") sink->OnConnecting();
        else if (name == "failed") sink->OnConnectFailed(std::atoi(rest.c_str()));
        else if (name == "connected") sink->OnConnected();
        else if (name == "authenticating") sink->OnAuthenticating();
        else if (name == "authenticated") sink->OnAuthenticated();
        else if (name == "authorizing") sink->OnAuthorizing();
        else if (name == "authorized") sink->OnAuthorized();
        else if (name == "ok") sink->OnConnectionOK();
        else if (name == "warning") sink->OnConnectionWarning();
        else if (name == "disconnect") sink->OnDisconnect();
        else if (name == "credentials") {
            LONG answered = 0;
            BSTR user = nullptr;
            BSTR password = nullptr;
            sink->OnCredentialsPrompt(&answered, &user, &password);
            // What the sink answered is seen by the test only through this record. The strings the
            // sink returned are then freed here, as the caller of a COM method owns its out
            // parameters.
            TheState().Record("credentials " + std::to_string(answered) + " " + Narrow(user) + " " + Narrow(password));
            SysFreeString(user);
            SysFreeString(password);
        } else if (name == "pam") {
            // For "pam 2 Enter code" the rest is "2 Enter code", which gives style 2 and the
            // prompt "Enter code". For "pam 2" there is no second blank, so the prompt is empty.
            const std::size_t at = rest.find(' ');
            const LONG style = std::atoi(rest.substr(0, at).c_str());
            BSTR prompt = SysAllocString(Utf8ToUtf16(at == std::string::npos ? "" : rest.substr(at + 1)).c_str());
            BSTR answer = nullptr;
            sink->OnPamResponse(style, prompt, &answer);
            TheState().Record("pam " + std::to_string(style) + " " + Narrow(answer));
            SysFreeString(prompt);
            SysFreeString(answer);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::string> m_steps;
    std::thread m_thread;
    bool m_stopping = false;
    bool m_started = false;
    Session* m_session = nullptr;        // the current one, under m_lock
    ICoRgreceiverSessionEvents* m_sink = nullptr;  // its sink, one reference held, under m_lock
};

class Session final : public IKSRgsReceiverSession {
public:
    // Starts with one reference, which CreateSession hands to its caller, and keeps the
    // application alive for as long as the session lives.
    explicit Session(Application* application) : m_application(application) {
        m_application->AddRef();
        ++g_objects;
        std::lock_guard<std::mutex> hold(TheState().lock);
        ++TheState().liveObjects;
    }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        // Only IUnknown is answered; asking for the session interface by its IID gives
        // E_NOINTERFACE, so a client gets it from CreateSession.
        if (IsEqualIID(riid, IID_IUnknown)) {
            *object = static_cast<IKSRgsReceiverSession*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // Kept in a local because the object may already be deleted when the count is returned.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT Connect(BSTR address, USHORT port) override {
        HRESULT hr = TheState().Answer("Connect", "Connect " + Narrow(address) + ":" + std::to_string(port));
        // A failure scripted by method name returns here and uses up neither a connect result nor
        // a connect script.
        if (FAILED(hr)) return hr;
        std::vector<std::string> steps;
        {
            std::lock_guard<std::mutex> hold(TheState().lock);
            // Each call that gets here takes one entry from each list that has any. With the
            // results {failure, S_OK} and the scripts {A, B}, the first call fails and discards A,
            // and the second succeeds and queues B. With no results left the call succeeds.
            if (!TheState().connectResults.empty()) {
                hr = TheState().connectResults.front();
                TheState().connectResults.pop_front();
            }
            if (!TheState().connectScripts.empty()) {
                steps = TheState().connectScripts.front();
                TheState().connectScripts.pop_front();
            }
        }
        if (SUCCEEDED(hr)) m_application->Queue(steps);
        return hr;
    }
    HRESULT Disconnect() override {
        const HRESULT hr = TheState().Answer("Disconnect", "");
        // The event comes later from the application's thread, not from within this call.
        if (SUCCEEDED(hr)) m_application->Queue({"disconnect"});
        return hr;
    }
    HRESULT AddEventSink(ICoRgreceiverSessionEvents* sink) override {
        const HRESULT hr = TheState().Answer("AddEventSink", "");
        if (SUCCEEDED(hr)) m_application->SetSink(this, sink);
        return hr;
    }
    HRESULT RemoveEventSink(ICoRgreceiverSessionEvents*) override {
        const HRESULT hr = TheState().Answer("RemoveEventSink", "");
        // The argument is ignored: whatever sink the session has is removed. SetSink waits for
        // m_lock, so an event being delivered finishes first.
        if (SUCCEEDED(hr)) m_application->SetSink(this, nullptr);
        return hr;
    }
    HRESULT Unused7() override { return E_NOTIMPL; }
    HRESULT ShowAuthenticationDialogs(LONG show) override {
        return TheState().Answer("ShowAuthenticationDialogs", "ShowAuthenticationDialogs " + std::to_string(show));
    }
    HRESULT HideAuthenticationDialogs(LONG show) override {
        return TheState().Answer("HideAuthenticationDialogs", "HideAuthenticationDialogs " + std::to_string(show));
    }

private:
    ~Session() {
        // Must precede the Release below, which may destroy the application.
        m_application->SessionGone(this);
        m_application->Release();
        {
            std::lock_guard<std::mutex> hold(TheState().lock);
            --TheState().liveObjects;
        }
        --g_objects;
    }

    std::atomic<ULONG> m_refs{1};
    Application* m_application;
};

HRESULT Application::CreateSession(IKSRgsReceiverSession** session) {
    const HRESULT hr = TheState().Answer("CreateSession", "");
    if (FAILED(hr)) return hr;
    auto* made = new Session(this);
    std::lock_guard<std::mutex> hold(m_lock);
    // The new session takes over as the current one, and the older session's sink is dropped. The
    // older object may live on, but its sink changes are ignored from now on, and steps queued by
    // its Connect go to the new session's sink.
    if (m_sink) m_sink->Release();
    m_sink = nullptr;
    m_session = made;
    *session = made;
    return S_OK;
}

void Application::SetSink(Session* session, ICoRgreceiverSessionEvents* sink) {
    ICoRgreceiverSessionEvents* before = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Only the current session may change the sink; a call from a replaced one has no effect,
        // though its caller still gets success.
        if (session != m_session) return;
        before = m_sink;
        m_sink = sink;
        if (sink) sink->AddRef();
    }
    // Released after m_lock is let go, since a last release runs the sink's own code.
    if (before) before->Release();
}

void Application::SessionGone(Session* session) {
    ICoRgreceiverSessionEvents* sink = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A replaced session must not take away the sink of the one that followed it.
        if (session != m_session) return;
        m_session = nullptr;
        sink = m_sink;
        m_sink = nullptr;
    }
    if (sink) sink->Release();
}

void State::Reset() {
    // Takes the state's lock itself, so it has to run before the lock is taken below. Reset leaves
    // receiverProgram, liveObjects and the running application as they are.
    EndReceiver();
    std::lock_guard<std::mutex> hold(lock);
    connectScripts.clear();
    connectResults.clear();
    failures.clear();
    version = "Receiver 7.7.2.19577";
    records.clear();
}

bool State::Fire(const std::string& step) {
    Application* application = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        application = running;
        if (!application) return false;
        // Keeps the application alive once the lock is let go, in case its client releases it
        // before the step is queued.
        application->AddRef();
    }
    // Not under the state's lock: the event thread records under it while it holds its own.
    application->Queue({step});
    application->Release();
    return true;
}

// Ends only the process: the application stays started and its thread goes on sending events, so a
// test can take the receiver away beneath a live session.
bool State::EndReceiverProcess() {
    std::lock_guard<std::mutex> hold(lock);
    if (!m_process) return false;
    EndReceiverLocked();
    return true;
}

bool State::ReplaceReceiverProcess() {
    std::lock_guard<std::mutex> hold(lock);
    const HANDLE old = m_process;
    // The new process starts before the old one ends, so the two cannot share a pid. If it fails
    // to start, the old one keeps running and nothing changes.
    if (!old || !StartReceiverLocked()) return false;
    const HANDLE started = m_process;
    const DWORD pid = receiverPid;
    // EndReceiverLocked works on m_process and zeroes receiverPid, so the old handle is put back
    // for it and the new values are restored afterwards. With old pid 100 and new pid 200,
    // receiverPid goes 100, 200, 0, 200.
    m_process = old;
    EndReceiverLocked();
    m_process = started;
    receiverPid = pid;
    return true;
}

class Factory final : public win::detail::ComObject<IClassFactory, IID_IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        const HRESULT hr = TheState().Answer("CreateInstance", "");
        if (FAILED(hr)) return hr;
        auto* application = new Application();
        const HRESULT answered = application->QueryInterface(riid, object);
        // Gives up the creating reference: after a successful query the caller's reference
        // remains, and after a failed one this destroys the application.
        application->Release();
        return answered;
    }
    // Keeps no count, so a lock does not hold the library loaded; only live objects do.
    HRESULT LockServer(BOOL) override { return S_OK; }

    Factory() { ++g_objects; }

private:
    ~Factory() override { --g_objects; }
};

}  // namespace

extern "C" {

// The state belongs to the library: the caller must not delete it, nor use it after the library is
// unloaded.
__attribute__((visibility("default"))) FakeRgsState* FakeRgsReceiverControl() { return &TheState(); }

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualCLSID(clsid, kReceiverClass)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory();
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }

}  // extern "C"
