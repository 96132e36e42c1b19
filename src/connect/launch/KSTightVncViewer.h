// The TightVNC viewer: its own registry key, its file class, then its install location.
#pragma once
#include "connect/launch/KSVncViewer.h"

class CKSTightVncViewer : public CKSVncViewer {
public:
    CKSTightVncViewer() : CKSVncViewer(5) {}
    bool Initialize() override;
};
