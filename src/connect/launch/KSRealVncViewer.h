// The RealVNC viewer: the generic search, then RealVNC's own install location. It keeps its
// connection file until it ends.
#pragma once
#include "connect/launch/KSVncViewer.h"

class CKSRealVncViewer : public CKSVncViewer {
public:
    CKSRealVncViewer() : CKSVncViewer(3) {}
    explicit CKSRealVncViewer(std::int32_t type) : CKSVncViewer(type) {}
    bool Initialize() override;
    bool KeepsConfigFile() override { return true; }
};
