/*
 * Answers questions about the machine's network: its IPv4 and MAC addresses, its host name,
 * whether a LAN adapter is up and whether a TCP port accepts connections; it can also renew DHCP
 * leases. Adapter data comes from IP Helper calls, with other network APIs as a fallback for the
 * MAC address. The address list is kept between calls behind a mutex, and callers receive their
 * own copy. The port checks all end in TryConnect, which opens a connection and closes it again,
 * and the waiting functions repeat their check against a tick-count deadline.
 */
#include "shared/foundation/KSNetwork.h"

#include "platform/net/NetBios.h"
#include "platform/net/Winsock.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>
#include <vector>

namespace {

// What a helper answers when Iphlpapi.dll or its function cannot be bound; callers test for it.
constexpr win::ULONG kNotBound = 232;
constexpr win::DWORD kOutOfMemory = 13859;
constexpr win::UINT kEthernet = win::MIB_IF_TYPE_ETHERNET;
constexpr win::UINT kWireless = win::IF_TYPE_IEEE80211;
const win::WCHAR* const kZeroMac = u"00:00:00:00:00:00";

bool IsLanType(win::UINT type) { return type == kEthernet || type == kWireless; }

// Reads exactly six bytes, so callers must supply that many. The fixed form, such as
// 00:1A:2B:3C:4D:5E, is what makes the comparison with kZeroMac work.
CKSString FormatMac(const win::BYTE* b) {
    CKSString mac;
    mac.Format(u"%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return mac;
}

// Never destroyed: a watcher thread may still ask for the addresses while the process exits.
std::mutex& ListLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

KSNetworkAddressList& ProcessList() {
    static auto* list = new KSNetworkAddressList;
    return *list;
}

// GetAdaptersInfo into a buffer of the given size; null when it fails.
std::unique_ptr<win::BYTE[]> ReadAdaptersInfo(win::ULONG size) {
    std::unique_ptr<win::BYTE[]> buffer(new (std::nothrow) win::BYTE[size]());
    if (!buffer) return nullptr;
    win::ULONG length = size;
    // There is no second try with a larger buffer: a list that does not fit gives null, just like
    // any other error.
    if (win::GetAdaptersInfo(reinterpret_cast<win::PIP_ADAPTER_INFO>(buffer.get()), &length) != win::NO_ERROR) return nullptr;
    return buffer;
}

// A connect under way: select on write and exception sets for up to `milliseconds`.
bool FinishConnect(win::SOCKET s, win::DWORD milliseconds, int* error) {
    ::fd_set writeSet, exceptSet;
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    FD_SET(static_cast<int>(s), &writeSet);
    FD_SET(static_cast<int>(s), &exceptSet);
    // Splits the time into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    win::TIMEVAL timeout{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    const int n = win::select(0, nullptr, &writeSet, &exceptSet, &timeout);
    if (n > 0 && FD_ISSET(static_cast<int>(s), &writeSet) && !FD_ISSET(static_cast<int>(s), &exceptSet)) return true;
    if (n == 0) {
        *error = win::WSAETIMEDOUT;
        return false;
    }
    int e = 0;
    if (n > 0) {
        // The connect's own error (a refusal) is the socket's pending error; the thread's last
        // error still holds the "would block" of the connect call.
        int length = sizeof e;
        if (win::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &length) != 0) e = 0;
    }
    // Reached with 0 when select itself failed or the socket gave no pending error; the thread's
    // last error is then the best answer left.
    if (e == 0) e = win::WSAGetLastError();
    // A failure must not reach the caller as 0 or as "would block", so both are reported as a
    // timeout.
    if (e == 0 || e == win::WSAEWOULDBLOCK) e = win::WSAETIMEDOUT;
    *error = e;
    return false;
}

// One connection attempt to the first address of host:port. timeoutMs 0 connects blocking.
bool TryConnect(const char* host, win::USHORT port, win::DWORD timeoutMs, int* error) {
    // Large enough for the longest port text, "65535", and its terminator.
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    ::addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    win::PADDRINFOA result = nullptr;
    if (win::getaddrinfo(host, service, &hints, &result) != 0 || !result) {
        *error = win::WSAGetLastError();
        return false;
    }
    const win::SOCKET s = win::socket(result->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == win::INVALID_SOCKET) {
        *error = win::WSAGetLastError();
        win::freeaddrinfo(result);
        return false;
    }
    // Has to precede connect: only a non-blocking connect returns at once and leaves the waiting,
    // with its limit, to FinishConnect.
    if (timeoutMs > 0) {
        win::u_long nonBlocking = 1;
        win::ioctlsocket(s, win::FIONBIO, &nonBlocking);
    }
    bool connected = win::connect(s, result->ai_addr, static_cast<int>(result->ai_addrlen)) == 0;
    if (!connected) {
        // Read straight after connect, before another socket call can replace the error.
        const int e = win::WSAGetLastError();
        if (timeoutMs > 0 && e == win::WSAEWOULDBLOCK)
            connected = FinishConnect(s, timeoutMs, error);
        else
            *error = e;
    }
    // The socket is closed on success too, since the attempt only tests whether the port accepts a
    // connection.
    win::closesocket(s);
    win::freeaddrinfo(result);
    return connected;
}

}  // namespace

