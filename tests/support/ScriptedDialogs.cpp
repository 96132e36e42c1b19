/*
 * Replaces the client's dialogs, status window and two card managers with scripted ones, so that
 * code opening them can run without a user. Constructing a set installs it through
 * KSSetClientDialogs; creating a window then records the arguments as a DialogCall and returns an
 * object holding a reference to the set and the index of that record. Given and Ran add later
 * inputs and modal runs to the record, while results come from answers and choices a test has
 * stored in the set. One lock guards this shared state, and the set must outlive the windows it
 * creates.
 */
#include "support/ScriptedDialogs.h"

#include "platform/process/Process.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/gui/KSHtmlDelegateTable.h"

#include <algorithm>
#include <thread>

namespace kes::test {
namespace {

using namespace win;

// Null gets a text of its own, so a test can tell a null argument from an empty string in the
// record.
std::string Narrow(const WCHAR* text) { return text ? Utf16ToUtf8(text) : std::string("<null>"); }
// Addresses differ from run to run, so the record keeps only whether a pointer was given.
std::string Pointer(const void* p) { return p ? "set" : "null"; }

// Runs f on a thread of its own and waits for it; the thread's id comes back.
template <typename F>
DWORD OnOwnThread(F f) {
    // Written on the new thread and read here only after join, which orders the two accesses. An
    // exception leaving f would end the process, as nothing on that thread catches it.
    DWORD id = 0;
    std::thread thread([&] {
        id = GetCurrentThreadId();
        f();
    });
    thread.join();
    return id;
}

// Combines two sources into one KSLOGONRESULT: what the caller sets beforehand and the LogonAnswer
// copied in at creation. An answer queued after that reaches only a logon dialog created later.
class ScriptedLogon : public IKSLogonDialog {
public:
    ScriptedLogon(ScriptedDialogs& set, std::size_t call, std::int32_t loginType, LogonAnswer answer)
        : m_set(set), m_call(call), m_loginType(loginType), m_answer(std::move(answer)) {}
    // Depends only on the login type given at creation, not on the scripted answer. A type outside
    // 0 to 4, such as 5 or -1, gets 320.
    UINT GetTemplateId() const override {
        switch (m_loginType) {
        case 0:
        case 1:
        case 4:
            return 319;
        case 2:
            return 332;
        case 3:
            return 102;
        default:
            return 320;
        }
    }
    // Kept in the result as well as recorded, because Fill leaves this name in place when the
    // answer has none.
    void SetUserName(const WCHAR* userName) override {
        m_result.m_userName = userName;
        m_set.Given(m_call, "userName", Narrow(userName));
    }
    void SetPassword(const WCHAR* password) override {
        m_result.m_password = password;
        m_set.Given(m_call, "password", password && *password ? "***" : "<none>");
    }
    void SetDomain(const WCHAR* domain) override {
        m_result.m_domain = domain;
        m_set.Given(m_call, "domain", Narrow(domain));
    }
    void SetOverride(bool on) override { m_set.Given(m_call, "override", on ? "1" : "0"); }
    void SetCameFromCard(bool on) override {
        m_result.m_cameFromCard = on;
        m_set.Given(m_call, "cameFromCard", on ? "1" : "0");
    }
    // Login(nullptr, true) is recorded as "password,quiet". Fill runs only when the answer allows
    // a silent login; otherwise the result stays as the setters left it and the caller gets false.
    // SmartCardLogin writes the same "login" entry, so the later of the two calls is the one a
    // test sees.
    bool Login(const CKSList<_KSCertificate>* certificates, bool quiet) override {
        m_set.Given(m_call, "login", std::string(certificates ? "certificates" : "password") + (quiet ? ",quiet" : ""));
        return m_answer.silentLogin && Fill();
    }
    bool SmartCardLogin() override {
        m_set.Given(m_call, "login", "smartcard");
        return m_answer.silentLogin && Fill();
    }
    // The logon data is filled in for IDOK alone, but m_switchToPassword is passed on with
    // whatever result the answer holds, so a test can script leaving the dialog to change the
    // login method.
    INT_PTR DoModal() override {
        m_set.Ran(m_call);
        if (m_answer.modalResult == IDOK) Fill();
        m_result.m_switchToPassword = m_answer.switchToPassword;
        return m_answer.modalResult;
    }
    const KSLOGONRESULT& GetResult() const override { return m_result; }

private:
    // Empty strings in the answer keep what the setters gave, while the other fields are
    // overwritten even by zero. With SetUserName(u"u1") and an answer of empty user name and
    // domain "LAB", the result is u1 in LAB. It returns true so that the login methods can end
    // with it in their condition.
    bool Fill() {
        if (!m_answer.userName.empty()) m_result.m_userName = m_answer.userName;
        if (!m_answer.domain.empty()) m_result.m_domain = m_answer.domain;
        if (!m_answer.password.empty()) m_result.m_password = m_answer.password;
        m_result.m_sessionId = m_answer.sessionId;
        m_result.m_userId = m_answer.userId;
        m_result.m_certificateId = m_answer.certificateId;
        m_result.m_certificateLogin = m_answer.certificateLogin;
        m_result.m_invitationCount = m_answer.invitationCount;
        m_result.m_userPolicy.m_valid = true;
        m_result.m_userPolicy.m_flags = m_answer.policyFlags;
        return true;
    }

