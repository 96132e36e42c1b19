// What the login dialogs need of the client program: the broker communicator, the smart-card
// reader and proximity-card manager of the process, the installation folder, the configured
// broker address, the start switches and the running connections.
#pragma once
#include "shared/foundation/KSString.h"

class CKSBrokerCommunicator;
class CKSSCReader;
class IKSRFIdeasManager;

class IKSLoginHost {
public:
    virtual ~IKSLoginHost() = default;

    virtual CKSBrokerCommunicator& GetCommunicator() = 0;
    // The process's reader with its PKCS #11 modules loaded; null when there is none.
    virtual CKSSCReader* GetSmartCardReader() = 0;
    // Borrowed; null when the client has no proximity-card manager.
    virtual IKSRFIdeasManager* GetRFIdeasManager() = 0;
    // Ends in a backslash.
    virtual CKSString GetInstallFolder() = 0;
    // The address the settings name, which a redirect does not change.
    virtual CKSString GetConfiguredBrokerAddress() = 0;
    // The "shell" switch or the machine's RunAsShell setting.
    virtual bool IsShellMode() = 0;
    // The "clearuser" switch.
    virtual bool IsClearUser() = 0;
    // Connections running or being started.
    virtual int GetActiveConnectionCount() = 0;
};
