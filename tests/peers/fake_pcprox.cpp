// A fake of the proximity-card reader's library "pcProxAPI.dll": every entry the client binds,
// and controls for tests (loaded into the same process, found with GetProcAddress): card data
// of a bit length presented or removed, USBConnect failing with an error, call counts.
// Built a second time without GetDID (FAKE_PCPROX_WITHOUT_GETDID).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex lock;
unsigned char card[32];
int cardBits = 0;
std::atomic<int> connectFailures{0};   // USBConnect calls still to fail
std::atomic<long> connectError{0};
std::atomic<long> lastError{0};
std::atomic<int> connectCalls{0};
std::atomic<int> disconnectCalls{0};
std::atomic<int> readCalls{0};

}  // namespace

// ---- controls

// Card data of `bits` bits (its bytes little-endian in `data`); 0 bits: no card.
EXPORT void FakeProxSetCard(int bits, const unsigned char* data, int length) {
    std::lock_guard<std::mutex> guard(lock);
    std::memset(card, 0, sizeof card);
    if (data && length > 0) std::memcpy(card, data, length > 32 ? 32 : length);
    cardBits = bits;
}
// The next `count` USBConnect calls fail, GetLastLibErr answering `error`.
EXPORT void FakeProxFailConnect(int count, long error) {
    connectError = error;
    connectFailures = count;
}
EXPORT int FakeProxConnectCalls() { return connectCalls; }
EXPORT int FakeProxDisconnectCalls() { return disconnectCalls; }
EXPORT int FakeProxReadCalls() { return readCalls; }
EXPORT void FakeProxReset() {
    FakeProxSetCard(0, nullptr, 0);
    connectFailures = 0;
    connectError = 0;
    lastError = 0;
    connectCalls = 0;
    disconnectCalls = 0;
    readCalls = 0;
}

// ---- the entries the client relies on

EXPORT short SetDevTypeSrch(short) { return 1; }
EXPORT long USBConnect(long* deviceId) {
    ++connectCalls;
    if (connectFailures > 0) {
        --connectFailures;
        lastError = connectError.load();
        return 0;
    }
    if (deviceId) *deviceId = 1;
    return 1;
}
EXPORT short USBDisconnect() {
    ++disconnectCalls;
    return 1;
}
EXPORT long GetLastLibErr() { return lastError; }
EXPORT short GetActiveID(unsigned char* buffer, short size) {
    ++readCalls;
    std::lock_guard<std::mutex> guard(lock);
    if (buffer && size > 0) std::memcpy(buffer, card, size > 32 ? 32 : size);
    return static_cast<short>(cardBits);
}
EXPORT short GetActiveID32(unsigned char* buffer, short size) { return GetActiveID(buffer, size); }
EXPORT short GetHIDGuid(unsigned char* guid) {
    static const unsigned char kGuid[16] = {0x30, 0x03, 0x5b, 0x4d, 0x33, 0x2e, 0xcf, 0x11,
                                            0x8a, 0x6c, 0x00, 0xaa, 0x00, 0x30, 0x60, 0x10};
    if (guid) std::memcpy(guid, kGuid, 16);
    return 1;
}

// ---- bound but not called

#define BOUND_ONLY(name) \
    EXPORT short name() { return 1; }
BOUND_ONLY(GetLibVersion)
BOUND_ONLY(ComConnect)
BOUND_ONLY(ComConnectPort)
BOUND_ONLY(ComDisconnect)
BOUND_ONLY(ReadCfg)
BOUND_ONLY(WriteCfg)
BOUND_ONLY(ResetFactoryDflts)
BOUND_ONLY(GetFlags)
BOUND_ONLY(SetFlags)
BOUND_ONLY(GetFlags2)
BOUND_ONLY(SetFlags2)
BOUND_ONLY(GetFlags3)
BOUND_ONLY(SetFlags3)
BOUND_ONLY(GetIDBitCnts)
BOUND_ONLY(SetIDBitCnts)
BOUND_ONLY(GetIDDispParms)
BOUND_ONLY(SetIDDispParms)
BOUND_ONLY(GetIDDispParms2)
BOUND_ONLY(SetIDDispParms2)
BOUND_ONLY(GetIDDispParms3)
BOUND_ONLY(SetIDDispParms3)
BOUND_ONLY(GetTimeParms)
BOUND_ONLY(SetTimeParms)
BOUND_ONLY(GetLEDCtrl)
BOUND_ONLY(SetLEDCtrl)
BOUND_ONLY(GetBprRlyCtrl)
BOUND_ONLY(SetBprRlyCtrl)
BOUND_ONLY(SetComSrchRange)
BOUND_ONLY(rf_GetDevType)
BOUND_ONLY(GetDevCnt)
BOUND_ONLY(GetActDev)
BOUND_ONLY(SetActDev)
BOUND_ONLY(GetLUID)
BOUND_ONLY(SetLUID)
#ifndef FAKE_PCPROX_WITHOUT_GETDID
BOUND_ONLY(GetDID)
#endif
BOUND_ONLY(ChkAddArrival)
BOUND_ONLY(ChkDelRemoval)
BOUND_ONLY(GetDevName)
