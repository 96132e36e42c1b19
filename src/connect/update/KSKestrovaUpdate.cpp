#include "connect/update/KSKestrovaUpdate.h"

#include "connect/update/KSKestrovaUpdateService.h"
#include "platform/net/Winsock.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/Log.h"

using namespace win;

CKSKestrovaUpdate::~CKSKestrovaUpdate() {
    if (m_bWinsockStarted) WSACleanup();
}

bool CKSKestrovaUpdate::StartWinsock() {
    if (m_bWinsockStarted) return true;
    kes::Log::Inf(u"Initializing Kestrova Update service");
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        kes::Log::Err(u"Socket error: {}, Unable to start winsock", kes::SystemUtils::GetInstance()->GetLastSocketError());
        if (CKSKestrovaUpdateService* service = CKSKestrovaUpdateService::GetInstance())
            service->SetExitCodes(ERROR_SERVICE_SPECIFIC_ERROR, 1);
        return false;
    }
    m_bWinsockStarted = true;
    return true;
}

void CKSKestrovaUpdate::Run() {
    if (!StartWinsock()) return;
}
