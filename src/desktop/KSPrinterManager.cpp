#include "desktop/KSPrinterManager.h"

CKSPrinterManager::CKSPrinterManager(const win::WCHAR* user, const win::WCHAR* domain)
    : m_user(user ? user : u""), m_domain(domain ? domain : u"") {
    win::InitializeCriticalSection(&m_lock);
}

CKSPrinterManager::~CKSPrinterManager() {
    win::DeleteCriticalSection(&m_lock);
    m_connected.clear();
}
