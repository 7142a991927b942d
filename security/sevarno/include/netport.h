// The SEVarno network port label cache: (IP protocol, port) -> SID of the
// policy's port rules.
#pragma once

#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct netport_security_struct {
	u32 sid;
	u16 port; // host order
	u8 protocol; // IP protocol number
};

struct sel_netport {
	struct netport_security_struct psec;
	struct list_head list;
	struct callback_head rcu;
};

struct sel_netport_bkt {
	int size;
	struct list_head list; // newest first
};

inline constexpr unsigned int SEL_NETPORT_HASH_SIZE = 256;
inline constexpr int SEL_NETPORT_HASH_BKT_LIMIT = 16;

extern "C" {
// 0 with the SID, or -ENOMEM or the security server's error.
int sel_netport_sid(u8 protocol, u16 port, u32 *sid);
void sel_netport_flush(void);
// Start-up, run by the module's device initcall (hooks.cpp).
int sel_netport_init(void);
}

// For the in-kernel tests: the entries of a bucket, and whether a port is
// cached.
int sel_netport_bucket_size(unsigned int idx);
bool sel_netport_cached(u8 protocol, u16 port);
