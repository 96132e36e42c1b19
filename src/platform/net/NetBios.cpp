/*
 * Refuses every NetBIOS command and the transport enumeration, but first writes the outcome into
 * the caller's own variables, so code that looks only there sees a failure or an empty list.
 */
#include "platform/net/NetBios.h"

#include "platform/rt/WinError.h"

#include <cstdlib>

namespace win {

UCHAR Netbios(PNCB ncb) {
    if (ncb) {
        ncb->ncb_retcode = NRC_ILLCMD;
        ncb->ncb_cmd_cplt = NRC_ILLCMD;
    }
    return NRC_ILLCMD;
}

NET_API_STATUS NetWkstaTransportEnum(LPWSTR, DWORD, LPBYTE* buffer, DWORD, LPDWORD entriesRead, LPDWORD totalEntries,
                                     LPDWORD) {
    // Each output pointer may be null; the null buffer can still go to NetApiBufferFree, since
    // free ignores null.
    if (buffer) *buffer = nullptr;
    if (entriesRead) *entriesRead = 0;
    if (totalEntries) *totalEntries = 0;
    return ERROR_NOT_SUPPORTED;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
    std::free(buffer);  // what the network-management functions hand out is malloc'ed
    return NO_ERROR;
}

}  // namespace win
