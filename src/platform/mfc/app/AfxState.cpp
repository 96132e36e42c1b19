/*
 * Keeps the application object and the module handles for the whole process in atomics. The
 * application object registers and unregisters itself, while lookups fall back from the resource
 * module to the instance handle and then to the running program.
 */
#include "platform/mfc/app/AfxState.h"

#include "platform/rt/Module.h"

#include <atomic>

namespace mfc {
namespace {

// Constant-initialised, so an application object made during static initialisation of any
// module finds them ready.
std::atomic<CWinApp*> g_app{nullptr};
std::atomic<HINSTANCE> g_instance{nullptr};
std::atomic<HINSTANCE> g_resource{nullptr};
AFX_MODULE_STATE g_moduleState;

}  // namespace

CWinApp* AfxGetApp() { return g_app.load(); }

HINSTANCE AfxGetInstanceHandle() {
    HINSTANCE instance = g_instance.load();
    return instance != nullptr ? instance : GetModuleHandleW(nullptr);
}

HINSTANCE AfxGetResourceHandle() {
    HINSTANCE resource = g_resource.load();
    return resource != nullptr ? resource : AfxGetInstanceHandle();
}

void AfxSetResourceHandle(HINSTANCE resource) { g_resource.store(resource); }

AFX_MODULE_STATE* AfxGetStaticModuleState() { return &g_moduleState; }
AFX_MODULE_STATE* AfxGetModuleState() { return &g_moduleState; }

void detail::RegisterApp(CWinApp* app, HINSTANCE instance) {
    // The instance goes in first, so a thread that sees the new application also finds its module.
    g_instance.store(instance);
    g_app.store(app);
}

void detail::UnregisterApp(CWinApp* app) {
    CWinApp* expected = app;
    // Clears the state only if this application is still the registered one; after a second one
    // has registered, the exchange fails and the newer entries stay.
    if (g_app.compare_exchange_strong(expected, nullptr)) g_instance.store(nullptr);
}

}  // namespace mfc
