// The hand-off from a second client instance to the first: the command record in the shared
// block "KSC_COMMAND_PARAMS_BLOCK", written under the mutex "KSC_COMMAND_PARAMS_MUTEX" and
// announced by the auto-reset event "KSC_COMMAND_PARAMS_EVENT". All three admit only the
// account that created them.
#pragma once
#include "connect/app/KSCommandParams.h"
#include "platform/rt/WinTypes.h"

class CKSCommandBlock {
public:
    static constexpr const win::WCHAR* BLOCK_NAME = u"KSC_COMMAND_PARAMS_BLOCK";
    static constexpr const win::WCHAR* EVENT_NAME = u"KSC_COMMAND_PARAMS_EVENT";
    static constexpr const win::WCHAR* MUTEX_NAME = u"KSC_COMMAND_PARAMS_MUTEX";
    // How long either side waits for the other's hold of the mutex.
    static constexpr win::DWORD LOCK_WAIT_MS = 5000;

    CKSCommandBlock() = default;
    ~CKSCommandBlock();
    CKSCommandBlock(const CKSCommandBlock&) = delete;
    CKSCommandBlock& operator=(const CKSCommandBlock&) = delete;

    // The first instance: makes the zero-filled block and its mutex; false with the last error
    // when either cannot be made.
    bool Create();
    // The first instance: makes the event; false with the last error. Without it the block
    // still exists, but no command is ever announced.
    bool CreateParamsEvent();
    // What the monitor waits for; null before Create.
    win::HANDLE GetEvent() const { return m_event; }
    // The monitor's read after the event: a copy of the record taken under the mutex, and the
    // view zeroed so that no password stays in it. False when the mutex was not had in time.
    bool Take(KSCOMMANDPARAMS& params);

    // A second instance: writes the whole record under the mutex and sets the event. False
    // when the first instance's objects are not there or the mutex was not had in time.
    static bool Send(const KSCOMMANDPARAMS& params);

private:
    win::HANDLE m_mapping = nullptr;
    win::HANDLE m_event = nullptr;
    win::HANDLE m_mutex = nullptr;
    void* m_view = nullptr;
};
