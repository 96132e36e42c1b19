// A fake of the XyLoc library "etwss.dll": its 16 WSS entries, and controls for tests (loaded
// into the same process, found with GetProcAddress): the badge record and workstation state it
// reports (also a state that changes after a number of calls), the password or a failure code,
// the results of WSSInit, call counts, and events raised on a thread of its own. Built a second
// time without WSSGetXyLocPwd (FAKE_ETWSS_WITHOUT_GETPWD).
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct UserInfo {
    int keyId;
    char account[256];
    char userName[256];
    int state;
};
static_assert(sizeof(UserInfo) == 520, "the record the client reads");

using Handler = int (*)(int, int);

std::mutex lock;
UserInfo user{};
int changeAfter = -1;   // WSSGetUserInfo calls before the state becomes `laterState`
int laterState = 0;
int userInfoResult = 0;
std::string password;
int passwordResult = 0;
std::string lastKey;
std::vector<int> initResults;   // consumed in order; 0 once empty
std::map<std::string, int> calls;
std::atomic<Handler> handler{nullptr};
thread_local bool onEventThread = false;

void Count(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    ++calls[name];
}

}  // namespace

// ---- controls

EXPORT void FakeWssReset() {
    std::lock_guard<std::mutex> guard(lock);
    user = UserInfo{};
    changeAfter = -1;
    laterState = 0;
    userInfoResult = 0;
    password.clear();
    passwordResult = 0;
    lastKey.clear();
    initResults.clear();
    calls.clear();
    handler = nullptr;
}
EXPORT void FakeWssSetUser(int keyId, const char* account, const char* name, int state) {
    std::lock_guard<std::mutex> guard(lock);
    user.keyId = keyId;
    std::strncpy(user.account, account ? account : "", sizeof user.account - 1);
    std::strncpy(user.userName, name ? name : "", sizeof user.userName - 1);
    user.state = state;
}
// After `count` more WSSGetUserInfo calls the state reads `state`.
EXPORT void FakeWssChangeStateAfter(int count, int state) {
    std::lock_guard<std::mutex> guard(lock);
    changeAfter = count;
    laterState = state;
}
EXPORT void FakeWssSetUserInfoResult(int result) {
    std::lock_guard<std::mutex> guard(lock);
    userInfoResult = result;
}
EXPORT void FakeWssSetPassword(const char* text, int result) {
    std::lock_guard<std::mutex> guard(lock);
    password = text ? text : "";
    passwordResult = result;
}
EXPORT void FakeWssSetInitResults(const int* results, int count) {
    std::lock_guard<std::mutex> guard(lock);
    initResults.assign(results, results + count);
}
EXPORT int FakeWssCalls(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = calls.find(name);
    return found == calls.end() ? 0 : found->second;
}
// The access key of the last WSSGetXyLocPwd call, copied into `out`.
EXPORT void FakeWssLastKey(char* out, int size) {
    std::lock_guard<std::mutex> guard(lock);
    std::strncpy(out, lastKey.c_str(), static_cast<size_t>(size - 1));
    out[size - 1] = 0;
}
// True while the registered handler runs on the library's event thread.
EXPORT int FakeWssOnEventThread() { return onEventThread ? 1 : 0; }
// Calls the registered handler on a thread of the library's own and waits for it; its answer,
// or -1 without a handler.
EXPORT int FakeWssRaiseEvent(int event, int trigger) {
    Handler h = handler.load();
    if (!h) return -1;
    int answer = 0;
    std::thread([&] {
        onEventThread = true;
        answer = h(event, trigger);
        onEventThread = false;
    }).join();
    return answer;
}

// ---- the library's entries

EXPORT int WSSInit(int, int) {
    Count("WSSInit");
    std::lock_guard<std::mutex> guard(lock);
    if (initResults.empty()) return 0;
    const int result = initResults.front();
    initResults.erase(initResults.begin());
    return result;
}
EXPORT int WSSTerminate() {
    Count("WSSTerminate");
    return 0;
}
EXPORT int WSSRegisterEventHandler(Handler h) {
    Count("WSSRegisterEventHandler");
    handler = h;
    return 0;
}
EXPORT int WSSRemoveEventHandler() {
    Count("WSSRemoveEventHandler");
    handler = nullptr;
    return 0;
}
EXPORT int WSSGetUserInfo(UserInfo* info) {
    Count("WSSGetUserInfo");
    std::lock_guard<std::mutex> guard(lock);
    if (changeAfter == 0) user.state = laterState;
    if (changeAfter >= 0) --changeAfter;
    if (userInfoResult != 0) return userInfoResult;
    if (info) *info = user;
    return 0;
}
#ifndef FAKE_ETWSS_WITHOUT_GETPWD
EXPORT int WSSGetXyLocPwd(const char* key, char* buffer) {
    Count("WSSGetXyLocPwd");
    std::lock_guard<std::mutex> guard(lock);
    lastKey = key ? key : "";
    if (passwordResult != 0) return passwordResult;
    std::strncpy(buffer, password.c_str(), 255);
    buffer[255] = 0;
    return 0;
}
#endif
EXPORT int WSSReadParam() { return 0; }
EXPORT int WSSWriteParam() { return 0; }
EXPORT int WSSGetAmbientBadges() { return 0; }
EXPORT int WSSDelete() { return 0; }
EXPORT int WSSDeleteBadges() { return 0; }
EXPORT int WSSReadParamOffline() { return 0; }
EXPORT int WSSWriteParamOffline() { return 0; }
EXPORT int WSSRegisterWindowHandler() { return 0; }
EXPORT int WSSRemoveWindowHandler() { return 0; }
EXPORT int WSSXyLocAuthenticate() { return 0; }