    ScriptedDialogs& m_set;
    std::size_t m_call;
    std::int32_t m_loginType;
    LogonAnswer m_answer;
    KSLOGONRESULT m_result;
};

// Records the visible state as a count of Show calls not yet matched by Hide. The count and the
// update switch are atomic because they sit outside the set's lock, which Given takes only for
// writing the record.
class ScriptedStatus : public IKSStatusWindow {
public:
    ScriptedStatus(ScriptedDialogs& set, std::size_t call) : m_set(set), m_call(call) {}
    void Show() override { m_set.Given(m_call, "count", std::to_string(++m_count)); }
    // A Hide without a matching Show is undone: from 0 the count goes to -1, is raised again and
    // "0" is recorded. From 2 it simply records "1".
    void Hide() override {
        long count = --m_count;
        if (count < 0) count = ++m_count;
        m_set.Given(m_call, "count", std::to_string(count));
    }
    void SetStatusText(const WCHAR* text) override {
        // Text arriving while updates are off is dropped, not held back: after EnableUpdates the
        // record still shows the last text set before DisableUpdates, until the next call.
        if (!m_updates) return;
        m_set.Given(m_call, "text", Narrow(CKSString(text)));
    }
    void DisableUpdates() override { m_updates = false; }
    void EnableUpdates() override { m_updates = true; }

private:
    ScriptedDialogs& m_set;
    std::size_t m_call;
    std::atomic<long> m_count{0};
    std::atomic<bool> m_updates{true};
};

// The modal windows without inputs of their own.
template <typename Interface>
class ScriptedModal : public Interface {
public:
    // The window name is the key of the answer queue, so it has to equal the string a test passes
    // to Answer. Dialogs created under the same name draw from the same queue.
    ScriptedModal(ScriptedDialogs& set, std::size_t call, std::string window)
        : m_set(set), m_call(call), m_window(std::move(window)) {}
    // A run uses up one answer, so showing the same dialog twice takes two queued answers; the
    // second run is otherwise cancelled. The run is recorded first, so it counts even when no
    // answer was scripted.
    INT_PTR DoModal() override {
        m_set.Ran(m_call);
        return m_set.NextAnswer(m_window);
    }

protected:
    ScriptedDialogs& m_set;
    std::size_t m_call;
    std::string m_window;
};

// The windows choosing among resources: on IDOK the scripted selection is their choice.
template <typename Interface>
class ScriptedResourceChoice : public ScriptedModal<Interface> {
public:
    using ScriptedModal<Interface>::ScriptedModal;
    INT_PTR DoModal() override {
        const INT_PTR result = ScriptedModal<Interface>::DoModal();
        // The selection is copied at this moment, so a later SelectResources does not alter what
        // GetSelected returns. Any other result leaves the previous choice, which is an empty list
        // on a first run. The this-> is required because m_set belongs to a base that depends on
        // the template parameter.
        if (result == IDOK) m_selected = this->m_set.Selected();
        return result;
    }
    const CKSResourceList& GetSelected() const override { return m_selected; }

private:
    CKSResourceList m_selected;
};

// Delivers the chosen devices straight into the list the caller passed at creation. Only a
// reference to that list is kept, so it must live until DoModal has returned.
class ScriptedDeviceList : public IKSDeviceListDialog {
public:
    ScriptedDeviceList(ScriptedDialogs& set, std::size_t call, CKSList<DWORD>& ids)
        : m_set(set), m_call(call), m_ids(ids) {}
    INT_PTR DoModal() override {
        m_set.Ran(m_call);
        const INT_PTR result = m_set.NextAnswer("deviceList");
        // The ids are appended after whatever the list already holds; with 3 in it and 7 and 8
        // chosen, it ends as 3, 7, 8. Other results leave it alone.
        if (result == IDOK)
            for (DWORD id : m_set.ChosenDevices()) m_ids.AddTail(id);
        return result;
    }
    // Answered from the set at the time of the call and regardless of how the dialog ended; false
    // means that ChooseDevices was given no desktop.
    bool GetSelectedDesktop(CKSResourceContext& desktop) const override { return m_set.ChosenDesktop(desktop); }

private:
    ScriptedDialogs& m_set;
    std::size_t m_call;
    CKSList<DWORD>& m_ids;
};

// Shows nothing and keeps no state of its own: the setters write to the call record, where setting
// a value again replaces the earlier one, and the run and its answer come from ScriptedModal.
class ScriptedMessage : public ScriptedModal<IKSDisplayMessageDialog> {
public:
    using ScriptedModal::ScriptedModal;
    void SetResizable(bool on) override { m_set.Given(m_call, "resizable", on ? "1" : "0"); }
    void SetPlacementKey(const WCHAR* key) override { m_set.Given(m_call, "placement", Narrow(key)); }
    void SetCaption(const WCHAR* caption) override { m_set.Given(m_call, "caption", Narrow(caption)); }
    void SetAddress(const WCHAR* address) override { m_set.Given(m_call, "address", Narrow(address)); }
    // A null table is recorded as "null" with an empty name list, whereas an empty table gives
    // "set" and the same empty list, so a test can tell them apart.
    void SetDelegateTable(CKSHtmlDelegateTable* table) override {
        m_set.Given(m_call, "delegates", Pointer(table));
        // What the page could run: the table's names, in sorted order.
        std::vector<std::string> names;
        // GetNextAssoc moves the position on and makes it null after the last entry, which ends
        // the loop.
        if (table)
            for (POSITION at = table->GetStartPosition(); at;) {
                CKSString name;
                void* value = nullptr;
                table->GetNextAssoc(at, name, value);
                names.push_back(Narrow(name));
            }
        // The table's own order is no basis for a comparison; sorting turns "print" and "close"
        // into "close,print" whichever was added first.
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
        m_set.Given(m_call, "delegateNames", joined);
    }
    void SetBrowserTrust(const WCHAR* caFile, bool ignore) override {
        m_set.Given(m_call, "caFile", Narrow(caFile));
        m_set.Given(m_call, "ignoreCertificateErrors", ignore ? "1" : "0");
    }
    // No file is written; the page goes into the record and the caller is told it succeeded.
    bool WriteMessageFile(const WCHAR* html) override {
        m_set.Given(m_call, "html", Narrow(html));
        return true;
    }
    DWORD GetLastError() const override { return 0; }
};

// Takes its inputs through State instead of setters: the caller fills the structure by reference
// before DoModal, and may read it again afterwards to find what the scripted user changed.
class ScriptedManage : public IKSManageResourceDialog {
public:
    ScriptedManage(ScriptedDialogs& set, std::size_t call) : m_set(set), m_call(call) {}
    KSMANAGERESOURCESTATE& State() override { return m_state; }
    INT_PTR DoModal() override {
        // Recorded at the start of the run, since writes through the State reference cannot be
        // noticed as they happen. The record therefore shows the state as the caller prepared it,
        // before the scripted change below.
        m_set.Given(m_call, "sessionId", Narrow(m_state.m_sessionId));
        m_set.Given(m_call, "userName", Narrow(m_state.m_userName));
        m_set.Given(m_call, "domain", Narrow(m_state.m_domain));
        m_set.Given(m_call, "locationId", Narrow(m_state.m_locationId));
        m_set.Given(m_call, "resources", std::to_string(m_state.m_resources.GetCount()));
        m_set.Given(m_call, "locations", std::to_string(m_state.m_locations.GetCount()));
        m_set.Given(m_call, "loadOnOpen", m_state.m_loadOnOpen ? "1" : "0");
        m_set.Ran(m_call);
        const INT_PTR result = m_set.NextAnswer("manageResource");
        // Applied whatever the result is, so a test can script edits followed by a cancel. It
        // comes before Selected is read, so a change that itself calls SelectResources decides the
        // choice of this very run.
        m_set.ChangeManaged(m_state);
        const CKSResourceList selected = m_set.Selected();
        // Only the first selected resource counts. The list must be tested for being empty before
        // GetHead; with nothing selected, or a result other than IDOK, the earlier choice stays.
        if (result == IDOK && !selected.IsEmpty()) m_chosen = selected.GetHead();
        return result;
    }
    const CKSResourceContext& GetChosenResource() const override { return m_chosen; }

private:
    ScriptedDialogs& m_set;
    std::size_t m_call;
    KSMANAGERESOURCESTATE m_state;
    CKSResourceContext m_chosen;
};

// The getters ask the set each time instead of keeping a copy at the end of DoModal. They answer
// the same after a cancel, and a ChooseInvite made after the run still shows through.
class ScriptedInvite : public ScriptedModal<IKSInviteDialog> {
public:
    using ScriptedModal::ScriptedModal;
    std::int32_t GetChosenUserId() const override { return m_set.ChosenInvite().userId; }
    std::int32_t GetChosenInterval() const override { return m_set.ChosenInvite().interval; }
    CKSString GetNotes() const override { return CKSString(m_set.ChosenInvite().notes.c_str()); }
    bool GetSendEmail() const override { return m_set.ChosenInvite().sendEmail; }
};

class ScriptedViewInvitations : public IKSViewInvitationsDialog {
public:
    ScriptedViewInvitations(ScriptedDialogs& set, std::size_t call) : m_set(set), m_call(call) {}
    INT_PTR DoModal() override {
        m_set.Ran(m_call);
        const INT_PTR result = m_set.NextAnswer("viewInvitations");
        // Copied for any result, so the caller has to judge by the return value whether the choice
        // counts. The copy also gives GetChosenInvitation something to refer to that later calls
        // on the set do not touch.
        m_chosen = m_set.ChosenInvitation();
        return result;
    }
    const KSINVITATIONINFO& GetChosenInvitation() const override { return m_chosen; }

private:
    ScriptedDialogs& m_set;
    std::size_t m_call;
    KSINVITATIONINFO m_chosen;
};

}  // namespace

// ---- managers -------------------------------------------------------------------------------

ScriptedXyLocManager::ScriptedXyLocManager() { KSInitializeCriticalSection(&m_lock); }
ScriptedXyLocManager::~ScriptedXyLocManager() { KSDeleteCriticalSection(&m_lock); }
long ScriptedXyLocManager::AddRef() { return ++m_references; }
// The count is kept in a local because the members are gone after delete. Only heap objects fit
// this scheme, and a caller must not use the pointer after giving up its reference.
long ScriptedXyLocManager::Release() {
    const long count = --m_references;
    if (count == 0) delete this;
    return count;
}
// Follows the scripted outcome, not the current state: the path is there even before Initialize is
// called, and empty once SetInitializeResult(false) was.
CKSString ScriptedXyLocManager::GetLibraryPath() {
    std::lock_guard<std::mutex> guard(m_state);
    return m_initializeResult ? CKSString(u"C:\\Windows\\System32\\etwss.dll") : CKSString();
}
bool ScriptedXyLocManager::IsInitialized() {
    std::lock_guard<std::mutex> guard(m_state);
    return m_initialized;
}
bool ScriptedXyLocManager::IsMonitoring() {
    std::lock_guard<std::mutex> guard(m_state);
    return m_handler != nullptr;
}
// The scripted outcome takes effect only here. SetInitializeResult(false) on an initialized
// manager leaves IsInitialized true until the next Initialize.
bool ScriptedXyLocManager::Initialize() {
    std::lock_guard<std::mutex> guard(m_state);
    m_initialized = m_initializeResult;
    return m_initialized;
}
// Needs a successful Initialize first. There is one handler slot, so starting again replaces the
// earlier handler, and a refused start leaves it as it was.
bool ScriptedXyLocManager::StartMonitoring(KSXYLOCEVENTHANDLER handler) {
    std::lock_guard<std::mutex> guard(m_state);
    if (!handler || !m_initialized) {
        m_lastError = ERROR_NOT_BOUND;
        return false;
    }
    m_handler = handler;
    return true;
}
bool ScriptedXyLocManager::StopMonitoring() {
    std::lock_guard<std::mutex> guard(m_state);
    m_handler = nullptr;
    return true;
}
// On false the three output strings are left untouched. The excluded user is compared exactly,
// including case: with user "u1" set, excluding "u1" fails the call and excluding "U1" does not;
// null excludes nobody.
bool ScriptedXyLocManager::GetAuthenticatedUser(CKSString& userName, CKSString& domain, CKSString& password, bool,
                                                const WCHAR* excludedUser) {
    std::lock_guard<std::mutex> guard(m_state);
    if (!m_initialized || m_user.empty() || (excludedUser && m_user == excludedUser)) return false;
    userName = m_user;
    domain = m_domain;
    password = m_password;
    return true;
}
// True means the password is the one already remembered. If "a" is remembered, "a" returns true,
// while "b" returns false and takes its place. Null is treated as an empty password.
bool ScriptedXyLocManager::UpdatePassword(const WCHAR* password) {
    std::lock_guard<std::mutex> guard(m_state);
    const std::u16string text = password ? password : u"";
    if (text == m_remembered) return true;
    m_remembered = text;
    return false;
}
bool ScriptedXyLocManager::IsLockedState() {
    std::lock_guard<std::mutex> guard(m_state);
    return m_locked;
}
void ScriptedXyLocManager::SetInitializeResult(bool ok) {
    std::lock_guard<std::mutex> guard(m_state);
    m_initializeResult = ok;
}
void ScriptedXyLocManager::SetAuthenticatedUser(const std::u16string& user, const std::u16string& domain,
                                                const std::u16string& password) {
    std::lock_guard<std::mutex> guard(m_state);
    m_user = user;
    m_domain = domain;
    m_password = password;
}
void ScriptedXyLocManager::SetLockedState(bool locked) {
    std::lock_guard<std::mutex> guard(m_state);
    m_locked = locked;
}
// Delivers the event on a thread of its own, as a test may need to prove that the receiver copes
// with a foreign thread. The call returns after the handler has finished, so its effects can be
// checked at once; without a handler it returns false.
bool ScriptedXyLocManager::RaiseEvent(std::int32_t event, std::int32_t trigger, DWORD* thread) {
    KSXYLOCEVENTHANDLER handler;
    {
        std::lock_guard<std::mutex> guard(m_state);
        // Copied out so that the handler runs without the lock. It may then call back,
        // StopMonitoring for instance, which would otherwise block forever on a mutex that is not
        // recursive.
        handler = m_handler;
    }
    if (!handler) return false;
    const DWORD id = OnOwnThread([&] { handler(event, trigger); });
    if (thread) *thread = id;
    return true;
}

ScriptedRFIdeasManager::ScriptedRFIdeasManager(std::string folder) : m_folder(std::move(folder)) {}
ScriptedRFIdeasManager::~ScriptedRFIdeasManager() {
    if (m_cardEvent) CloseHandle(m_cardEvent);
}
long ScriptedRFIdeasManager::AddRef() { return ++m_references; }
long ScriptedRFIdeasManager::Release() {
    const long count = --m_references;
    if (count == 0) delete this;
    return count;
}
// Takes over the reader's presence as it is now. SetReaderPresent(false) later leaves
// IsInitialized true but makes Reconnect fail, which is how a test plays a reader being unplugged.
bool ScriptedRFIdeasManager::Initialize() {
    std::lock_guard<std::mutex> guard(m_state);
    m_initialized = m_present;
    return m_initialized;
}
bool ScriptedRFIdeasManager::IsInitialized() {
    std::lock_guard<std::mutex> guard(m_state);
    return m_initialized;
}
bool ScriptedRFIdeasManager::Reconnect() {
    std::lock_guard<std::mutex> guard(m_state);
    return m_initialized && m_present;
}
bool ScriptedRFIdeasManager::StartMonitor(DWORD) {
    std::lock_guard<std::mutex> guard(m_state);
    if (!m_initialized) return false;
    // Created once and kept across StopMonitor and a new start, so a handle obtained from
    // GetCardEvent stays good until the manager is destroyed. It is an auto-reset event, initially
    // not signaled: one SetEvent lets a single wait through.
    if (!m_cardEvent) m_cardEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_running = true;
    return true;
}
void ScriptedRFIdeasManager::StopMonitor() {
    std::lock_guard<std::mutex> guard(m_state);
    m_running = false;
}
bool ScriptedRFIdeasManager::IsRunning() {
    std::lock_guard<std::mutex> guard(m_state);
    return m_running;
}
CKSString ScriptedRFIdeasManager::GetCardId() {
    std::lock_guard<std::mutex> guard(m_state);
    return CKSString(m_cardId);
}
void ScriptedRFIdeasManager::ClearCardId() {
    std::lock_guard<std::mutex> guard(m_state);
    m_cardId.clear();
}
// Null until StartMonitor has succeeded once. The manager keeps ownership and closes the handle in
// its destructor, so callers must not close it.
HANDLE ScriptedRFIdeasManager::GetCardEvent() {
    std::lock_guard<std::mutex> guard(m_state);
    return m_cardEvent;
}
void ScriptedRFIdeasManager::SetCallback(IKSRFIdeasCallback* callback) {
    std::lock_guard<std::mutex> guard(m_state);
    m_callback = callback;
}
bool ScriptedRFIdeasManager::GetHIDGuid(GUID& guid) {
    std::lock_guard<std::mutex> guard(m_state);
    if (!m_initialized) return false;
    guid = GUID{0x76801f2c, 0x0f1d, 0x4a5b, {0x9e, 0x1f, 0x4e, 0x4d, 0x12, 0x7a, 0x31, 0x5c}};
    return true;
}
void ScriptedRFIdeasManager::SetReaderPresent(bool present) {
    std::lock_guard<std::mutex> guard(m_state);
    m_present = present;
}
// Plays a card held to the reader, on a thread of its own, and returns when the callback is done.
// While the monitor is not running the card goes unnoticed: the result is false and the stored id
// does not change.
bool ScriptedRFIdeasManager::PresentCard(const std::u16string& cardId, DWORD* thread) {
    {
        std::lock_guard<std::mutex> guard(m_state);
        if (!m_running) return false;
    }
    const DWORD id = OnOwnThread([&] {
        IKSRFIdeasCallback* callback;
        HANDLE event;
        {
            // The id is stored before the event is set, so a waiter that wakes up finds it through
            // GetCardId. The lock ends before the callback, which can then call GetCardId or
            // ClearCardId without blocking on it.
            std::lock_guard<std::mutex> guard(m_state);
            m_cardId = cardId;
            callback = m_callback;
            event = m_cardEvent;
        }
        SetEvent(event);
        if (callback) callback->OnCardDetected();
    });
    if (thread) *thread = id;
    return true;
}

// ---- the set ----------------------------------------------------------------------------------

ScriptedDialogs::ScriptedDialogs() { m_previous = KSSetClientDialogs(this); }

// The previous dialogs go back first, so new windows are no longer requested from a set being
// destroyed. Nested sets must therefore end in reverse order of construction. Release gives up
// only the set's own reference; a manager still referenced elsewhere lives on.
ScriptedDialogs::~ScriptedDialogs() {
    KSSetClientDialogs(m_previous);
    if (m_xyloc) m_xyloc->Release();
    if (m_rfideas) m_rfideas->Release();
}

void ScriptedDialogs::AnswerLogon(const LogonAnswer& answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_logons.push_back(answer);
}

// Queues one result for a window name such as "options" or "deviceList"; results are used in the
// order given. Logon dialogs do not look here, they take theirs from AnswerLogon.
void ScriptedDialogs::Answer(const std::string& window, INT_PTR result) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers[window].push_back(result);
}

