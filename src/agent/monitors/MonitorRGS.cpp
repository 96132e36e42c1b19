/*
 * Sets the shared TCP port watcher up for RGS, with its own log texts.
 */
#include "agent/monitors/MonitorRGS.h"

MonitorRGS::MonitorRGS() : MonitorTcpPort(SENDER_HPRGS, CKSString(), 42966) {
    m_textName = u"RGS";
    m_connectLine = u"{} session({}) connection detected";
}
