// What the login dialogs need of the running client, answered from its application object:
// the broker communicator the makers were given, the settings, the start switches, the main
// window's connections, its smart-card reader and proximity-card manager. Without that object
// (a program of its own) the manager the makers made and a reader made when first asked for.
#pragma once
#include "connect/dialogs/login/IKSLoginHost.h"

#include <memory>
#include <mutex>

class CKSClientLoginHost : public IKSLoginHost {
public:
    explicit CKSClientLoginHost(CKSBrokerCommunicator& communicator);
    ~CKSClientLoginHost() override;

    CKSBrokerCommunicator& GetCommunicator() override { return m_communicator; }
    CKSSCReader* GetSmartCardReader() override;
    IKSRFIdeasManager* GetRFIdeasManager() override;
    CKSString GetInstallFolder() override;
    CKSString GetConfiguredBrokerAddress() override;
    bool IsShellMode() override;
    bool IsClearUser() override;
    int GetActiveConnectionCount() override;

    // The manager the makers made, borrowed: the client releases its one reference at exit,
    // after its last login dialog.
    void SetRFIdeasManager(IKSRFIdeasManager* manager);

private:
    CKSBrokerCommunicator& m_communicator;
    std::mutex m_lock;
    std::unique_ptr<CKSSCReader> m_reader;
    IKSRFIdeasManager* m_manager = nullptr;
};
