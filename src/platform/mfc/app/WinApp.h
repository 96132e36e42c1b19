// The framework's application object: one per program (or per shared library that has one),
// made during static initialisation; AfxWinMain runs it.
#pragma once
#include "platform/mfc/app/CommandLineInfo.h"
#include "platform/mfc/app/WinThread.h"

#include <string>

namespace mfc {

constexpr UINT AFX_IDS_APP_TITLE = 57344;

class CWinApp : public CWinThread {
    DECLARE_DYNAMIC(CWinApp)
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;

    // Set by AfxWinInit: the handles, the command line (without the program) and the names. The
    // application's name is string 57344 of the resource module when the constructor got none
    // and the string is there, else the program's file name without its extension.
    HINSTANCE m_hInstance = nullptr;
    LPWSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = 1;
    LPCWSTR m_pszAppName = nullptr;
    LPCWSTR m_pszExeName = nullptr;
    LPCWSTR m_pszHelpFilePath = nullptr;   // the program's path with ".HLP" for its extension
    LPCWSTR m_pszRegistryKey = nullptr;
    LPCWSTR m_pszProfileName = nullptr;

    virtual BOOL InitApplication();
    BOOL InitInstance() override;
    int ExitInstance() override;
    int Run() override;
    BOOL OnIdle(LONG lCount) override;

    // Profile values go under "Software\<key>\<application name>".
    void SetRegistryKey(LPCWSTR lpszRegistryKey);
    void SetRegistryKey(UINT nIDRegistryKey);
    void ParseCommandLine(CCommandLineInfo& rCmdInfo);
    // The help file's request (HELP_CONTEXT for an id) for the main window.
    virtual void WinHelp(DWORD_PTR dwData, UINT nCmd = 0x0001);
    // The application's message box: AfxMessageBox ends here.
    virtual int DoMessageBox(LPCWSTR lpszPrompt, UINT nType, UINT nIDPrompt);
    // Shift+F1: the help mode over the active window (or the main window).
    virtual void OnContextHelp();
    // Shift+F1 starts the help mode; the rest as the thread's.
    BOOL PreTranslateMessage(MSG* pMsg) override;

    void SetCurrentHandles(HINSTANCE hInstance, LPWSTR lpCmdLine, int nCmdShow);

private:
    std::u16string m_appName;
    std::u16string m_exeName;
    std::u16string m_helpPath;
    std::u16string m_registryKey;
    std::u16string m_commandLine;
};

// The application's name for titles ("" before there is an application).
LPCWSTR AfxGetAppName();
BOOL AfxWinInit(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
// A program's entry: InitInstance, then the message loop when it answered TRUE; the exit code.
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);

}  // namespace mfc
