// The SEVarno network port label cache: (IP protocol, port) -> SID. 256
// buckets of at most 16 entries, newest first; a full bucket drops its
// oldest entry. Readers walk under RCU; writers hold sel_netport_lock with
// bottom halves disabled; entries are freed after a grace period.
#include "include/netport.h"

#include <varno/errno.h>
#include <varno/init.h>
#include <varno/netdevice.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/netcache_rules.h"
#include "include/security.h"

namespace {

DEFINE_SPINLOCK(sel_netport_lock);
struct sel_netport_bkt sel_netport_hash[SEL_NETPORT_HASH_SIZE];

void sel_netport_free(struct callback_head *head)
{
	kfree(container_of(head, struct sel_netport, rcu));
}

// Under the RCU read side or sel_netport_lock.
struct sel_netport *sel_netport_find(u8 protocol, u16 pnum)
{
	struct sel_netport *port;
	list_for_each_entry_rcu(port, &sel_netport_hash[netcache_rules::netport_hashfn(pnum)].list, list)
	{
		if (port->psec.port == pnum && port->psec.protocol == protocol)
			return port;
	}
	return nullptr;
}

// sel_netport_lock held.
void sel_netport_insert(struct sel_netport *port)
{
	struct sel_netport_bkt *bkt = &sel_netport_hash[netcache_rules::netport_hashfn(port->psec.port)];
	list_add_rcu(&port->list, &bkt->list);
	if (bkt->size == SEL_NETPORT_HASH_BKT_LIMIT) {
		struct sel_netport *tail = list_entry(bkt->list.prev, struct sel_netport, list);
		list_del_rcu(&tail->list);
		call_rcu_sched(&tail->rcu, sel_netport_free);
	} else {
		bkt->size++;
	}
}

int sel_netport_sid_slow(u8 protocol, u16 pnum, u32 *sid)
{
	int ret;
	{
		SpinLockBhGuard guard(sel_netport_lock);
		if (struct sel_netport *port = sel_netport_find(protocol, pnum)) {
			*sid = port->psec.sid;
			return 0;
		}
		auto *fresh = static_cast<struct sel_netport *>(kzalloc(sizeof(struct sel_netport), GFP_ATOMIC));
		if (!fresh) {
			ret = -ENOMEM;
		} else {
			ret = security_port_sid(protocol, pnum, &fresh->psec.sid);
			if (!ret) {
				fresh->psec.port = pnum;
				fresh->psec.protocol = protocol;
				*sid = fresh->psec.sid;
				sel_netport_insert(fresh);
			} else {
				kfree(fresh);
			}
		}
	}
	if (ret)
		pr_warn("SEVarno: failure in sel_netport_sid_slow(), unable to determine network port label\n");
	return ret;
}

int sel_netport_avc_callback(u32 event)
{
	if (event == AVC_CALLBACK_RESET) {
		sel_netport_flush();
		synchronize_net();
	}
	return 0;
}

} // namespace

int sel_netport_bucket_size(unsigned int idx)
{
	SpinLockBhGuard guard(sel_netport_lock);
	return sel_netport_hash[idx % SEL_NETPORT_HASH_SIZE].size;
}

bool sel_netport_cached(u8 protocol, u16 port)
{
	RcuReadGuard rcu;
	return sel_netport_find(protocol, port) != nullptr;
}

extern "C" {

int sel_netport_sid(u8 protocol, u16 pnum, u32 *sid)
{
	{
		RcuReadGuard rcu;
		if (struct sel_netport *port = sel_netport_find(protocol, pnum)) {
			*sid = port->psec.sid;
			return 0;
		}
	}
	return sel_netport_sid_slow(protocol, pnum, sid);
}

void sel_netport_flush(void)
{
	SpinLockBhGuard guard(sel_netport_lock);
	for (unsigned int idx = 0; idx < SEL_NETPORT_HASH_SIZE; idx++) {
		struct sel_netport *port, *tmp;
		list_for_each_entry_safe(port, tmp, &sel_netport_hash[idx].list, list)
		{
			list_del_rcu(&port->list);
			call_rcu_sched(&port->rcu, sel_netport_free);
		}
		sel_netport_hash[idx].size = 0;
	}
}

int __init sel_netport_init(void)
{
	if (!sevarno_enabled)
		return 0;
	for (unsigned int i = 0; i < SEL_NETPORT_HASH_SIZE; i++) {
		INIT_LIST_HEAD(&sel_netport_hash[i].list);
		sel_netport_hash[i].size = 0;
	}
	int ret = avc_add_callback(sel_netport_avc_callback, AVC_CALLBACK_RESET);
	if (ret)
		panic("avc_add_callback() failed, error %d\n", ret);
	return ret;
}

} // extern "C"
