// The daemon's client library behind winscard, in types of its own width. Only WinSCard.cpp
// uses it: pcsclite's header defines the SCARD_* names as macros, which would clash with ours.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace win::pcsc {

using Context = std::int64_t;

struct ReaderState {
    std::string reader;  // UTF-8
    std::uint64_t currentState = 0;
    std::uint64_t eventState = 0;
    std::uint64_t atrLength = 0;
    unsigned char atr[36] = {};
};

std::int64_t EstablishContext(std::uint64_t scope, Context* context);
std::int64_t ReleaseContext(Context context);
// The names as the daemon lists them, each with its terminator, and the final terminator.
std::int64_t ListReaders(Context context, std::string& multiString);
std::int64_t GetStatusChange(Context context, std::uint64_t timeout, std::vector<ReaderState>& states);
std::int64_t Cancel(Context context);

}  // namespace win::pcsc
