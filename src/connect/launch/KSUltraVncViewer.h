// The UltraVNC viewer: its file class, then its install location.
#pragma once
#include "connect/launch/KSVncViewer.h"

class CKSUltraVncViewer : public CKSVncViewer {
public:
    CKSUltraVncViewer() : CKSVncViewer(6) {}
    bool Initialize() override;
};
