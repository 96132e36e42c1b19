#include "agent/rpc/ImageState.h"

#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

namespace {

constexpr const win::WCHAR* kSetupStateKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";

// Reads the state into `state`; false (logged) when the key or the value cannot be read.
bool ReadImageState(CKSString& state) {
    win::WCHAR buffer[128 / sizeof(win::WCHAR)] = {};
    CKSRegistry key;
    bool ok = key.Open(kSetupStateKey, win::HKEY_LOCAL_MACHINE, false, true, true) &&
              key.ReadString(u"ImageState", buffer, sizeof buffer);
    if (!ok) {
        // A value of another type leaves no error of its own.
        long error = key.m_lastError != 0 ? key.m_lastError : win::ERROR_FILE_NOT_FOUND;
        kes::Log::Err(u"Failed to read image state, error {}", error);
        return false;
    }
    state = buffer;
    return true;
}

}  // namespace

CKSString& GetImageState(CKSString& state) {
    if (!ReadImageState(state)) state = u"";
    return state;
}

bool IsImageStateIncomplete(CKSString* state) {
    CKSString read;
    if (!ReadImageState(read)) return true;
    if (state) *state = read;
    return win::_wcsicmp(read, u"IMAGE_STATE_COMPLETE") != 0;
}