void ScriptedDialogs::SelectResources(const CKSResourceList& resources) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_selected = resources;
}

void ScriptedDialogs::ChooseDevices(const std::vector<DWORD>& deviceIds, const CKSResourceContext* desktop) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_devices = deviceIds;
    // The flag alone says whether a desktop was chosen. A null pointer clears it and leaves the
    // old m_desktop in place, where ChosenDesktop will not hand it out.
    m_hasDesktop = desktop != nullptr;
    if (desktop) m_desktop = *desktop;
}

std::vector<DialogCall> ScriptedDialogs::Calls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

// Filters the copy made by the other overload. Taking m_lock here as well would block, since that
// overload locks the same mutex.
std::vector<DialogCall> ScriptedDialogs::Calls(const std::string& window) const {
    std::vector<DialogCall> matching;
    for (const DialogCall& call : Calls())
        if (call.window == window) matching.push_back(call);
    return matching;
}

// Lends the manager without adding a reference. The pointer is null before the first
// CreateXyLocManager, and a further call to that method drops the set's hold on the old one.
ScriptedXyLocManager* ScriptedDialogs::XyLoc() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_xyloc;
}

ScriptedRFIdeasManager* ScriptedDialogs::RFIdeas() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rfideas;
}

// Returns an index instead of a pointer or reference, because a later push_back may move the
// records. Entries are only ever appended here, so the index stays right for the life of the set.
std::size_t ScriptedDialogs::Record(const std::string& window, std::map<std::string, std::string> given) {
    std::lock_guard<std::mutex> guard(m_lock);
    DialogCall call;
    call.window = window;
    call.given = std::move(given);
    call.madeOnThread = GetCurrentThreadId();
    m_calls.push_back(std::move(call));
    return m_calls.size() - 1;
}

