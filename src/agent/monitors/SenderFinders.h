// The nine fixed finders, one per display protocol whose sender has a known home.
#pragma once
#include "agent/monitors/SenderFinder.h"

// The constructor takes no arguments and hands the base class the sender's id and display name, so
// CreateSenderFinders can make the finder without knowing either.
class RGSSenderFinder : public SenderFinder {
public:
    RGSSenderFinder() : SenderFinder(SENDER_HPRGS, u"HP RGS sender") {}
    KSSENDERINFO Find() override;
};

class TGXSenderFinder : public SenderFinder {
public:
    TGXSenderFinder() : SenderFinder(SENDER_TGX, u"TGX Sender") {}
    KSSENDERINFO Find() override;
};

// Shares no registry key or path with the TightVNC finder, so both can report a version on one
// machine.
class TigerVNCSenderFinder : public SenderFinder {
public:
    TigerVNCSenderFinder() : SenderFinder(SENDER_TIGER_VNC, u"TigerVNC") {}
    KSSENDERINFO Find() override;
};

class TightVNCSenderFinder : public SenderFinder {
public:
    TightVNCSenderFinder() : SenderFinder(SENDER_TIGHT_VNC, u"TightVNC") {}
    KSSENDERINFO Find() override;
};

// Has a single place to look, so a zero version from there is the final answer.
class RealVNCSenderFinder : public SenderFinder {
public:
    RealVNCSenderFinder() : SenderFinder(SENDER_REAL_VNC, u"RealVNC") {}
    KSSENDERINFO Find() override;
};

class RDPSenderFinder : public SenderFinder {
public:
    RDPSenderFinder() : SenderFinder(SENDER_RDP, u"RDP") {}
    KSSENDERINFO Find() override;  // the Windows version: RDP comes with Windows
};

class DCVSenderFinder : public SenderFinder {
public:
    DCVSenderFinder() : SenderFinder(SENDER_DCV, u"DCV") {}
    KSSENDERINFO Find() override;
};

// Tries the service, then the 32-bit and the 64-bit program; the first nonzero version wins.
class NXSenderFinder : public SenderFinder {
public:
    NXSenderFinder() : SenderFinder(SENDER_NX, u"NX") {}
    KSSENDERINFO Find() override;
};

class PCoIPSenderFinder : public SenderFinder {
public:
    PCoIPSenderFinder() : SenderFinder(SENDER_PCOIP, u"PCoIP") {}
    KSSENDERINFO Find() override;
};
