// The agent's commands' messages as information boxes, unless the command line asked for silence.
#pragma once
#include "agent/core/cmdline/ServiceViewer.h"

class ServiceViewerWindows : public ServiceViewer {
public:
    explicit ServiceViewerWindows(bool silent) : m_bSilent(silent) {}
    void Show(const win::WCHAR* caption, const win::WCHAR* text) override;

private:
    bool m_bSilent;
};