void ScriptedDialogs::Given(std::size_t call, const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls[call].given[name] = value;
}

// Notes the thread of the latest run, while runs counts them all. Together with madeOnThread this
// lets a test check that a window was created and shown on the same thread.
void ScriptedDialogs::Ran(std::size_t call) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls[call].ranOnThread = GetCurrentThreadId();
    ++m_calls[call].runs;
}

// Without a scripted answer the window behaves as if cancelled, so a forgotten answer does not
// hang the test. Looking up an unknown name adds an empty queue for it.
INT_PTR ScriptedDialogs::NextAnswer(const std::string& window) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto& answers = m_answers[window];
    if (answers.empty()) return IDCANCEL;
    const INT_PTR result = answers.front();
    answers.pop_front();
    return result;
}

LogonAnswer ScriptedDialogs::NextLogon() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_logons.empty()) return LogonAnswer();
    LogonAnswer answer = m_logons.front();
    m_logons.pop_front();
    return answer;
}

CKSResourceList ScriptedDialogs::Selected() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_selected;
}

std::vector<DWORD> ScriptedDialogs::ChosenDevices() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_devices;
}

// The output is written only when the result is true; otherwise the caller's value stays as it
// was.
bool ScriptedDialogs::ChosenDesktop(CKSResourceContext& desktop) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_hasDesktop) desktop = m_desktop;
    return m_hasDesktop;
}

