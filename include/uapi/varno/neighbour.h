// Neighbour-table records shared with user programs: the entry and table
// messages of routing netlink, their attributes, and the entry states and
// flags.
#pragma once

#include <varno/types.h>

struct ndmsg {
	u8 ndm_family;
	u8 ndm_pad1;
	u16 ndm_pad2;
	s32 ndm_ifindex; // 0: no device
	u16 ndm_state;   // NUD_*
	u8 ndm_flags;    // NTF_*
	u8 ndm_type;     // address type of the entry
};
static_assert(sizeof(struct ndmsg) == 12);
static_assert(__builtin_offsetof(struct ndmsg, ndm_ifindex) == 4);
static_assert(__builtin_offsetof(struct ndmsg, ndm_state) == 8);
static_assert(__builtin_offsetof(struct ndmsg, ndm_flags) == 10);
static_assert(__builtin_offsetof(struct ndmsg, ndm_type) == 11);

enum : int {
	NDA_UNSPEC = 0,
	NDA_DST = 1,
	NDA_LLADDR = 2,
	NDA_CACHEINFO = 3,
	NDA_PROBES = 4,
	NDA_VLAN = 5,
	NDA_PORT = 6,
	NDA_VNI = 7,
	NDA_IFINDEX = 8,
	NDA_MASTER = 9,
	NDA_MAX = NDA_MASTER,
};

// Entry flags.
enum : u8 {
	NTF_USE = 0x01,
	NTF_SELF = 0x02,
	NTF_MASTER = 0x04,
	NTF_PROXY = 0x08,
	NTF_ROUTER = 0x80,
};

// Resolution states and their groups.
enum : u16 {
	NUD_NONE = 0x00,
	NUD_INCOMPLETE = 0x01,
	NUD_REACHABLE = 0x02,
	NUD_STALE = 0x04,
	NUD_DELAY = 0x08,
	NUD_PROBE = 0x10,
	NUD_FAILED = 0x20,
	NUD_NOARP = 0x40,
	NUD_PERMANENT = 0x80,
	NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE,
	NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY,
	NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE,
};
static_assert(NUD_IN_TIMER == 0x1b && NUD_VALID == 0xde && NUD_CONNECTED == 0xc2);

// Ages in hundredths of a second; ndm_refcnt is the count minus one.
struct nda_cacheinfo {
	u32 ndm_confirmed;
	u32 ndm_used;
	u32 ndm_updated;
	u32 ndm_refcnt;
};
static_assert(sizeof(struct nda_cacheinfo) == 16);

struct ndtmsg {
	u8 ndtm_family;
	u8 ndtm_pad1;
	u16 ndtm_pad2;
};
static_assert(sizeof(struct ndtmsg) == 4);

struct ndt_config {
	u16 ndtc_key_len;
	u16 ndtc_entry_size;
	u32 ndtc_entries;
	u32 ndtc_last_flush; // milliseconds since
	u32 ndtc_last_rand;  // milliseconds since
	u32 ndtc_hash_rnd;
	u32 ndtc_hash_mask;
	u32 ndtc_hash_chain_gc;
	u32 ndtc_proxy_qlen;
};
static_assert(sizeof(struct ndt_config) == 32);
static_assert(__builtin_offsetof(struct ndt_config, ndtc_entries) == 4);
static_assert(__builtin_offsetof(struct ndt_config, ndtc_proxy_qlen) == 28);

struct ndt_stats {
	u64 ndts_allocs;
	u64 ndts_destroys;
	u64 ndts_hash_grows;
	u64 ndts_res_failed;
	u64 ndts_lookups;
	u64 ndts_hits;
	u64 ndts_rcv_probes_mcast;
	u64 ndts_rcv_probes_ucast;
	u64 ndts_periodic_gc_runs;
	u64 ndts_forced_gc_runs;
};
static_assert(sizeof(struct ndt_stats) == 80);

enum : int {
	NDTA_UNSPEC = 0,
	NDTA_NAME = 1,
	NDTA_THRESH1 = 2,
	NDTA_THRESH2 = 3,
	NDTA_THRESH3 = 4,
	NDTA_CONFIG = 5,
	NDTA_PARMS = 6,
	NDTA_STATS = 7,
	NDTA_GC_INTERVAL = 8,
	NDTA_MAX = NDTA_GC_INTERVAL,
};

enum : int {
	NDTPA_UNSPEC = 0,
	NDTPA_IFINDEX = 1,
	NDTPA_REFCNT = 2,
	NDTPA_REACHABLE_TIME = 3,
	NDTPA_BASE_REACHABLE_TIME = 4,
	NDTPA_RETRANS_TIME = 5,
	NDTPA_GC_STALETIME = 6,
	NDTPA_DELAY_PROBE_TIME = 7,
	NDTPA_QUEUE_LEN = 8,
	NDTPA_APP_PROBES = 9,
	NDTPA_UCAST_PROBES = 10,
	NDTPA_MCAST_PROBES = 11,
	NDTPA_ANYCAST_DELAY = 12,
	NDTPA_PROXY_DELAY = 13,
	NDTPA_PROXY_QLEN = 14,
	NDTPA_LOCKTIME = 15,
	NDTPA_QUEUE_LENBYTES = 16,
	NDTPA_MAX = NDTPA_QUEUE_LENBYTES,
};
