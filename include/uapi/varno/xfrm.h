// The IPsec records key managers exchange with the kernel: replay state,
// algorithm descriptions, encapsulation templates, per-association
// counters, and the event and flag values that go with them.
#pragma once

#include <varno/types.h>

// The legacy 32-packet replay window: bit d of bitmap stands for number
// seq - d.
struct xfrm_replay_state {
	u32 oseq;   // last outbound number used
	u32 seq;    // highest inbound number accepted
	u32 bitmap;
};
static_assert(sizeof(struct xfrm_replay_state) == 12);

// A replay window of any size, with the high words of extended sequence
// numbers. bmp is a ring: the bit of number seq is bit (seq - 1) mod
// replay_window.
struct xfrm_replay_state_esn {
	unsigned int bmp_len; // 32-bit words in bmp
	u32 oseq;
	u32 seq;
	u32 oseq_hi;
	u32 seq_hi;
	u32 replay_window;
	u32 bmp[];
};
static_assert(sizeof(struct xfrm_replay_state_esn) == 24);
static_assert(__builtin_offsetof(struct xfrm_replay_state_esn, replay_window) == 20);

// An algorithm and its key (key_len in bits).
struct xfrm_algo {
	char alg_name[64];
	unsigned int alg_key_len;
	char alg_key[];
};
static_assert(sizeof(struct xfrm_algo) == 68);

struct xfrm_algo_auth {
	char alg_name[64];
	unsigned int alg_key_len;
	unsigned int alg_trunc_len; // bits of the integrity value sent
	char alg_key[];
};
static_assert(sizeof(struct xfrm_algo_auth) == 72);

struct xfrm_algo_aead {
	char alg_name[64];
	unsigned int alg_key_len;
	unsigned int alg_icv_len;
	char alg_key[];
};
static_assert(sizeof(struct xfrm_algo_aead) == 72);

// Packets an association dropped: outside the window, replayed, and
// failing their integrity check.
struct xfrm_stats {
	u32 replay_window;
	u32 replay;
	u32 integrity_failed;
};
static_assert(sizeof(struct xfrm_stats) == 12);

// Association flags (props.flags).
enum : u8 {
	XFRM_STATE_NOECN = 1,
	XFRM_STATE_DECAP_DSCP = 2,
	XFRM_STATE_NOPMTUDISC = 4,
	XFRM_STATE_WILDRECV = 8, // any addresses on input; never chosen for output
	XFRM_STATE_ICMP = 16,
	XFRM_STATE_AF_UNSPEC = 32,
	XFRM_STATE_ALIGN4 = 64,
	XFRM_STATE_ESN = 128, // extended sequence numbers
};

// Key-manager message types: requests from user space and the events the
// kernel sends.
enum : u32 {
	XFRM_MSG_NEWSA = 16,
	XFRM_MSG_DELSA = 17,
	XFRM_MSG_GETSA = 18,
	XFRM_MSG_NEWPOLICY = 19,
	XFRM_MSG_DELPOLICY = 20,
	XFRM_MSG_GETPOLICY = 21,
	XFRM_MSG_ALLOCSPI = 22,
	XFRM_MSG_EXPIRE = 24,
	XFRM_MSG_POLEXPIRE = 27,
	XFRM_MSG_NEWAE = 30,
	XFRM_MSG_GETAE = 31,
};

// What a replay event reports.
enum : u32 {
	XFRM_AE_CR = 16, // the numbers moved
	XFRM_AE_CE = 32, // the periodic report
};

// The key managers' multicast group of replay events.
inline constexpr unsigned int XFRMNLGRP_AEVENTS = 5;

// Protocol value matching any IPsec protocol.
inline constexpr u8 IPSEC_PROTO_ANY = 255;

// A security context given by user space for a policy or association:
// an 8-byte header in host byte order followed by ctx_len bytes of the
// context string, not necessarily NUL-terminated.
struct xfrm_user_sec_ctx {
	u16 len;     // total length of the attribute
	u16 exttype; // extension type
	u8 ctx_alg;
	u8 ctx_doi;
	u16 ctx_len; // string length in bytes
};
static_assert(sizeof(struct xfrm_user_sec_ctx) == 8);
static_assert(__builtin_offsetof(struct xfrm_user_sec_ctx, exttype) == 2);
static_assert(__builtin_offsetof(struct xfrm_user_sec_ctx, ctx_alg) == 4);
static_assert(__builtin_offsetof(struct xfrm_user_sec_ctx, ctx_doi) == 5);
static_assert(__builtin_offsetof(struct xfrm_user_sec_ctx, ctx_len) == 6);
