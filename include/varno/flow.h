// Flow keys (what a route or policy lookup is asked about) and the
// per-processor flow cache that remembers policy resolutions per flow.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct net;

// The part every family's flow key begins with.
struct flowi_common {
	int flowic_oif;
	int flowic_iif;
	u32 flowic_mark;
	u8 flowic_tos;   // bit 0x01: on link (RTO_ONLINK)
	u8 flowic_scope;
	u8 flowic_proto;
	u8 flowic_flags; // FLOWI_FLAG_*
	u32 flowic_secid;
};

enum : u8 {
	FLOWI_FLAG_ANYSRC = 0x01,        // any source address is allowed
	FLOWI_FLAG_KNOWN_NH = 0x02,      // the caller knows the next hop
	FLOWI_FLAG_CAN_SLEEP = 0x04,
};

// The ports, or the ICMP type and code, by transport; network order.
union flowi_uli {
	struct {
		u16 dport;
		u16 sport;
	} ports;
	struct {
		u8 type;
		u8 code;
	} icmpt;
	u32 spi;
	u32 gre_key;
	struct {
		u8 type;
	} mht; // the mobility header's type
};

// The IPv4 flow key. Its first fields are flowi_common's under the names
// IPv4 callers use (the layout is pinned below), so generic code reads
// them through struct flowi.
struct flowi4 {
	int flowi4_oif;
	int flowi4_iif;
	u32 flowi4_mark;
	u8 flowi4_tos;
	u8 flowi4_scope;
	u8 flowi4_proto;
	u8 flowi4_flags;
	u32 flowi4_secid;
	u32 saddr; // network order
	u32 daddr; // network order
	union {
		struct {
			u16 fl4_dport;
			u16 fl4_sport;
		};
		struct {
			u8 fl4_icmp_type;
			u8 fl4_icmp_code;
		};
		u32 fl4_gre_key;
	};
};
static_assert(__builtin_offsetof(struct flowi4, flowi4_iif) == __builtin_offsetof(struct flowi_common, flowic_iif));
static_assert(__builtin_offsetof(struct flowi4, flowi4_mark) == __builtin_offsetof(struct flowi_common, flowic_mark));
static_assert(__builtin_offsetof(struct flowi4, flowi4_tos) == __builtin_offsetof(struct flowi_common, flowic_tos));
static_assert(__builtin_offsetof(struct flowi4, flowi4_flags) == __builtin_offsetof(struct flowi_common, flowic_flags));
static_assert(__builtin_offsetof(struct flowi4, saddr) == sizeof(struct flowi_common));

struct flowi6 {
	int flowi6_oif;
	int flowi6_iif;
	u32 flowi6_mark;
	u8 flowi6_tos;
	u8 flowi6_scope;
	u8 flowi6_proto;
	u8 flowi6_flags;
	u32 flowi6_secid;
	struct in6_addr daddr;
	struct in6_addr saddr;
	u32 flowlabel;
	union flowi_uli uli;
};
static_assert(__builtin_offsetof(struct flowi6, daddr) == sizeof(struct flowi_common));

// Any family's key; generic code reads the common part.
struct flowi {
	union {
		struct flowi_common __fl_common;
		struct flowi4 ip4;
		struct flowi6 ip6;
	} u;
} __attribute__((aligned(8)));

static inline struct flowi *flowi4_to_flowi(struct flowi4 *fl4)
{
	return reinterpret_cast<struct flowi *>(fl4);
}

static inline struct flowi *flowi6_to_flowi(struct flowi6 *fl6)
{
	return reinterpret_cast<struct flowi *>(fl6);
}

static inline void flowi4_init_output(struct flowi4 *fl4, int oif, u32 mark, u8 tos, u8 scope, u8 proto,
				      u8 flags, u32 daddr, u32 saddr, u16 dport, u16 sport)
{
	fl4->flowi4_oif = oif;
	fl4->flowi4_iif = 1; // the loopback device: output lookups come from this host
	fl4->flowi4_mark = mark;
	fl4->flowi4_tos = tos;
	fl4->flowi4_scope = scope;
	fl4->flowi4_proto = proto;
	fl4->flowi4_flags = flags;
	fl4->flowi4_secid = 0;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = sport;
}

// The flow cache: per namespace and processor, a cached policy object per
// flow key, valid while its generation is the namespace's.
struct flow_cache_ops;
struct flow_cache_object {
	const struct flow_cache_ops *ops;
};

struct flow_cache_ops {
	// The object with a reference for the caller, or NULL when unusable.
	struct flow_cache_object *(*get)(struct flow_cache_object *obj);
	// Non-zero while valid; never sleeps.
	int (*check)(struct flow_cache_object *obj);
	// Drops the cache's reference; may run from a work item.
	void (*delete_obj)(struct flow_cache_object *obj);
};

using flow_resolve_t = struct flow_cache_object *(*)(struct net *net, const struct flowi *key, u16 family,
						       u8 dir, struct flow_cache_object *oldobj, void *ctx);

struct flow_cache_percpu;
struct flow_cache {
	u32 hash_shift;
	struct flow_cache_percpu *percpu; // one per possible CPU
	int low_watermark;
	int high_watermark;
	struct timer_list rnd_timer; // re-keying every 10 minutes
};

// The flow cache's part of a namespace's policy state.
struct netns_flow_cache {
	struct flow_cache flow_cache_global;
	atomic_t flow_cache_genid;
	struct list_head flow_cache_gc_list; // under flow_cache_gc_lock
	spinlock_t flow_cache_gc_lock;
	struct work_struct flow_cache_gc_work;
	struct work_struct flow_cache_flush_work;
	struct mutex flow_flush_sem;
	struct net *net;
};

extern "C" {
int flow_cache_init(struct net *net);
void flow_cache_fini(struct net *net);
struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family, u8 dir,
					    flow_resolve_t resolver, void *ctx);
void flow_cache_flush(struct net *net);
void flow_cache_flush_deferred(struct net *net);
// The namespace's flow-cache state (set up by flow_cache_init).
struct netns_flow_cache *net_flow_cache(struct net *net);
}