std::unique_ptr<IKSLogonDialog> ScriptedDialogs::CreateLogonDialog(std::int32_t loginType, std::int32_t mode,
                                                                   CKSGeneralPolicy* policy, HANDLE cardEvent,
                                                                   mfc::CWnd* mainDialog) {
    const std::size_t call = Record("logon", {{"loginType", std::to_string(loginType)},
                                              {"mode", std::to_string(mode)},
                                              {"policy", Pointer(policy)},
                                              {"cardEvent", Pointer(cardEvent)},
                                              {"mainDialog", Pointer(mainDialog)}});
    // The logon answer is taken at creation, not in DoModal as for the other modal windows. Of two
    // logon dialogs, the one created first gets the first answer even if it is shown second.
    return std::make_unique<ScriptedLogon>(*this, call, loginType, NextLogon());
}

std::unique_ptr<IKSStatusWindow> ScriptedDialogs::CreateStatusWindow(std::int32_t showDelay, mfc::CWnd* parent) {
    // The count starts as "0" in the record, so a test can read it for a status window that was
    // never shown.
    const std::size_t call =
        Record("status", {{"showDelay", std::to_string(showDelay)}, {"parent", Pointer(parent)}, {"count", "0"}});
    return std::make_unique<ScriptedStatus>(*this, call);
}

