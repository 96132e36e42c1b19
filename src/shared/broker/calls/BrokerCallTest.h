// Test helpers for broker calls against the test broker (tests/peers/broker_stub.py).
#pragma once
#include "platform/file/Path.h"
#include "platform/rt/Root.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "support/BrokerStub.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kes::test {

// Points the communicator at the test broker (or at `address` on its port), trusting the
// broker's certificate authority.
inline void AimAtStub(CKSBrokerCommunicator& communicator, BrokerStub& stub, const std::string& address) {
    KesSSLClientTrust trust;
    trust.caFile = win::ToZPath(stub.CaFile());
    communicator.SetTrust(trust);
    if (!address.empty()) communicator.SetAddress(CKSString(address), stub.Port(), 0, 0, false);
}
inline void AimAtStub(CKSBrokerCommunicator& communicator, BrokerStub& stub) {
    AimAtStub(communicator, stub, stub.Address());
}

// Installs the message secrets this machine shares with the test broker.
inline void InstallStubSecrets(BrokerStub& stub) {
    std::string secrets;
    for (const char* name : {"token_prefix", "token_key", "token_iv", "password_prefix", "password_key", "password_iv"})
        secrets += std::string(name) + "=" + stub.Secret(name) + "\n";
    const std::string path = KSGetMessageSecretsPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << secrets;
    ::chmod(path.c_str(), 0600);
    win::test::RootChanged();  // read again
}

}  // namespace kes::test
