// The broker commands of the agent: one delivery of one event to one broker, and the maker of
// the communicators those deliveries use.
#pragma once
#include "platform/rt/WinTypes.h"

#include <memory>

class CKSBrokerCommunicator;

// A new communicator of the agent for a broker address, with the agent's identity, hardware
// record, metadata and broker trust; the process-wide instance identifier is made first when
// it is still empty. Null when no agent exists or the communicator cannot be made.
std::shared_ptr<CKSBrokerCommunicator> CreateBrokerCommunicator(const win::WCHAR* address, bool autoDiscover);
