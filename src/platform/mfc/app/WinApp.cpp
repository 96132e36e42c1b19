#include "platform/mfc/app/WinApp.h"

#include "platform/file/Path.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/HelpMode.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/input/Input.h"
#include "platform/process/CommandLine.h"
#include "platform/process/Process.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Module.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"

namespace mfc {
namespace {

std::u16string LoadText(UINT id) {
    LPWSTR text = nullptr;
    int length = LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text != nullptr ? std::u16string(text, static_cast<size_t>(length)) : std::u16string();
}

}  // namespace

IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

CWinApp::CWinApp(LPCWSTR lpszAppName) {
    if (lpszAppName != nullptr) {
        m_appName = lpszAppName;
        m_pszAppName = m_appName.c_str();
    }
    // The thread that makes the application object is the one that runs it.
    m_nThreadID = GetCurrentThreadId();
    detail::RegisterApp(this, win::detail::ModuleOfAddress(this));
}

CWinApp::~CWinApp() { detail::UnregisterApp(this); }

void CWinApp::SetCurrentHandles(HINSTANCE hInstance, LPWSTR lpCmdLine, int nCmdShow) {
    m_hInstance = hInstance != nullptr ? hInstance : AfxGetInstanceHandle();
    m_commandLine = lpCmdLine != nullptr ? lpCmdLine : u"";
    m_lpCmdLine = m_commandLine.data();
    m_nCmdShow = nCmdShow;

    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(m_hInstance, path, MAX_PATH);
    std::u16string file = path;
    size_t slash = file.find_last_of(u"\\/");
    std::u16string name = slash == std::u16string::npos ? file : file.substr(slash + 1);
    size_t dot = name.rfind(u'.');
    m_exeName = dot == std::u16string::npos ? name : name.substr(0, dot);
    m_pszExeName = m_exeName.c_str();
    if (m_pszAppName == nullptr) {
        m_appName = LoadText(AFX_IDS_APP_TITLE);
        if (m_appName.empty()) m_appName = m_exeName;
        m_pszAppName = m_appName.c_str();
    }
    if (m_pszHelpFilePath == nullptr) {
        size_t fileDot = file.rfind(u'.');
        if (fileDot != std::u16string::npos && (slash == std::u16string::npos || fileDot > slash)) file.resize(fileDot);
        m_helpPath = file + u".HLP";
        m_pszHelpFilePath = m_helpPath.c_str();
    }
}

BOOL CWinApp::InitApplication() { return TRUE; }
BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return CWinThread::ExitInstance(); }

int CWinApp::Run() { return CWinThread::Run(); }

BOOL CWinApp::OnIdle(LONG lCount) { return CWinThread::OnIdle(lCount); }

void CWinApp::SetRegistryKey(LPCWSTR lpszRegistryKey) {
    m_registryKey = lpszRegistryKey != nullptr ? lpszRegistryKey : u"";
    m_pszRegistryKey = m_registryKey.c_str();
    m_pszProfileName = m_pszAppName;
}

void CWinApp::SetRegistryKey(UINT nIDRegistryKey) { SetRegistryKey(LoadText(nIDRegistryKey).c_str()); }

void CWinApp::ParseCommandLine(CCommandLineInfo& rCmdInfo) {
    // The split takes its first argument for the program, which the command line lacks.
    std::vector<std::u16string> args = SplitCommandLine(u"program " + m_commandLine);
    for (size_t i = 1; i < args.size(); ++i) {
        const std::u16string& arg = args[i];
        BOOL flag = !arg.empty() && (arg[0] == u'-' || arg[0] == u'/');
        rCmdInfo.ParseParam(arg.c_str() + (flag ? 1 : 0), flag, i + 1 == args.size());
    }
}

void CWinApp::WinHelp(DWORD_PTR dwData, UINT nCmd) {
    CWnd* main = AfxGetMainWnd();
    win::WinHelpW(CWnd::SafeHwnd(main), m_pszHelpFilePath, nCmd, dwData);
}

int CWinApp::DoMessageBox(LPCWSTR lpszPrompt, UINT nType, UINT /*nIDPrompt*/) {
    // Owned by the active window of the thread, or the main window, as the framework's boxes are.
    HWND owner = win::GetActiveWindow();
    if (owner == nullptr) owner = CWnd::SafeHwnd(AfxGetMainWnd());
    if (owner != nullptr) owner = GetAncestor(owner, GA_ROOT);
    return MessageBoxW(owner, lpszPrompt, AfxGetAppName(), nType);
}

void CWinApp::OnContextHelp() {
    HWND window = win::GetActiveWindow();
    if (window == nullptr) window = CWnd::SafeHwnd(AfxGetMainWnd());
    AfxRunHelpMode(this, window);
}

BOOL CWinApp::PreTranslateMessage(MSG* pMsg) {
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == static_cast<WPARAM>(VK_F1) &&
        (GetKeyState(VK_SHIFT) & 0x8000) != 0 && (GetKeyState(VK_CONTROL) & 0x8000) == 0) {
        OnContextHelp();
        return TRUE;
    }
    return CWinThread::PreTranslateMessage(pMsg);
}

LPCWSTR AfxGetAppName() {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) return u"";
    if (app->m_pszAppName == nullptr) app->SetCurrentHandles(app->m_hInstance, app->m_lpCmdLine, app->m_nCmdShow);
    return app->m_pszAppName;
}

BOOL AfxWinInit(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPWSTR lpCmdLine, int nCmdShow) {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) return FALSE;
    app->SetCurrentHandles(hInstance, lpCmdLine, nCmdShow);
    return TRUE;
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow) {
    CWinApp* app = AfxGetApp();
    if (app == nullptr || !AfxWinInit(hInstance, hPrevInstance, lpCmdLine, nCmdShow)) return -1;
    app->m_nThreadID = GetCurrentThreadId();
    if (!app->InitApplication()) return app->ExitInstance();
    if (!app->InitInstance()) {
        if (app->m_pMainWnd != nullptr) app->m_pMainWnd->DestroyWindow();
        return app->ExitInstance();
    }
    return app->Run();
}

}  // namespace mfc
