/*
 * Carries the smart-card calls over to pcsclite, converting between its DWORD-based structures and
 * the plain fixed-width types of the namespace. Result codes go back unchanged for the caller to
 * interpret. No state is kept between calls: the context number that EstablishContext yields has
 * to be passed in again by the caller.
 */
#include "platform/smartcard/PcscLite.h"

#include <PCSC/winscard.h>

#include <cstring>

namespace win::pcsc {

std::int64_t EstablishContext(std::uint64_t scope, Context* context) {
    SCARDCONTEXT handle = 0;
    LONG rv = ::SCardEstablishContext(static_cast<DWORD>(scope), nullptr, nullptr, &handle);
    *context = rv == SCARD_S_SUCCESS ? handle : 0;
    return rv;
}

std::int64_t ReleaseContext(Context context) { return ::SCardReleaseContext(context); }

std::int64_t ListReaders(Context context, std::string& multiString) {
    // The list can grow between the size query and the read; ask again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        LONG rv = ::SCardListReaders(context, nullptr, nullptr, &size);
        if (rv != SCARD_S_SUCCESS) return rv;
        multiString.assign(size, '\0');
        rv = ::SCardListReaders(context, nullptr, multiString.data(), &size);
        if (rv == SCARD_E_INSUFFICIENT_BUFFER) continue;
        if (rv != SCARD_S_SUCCESS) return rv;
        // The second call sets size to the bytes it wrote, so a list that shrank in between leaves
        // no surplus zeros.
        multiString.resize(size);
        return rv;
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
}

std::int64_t GetStatusChange(Context context, std::uint64_t timeout, std::vector<ReaderState>& states) {
    std::vector<SCARD_READERSTATE> native(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        // The native entry borrows the name's buffer, so states must keep its strings untouched
        // until the call returns.
        native[i].szReader = states[i].reader.c_str();
        native[i].dwCurrentState = states[i].currentState;
    }
    LONG rv = ::SCardGetStatusChange(context, static_cast<DWORD>(timeout), native.data(),
                                     static_cast<DWORD>(native.size()));
    for (std::size_t i = 0; i < states.size(); ++i) {
        states[i].eventState = native[i].dwEventState;
        // Caps the length at the 36 bytes of the destination, which lets callers copy atrLength
        // bytes without checking again.
        std::size_t atr = native[i].cbAtr <= sizeof(states[i].atr) ? native[i].cbAtr : sizeof(states[i].atr);
        states[i].atrLength = atr;
        std::memcpy(states[i].atr, native[i].rgbAtr, atr);
    }
    return rv;
}

std::int64_t Cancel(Context context) { return ::SCardCancel(context); }

}  // namespace win::pcsc
