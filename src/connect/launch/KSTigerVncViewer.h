// The TigerVNC viewer, which also accepts the ThinLinc client: the ThinLinc file class, then
// TigerVNC's install locations. It takes the connection file as its one argument.
#pragma once
#include "connect/launch/KSVncViewer.h"

class CKSTigerVncViewer : public CKSVncViewer {
public:
    CKSTigerVncViewer() : CKSVncViewer(7) {}
    bool Initialize() override;
};
