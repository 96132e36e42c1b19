// The names and size of the credential-provider block and its event, through which the agent
// passes logon, logoff, lock and unlock commands to the credential provider. The agent creates
// or opens both when single sign-on is enabled, zeroes a new block, and lets only LocalSystem in.
// The block's layout belongs to the credential provider's command channel.
#pragma once
#include "platform/rt/WinTypes.h"

constexpr const win::WCHAR* KS_CRED_PROV_MEMORY_BLOCK = u"Global\\KESTROVA_CRED_PROV_MEMORY_BLOCK";
constexpr const win::WCHAR* KS_CRED_PROV_EVENT = u"Global\\KESTROVA_CRED_PROV_EVENT";  // manual reset, initially not set
constexpr win::DWORD KS_CRED_PROV_BLOCK_SIZE = 5136;  // backed by the paging file, read and write