std::unique_ptr<IKSBrokerPromptDialog> ScriptedDialogs::CreateBrokerPromptDialog(mfc::CWnd* parent) {
    const std::size_t call = Record("brokerPrompt", {{"parent", Pointer(parent)}});
    return std::make_unique<ScriptedModal<IKSBrokerPromptDialog>>(*this, call, "brokerPrompt");
}

std::unique_ptr<IKSSelectResourceDialog> ScriptedDialogs::CreateSelectResourceDialog(CKSUserContextList& users,
                                                                                     mfc::CWnd* parent) {
    const std::size_t call = Record("selectResource", {{"users", Pointer(&users)}, {"parent", Pointer(parent)}});
    return std::make_unique<ScriptedResourceChoice<IKSSelectResourceDialog>>(*this, call, "selectResource");
}

std::unique_ptr<IKSSelectUSBDesktopDialog> ScriptedDialogs::CreateSelectUSBDesktopDialog(
    const CKSResourceList& desktops, mfc::CWnd* parent) {
    const std::size_t call = Record("selectUSBDesktop",
                                    {{"desktops", std::to_string(desktops.GetCount())}, {"parent", Pointer(parent)}});
    return std::make_unique<ScriptedResourceChoice<IKSSelectUSBDesktopDialog>>(*this, call, "selectUSBDesktop");
}

