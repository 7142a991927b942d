// The SEVarno network node label cache: IPv4 / IPv6 address -> SID. 256
// buckets of at most 16 entries, newest first; a full bucket drops its
// oldest entry. Readers walk under RCU; writers hold sel_netnode_lock with
// bottom halves disabled; entries are freed after a grace period.
#include "include/netnode.h"

#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/netdevice.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/netcache_rules.h"
#include "include/security.h"

namespace {

inline constexpr u16 SEL_AF_INET = 2;
inline constexpr u16 SEL_AF_INET6 = 10;

DEFINE_SPINLOCK(sel_netnode_lock);
struct sel_netnode_bkt sel_netnode_hash[SEL_NETNODE_HASH_SIZE];

void sel_netnode_free(struct callback_head *head)
{
	kfree(container_of(head, struct sel_netnode, rcu));
}

unsigned int sel_netnode_bucket(const void *addr, u16 family)
{
	switch (family) {
	case SEL_AF_INET:
		return netcache_rules::netnode_hashfn_ipv4(static_cast<const u8 *>(addr));
	case SEL_AF_INET6:
		return netcache_rules::netnode_hashfn_ipv6(static_cast<const u8 *>(addr));
	default:
		BUG();
	}
}

// Under the RCU read side or sel_netnode_lock.
struct sel_netnode *sel_netnode_find(const void *addr, u16 family)
{
	unsigned int idx = sel_netnode_bucket(addr, family);
	size_t len = family == SEL_AF_INET ? 4 : 16;
	struct sel_netnode *node;
	list_for_each_entry_rcu(node, &sel_netnode_hash[idx].list, list)
	{
		if (node->nsec.family == family && !memcmp(&node->nsec.addr, addr, len))
			return node;
	}
	return nullptr;
}

// sel_netnode_lock held.
void sel_netnode_insert(struct sel_netnode *node)
{
	struct sel_netnode_bkt *bkt = &sel_netnode_hash[sel_netnode_bucket(&node->nsec.addr, node->nsec.family)];
	list_add_rcu(&node->list, &bkt->list);
	if (bkt->size == SEL_NETNODE_HASH_BKT_LIMIT) {
		struct sel_netnode *tail = list_entry(bkt->list.prev, struct sel_netnode, list);
		list_del_rcu(&tail->list);
		call_rcu_sched(&tail->rcu, sel_netnode_free);
	} else {
		bkt->size++;
	}
}

int sel_netnode_sid_slow(const void *addr, u16 family, u32 *sid)
{
	int ret;
	{
		SpinLockBhGuard guard(sel_netnode_lock);
		if (struct sel_netnode *node = sel_netnode_find(addr, family)) {
			*sid = node->nsec.sid;
			return 0;
		}
		auto *fresh = static_cast<struct sel_netnode *>(kzalloc(sizeof(struct sel_netnode), GFP_ATOMIC));
		if (!fresh) {
			ret = -ENOMEM;
		} else {
			u32 len = family == SEL_AF_INET ? 4 : 16;
			ret = security_node_sid(family, addr, len, &fresh->nsec.sid);
			if (!ret) {
				memcpy(&fresh->nsec.addr, addr, len);
				fresh->nsec.family = family;
				*sid = fresh->nsec.sid;
				sel_netnode_insert(fresh);
			} else {
				kfree(fresh);
			}
		}
	}
	if (ret)
		pr_warn("SEVarno: failure in sel_netnode_sid_slow(), unable to determine network node label\n");
	return ret;
}

int sel_netnode_avc_callback(u32 event)
{
	if (event == AVC_CALLBACK_RESET) {
		sel_netnode_flush();
		synchronize_net();
	}
	return 0;
}

} // namespace

unsigned int sel_netnode_bucket_size(unsigned int idx)
{
	SpinLockBhGuard guard(sel_netnode_lock);
	return sel_netnode_hash[idx % SEL_NETNODE_HASH_SIZE].size;
}

bool sel_netnode_cached(const void *addr, u16 family)
{
	RcuReadGuard rcu;
	return sel_netnode_find(addr, family) != nullptr;
}

extern "C" {

int sel_netnode_sid(const void *addr, u16 family, u32 *sid)
{
	{
		RcuReadGuard rcu;
		if (struct sel_netnode *node = sel_netnode_find(addr, family)) {
			*sid = node->nsec.sid;
			return 0;
		}
	}
	return sel_netnode_sid_slow(addr, family, sid);
}

void sel_netnode_flush(void)
{
	SpinLockBhGuard guard(sel_netnode_lock);
	for (unsigned int idx = 0; idx < SEL_NETNODE_HASH_SIZE; idx++) {
		struct sel_netnode *node, *tmp;
		list_for_each_entry_safe(node, tmp, &sel_netnode_hash[idx].list, list)
		{
			list_del_rcu(&node->list);
			call_rcu_sched(&node->rcu, sel_netnode_free);
		}
		sel_netnode_hash[idx].size = 0;
	}
}

int __init sel_netnode_init(void)
{
	if (!sevarno_enabled)
		return 0;
	for (unsigned int i = 0; i < SEL_NETNODE_HASH_SIZE; i++) {
		INIT_LIST_HEAD(&sel_netnode_hash[i].list);
		sel_netnode_hash[i].size = 0;
	}
	int ret = avc_add_callback(sel_netnode_avc_callback, AVC_CALLBACK_RESET);
	if (ret)
		panic("avc_add_callback() failed, error %d\n", ret);
	return ret;
}

} // extern "C"
