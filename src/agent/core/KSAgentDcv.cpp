#include "agent/core/KSAgent.h"

void CKSAgent::SetDcvSessionName(const CKSString& name) {
    std::lock_guard<std::mutex> guard(m_dcvSessionNameLock);
    m_dcvSessionName = name;
}

CKSString CKSAgent::GetDcvSessionName() {
    std::lock_guard<std::mutex> guard(m_dcvSessionNameLock);
    return m_dcvSessionName;
}