std::unique_ptr<IKSDeviceListDialog> ScriptedDialogs::CreateDeviceListDialog(std::int32_t mode, USBManager* manager,
                                                                             HANDLE usbEventDone,
                                                                             const CKSResourceList& resources,
                                                                             CKSList<DWORD>& deviceIds,
                                                                             mfc::CWnd* parent) {
    const std::size_t call = Record("deviceList", {{"mode", std::to_string(mode)},
                                                   {"manager", Pointer(manager)},
                                                   {"usbEventDone", Pointer(usbEventDone)},
                                                   {"resources", std::to_string(resources.GetCount())},
                                                   {"parent", Pointer(parent)}});
    // The caller's id list is handed on by reference and not recorded; its content after the run
    // is what a test looks at.
    return std::make_unique<ScriptedDeviceList>(*this, call, deviceIds);
}

std::unique_ptr<IKSDisplayMessageDialog> ScriptedDialogs::CreateDisplayMessageDialog(mfc::CWnd* parent,
                                                                                     bool closeButton,
                                                                                     std::int32_t width,
                                                                                     std::int32_t height) {
    // The close button is recorded by the template it selects: 335 with the button, 137 without.
    const std::size_t call = Record("displayMessage", {{"parent", Pointer(parent)},
                                                       {"template", closeButton ? "335" : "137"},
                                                       {"width", std::to_string(width)},
                                                       {"height", std::to_string(height)}});
    return std::make_unique<ScriptedMessage>(*this, call, "displayMessage");
}

