// What the agent's commands reach of the process's service module: its initialisation with the
// program instance, its debug flag and its exit code.
#pragma once
#include "platform/rt/WinTypes.h"

class CKSAgentService;

class CKSAgentServiceWrapper {
public:
    CKSAgentServiceWrapper(CKSAgentService& module, win::HINSTANCE instance) : m_module(module), m_hInstance(instance) {}

    // The module's Init with its object map (the agent serves no classes) and the instance.
    bool Init();
    void SetDebug(bool debug);
    bool IsDebug() const;
    // The service-specific exit code of the module's status record.
    int GetExitCode();
    CKSAgentService& GetModule() { return m_module; }
    win::HINSTANCE GetInstance() const { return m_hInstance; }

private:
    CKSAgentService& m_module;
    win::HINSTANCE m_hInstance;
};
