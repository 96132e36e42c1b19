// NetBIOS (Netbios) and the workstation transport list of the network-management functions.
// Linux has neither: every command and the enumeration answer "not supported".
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr int NCBNAMSZ = 16;
constexpr int MAX_LANA = 254;

constexpr UCHAR NCBRESET = 0x32;
constexpr UCHAR NCBASTAT = 0x33;
constexpr UCHAR NCBENUM = 0x37;

constexpr UCHAR NRC_GOODRET = 0x00;
constexpr UCHAR NRC_ILLCMD = 0x03;

struct NCB {
    UCHAR ncb_command;
    UCHAR ncb_retcode;
    UCHAR ncb_lsn;
    UCHAR ncb_num;
    UCHAR* ncb_buffer;
    WORD ncb_length;
    UCHAR ncb_callname[NCBNAMSZ];
    UCHAR ncb_name[NCBNAMSZ];
    UCHAR ncb_rto;
    UCHAR ncb_sto;
    void (*ncb_post)(NCB*);
    UCHAR ncb_lana_num;
    UCHAR ncb_cmd_cplt;
    UCHAR ncb_reserve[18];
    HANDLE ncb_event;
};
using PNCB = NCB*;

struct LANA_ENUM {
    UCHAR length;
    UCHAR lana[MAX_LANA + 1];
};

struct ADAPTER_STATUS {
    UCHAR adapter_address[6];
    UCHAR rev_major;
    UCHAR reserved0;
    UCHAR adapter_type;  // 0xFE Ethernet, 0xFF Token Ring
    UCHAR rev_minor;
    WORD duration;
    WORD frmr_recv;
    WORD frmr_xmit;
    WORD iframe_recv_err;
    WORD xmit_aborts;
    DWORD xmit_success;
    DWORD recv_success;
    WORD iframe_xmit_err;
    WORD recv_buff_unavail;
    WORD t1_timeouts;
    WORD ti_timeouts;
    DWORD reserved1;
    WORD free_ncbs;
    WORD max_cfg_ncbs;
    WORD max_ncbs;
    WORD xmit_buf_unavail;
    WORD max_dgram_size;
    WORD pending_sess;
    WORD max_cfg_sess;
    WORD max_sess;
    WORD max_sess_pkt_size;
    WORD name_count;
};

// NRC_ILLCMD for every command, also set in ncb_retcode.
UCHAR Netbios(PNCB ncb);

using NET_API_STATUS = DWORD;

struct WKSTA_TRANSPORT_INFO_0 {
    DWORD wkti0_quality_of_service;
    DWORD wkti0_number_of_vcs;
    LPWSTR wkti0_transport_name;
    LPWSTR wkti0_transport_address;
    BOOL wkti0_wan_ish;
};

// ERROR_NOT_SUPPORTED; the buffer is set to null and the counts to 0.
NET_API_STATUS NetWkstaTransportEnum(LPWSTR serverName, DWORD level, LPBYTE* buffer, DWORD preferredMaximumLength,
                                     LPDWORD entriesRead, LPDWORD totalEntries, LPDWORD resumeHandle);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

}  // namespace win
