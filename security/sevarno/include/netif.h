// The SEVarno network interface label cache: interface index -> SID of the
// policy's interface rules, for the initial network namespace.
#pragma once

#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct netif_security_struct {
	int ifindex;
	u32 sid;
};

struct sel_netif {
	struct list_head list; // link in its bucket
	struct netif_security_struct nsec;
	struct callback_head rcu_head;
};

// Buckets of the interface cache (bucket = index AND 63) and the most
// interfaces it holds.
inline constexpr unsigned int SEL_NETIF_HASH_SIZE = 64;
inline constexpr u32 SEL_NETIF_HASH_MAX = 1024;

extern "C" {
// 0 with the interface's SID, or -ENOENT (no such interface), -ENOMEM,
// -ENOSPC (cache full) or the security server's error.
int sel_netif_sid(int ifindex, u32 *sid);
// Forgets every cached interface (what a policy reset does).
void sel_netif_flush(void);
// Start-up, run by the module's device initcall (hooks.cpp).
int sel_netif_init(void);
}

// For the in-kernel tests: whether an interface is cached.
bool sel_netif_cached(int ifindex);