// Returns the kept list unless a refresh is asked for or the list is empty, so an empty result is
// queried again on the next call. The lock is held through the query and the copying of the
// result, which keeps other threads from seeing a half-built list.
KSNetworkAddressList KSGetNetworkAddresses(bool refresh) {
    std::lock_guard<std::mutex> guard(ListLock());
    KSNetworkAddressList& list = ProcessList();
    if (!refresh && !list.IsEmpty()) return list;
    // Emptied before the query, so a failed refresh returns an empty list instead of old
    // addresses.
    list.RemoveAll();

    // Starts with room for one record. If more is needed, the call reports an overflow and writes
    // the required size into size, which the second call then uses.
    win::ULONG size = sizeof(win::IP_ADAPTER_INFO);
    std::vector<win::BYTE> buffer(size);
    win::DWORD rc = win::GetAdaptersInfo(reinterpret_cast<win::PIP_ADAPTER_INFO>(buffer.data()), &size);
    if (rc == win::ERROR_BUFFER_OVERFLOW) {
        buffer.assign(size, 0);
        rc = win::GetAdaptersInfo(reinterpret_cast<win::PIP_ADAPTER_INFO>(buffer.data()), &size);
    }
    if (rc != win::NO_ERROR) return list;

    for (auto* a = reinterpret_cast<const win::IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
        if (!IsLanType(a->Type)) continue;
        // An adapter with no IPv4 address assigned reports 0.0.0.0.
        if (::strcasecmp(a->IpAddressList.IpAddress.String, "0.0.0.0") == 0) continue;
        if (std::strstr(a->Description, "VMware Virtual Ethernet Adapter")) continue;
        // FormatMac reads six bytes, so hardware addresses of another length are left out.
        if (a->AddressLength != 6) continue;
        KSNetworkAddress record;
        // inet_addr yields network byte order, so address and mask can be combined bit by bit but
        // not compared as ordinary host integers.
        record.address = win::inet_addr(a->IpAddressList.IpAddress.String);
        record.addressText = CKSString(a->IpAddressList.IpAddress.String);
        record.mask = win::inet_addr(a->IpAddressList.IpMask.String);
        record.macText = FormatMac(a->Address);
        list.AddTail(record);
    }
    return list;
}

CKSString KSGetNetworkAddressText(const KSNetworkAddressList& list) {
    CKSString text;
    for (POSITION p = list.GetHeadPosition(); p;) {
        const KSNetworkAddress& a = list.GetNext(p);
        if (!text.IsEmpty()) text += u" ";
        text += a.addressText;
    }
    return text;
}

