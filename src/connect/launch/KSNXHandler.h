// The viewer of NX resources: the NoMachine NX client or player. Its program is a launcher; the
// desktop's window belongs to another process that shows up later and may come and go while the
// launcher runs, so that process is searched for at the start and again whenever it ends.
#pragma once
#include "connect/launch/KSRemoteViewer.h"

class CKSNXHandler : public CKSRemoteViewer {
public:
    CKSNXHandler();
    ~CKSNXHandler() override;

    bool Initialize() override;
    bool WriteConfigFile(KSCONNECTIONINFO& info, const win::WCHAR* displayName) override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;
    int WaitForExit(win::DWORD milliseconds) override;
    bool KeepsConfigFile() override { return true; }

    // The first id of the newer list that the older one lacks; 0 when none.
    win::DWORD FindFirstNewProcessId(const CKSList<win::DWORD>& older, const CKSList<win::DWORD>& newer);

private:
    // "\"<path>\" --session \"%1\"".
    static CKSString SessionTemplate(const CKSString& path);

    win::HANDLE m_launcher = nullptr;
    CKSString m_clientName = u"nxclient.exe";
    CKSString m_playerName = u"nxplayer.exe";
    CKSString m_playerProcessName = u"nxplayer.bin";
    CKSString m_windowProcessName = u"NXWin.exe";
};
