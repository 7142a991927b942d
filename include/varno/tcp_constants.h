// TCP's wire and timer numbers, one definition for the kernel (through
// tcp.h) and for the socket-free rule headers that the host tests build
// without the kernel's records. Only types.h may be included here, so that
// those headers stay freestanding.
#pragma once

#include <varno/types.h>

// Option kinds and lengths on the wire.
enum : u8 {
	TCPOPT_EOL = 0,
	TCPOPT_NOP = 1,
	TCPOPT_MSS = 2,
	TCPOPT_WINDOW = 3,
	TCPOPT_SACK_PERM = 4,
	TCPOPT_SACK = 5,
	TCPOPT_TIMESTAMP = 8,
	TCPOPT_MD5SIG = 19,
	TCPOPT_EXP = 254,
};
enum : u8 {
	TCPOLEN_MSS = 4,
	TCPOLEN_WINDOW = 3,
	TCPOLEN_SACK_PERM = 2,
	TCPOLEN_TIMESTAMP = 10,
	TCPOLEN_MD5SIG = 18,
	TCPOLEN_SACK_BASE = 2,
	TCPOLEN_SACK_PERBLOCK = 8,
	TCPOLEN_EXP_FASTOPEN_BASE = 4,
};
// The magic that marks the experimental Fast Open option.
inline constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;

// Bytes each option group takes once aligned to 32-bit words.
inline constexpr unsigned int TCPOLEN_TSTAMP_ALIGNED = 12;
inline constexpr unsigned int TCPOLEN_MSS_ALIGNED = 4;
inline constexpr unsigned int TCPOLEN_WSCALE_ALIGNED = 4;
inline constexpr unsigned int TCPOLEN_SACKPERM_ALIGNED = 4;
inline constexpr unsigned int TCPOLEN_SACK_BASE_ALIGNED = 4;
inline constexpr unsigned int TCPOLEN_MD5SIG_ALIGNED = 20;

inline constexpr unsigned int MAX_TCP_OPTION_SPACE = 40;
inline constexpr unsigned int TCP_MIN_SND_MSS = 48; // floor of the sending MSS

// Times in jiffies (HZ 250).
inline constexpr u32 TCP_TIMEOUT_INIT = 250;            // initial RTO, 1 s
inline constexpr u32 TCP_RTO_MIN = 50;                  // 200 ms
inline constexpr u32 TCP_RTO_MAX = 30000;               // 120 s
inline constexpr u32 TCP_RESOURCE_PROBE_INTERVAL = 125; // 500 ms
inline constexpr u32 TCP_TIMEWAIT_LEN = 15000;          // 60 s
inline constexpr u32 TCP_DELACK_MIN = 10;               // 40 ms
inline constexpr u32 TCP_DELACK_MAX = 50;               // 200 ms
inline constexpr u32 TCP_ATO_MAX = 125;                 // 500 ms outside interactive mode
inline constexpr u32 TCP_KEEPALIVE_RETRY = 12;          // 48 ms, while the user owns the socket
inline constexpr u32 TCP_SYNQ_INTERVAL = 50;            // 200 ms
inline constexpr u32 TCP_TLP_MIN_TIMEOUT = 3;           // 10 ms, rounded up to ticks
inline constexpr u32 TCP_THIN_LINEAR_RETRIES = 6;

inline constexpr u32 TCP_INIT_CWND = 10;
inline constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;