// Tries three sources in turn and stays with the first that can be read, even when it yields no
// usable address. True therefore means that a source answered; mac may still be empty or all
// zeros. The error code is set only by the NetBIOS step.
bool KSGetMacAddress(CKSString& mac, win::DWORD* error) {
    mac.Empty();
    if (error) *error = 0;

    // Room for 33 adapter records.
    if (auto buffer = ReadAdaptersInfo(23232)) {
        for (auto* a = reinterpret_cast<const win::IP_ADAPTER_INFO*>(buffer.get()); a; a = a->Next) {
            mac = FormatMac(a->Address);
            // Stops at the first address that is not all zeros; if there is none, mac keeps the
            // zero text.
            if (mac != CKSString(kZeroMac)) break;
        }
        return true;
    }

    // The network transports, then NetBIOS, for machines whose adapter list cannot be read.
    win::LPBYTE transports = nullptr;
    win::DWORD read = 0, total = 0;
    if (win::NetWkstaTransportEnum(nullptr, 0, &transports, 0xFFFFFFFFu, &read, &total, nullptr) == win::NO_ERROR) {
        auto* t = reinterpret_cast<const win::WKSTA_TRANSPORT_INFO_0*>(transports);
        for (win::DWORD i = 0; t && i < read; ++i) {
            const std::string address = t[i].wkti0_transport_address ? win::Utf16ToUtf8(t[i].wkti0_transport_address) : "";
            unsigned short b[6] = {};
            // The transport address is expected as bare hex digits: "001A2B3C4D5E" gives the six
            // values 00, 1A, 2B, 3C, 4D and 5E. Text that does not yield six values is skipped.
            if (std::sscanf(address.c_str(), "%2hx%2hx%2hx%2hx%2hx%2hx", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
                continue;
            const win::BYTE bytes[6] = {static_cast<win::BYTE>(b[0]), static_cast<win::BYTE>(b[1]), static_cast<win::BYTE>(b[2]),
                                        static_cast<win::BYTE>(b[3]), static_cast<win::BYTE>(b[4]), static_cast<win::BYTE>(b[5])};
            mac = FormatMac(bytes);
            if (mac != CKSString(kZeroMac)) break;
        }
        // The enumeration allocated this buffer, so it must be released with the matching network
        // API call, not with delete.
        win::NetApiBufferFree(transports);
        return true;
    }

    win::LANA_ENUM lanas{};
    win::NCB ncb{};
    ncb.ncb_command = win::NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<win::UCHAR*>(&lanas);
    ncb.ncb_length = 256;
    win::UCHAR rc = win::Netbios(&ncb);
    if (rc != win::NRC_GOODRET) {
        if (error) *error = rc;
        return false;
    }
    for (int i = 0; i < lanas.length; ++i) {
        ncb = win::NCB{};
        // NetBIOS wants an adapter reset before other commands are issued on it. The control block
        // is cleared before each command so that no field of the previous one carries over.
        ncb.ncb_command = win::NCBRESET;
        ncb.ncb_lana_num = lanas.lana[i];
        if ((rc = win::Netbios(&ncb)) != win::NRC_GOODRET) {
            if (error) *error = rc;
            return false;
        }
        win::UCHAR status[600] = {};
        ncb = win::NCB{};
        ncb.ncb_command = win::NCBASTAT;
        ncb.ncb_lana_num = lanas.lana[i];
        // NetBIOS names are padded with spaces to their full length; the asterisk written over the
        // first one asks for the status of the local adapter.
        std::memset(ncb.ncb_callname, ' ', win::NCBNAMSZ);
        ncb.ncb_callname[0] = '*';
        ncb.ncb_buffer = status;
        ncb.ncb_length = sizeof status;
        if ((rc = win::Netbios(&ncb)) != win::NRC_GOODRET) {
            if (error) *error = rc;
            return false;
        }
        const auto* adapter = reinterpret_cast<const win::ADAPTER_STATUS*>(status);
        if (adapter->adapter_type != 0xFE && adapter->adapter_type != 0xFF) continue;
        mac = FormatMac(adapter->adapter_address);
        if (mac != CKSString(kZeroMac)) break;
    }
    return true;
}

// Copies at most size - 1 characters and always terminates a usable buffer. A full address takes
// 17 characters, so size must be 18 or more; with 10, the caller gets the first 9. A null buffer
// still returns the lookup's result.
bool KSGetMacAddress(win::WCHAR* buffer, int size, win::DWORD* error) {
    CKSString mac;
    if (!KSGetMacAddress(mac, error)) return false;
    if (buffer && size > 0) {
        const int n = std::min(mac.GetLength(), size - 1);
        std::memcpy(buffer, static_cast<const win::WCHAR*>(mac), static_cast<std::size_t>(n) * sizeof(win::WCHAR));
        buffer[n] = 0;
    }
    return true;
}

bool KSGetAdapterMacAddress(const win::WCHAR* description, CKSString& mac) {
    // Room for 32 adapter records.
    auto buffer = ReadAdaptersInfo(22528);
    if (!buffer) return false;
    for (auto* a = reinterpret_cast<const win::IP_ADAPTER_INFO*>(buffer.get()); a; a = a->Next) {
        // Written before the description is compared, so after a false return mac may hold the
        // address of an adapter that did not match. Callers must go by the return value.
        mac = FormatMac(a->Address);
        if (description && CKSString(a->Description) == CKSString(description)) return true;
    }
    return false;
}

bool KSGetFullHostName(CKSString& name) {
    win::WSADATA data;
    if (win::WSAStartup(win::MAKEWORD(2, 2), &data) != 0) return false;
    bool ok = false;
    char host[256] = {};
    if (win::gethostname(host, sizeof host) == 0) {
        if (win::HOSTENT* entry = win::gethostbyname(host)) {
            // The host entry belongs to Winsock, so its name is taken before WSACleanup. On
            // failure the caller's string is left as it was.
            name = CKSString(entry->h_name);
            ok = true;
        }
    }
    win::WSACleanup();
    return ok;
}

// Cuts a port off a host text. "server:8080" gives "server", and "[::1]:443" gives "::1". A null
// pointer gives an empty string.
CKSString KSGetHostPart(const win::WCHAR* text) {
    if (!text) return CKSString();
    const CKSString whole(text);
    if (whole.GetLength() > 0 && whole.GetAt(0) == u'[') {
        const int close = whole.Find(u']');
        // With "[::1]:443" the bracket is found at 4, so three characters are taken from position
        // 1. Without a closing bracket the text comes back unchanged.
        return close > 0 ? whole.Mid(1, close - 1) : whole;
    }
    const int colon = whole.Find(u':');
    if (colon < 0) return whole;
    if (whole.Find(u':', colon + 1) >= 0) return whole;  // a bare IPv6 address has no port to cut
    return whole.Left(colon);
}

win::ULONG KSGetAdaptersAddresses(win::ULONG family, win::ULONG flags, win::PVOID reserved,
                                  win::PIP_ADAPTER_ADDRESSES addresses, win::ULONG* size) {
    using Fn = win::ULONG (*)(win::ULONG, win::ULONG, win::PVOID, win::PIP_ADAPTER_ADDRESSES, win::ULONG*);
    win::HMODULE module = win::LoadLibraryW(u"Iphlpapi.dll");
    if (!module) return kNotBound;
    auto fn = win::ProcCast<Fn>(win::GetProcAddress(module, "GetAdaptersAddresses"));
    const win::ULONG result = fn ? fn(family, flags, reserved, addresses, size) : kNotBound;
    // FreeLibrary may change the thread's last error, so it is saved and put back;
    // KSWaitForNetwork reads it after a failed size query.
    const win::DWORD lastError = win::GetLastError();
    win::FreeLibrary(module);
    win::SetLastError(lastError);
    return result;
}

bool KSCancelIPChangeNotify(win::LPOVERLAPPED overlapped) {
    using Fn = win::BOOL (*)(win::LPOVERLAPPED);
    win::HMODULE module = win::LoadLibraryW(u"Iphlpapi.dll");
    if (!module) return false;
    auto fn = win::ProcCast<Fn>(win::GetProcAddress(module, "CancelIPChangeNotify"));
    // False covers both a function that could not be bound and a cancel that was refused.
    const bool result = fn && fn(overlapped);
    win::FreeLibrary(module);
    return result;
}

bool KSTestTcpConnection(const char* host, win::USHORT port, int timeoutSeconds, int* socketError) {
    int error = 0;
    // Zero or a negative number of seconds becomes 0, which makes TryConnect block for as long as
    // the system's own connect takes.
    const win::DWORD timeoutMs = timeoutSeconds > 0 ? static_cast<win::DWORD>(timeoutSeconds) * 1000 : 0;
    if (TryConnect(host, port, timeoutMs, &error)) return true;
    if (socketError) *socketError = error;
    return false;
}

bool KSCheckTcpPortW(const win::WCHAR* host, win::USHORT port, int timeoutSeconds, int* socketError) {
    // The converted text is kept in a local because its character pointer must stay valid through
    // the call.
    const std::string ansi = CKSString(host ? host : u"").ToStdString();
    return KSTestTcpConnection(ansi.c_str(), port, timeoutSeconds, socketError);
}

bool KSWaitForNetwork(win::DWORD timeoutMs, win::DWORD* error, CKSString* errorText) {
    return KSWaitForNetwork(timeoutMs, error, errorText, [] { return false; });
}

// Looks about once a second for a LAN adapter that is up. The predicate is called without a check,
// so it must not be an empty std::function. When it ends the wait, the result is false with the
// error still 0, which tells a stop from a timeout or failure.
bool KSWaitForNetwork(win::DWORD timeoutMs, win::DWORD* error, CKSString* errorText,
                      const std::function<bool()>& stopping) {
    auto fail = [&](win::DWORD code, const win::WCHAR* text) {
        if (error) *error = code;
        if (errorText) *errorText = text;
        return false;
    };
    if (error) *error = 0;
    if (errorText) errorText->Empty();
    const win::ULONGLONG start = win::GetTickCount64();
    for (;;) {
        win::ULONG size = 0;
        // With no buffer this only asks for the size. An overflow is thus the normal answer, while
        // NO_ERROR means there is nothing to list yet and the loop goes on waiting.
        const win::ULONG query = KSGetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size);
        if (query != win::NO_ERROR && query != win::ERROR_BUFFER_OVERFLOW)
            return fail(win::GetLastError(), u"Unable to get adapters addresses");
        if (query == win::ERROR_BUFFER_OVERFLOW) {
            // Leaves some room for the list to grow between the two calls. If it still does not
            // fit, the overflow is tolerated below and the next round asks for the size again.
            size += 736;
            std::unique_ptr<win::BYTE[]> buffer(new (std::nothrow) win::BYTE[size]());
            if (!buffer) return fail(kOutOfMemory, u"KSWaitForNetwork: out of memory");
            auto* list = reinterpret_cast<win::PIP_ADAPTER_ADDRESSES>(buffer.get());
            const win::ULONG fetch = KSGetAdaptersAddresses(AF_INET, 0, nullptr, list, &size);
            if (fetch != win::NO_ERROR && fetch != win::ERROR_BUFFER_OVERFLOW && fetch != kNotBound)
                return fail(fetch, u"Unable to get adapter list");
            if (fetch == win::NO_ERROR) {
                // One Ethernet or wireless adapter in the up state is enough; loopback and tunnel
                // adapters do not count.
                for (auto* a = list; a; a = a->Next)
                    if (IsLanType(a->IfType) && a->OperStatus == win::IfOperStatusUp) return true;
            }
        }
        if (stopping()) return false;
        win::Sleep(1000);
        // Asked again after the pause, so a stop that came during the sleep is not reported as a
        // timeout.
        if (stopping()) return false;
        // Checked only after a look and a pause, so even a timeout of 0 gets one look and lasts
        // about a second. With 2500 the checks fall near 1000, 2000 and 3000 ms, and the third one
        // fails.
        if (win::GetTickCount64() - start >= timeoutMs) return fail(win::WAIT_TIMEOUT, u"Timeout detecting network");
    }
}

bool KSWaitForTcpPort(win::USHORT port, win::DWORD timeoutMs, int* socketError, const char* host) {
    const char* target = host && *host ? host : "localhost";
    const win::ULONGLONG start = win::GetTickCount64();
    do {
        const win::ULONGLONG spent = win::GetTickCount64() - start;
        // The comparison keeps the subtraction from wrapping when the deadline passes between the
        // loop test and this line.
        const win::DWORD left = spent < timeoutMs ? static_cast<win::DWORD>(timeoutMs - spent) : 1;
        int error = 0;
        // Each attempt gets the time left, but no more than 8 seconds: with 10000 ms, a first
        // attempt that uses its full 8000 leaves about 2000 for the next. The lower bound of 1
        // matters because 0 would select a blocking connect.
        if (TryConnect(target, port, std::min<win::DWORD>(8000, std::max<win::DWORD>(left, 1)), &error)) return true;
        // Holds the latest failure and is not cleared by a later success, so it has meaning only
        // when the function returns false.
        if (socketError) *socketError = error;
    } while (win::GetTickCount64() - start < timeoutMs);
    return false;
}

// Releases and renews the lease of each LAN adapter that uses DHCP and has obtained one. True
// means the adapter lists could be read; the outcome of a single release or renewal does not
// change it.
bool KSRenewDhcpLeases() {
    win::ULONG interfaceSize = 0;
    win::ULONG adapterSize = 0;
    // Called without a buffer, both functions are expected to fail with their "too small" code and
    // supply the size; another answer, such as no adapters, ends the work here.
    if (win::GetInterfaceInfo(nullptr, &interfaceSize) != win::ERROR_INSUFFICIENT_BUFFER) return false;
    if (win::GetAdaptersInfo(nullptr, &adapterSize) != win::ERROR_BUFFER_OVERFLOW) return false;
    std::vector<win::BYTE> interfaces(interfaceSize, 0);
    std::vector<win::BYTE> adapters(adapterSize, 0);
    if (win::GetInterfaceInfo(reinterpret_cast<win::PIP_INTERFACE_INFO>(interfaces.data()), &interfaceSize) != win::NO_ERROR)
        return false;
    if (win::GetAdaptersInfo(reinterpret_cast<win::PIP_ADAPTER_INFO>(adapters.data()), &adapterSize) != win::NO_ERROR)
        return false;
    for (auto* a = reinterpret_cast<const win::IP_ADAPTER_INFO*>(adapters.data()); a; a = a->Next) {
        if (!IsLanType(a->Type) || !a->DhcpEnabled || !a->LeaseObtained) continue;
        win::IP_ADAPTER_INDEX_MAP map{};
        map.Index = a->Index;
        win::WCHAR name[win::MAX_ADAPTER_NAME_LENGTH + 4] = {};
        win::MultiByteToWideChar(win::CP_ACP, 0, a->AdapterName, -1, name, static_cast<int>(std::size(name)));
        // The adapter list gives the bare adapter name, while the release and renew calls identify
        // the adapter by its TCP/IP device name, so the prefix is added.
        const CKSString device = CKSString(u"\\DEVICE\\TCPIP_") + name;
        // Leaves the last element of the zeroed name untouched, so the text stays terminated even
        // when it is cut.
        const int n = std::min(device.GetLength(), win::MAX_ADAPTER_NAME - 1);
        std::memcpy(map.Name, static_cast<const win::WCHAR*>(device), static_cast<std::size_t>(n) * sizeof(win::WCHAR));
        // A renewal is tried only after a successful release.
        if (win::IpReleaseAddress(&map) == win::NO_ERROR) win::IpRenewAddress(&map);
    }
    return true;
}
