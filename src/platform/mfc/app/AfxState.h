// The framework's process state: the application object, the instance handle of the module that
// holds it and the module resources are loaded from.
#pragma once
#include "platform/mfc/app/RuntimeClass.h"

namespace mfc {

class CWinApp;

// The one application object, null before it is made and after it is gone.
CWinApp* AfxGetApp();
// The module of the application object (a program or a shared library); the running program's
// module while there is none.
HINSTANCE AfxGetInstanceHandle();
// The module that templates, strings and pictures are loaded from: the instance handle until a
// resource module (a language library) is set.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE resource);

// One state for the whole process: switching module states has no effect here.
struct AFX_MODULE_STATE {};
AFX_MODULE_STATE* AfxGetStaticModuleState();
AFX_MODULE_STATE* AfxGetModuleState();

namespace detail {
// Called by the application object's constructor and destructor.
void RegisterApp(CWinApp* app, HINSTANCE instance);
void UnregisterApp(CWinApp* app);
}  // namespace detail

}  // namespace mfc

#define AFX_MANAGE_STATE(state) ((void)(state))
