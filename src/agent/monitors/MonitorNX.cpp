/*
 * Puts the shared TCP port watcher on the NX sender's port.
 */
#include "agent/monitors/MonitorNX.h"

MonitorNX::MonitorNX() : MonitorTcpPort(SENDER_NX, CKSString(), 4000) {}
