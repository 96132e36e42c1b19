// RealVNC's enterprise edition: found and started as the RealVNC viewer.
#pragma once
#include "connect/launch/KSRealVncViewer.h"

class CKSRealVncEnterpriseViewer : public CKSRealVncViewer {
public:
    CKSRealVncEnterpriseViewer() : CKSRealVncViewer(4) {}
};
