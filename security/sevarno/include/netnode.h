// The SEVarno network node label cache: IPv4 / IPv6 address -> SID of the
// policy's node rules.
#pragma once

#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/types.h>
#include <uapi/varno/in6.h>

struct netnode_security_struct {
	union {
		u32 ipv4; // network byte order
		struct in6_addr ipv6;
	} addr;
	u32 sid;
	u16 family; // 2 IPv4, 10 IPv6
};

struct sel_netnode {
	struct netnode_security_struct nsec;
	struct list_head list;
	struct callback_head rcu;
};

struct sel_netnode_bkt {
	unsigned int size;
	struct list_head list; // newest first
};

inline constexpr unsigned int SEL_NETNODE_HASH_SIZE = 256;
inline constexpr unsigned int SEL_NETNODE_HASH_BKT_LIMIT = 16;

extern "C" {
// addr points at a 4-byte IPv4 or 16-byte IPv6 address in network order;
// family is 2 or 10. 0 with the SID, or -ENOMEM or the security server's
// error.
int sel_netnode_sid(const void *addr, u16 family, u32 *sid);
void sel_netnode_flush(void);
// Start-up, run by the module's device initcall (hooks.cpp).
int sel_netnode_init(void);
}

// For the in-kernel tests: the entries of a bucket, and whether an address
// is cached.
unsigned int sel_netnode_bucket_size(unsigned int idx);
bool sel_netnode_cached(const void *addr, u16 family);