std::unique_ptr<IKSOptionsDialog> ScriptedDialogs::CreateOptionsDialog(CKSMruComboBox& brokerAddresses,
                                                                       mfc::CWnd* parent) {
    const std::size_t call = Record("options", {{"addresses", Pointer(&brokerAddresses)}, {"parent", Pointer(parent)}});
    return std::make_unique<ScriptedModal<IKSOptionsDialog>>(*this, call, "options");
}

// Keeps a reference beside the caller's, so a test can still reach the manager through XyLoc after
// the code under test has released it. Creating another one releases the set's reference to the
// one before.
IKSXyLocManager* ScriptedDialogs::CreateXyLocManager() {
    auto* manager = new ScriptedXyLocManager();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_xyloc) m_xyloc->Release();
    manager->AddRef();  // the set's own
    m_xyloc = manager;
    return manager;
}

IKSRFIdeasManager* ScriptedDialogs::CreateRFIdeasManager(const WCHAR* installFolder) {
    auto* manager = new ScriptedRFIdeasManager(Narrow(installFolder));
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_rfideas) m_rfideas->Release();
    manager->AddRef();
    m_rfideas = manager;
    return manager;
}

void ScriptedDialogs::ChangeManageState(std::function<void(KSMANAGERESOURCESTATE&)> change) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_manageChange = std::move(change);
}

void ScriptedDialogs::ChangeManaged(KSMANAGERESOURCESTATE& state) const {
    std::function<void(KSMANAGERESOURCESTATE&)> change;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Copied so that it runs without m_lock; the function can then call methods of the set,
        // such as SelectResources, that take the same lock.
        change = m_manageChange;
    }
    if (change) change(state);
}

void ScriptedDialogs::ChooseInvite(std::int32_t userId, std::int32_t interval, const std::u16string& notes,
                                   bool sendEmail) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_invite = InviteChoice{userId, interval, notes, sendEmail};
}

ScriptedDialogs::InviteChoice ScriptedDialogs::ChosenInvite() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_invite;
}

void ScriptedDialogs::ChooseInvitation(const KSINVITATIONINFO& invitation) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_invitation = invitation;
}

KSINVITATIONINFO ScriptedDialogs::ChosenInvitation() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_invitation;
}

std::unique_ptr<IKSManageResourceDialog> ScriptedDialogs::CreateManageResourceDialog(const CKSList<CKSString>& domains,
                                                                                     mfc::CWnd* parent) {
    const std::size_t call =
        Record("manageResource", {{"domains", std::to_string(domains.GetCount())}, {"parent", Pointer(parent)}});
    return std::make_unique<ScriptedManage>(*this, call);
}

// Joins the parallel lists into "name=id" pairs. Names A and B with the single id 7 give
// "A=7,B=?": the question mark shows a list that is too short, and avoids reading past its end.
// Surplus ids are not shown.
std::unique_ptr<IKSInviteDialog> ScriptedDialogs::CreateInviteDialog(const KSINVITECHOICES& choices) {
    std::string users, intervals;
    for (std::size_t i = 0; i < choices.m_userNames.size(); ++i)
        users += (i ? "," : "") + Narrow(choices.m_userNames[i]) + "=" +
                 (i < choices.m_userIds.size() ? std::to_string(choices.m_userIds[i]) : "?");
    for (std::size_t i = 0; i < choices.m_intervalTexts.size(); ++i)
        intervals += (i ? "," : "") + Narrow(choices.m_intervalTexts[i]) + "=" +
                     (i < choices.m_intervals.size() ? std::to_string(choices.m_intervals[i]) : "?");
    const std::size_t call = Record("invite", {{"users", users},
                                               {"intervals", intervals},
                                               {"allowEmail", choices.m_allowEmail ? "1" : "0"}});
    return std::make_unique<ScriptedInvite>(*this, call, "invite");
}

std::unique_ptr<IKSViewInvitationsDialog> ScriptedDialogs::CreateViewInvitationsDialog(
    const WCHAR* sessionId, const WCHAR* userName, const std::vector<KSINVITATIONINFO>& invitations,
    mfc::CWnd* parent) {
    const std::size_t call = Record("viewInvitations", {{"sessionId", Narrow(sessionId)},
                                                        {"userName", Narrow(userName)},
                                                        {"invitations", std::to_string(invitations.size())},
                                                        {"parent", Pointer(parent)}});
    return std::make_unique<ScriptedViewInvitations>(*this, call);
}

}  // namespace kes::test
