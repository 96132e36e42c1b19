// One command of the agent's command line, built from the switches given.
#pragma once
#include <memory>
#include <string>

class ServiceViewer;

struct ServiceCmdParams {
    std::u16string serviceName;
    std::shared_ptr<ServiceViewer> viewer;
    bool debug = false;  // "debug" given
    bool start = false;  // "start" given
};

class ServiceCmd {
public:
    explicit ServiceCmd(const ServiceCmdParams& params)
        : m_serviceName(params.serviceName), m_viewer(params.viewer), m_bDebug(params.debug), m_bStart(params.start) {}
    virtual ~ServiceCmd() = default;
    virtual bool Initialize() { return true; }
    // The process's exit code.
    virtual int Execute() { return 0; }
    bool IsDebug() const { return m_bDebug; }
    bool IsStart() const { return m_bStart; }

protected:
    std::u16string m_serviceName;
    std::shared_ptr<ServiceViewer> m_viewer;
    bool m_bDebug;
    bool m_bStart;
};
