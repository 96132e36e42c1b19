/*
 * Maps raw command and result numbers to log names; 0 is SUCCESS as a result but UNKNOWN as a
 * command. The pointers refer to string literals, so callers must not free them.
 */
#include "shared/foundation/CredProvBlock.h"

const win::WCHAR* CredProvCommandName(win::DWORD command) {
    switch (command) {
    case CREDPROV_LOGIN: return u"LOGIN";
    case CREDPROV_LOGOUT: return u"LOGOUT";
    case CREDPROV_LOCK: return u"LOCK";
    case CREDPROV_UNLOCK: return u"UNLOCK";
    default: return u"UNKNOWN";
    }
}

const win::WCHAR* CredProvResultName(win::DWORD result) {
    switch (result) {
    case CREDPROV_SUCCESS: return u"SUCCESS";
    case CREDPROV_LOGON_FAILED: return u"LOGON_FAILED";
    case CREDPROV_MULTIPLE_OPERATION_ERROR: return u"MULTIPLE_OPERATION_ERROR";
    default: return u"UNKNOWN";
    }
}
