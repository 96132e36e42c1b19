// winscard: the smart-card resource manager, over pcsclite's daemon (pcscd). Reader names are
// UTF-16 here and UTF-8 at the daemon. pcsclite's own types (its DWORD and LONG are 64-bit)
// stay inside the implementation.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

using SCARDCONTEXT = ULONG_PTR;
using LPSCARDCONTEXT = SCARDCONTEXT*;

constexpr DWORD SCARD_SCOPE_USER = 0;
constexpr DWORD SCARD_SCOPE_TERMINAL = 1;
constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

// With *pcchReaders set to this, SCardListReadersW allocates the list and writes its address to
// the LPWSTR that mszReaders points at; SCardFreeMemory gives it back.
constexpr DWORD SCARD_AUTOALLOCATE = 0xFFFFFFFFu;

constexpr LONG SCARD_S_SUCCESS = 0;
constexpr LONG SCARD_F_INTERNAL_ERROR = static_cast<LONG>(0x80100001u);
constexpr LONG SCARD_E_CANCELLED = static_cast<LONG>(0x80100002u);
constexpr LONG SCARD_E_INVALID_HANDLE = static_cast<LONG>(0x80100003u);
constexpr LONG SCARD_E_INVALID_PARAMETER = static_cast<LONG>(0x80100004u);
constexpr LONG SCARD_E_NO_MEMORY = static_cast<LONG>(0x80100006u);
constexpr LONG SCARD_E_INSUFFICIENT_BUFFER = static_cast<LONG>(0x80100008u);
constexpr LONG SCARD_E_UNKNOWN_READER = static_cast<LONG>(0x80100009u);
constexpr LONG SCARD_E_TIMEOUT = static_cast<LONG>(0x8010000Au);
constexpr LONG SCARD_E_INVALID_VALUE = static_cast<LONG>(0x80100011u);
constexpr LONG SCARD_E_NO_SERVICE = static_cast<LONG>(0x8010001Du);
constexpr LONG SCARD_E_SERVICE_STOPPED = static_cast<LONG>(0x8010001Eu);
constexpr LONG SCARD_E_NO_READERS_AVAILABLE = static_cast<LONG>(0x8010002Eu);

constexpr DWORD SCARD_STATE_UNAWARE = 0x0000;
constexpr DWORD SCARD_STATE_IGNORE = 0x0001;
constexpr DWORD SCARD_STATE_CHANGED = 0x0002;
constexpr DWORD SCARD_STATE_UNKNOWN = 0x0004;
constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x0008;
constexpr DWORD SCARD_STATE_EMPTY = 0x0010;
constexpr DWORD SCARD_STATE_PRESENT = 0x0020;
constexpr DWORD SCARD_STATE_ATRMATCH = 0x0040;
constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x0080;
constexpr DWORD SCARD_STATE_INUSE = 0x0100;
constexpr DWORD SCARD_STATE_MUTE = 0x0200;

struct SCARD_READERSTATEW {
    LPCWSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;  // the high 16 bits carry the reader's event count, as on Windows
    DWORD cbAtr;
    BYTE rgbAtr[36];
};
using LPSCARD_READERSTATEW = SCARD_READERSTATEW*;

LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
// Cancels a wait another thread has pending on the context first, and waits for it to return:
// the daemon's client would otherwise block here for as long as that wait lasts.
LONG SCardReleaseContext(SCARDCONTEXT context);
// A multi-string of reader names (groups are ignored). Buffer null: the size in characters,
// terminators included. A short buffer: SCARD_E_INSUFFICIENT_BUFFER and the size.
LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers, LPDWORD readersChars);
// Waits (INFINITE, or milliseconds at the platform's time scale) until a reader's state differs
// from its dwCurrentState; SCARD_E_TIMEOUT, or SCARD_E_CANCELLED after SCardCancel.
LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW readerStates, DWORD readers);
LONG SCardCancel(SCARDCONTEXT context);
LONG SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory);

}  // namespace win
