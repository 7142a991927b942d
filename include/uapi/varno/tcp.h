// The TCP header as it is on the wire (all multi-byte fields big-endian).
#pragma once

#include <varno/types.h>

struct tcphdr {
	u16 source;
	u16 dest;
	u32 seq;
	u32 ack_seq;
	// Little-endian bit order of the two bytes at offset 12: four reserved
	// bits, the data offset, then the flag byte from FIN upwards.
	u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
	u16 window;
	u16 check;
	u16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20, "the TCP header is 20 bytes");
static_assert(__builtin_offsetof(struct tcphdr, seq) == 4, "tcphdr layout");
static_assert(__builtin_offsetof(struct tcphdr, ack_seq) == 8, "tcphdr layout");
static_assert(__builtin_offsetof(struct tcphdr, window) == 14, "tcphdr layout");
static_assert(__builtin_offsetof(struct tcphdr, check) == 16, "tcphdr layout");
static_assert(__builtin_offsetof(struct tcphdr, urg_ptr) == 18, "tcphdr layout");

// Connection states as users see them (tcp_info, socket listings) are the
// TCP_* values of varno/sock.h.

// What the info option of level 6 returns (native byte order); a shorter
// read returns a prefix.
struct tcp_info {
	u8 tcpi_state;
	u8 tcpi_ca_state;
	u8 tcpi_retransmits;
	u8 tcpi_probes;
	u8 tcpi_backoff;
	u8 tcpi_options;
	u8 tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;
	u8 tcpi_pad;
	u32 tcpi_rto; // microseconds, as every time below unless said
	u32 tcpi_ato;
	u32 tcpi_snd_mss;
	u32 tcpi_rcv_mss;
	u32 tcpi_unacked;
	u32 tcpi_sacked;
	u32 tcpi_lost;
	u32 tcpi_retrans;
	u32 tcpi_fackets;
	u32 tcpi_last_data_sent; // milliseconds
	u32 tcpi_last_ack_sent;
	u32 tcpi_last_data_recv;
	u32 tcpi_last_ack_recv;
	u32 tcpi_pmtu;
	u32 tcpi_rcv_ssthresh;
	u32 tcpi_rtt;
	u32 tcpi_rttvar;
	u32 tcpi_snd_ssthresh;
	u32 tcpi_snd_cwnd;
	u32 tcpi_advmss;
	u32 tcpi_reordering;
	u32 tcpi_rcv_rtt;
	u32 tcpi_rcv_space;
	u32 tcpi_total_retrans;
	u64 tcpi_pacing_rate; // bytes per second
	u64 tcpi_max_pacing_rate;
};
static_assert(sizeof(struct tcp_info) == 120, "tcp_info is 120 bytes");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_options) == 5, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rto) == 8, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_unacked) == 24, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_last_data_sent) == 44, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_pmtu) == 60, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rtt) == 68, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_snd_cwnd) == 80, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rcv_rtt) == 92, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_total_retrans) == 100, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_pacing_rate) == 104, "tcp_info layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_max_pacing_rate) == 112, "tcp_info layout");

// One record of the repair-options option.
struct tcp_repair_opt {
	u32 opt_code; // a TCP option kind: 2 MSS, 3 window scale, 4 SACK-permitted, 8 timestamps
	u32 opt_val;
};
static_assert(sizeof(struct tcp_repair_opt) == 8, "tcp_repair_opt is 8 bytes");

// The value of the MD5 signature option of level 6 (option 14): the peer
// whose segments are signed (a sockaddr_in or sockaddr_in6 in the storage;
// the port is ignored) and its key. A key length of 0 deletes the key.
inline constexpr int TCP_MD5SIG_MAXKEYLEN = 80;
struct tcp_md5sig {
	u8 tcpm_addr[128] __attribute__((aligned(8)));
	u16 __tcpm_pad1;
	u16 tcpm_keylen;
	u32 __tcpm_pad2;
	u8 tcpm_key[TCP_MD5SIG_MAXKEYLEN];
};
static_assert(sizeof(struct tcp_md5sig) == 216, "tcp_md5sig is 216 bytes");
static_assert(__builtin_offsetof(struct tcp_md5sig, __tcpm_pad1) == 128, "tcp_md5sig layout");
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_keylen) == 130, "tcp_md5sig layout");
static_assert(__builtin_offsetof(struct tcp_md5sig, __tcpm_pad2) == 132, "tcp_md5sig layout");
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_key) == 136, "tcp_md5sig layout");
