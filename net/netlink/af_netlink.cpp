// Netlink sockets: datagrams between user programs and the kernel's
// configuration and event services. The table of 32 protocol units, port
// ids and automatic binding, multicast groups and the socket options, the
// request loop and acknowledgements of kernel sockets, unicast, broadcast
// and notification, the send and receive calls, dumps (multi-part replies
// produced step by step as the reader drains its socket) and
// /proc/net/netlink.
//
// Locking: every change of a unit's port hash, subscriber list and table
// entry happens under the table grab (nl_table_lock for writing, once no
// sleeping shared holder is left). Lookups take the lock for reading; a
// broadcast keeps a sleeping shared hold (nl_table_users) for its walk. A
// socket's dump state is under its dump mutex.
#include <varno/bottom_half.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/datagram.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/gfp.h>
#include <varno/filter.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/rculist.h>
#include <varno/spinlock.h>
#include <uapi/varno/if_ether.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/mmzone.h>
#include <varno/net_namespace.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <generated/security_hooks.h>

#include "af_netlink.h"
#include "netlink_rules.h"

struct netlink_table *nl_table;
EXPORT_SYMBOL_GPL(nl_table);

static DEFINE_RWLOCK(nl_table_lock);
static atomic_t nl_table_users = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
static ATOMIC_NOTIFIER_HEAD(netlink_chain);

// The shared candidate of automatic binding once a process's own id is
// taken: counts down from -4097; under the table grab.
static constinit u32 autobind_rover = static_cast<u32>(-4097);

extern "C" const struct proto_ops netlink_ops;

// ---- the table lock ----

// Writers of the table. The grab waits until no sleeping shared holder is
// left, dropping the lock while it sleeps.
extern "C" void netlink_table_grab(void)
{
	might_sleep();
	write_lock_irq(&nl_table_lock);
	if (!atomic_read(&nl_table_users))
		return;
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue_exclusive(&nl_table_wait, &wait);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (atomic_read(&nl_table_users) == 0)
			break;
		write_unlock_irq(&nl_table_lock);
		schedule();
		write_lock_irq(&nl_table_lock);
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&nl_table_wait, &wait);
}
EXPORT_SYMBOL_GPL(netlink_table_grab);

extern "C" void netlink_table_ungrab(void)
{
	write_unlock_irq(&nl_table_lock);
	wake_up(&nl_table_wait);
}
EXPORT_SYMBOL_GPL(netlink_table_ungrab);

// A sleeping shared hold: the table stays as it is while the holder may
// sleep; a grab waits until the last holder has left.
extern "C" void netlink_lock_table(void)
{
	ReadLockIrqSaveGuard guard(nl_table_lock);
	atomic_inc(&nl_table_users);
}

extern "C" void netlink_unlock_table(void)
{
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

namespace {

using TableGrab = NetlinkTableGrab;

// A sleeping shared hold: the table stays as it is while the holder may
// sleep.
class TableHold {
public:
	[[nodiscard]] TableHold() { lock(); }
	~TableHold()
	{
		if (held_)
			unlock();
	}
	void release()
	{
		unlock();
		held_ = false;
	}
	void retake()
	{
		lock();
		held_ = true;
	}
	TableHold(const TableHold &) = delete;
	TableHold &operator=(const TableHold &) = delete;

private:
	static void lock() { netlink_lock_table(); }
	static void unlock() { netlink_unlock_table(); }
	bool held_ = true;
};

// The dump mutex of a socket, released early on some paths.
class CbLock {
public:
	[[nodiscard]] explicit CbLock(struct mutex *m) : m_(m) { mutex_lock(m_); }
	~CbLock()
	{
		if (m_)
			mutex_unlock(m_);
	}
	void unlock()
	{
		mutex_unlock(m_);
		m_ = nullptr;
	}
	CbLock(const CbLock &) = delete;
	CbLock &operator=(const CbLock &) = delete;

private:
	struct mutex *m_;
};

} // namespace

// ---- port-id hash ----

static bool netlink_compare(struct net *net, struct sock *sk)
{
	return net_eq(sock_net(sk), net);
}

static struct hlist_head *nl_portid_hashfn(struct nl_portid_hash *hash, u32 portid)
{
	return &hash->table[jhash_1word(portid, hash->rnd) & hash->mask];
}

// Bucket arrays are made under the table grab, so without sleeping: small
// ones from the object allocator, larger ones as whole zeroed pages.
static struct hlist_head *nl_portid_hash_zalloc(size_t size)
{
	if (size <= PAGE_SIZE)
		return static_cast<struct hlist_head *>(kzalloc(size, GFP_ATOMIC));
	return reinterpret_cast<struct hlist_head *>(
		__get_free_pages(static_cast<gfp_t>(GFP_ATOMIC) | GFP_NOWARN | GFP_ZERO, get_order(size)));
}

static void nl_portid_hash_free(struct hlist_head *table, size_t size)
{
	if (size <= PAGE_SIZE)
		kfree(table);
	else
		free_pages(reinterpret_cast<unsigned long>(table), get_order(size));
}

// Table grab held. Grows (or, same size, reseeds) the hash; false when it
// may not or memory is short, leaving the old table in place.
static bool nl_portid_hash_rehash(struct nl_portid_hash *hash, bool grow)
{
	unsigned int omask = hash->mask, mask = omask, shift = hash->shift;
	if (grow) {
		if (++shift > hash->max_shift)
			return false;
		mask = mask * 2 + 1;
	}
	struct hlist_head *table = nl_portid_hash_zalloc((mask + 1) * sizeof(*table));
	if (!table)
		return false;
	struct hlist_head *otable = hash->table;
	hash->table = table;
	hash->mask = mask;
	hash->shift = shift;
	hash->rnd = get_random_int();
	for (unsigned int i = 0; i <= omask; i++) {
		struct netlink_sock *nlk;
		struct hlist_node *tmp;
		hlist_for_each_entry_safe(nlk, tmp, &otable[i], node) {
			__hlist_del(&nlk->node);
			hlist_add_head(&nlk->node, nl_portid_hashfn(hash, nlk->portid));
		}
	}
	nl_portid_hash_free(otable, (omask + 1) * sizeof(*otable));
	hash->rehash_time = jiffies + 10 * 60 * HZ;
	return true;
}

// Table grab held; len is the length of the chain a new entry joins.
static bool nl_portid_hash_dilute(struct nl_portid_hash *hash, unsigned int len)
{
	const unsigned int avg = hash->entries >> hash->shift;
	if (avg > 1 && nl_portid_hash_rehash(hash, true))
		return true;
	if (len > avg && time_after(jiffies, hash->rehash_time)) {
		nl_portid_hash_rehash(hash, false);
		return true;
	}
	return false;
}

static struct sock *netlink_lookup_locked(struct netlink_table *table, struct net *net, u32 portid)
{
	lockdep_assert_held(&nl_table_lock);
	struct netlink_sock *nlk;
	hlist_for_each_entry(nlk, nl_portid_hashfn(&table->hash, portid), node)
		if (table->compare(net, &nlk->sk) && nlk->portid == portid)
			return &nlk->sk;
	return nullptr;
}

extern "C" struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
	struct netlink_table *table = &nl_table[protocol];
	ReadLockIrqSaveGuard guard(nl_table_lock);
	struct sock *sk = netlink_lookup_locked(table, net, portid);
	if (sk)
		sock_hold(sk);
	return sk;
}

static int netlink_insert(struct sock *sk, struct net *net, u32 portid)
{
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	struct nl_portid_hash *hash = &table->hash;
	struct netlink_sock *nlk = nlk_sk(sk);
	TableGrab grab;
	struct hlist_head *head = nl_portid_hashfn(hash, portid);
	unsigned int len = 0;
	struct netlink_sock *osk;
	hlist_for_each_entry(osk, head, node) {
		if (table->compare(net, &osk->sk) && osk->portid == portid)
			return -EADDRINUSE;
		len++;
	}
	if (nlk->portid || !hlist_unhashed(&nlk->node))
		return -EBUSY;
	if (hash->entries == 0xFFFFFFFFu)
		return -ENOMEM;
	if (len && nl_portid_hash_dilute(hash, len))
		head = nl_portid_hashfn(hash, portid);
	hash->entries++;
	nlk->portid = portid;
	sock_hold(sk);
	hlist_add_head(&nlk->node, head);
	return 0;
}

// Table grab held.
static void netlink_remove_locked(struct sock *sk)
{
	lockdep_assert_held(&nl_table_lock);
	struct netlink_sock *nlk = nlk_sk(sk);
	if (!hlist_unhashed(&nlk->node)) {
		hlist_del_init(&nlk->node);
		nl_table[sk->sk_protocol].hash.entries--;
		sock_put(sk); // the hash's reference; the caller holds its own
	}
	if (nlk->subscriptions)
		hlist_del_init(&nlk->bind_node);
}

static int netlink_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	u32 portid = static_cast<u32>(task_tgid_vnr(current));
	for (;;) {
		cond_resched();
		bool taken;
		{
			TableGrab grab;
			taken = netlink_lookup_locked(table, sock_net(sk), portid) != nullptr;
			if (taken) {
				portid = autobind_rover--;
				// Wrapped past the most negative value: start over.
				if (static_cast<s32>(autobind_rover) > -4097)
					autobind_rover = static_cast<u32>(-4097);
			}
		}
		if (taken)
			continue;
		const int err = netlink_insert(sk, sock_net(sk), portid);
		if (err == -EADDRINUSE)
			continue;
		// Another thread bound the socket meanwhile: that is as good.
		return err == -EBUSY ? 0 : err;
	}
}

extern "C" struct net *netlink_sock_net(struct sock *sk)
{
	return sock_net(sk);
}
EXPORT_SYMBOL(netlink_sock_net);

// ---- capabilities of a request's sender ----

extern "C" bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns, int cap)
{
	// Unless the sender named its destination, whoever opened the sending
	// socket must hold the capability too: a privileged program must not
	// be tricked into writing to a socket it was handed.
	// A sending socket already released has no opener left to ask, and
	// whoever handles its request late may hold every capability itself:
	// it proves nothing and is refused. Sockets the kernel made have no
	// file; their opener is the kernel.
	// The opener's credentials are taken under the lock that orphaning
	// takes: a socket not yet orphaned still has its file, and the file
	// its credentials.
	if (!(nsp->flags & NETLINK_SKB_DST) && nsp->sk) {
		struct sock *sk = nsp->sk;
		const struct cred *opener = nullptr;
		{
			SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
			struct socket *sock = sk->sk_socket;
			if (!sock || sock_flag(sk, SOCK_DEAD))
				return false;
			if (sock->file)
				opener = get_cred(sock->file->f_cred);
		}
		if (opener) {
			const bool allowed = security_capable(opener, user_ns, cap) == 0;
			put_cred(opener);
			if (!allowed)
				return false;
		}
	}
	return ns_capable(user_ns, cap);
}
EXPORT_SYMBOL(__netlink_ns_capable);

extern "C" bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
	return __netlink_ns_capable(&NETLINK_CB(const_cast<struct sk_buff *>(skb)), user_ns, cap);
}
EXPORT_SYMBOL(netlink_ns_capable);

extern "C" bool netlink_capable(const struct sk_buff *skb, int cap)
{
	return netlink_ns_capable(skb, &init_user_ns, cap);
}
EXPORT_SYMBOL(netlink_capable);

extern "C" bool netlink_net_capable(const struct sk_buff *skb, int cap)
{
	return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}
EXPORT_SYMBOL(netlink_net_capable);

// A unit flag, or CAP_NET_ADMIN in the namespace's owner.
static bool netlink_allowed(const struct socket *sock, unsigned int flag)
{
	return (nl_table[sock->sk->sk_protocol].flags & flag) ||
	       ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

extern "C" int netlink_register_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_register_notifier);

extern "C" int netlink_unregister_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_unregister_notifier);

// ---- groups ----

static u32 netlink_group_mask(u32 group)
{
	return group ? 1u << (group - 1) : 0;
}

// Table grab held.
static void netlink_update_listeners(struct sock *sk)
{
	lockdep_assert_held(&nl_table_lock);
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	struct listeners *listeners = table->listeners;
	if (!listeners)
		return;
	for (size_t i = 0; i < NLGRPLONGS(table->groups); i++) {
		unsigned long mask = 0;
		struct netlink_sock *nlk;
		hlist_for_each_entry(nlk, &table->mc_list, bind_node)
			if (i < NLGRPLONGS(nlk->ngroups))
				mask |= nlk->groups[i];
		__atomic_store_n(&listeners->masks[i], mask, __ATOMIC_RELAXED);
	}
}

// Table grab held.
static void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions)
{
	lockdep_assert_held(&nl_table_lock);
	struct netlink_sock *nlk = nlk_sk(sk);
	if (nlk->subscriptions && !subscriptions)
		hlist_del_init(&nlk->bind_node);
	else if (!nlk->subscriptions && subscriptions)
		hlist_add_head(&nlk->bind_node, &nl_table[sk->sk_protocol].mc_list);
	nlk->subscriptions = subscriptions;
}

// Table grab held.
static void netlink_update_socket_mc(struct netlink_sock *nlk, unsigned int group, bool join)
{
	lockdep_assert_held(&nl_table_lock);
	const bool old = test_bit(group - 1, nlk->groups);
	unsigned int subscriptions = nlk->subscriptions;
	if (join && !old)
		subscriptions++;
	else if (!join && old)
		subscriptions--;
	if (join)
		__set_bit(group - 1, nlk->groups);
	else
		__clear_bit(group - 1, nlk->groups);
	netlink_update_subscriptions(&nlk->sk, subscriptions);
	netlink_update_listeners(&nlk->sk);
}

static int netlink_realloc_groups(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	TableGrab grab;
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	if (!table->registered)
		return -ENOENT;
	const unsigned int groups = table->groups;
	if (nlk->ngroups >= groups)
		return 0;
	auto *bits = static_cast<unsigned long *>(krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC));
	if (!bits)
		return -ENOMEM;
	memset(reinterpret_cast<char *>(bits) + NLGRPSZ(nlk->ngroups), 0, NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
	nlk->groups = bits;
	nlk->ngroups = groups;
	return 0;
}

static void netlink_unbind(unsigned int limit, unsigned long groups, struct netlink_sock *nlk)
{
	if (!nlk->netlink_unbind)
		return;
	for (unsigned int undo = 0; undo < limit && undo < 32; undo++)
		if (test_bit(undo, &groups))
			nlk->netlink_unbind(static_cast<int>(undo));
}

extern "C" int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	BUG_ON(!netlink_is_kernel(sk));
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	int res = 0;
	rcu_read_lock();
	struct listeners *listeners = __atomic_load_n(&table->listeners, __ATOMIC_ACQUIRE);
	if (listeners && group - 1 < table->groups)
		res = test_bit(group - 1, listeners->masks);
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL_GPL(netlink_has_listeners);

// Table grab held.
static int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	if (groups < 32)
		groups = 32;
	if (NLGRPSZ(table->groups) < NLGRPSZ(groups)) {
		auto *bigger = static_cast<struct listeners *>(
			kzalloc(sizeof(struct listeners) + NLGRPSZ(groups), GFP_ATOMIC));
		if (!bigger)
			return -ENOMEM;
		struct listeners *old = table->listeners;
		if (old)
			memcpy(bigger->masks, old->masks, NLGRPSZ(table->groups));
		__atomic_store_n(&table->listeners, bigger, __ATOMIC_RELEASE);
		if (old)
			kfree_rcu(old, rcu);
	}
	table->groups = groups;
	return 0;
}

extern "C" int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	TableGrab grab;
	return __netlink_change_ngroups(sk, groups);
}
EXPORT_SYMBOL(netlink_change_ngroups);

// Table grab held.
extern "C" void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
	struct netlink_sock *nlk;
	struct hlist_node *tmp;
	hlist_for_each_entry_safe(nlk, tmp, &nl_table[ksk->sk_protocol].mc_list, bind_node)
		if (group - 1 < nlk->ngroups)
			netlink_update_socket_mc(nlk, group, false);
}
EXPORT_SYMBOL_GPL(__netlink_clear_multicast_users);

// ---- creation and release ----


static void netlink_sock_destruct(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (nlk->cb_running) {
		if (nlk->cb.done)
			nlk->cb.done(&nlk->cb);
		module_put(nlk->cb.module);
		kfree_skb(nlk->cb.skb);
		nlk->cb_running = false;
	}
	skb_queue_purge(&sk->sk_receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	WARN_ON(nlk->groups);
	// Every buffer in a frame held a reference, and every mapping the
	// file: the rings are nobody's now.
	netlink_free_rings(nlk);
}

// The record of every netlink socket, kernel sockets included; all socket
// work goes through the family's operations.
static struct proto netlink_proto = {
	.name = "NETLINK",
	.obj_size = sizeof(struct netlink_sock),
};

static int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol)
{
	sock->ops = &netlink_ops;
	struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	struct netlink_sock *nlk = nlk_sk(sk);
	sock_init_data(sock, sk);
	if (cb_mutex) {
		nlk->cb_mutex = cb_mutex;
	} else {
		mutex_init(&nlk->cb_def_mutex);
		nlk->cb_mutex = &nlk->cb_def_mutex;
	}
	init_waitqueue_head(&nlk->wait);
	mutex_init(&nlk->pg_vec_lock);
	INIT_HLIST_NODE(&nlk->node);
	INIT_HLIST_NODE(&nlk->bind_node);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = protocol;
	return 0;
}

static int netlink_create(struct net *net, struct socket *sock, int protocol, int)
{
	if (!net)
		net = &init_net;
	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;

	struct module *module = nullptr;
	struct mutex *cb_mutex;
	int (*bind)(int);
	void (*unbind)(int);
	{
		TableHold hold;
		if (!nl_table[protocol].registered) {
			hold.release();
			request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
			hold.retake();
		}
		if (!nl_table[protocol].registered || !try_module_get(nl_table[protocol].module))
			return -EPROTONOSUPPORT;
		module = nl_table[protocol].module;
		cb_mutex = nl_table[protocol].cb_mutex;
		bind = nl_table[protocol].bind;
		unbind = nl_table[protocol].unbind;
	}
	if (const int err = __netlink_create(net, sock, cb_mutex, protocol)) {
		module_put(module);
		return err;
	}
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	// Only sockets made through the family count themselves: kernel
	// sockets are made in the initial namespace and moved to the one they
	// serve, so no single namespace could take their count back.
	{
		BottomHalvesOff bh;
		sock_prot_inuse_add(net, &netlink_proto, 1);
	}
	nlk->inuse_counted = true;
	nlk->module = module;
	nlk->netlink_bind = bind;
	nlk->netlink_unbind = unbind;
	return 0;
}

static int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	struct netlink_sock *nlk = nlk_sk(sk);
	{
		TableGrab grab;
		netlink_remove_locked(sk);
	}
	sock_orphan(sk);
	sock->sk = nullptr;
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);

	if (nlk->portid) {
		struct netlink_notify n = {sock_net(sk), static_cast<int>(nlk->portid), sk->sk_protocol};
		atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
	}
	module_put(nlk->module);
	nlk->module = nullptr;

	struct listeners *old = nullptr;
	{
		TableGrab grab;
		struct netlink_table *table = &nl_table[sk->sk_protocol];
		if (netlink_is_kernel(sk)) {
			BUG_ON(table->registered == 0);
			if (--table->registered == 0) {
				old = table->listeners;
				__atomic_store_n(&table->listeners, nullptr, __ATOMIC_RELEASE);
				table->module = nullptr;
				table->bind = nullptr;
				table->unbind = nullptr;
				table->flags = 0;
				table->cb_mutex = nullptr;
				table->compare = netlink_compare;
			}
		} else if (nlk->subscriptions) {
			nlk->subscriptions = 0;
			netlink_update_listeners(sk);
		}
	}
	if (old)
		kfree_rcu(old, rcu);
	kfree(nlk->groups);
	nlk->groups = nullptr;
	nlk->ngroups = 0;
	// A counted socket never changes namespace, and holds a reference
	// on it, so the count goes back where it was taken.
	if (nlk->inuse_counted) {
		BottomHalvesOff bh;
		sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
	}
	sock_put(sk);
	return 0;
}

// ---- addresses ----

static int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
	if (addr_len < static_cast<int>(sizeof(struct sockaddr_nl)) || nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	const unsigned long groups = nladdr->nl_groups;
	if (groups) {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		if (const int err = netlink_realloc_groups(sk))
			return err;
	}
	if (nlk->portid && nladdr->nl_pid != nlk->portid)
		return -EINVAL;
	if (nlk->netlink_bind && groups) {
		for (unsigned int group = 0; group < nlk->ngroups && group < 32; group++) {
			if (!test_bit(group, &groups))
				continue;
			if (const int err = nlk->netlink_bind(static_cast<int>(group))) {
				netlink_unbind(group, groups, nlk);
				return err;
			}
		}
	}
	if (!nlk->portid) {
		const int err = nladdr->nl_pid ? netlink_insert(sk, sock_net(sk), nladdr->nl_pid) : netlink_autobind(sock);
		if (err) {
			netlink_unbind(nlk->ngroups, groups, nlk);
			return err;
		}
	}
	if (!groups && (!nlk->groups || !static_cast<u32>(nlk->groups[0])))
		return 0;
	TableGrab grab;
	const unsigned int old = hweight32(static_cast<u32>(nlk->groups[0]));
	netlink_update_subscriptions(sk, nlk->subscriptions + hweight32(static_cast<u32>(groups)) - old);
	nlk->groups[0] = (nlk->groups[0] & ~0xFFFFFFFFul) | groups;
	netlink_update_listeners(sk);
	return 0;
}

static int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
	if (alen < static_cast<int>(sizeof(addr->sa_family)))
		return -EINVAL;
	if (addr->sa_family == AF_UNSPEC) {
		sk->sk_state = NETLINK_UNCONNECTED;
		nlk->dst_portid = 0;
		nlk->dst_group = 0;
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < static_cast<int>(sizeof(struct sockaddr_nl)))
		return -EINVAL;
	if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
		return -EPERM;
	if (!nlk->portid)
		if (const int err = netlink_autobind(sock))
			return err;
	sk->sk_state = NETLINK_CONNECTED;
	nlk->dst_portid = nladdr->nl_pid;
	nlk->dst_group = static_cast<u32>(__builtin_ffs(static_cast<int>(nladdr->nl_groups)));
	return 0;
}

static int netlink_getname(struct socket *sock, struct sockaddr *addr, int *addr_len, int peer)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	auto *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	*addr_len = sizeof(*nladdr);
	if (peer) {
		nladdr->nl_pid = nlk->dst_portid;
		nladdr->nl_groups = netlink_group_mask(nlk->dst_group);
	} else {
		nladdr->nl_pid = nlk->portid;
		nladdr->nl_groups = nlk->groups ? static_cast<u32>(nlk->groups[0]) : 0;
	}
	return 0;
}

// ---- delivery ----


void netlink_skb_destructor(struct sk_buff *skb)
{
	if (NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED)
		netlink_ring_skb_destructor(skb);
	if (skb->sk)
		atomic_sub(static_cast<int>(skb->truesize), &skb->sk->sk_rmem_alloc);
}

static void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	BUG_ON(skb->sk);
	skb->sk = sk;
	skb->destructor = netlink_skb_destructor;
	atomic_add(static_cast<int>(skb->truesize), &sk->sk_rmem_alloc);
}

// Detaches a buffer from its owner, returning the charge.
static void netlink_skb_orphan(struct sk_buff *skb)
{
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
}

// A private copy of a linear buffer, for a second receiver of a broadcast.
static bool netlink_full(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	return atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_CONGESTED, &nlk->state);
}

void netlink_overrun(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (!(nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
		// One report per congestion episode.
		if (!test_and_set_bit(NETLINK_CONGESTED, &nlk->state)) {
			__atomic_store_n(&sk->sk_err, ENOBUFS, __ATOMIC_RELAXED);
			sk->sk_error_report(sk);
		}
	}
	atomic_inc(&sk->sk_drops);
}

static void netlink_rcv_wake(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NETLINK_CONGESTED, &nlk->state);
	if (!test_bit(NETLINK_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
}

// A filter the receiver attached may drop the message.
static bool netlink_filter_drops(struct sock *sk, struct sk_buff *skb)
{
	return sk_filter(sk, skb) != 0;
}

struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
	struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
	if (!sk)
		return ERR_PTR<struct sock>(-ECONNREFUSED);
	// A connected socket accepts unicasts from its peer only.
	struct netlink_sock *nlk = nlk_sk(sk);
	if (sk->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
		sock_put(sk);
		return ERR_PTR<struct sock>(-ECONNREFUSED);
	}
	return sk;
}

extern "C" struct sock *netlink_getsockbyfilp(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	if (!S_ISSOCK(inode->i_mode) || filp->f_op != &socket_file_ops)
		return ERR_PTR<struct sock>(-ENOTSOCK);
	int err;
	struct socket *sock = sock_from_file(filp, &err);
	if (!sock || !sock->sk)
		return ERR_PTR<struct sock>(-ENOTSOCK);
	struct sock *sk = sock->sk;
	if (sk->sk_family != AF_NETLINK)
		return ERR_PTR<struct sock>(-EINVAL);
	sock_hold(sk);
	return sk;
}
EXPORT_SYMBOL(netlink_getsockbyfilp);

extern "C" int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	// A message already in a ring frame has its room.
	if (netlink_full(sk) && !(NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED)) {
		if (!*timeo) {
			if (!ssk || netlink_is_kernel(ssk))
				netlink_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		DEFINE_WAIT(wait);
		prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
		if (netlink_full(sk) && !sock_flag(sk, SOCK_DEAD))
			*timeo = schedule_timeout(*timeo);
		finish_wait(&nlk->wait, &wait);
		sock_put(sk);
		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		return 1;
	}
	netlink_skb_set_owner_r(skb, sk);
	return 0;
}
EXPORT_SYMBOL(netlink_attachskb);

// ---- monitoring taps ----

namespace {

DEFINE_SPINLOCK(netlink_tap_lock);
// Writers under netlink_tap_lock; senders walk it under RCU.
LIST_HEAD(netlink_tap_all);

// The units whose messages taps see: route, user sockets, diagnostics,
// packet logging, IPsec, FIB look-ups, netfilter and generic netlink.
bool netlink_filter_tap(const struct sock *sk)
{
	switch (sk->sk_protocol) {
	case NETLINK_ROUTE:
	case NETLINK_USERSOCK:
	case NETLINK_SOCK_DIAG:
	case 5:  // packet logging
	case 6:  // IPsec
	case NETLINK_FIB_LOOKUP:
	case 12: // netfilter
	case NETLINK_GENERIC:
		return true;
	default:
		return false;
	}
}

// A clone for the taps; a message in a ring frame has no shared
// information behind its data, so it is copied instead.
struct sk_buff *netlink_tap_copy(struct sk_buff *skb)
{
	if (!(NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED))
		return skb_clone(skb, GFP_ATOMIC);
	struct sk_buff *nskb = alloc_skb(skb->len, GFP_ATOMIC);
	if (nskb)
		memcpy(skb_put(nskb, skb->len), skb->data, skb->len);
	return nskb;
}

// A copy of skb, as received by sk, sent on the tap device: 0 or the
// failure that ends the walk.
int __netlink_deliver_tap_skb(struct sk_buff *skb, struct sock *sk, struct net_device *dev)
{
	dev_hold(dev);
	int ret = -ENOMEM;
	if (struct sk_buff *nskb = netlink_tap_copy(skb)) {
		nskb->dev = dev;
		nskb->protocol = htons(static_cast<u16>(sk->sk_protocol));
		nskb->pkt_type = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
		skb_reset_network_header(nskb);
		ret = dev_queue_xmit(nskb);
		if (ret == NET_XMIT_CN)
			ret = 0;
		else if (ret > 0)
			ret = -ENOBUFS;
	}
	dev_put(dev);
	return ret;
}

void __netlink_deliver_tap(struct sk_buff *skb, struct sock *sk)
{
	if (!netlink_filter_tap(sk))
		return;
	struct netlink_tap *tap;
	list_for_each_entry_rcu(tap, &netlink_tap_all, list) {
		if (__netlink_deliver_tap_skb(skb, sk, tap->dev))
			break;
	}
}

// skb is about to reach sk: the taps get their copies first.
void netlink_deliver_tap(struct sk_buff *skb, struct sock *sk)
{
	RcuReadGuard rcu;
	if (unlikely(!list_empty(&netlink_tap_all)))
		__netlink_deliver_tap(skb, sk);
}

} // namespace

extern "C" int netlink_add_tap(struct netlink_tap *nt)
{
	if (unlikely(nt->dev->type != ARPHRD_NETLINK))
		return -EINVAL;
	SpinLockGuard guard(netlink_tap_lock);
	list_add_rcu(&nt->list, &netlink_tap_all);
	if (nt->module)
		__module_get(nt->module);
	return 0;
}
EXPORT_SYMBOL_GPL(netlink_add_tap);

extern "C" int netlink_remove_tap(struct netlink_tap *nt)
{
	bool found = false;
	{
		SpinLockGuard guard(netlink_tap_lock);
		struct netlink_tap *tap;
		list_for_each_entry(tap, &netlink_tap_all, list) {
			if (tap == nt) {
				list_del_rcu(&nt->list);
				if (nt->module)
					module_put(nt->module);
				found = true;
				break;
			}
		}
	}
	if (!found)
		pr_warn("__netlink_remove_tap: %p not found\n", static_cast<void *>(nt));
	synchronize_net();
	return found ? 0 : -ENODEV;
}
EXPORT_SYMBOL_GPL(netlink_remove_tap);

extern "C" int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	const int len = static_cast<int>(skb->len);
	netlink_deliver_tap(skb, sk);
	if (NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED)
		netlink_queue_mmaped_skb(sk, skb);
	else if (!netlink_ring_set_copied(sk, skb))
		skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk);
	return len;
}
EXPORT_SYMBOL(__netlink_sendskb);

extern "C" int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	const int len = __netlink_sendskb(sk, skb);
	sock_put(sk);
	return len;
}
EXPORT_SYMBOL(netlink_sendskb);

extern "C" void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
	kfree_skb(skb);
	sock_put(sk);
}
EXPORT_SYMBOL(netlink_detachskb);

// Runs the kernel socket's input in the sender's context.
static int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	int ret = -ECONNREFUSED;
	if (nlk->netlink_rcv) {
		ret = static_cast<int>(skb->len);
		netlink_skb_set_owner_r(skb, sk);
		NETLINK_CB(skb).sk = ssk;
		// Messages between two kernel sockets are nobody's to watch.
		if (ssk && !netlink_is_kernel(ssk))
			netlink_deliver_tap(skb, sk);
		nlk->netlink_rcv(skb);
		consume_skb(skb);
	} else {
		kfree_skb(skb);
	}
	sock_put(sk);
	return ret;
}

extern "C" int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	long timeo = sock_sndtimeo(ssk, nonblock);
	for (;;) {
		struct sock *sk = netlink_getsockbyportid(ssk, portid);
		if (IS_ERR(sk)) {
			kfree_skb(skb);
			return static_cast<int>(PTR_ERR(sk));
		}
		if (netlink_is_kernel(sk))
			return netlink_unicast_kernel(sk, skb, ssk);
		if (netlink_filter_drops(sk, skb)) {
			// The sender sees success.
			const int len = static_cast<int>(skb->len);
			kfree_skb(skb);
			sock_put(sk);
			return len;
		}
		const int err = netlink_attachskb(sk, skb, &timeo, ssk);
		if (err == 1)
			continue;
		if (err)
			return err;
		return netlink_sendskb(sk, skb);
	}
}
EXPORT_SYMBOL(netlink_unicast);

namespace {
struct netlink_broadcast_data {
	struct sock *exclude_sk;
	struct net *net;
	u32 portid;
	u32 group;
	bool failure;
	bool delivery_failure;
	bool congested;
	bool delivered;
	gfp_t allocation;
	struct sk_buff *skb, *skb2;
	int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
	void *tx_data;
};
} // namespace

// Queues when there is room: 1 when the receiver is now more than half
// full, 0 otherwise, -1 when there was no room.
static int netlink_broadcast_deliver(struct sock *sk, struct sk_buff *skb)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !test_bit(NETLINK_CONGESTED, &nlk->state)) {
		netlink_skb_set_owner_r(skb, sk);
		__netlink_sendskb(sk, skb);
		return atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
	}
	return -1;
}

static void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (p->exclude_sk == sk)
		return;
	if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
		return;
	if (!net_eq(sock_net(sk), p->net))
		return;
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}
	sock_hold(sk);
	if (!p->skb2) {
		if (atomic_read(&p->skb->users) == 1) {
			atomic_inc(&p->skb->users);
			p->skb2 = p->skb;
			netlink_skb_orphan(p->skb2);
		} else {
			p->skb2 = skb_clone(p->skb, p->allocation);
		}
	}
	int val;
	if (!p->skb2) {
		netlink_overrun(sk);
		p->failure = true;
		if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR)
			p->delivery_failure = true;
	} else if ((p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) || netlink_filter_drops(sk, p->skb2)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
	} else if ((val = netlink_broadcast_deliver(sk, p->skb2)) < 0) {
		netlink_overrun(sk);
		if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR)
			p->delivery_failure = true;
	} else {
		p->congested |= val != 0;
		p->delivered = true;
		p->skb2 = nullptr;
	}
	sock_put(sk);
}

extern "C" int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
					  gfp_t allocation,
					  int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
					  void *filter_data)
{
	struct netlink_broadcast_data info = {};
	info.exclude_sk = ssk;
	info.net = sock_net(ssk);
	info.portid = portid;
	info.group = group;
	info.allocation = allocation;
	info.skb = skb;
	info.tx_filter = filter;
	info.tx_data = filter_data;
	{
		TableHold hold;
		struct netlink_sock *nlk;
		hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, bind_node)
			do_one_broadcast(&nlk->sk, &info);
		consume_skb(skb);
	}
	if (info.delivery_failure) {
		kfree_skb(info.skb2);
		return -ENOBUFS;
	}
	consume_skb(info.skb2);
	if (!info.delivered)
		return -ESRCH;
	if (info.congested && gfpflags_allow_blocking(allocation))
		yield();
	return 0;
}
EXPORT_SYMBOL(netlink_broadcast_filtered);

extern "C" int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}
EXPORT_SYMBOL(netlink_broadcast);

extern "C" int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
	int skipped = 0;
	ReadLockIrqSaveGuard guard(nl_table_lock);
	struct netlink_sock *nlk;
	hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, bind_node) {
		struct sock *sk = &nlk->sk;
		if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->portid == portid ||
		    group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
			continue;
		if (code == -ENOBUFS && (nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
			skipped++;
			continue;
		}
		__atomic_store_n(&sk->sk_err, -code, __ATOMIC_RELAXED);
		sk->sk_error_report(sk);
	}
	return skipped;
}
EXPORT_SYMBOL(netlink_set_err);

extern "C" int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
			    gfp_t flags)
{
	int err = 0;
	if (group) {
		u32 exclude_portid = 0;
		if (report) {
			atomic_inc(&skb->users);
			exclude_portid = portid;
		}
		NETLINK_CB(skb).dst_group = group;
		err = netlink_broadcast(sk, skb, exclude_portid, group, flags);
		if (err > 0)
			err = 0;
	}
	if (report) {
		const int err2 = netlink_unicast(sk, skb, portid, 1);
		if (!err || err == -ESRCH)
			err = err2 > 0 ? 0 : err2;
	}
	return err;
}
EXPORT_SYMBOL(nlmsg_notify);

// ---- messages ----

extern "C" struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
	const int size = nlmsg_msg_size(len);
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_put(skb, NLMSG_ALIGN(static_cast<unsigned int>(size))));
	nlh->nlmsg_type = static_cast<u16>(type);
	nlh->nlmsg_len = static_cast<u32>(size);
	nlh->nlmsg_flags = static_cast<u16>(flags);
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	if (const int pad = nlmsg_padlen(len))
		memset(reinterpret_cast<char *>(nlh) + size, 0, static_cast<size_t>(pad));
	return nlh;
}
EXPORT_SYMBOL(__nlmsg_put);

extern "C" void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err)
{
	// An error echoes the whole request, an acknowledgement its header.
	const size_t payload = err ? sizeof(struct nlmsgerr) - sizeof(struct nlmsghdr) + nlh->nlmsg_len
				   : sizeof(struct nlmsgerr);
	struct sk_buff *skb = netlink_alloc_skb(in_skb->sk, static_cast<unsigned int>(nlmsg_total_size(static_cast<int>(payload))),
						NETLINK_CB(in_skb).portid, GFP_KERNEL);
	if (!skb) {
		struct sock *sk = netlink_lookup(sock_net(in_skb->sk), in_skb->sk->sk_protocol,
						 NETLINK_CB(in_skb).portid);
		if (sk) {
			__atomic_store_n(&sk->sk_err, ENOBUFS, __ATOMIC_RELAXED);
			sk->sk_error_report(sk);
			sock_put(sk);
		}
		return;
	}
	struct nlmsghdr *rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR,
					   static_cast<int>(payload), 0);
	auto *errmsg = static_cast<struct nlmsgerr *>(nlmsg_data(rep));
	errmsg->error = err;
	memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
	netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_NOWAIT);
}
EXPORT_SYMBOL(netlink_ack);

extern "C" int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *))
{
	while (skb->len >= static_cast<unsigned int>(NLMSG_HDRLEN)) {
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
		// A malformed tail ends the batch without a reply.
		if (nlh->nlmsg_len < static_cast<u32>(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len)
			return 0;
		int err = 0;
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = cb(skb, nlh);
			// A started dump answers instead of an acknowledgement.
			if (err == -EINTR)
				goto skip;
		}
		if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
			netlink_ack(skb, nlh, err);
	skip: {
		u32 msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	}
	return 0;
}
EXPORT_SYMBOL(netlink_rcv_skb);

// ---- dumps ----

// Leaves a dump buffer exactly room bytes of tail room. The allocator
// rounds a buffer up to its size class, and a dump fills whatever room it
// finds: without this a reader that offered max_recvmsg_len bytes would get
// messages longer than its buffer, truncated, and lose their records. A
// ring frame keeps its data at the frame's start and is left as it is.
static void netlink_dump_limit_room(struct sk_buff *skb, size_t room)
{
	if (NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED)
		return;
	const size_t tailroom = static_cast<size_t>(skb_tailroom(skb));
	if (tailroom > room)
		skb_reserve(skb, static_cast<unsigned int>(tailroom - room));
}

// One step of the socket's dump; 0 or a negative error.
static int netlink_dump(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_callback *cb = &nlk->cb;
	CbLock lock(nlk->cb_mutex);
	if (!nlk->cb_running)
		return -EINVAL;
	if (!nlk->rx_ring.pg_vec && atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		return -ENOBUFS;
	const size_t alloc_min = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
	// Receive raises the reader's size without this mutex: read it once.
	const size_t reader_len = __atomic_load_n(&nlk->max_recvmsg_len, __ATOMIC_RELAXED);
	struct sk_buff *skb = nullptr;
	size_t room = alloc_min;
	if (alloc_min < reader_len) {
		skb = netlink_alloc_skb(sk, static_cast<unsigned int>(reader_len), nlk->portid,
					static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN | GFP_NORETRY);
		if (skb)
			room = reader_len;
	}
	if (!skb)
		skb = netlink_alloc_skb(sk, static_cast<unsigned int>(alloc_min), nlk->portid, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	netlink_dump_limit_room(skb, room);
	netlink_skb_set_owner_r(skb, sk);

	int len = cb->dump(skb, cb);
	if (len > 0) {
		lock.unlock();
		if (netlink_filter_drops(sk, skb))
			kfree_skb(skb);
		else
			__netlink_sendskb(sk, skb);
		return 0;
	}
	struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
					 sizeof(len), NLM_F_MULTI);
	if (!nlh) {
		// The dump stays running; the next read retries.
		lock.unlock();
		kfree_skb(skb);
		return -ENOBUFS;
	}
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->prev_seq = cb->seq;
	memcpy(nlmsg_data(nlh), &len, sizeof(len));
	if (netlink_filter_drops(sk, skb))
		kfree_skb(skb);
	else
		__netlink_sendskb(sk, skb);
	if (cb->done)
		cb->done(cb);
	nlk->cb_running = false;
	struct module *module = cb->module;
	struct sk_buff *request = cb->skb;
	cb->skb = nullptr;
	lock.unlock();
	module_put(module);
	consume_skb(request);
	return 0;
}

extern "C" int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
				    struct netlink_dump_control *control)
{
	atomic_inc(&skb->users);
	struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
	if (!sk) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	struct netlink_sock *nlk = nlk_sk(sk);
	{
		CbLock lock(nlk->cb_mutex);
		int err = 0;
		if (nlk->cb_running)
			err = -EBUSY;
		else if (!try_module_get(control->module))
			err = -EPROTONOSUPPORT;
		if (err) {
			lock.unlock();
			sock_put(sk);
			kfree_skb(skb);
			return err;
		}
		struct netlink_callback *cb = &nlk->cb;
		memset(cb, 0, sizeof(*cb));
		cb->dump = control->dump;
		cb->done = control->done;
		cb->nlh = nlh;
		cb->data = control->data;
		cb->module = control->module;
		cb->min_dump_alloc = control->min_dump_alloc;
		cb->skb = skb;
		nlk->cb_running = true;
	}
	const int ret = netlink_dump(sk);
	sock_put(sk);
	// A failed first step is answered as an error; the dump stays.
	return ret ? ret : -EINTR;
}
EXPORT_SYMBOL(__netlink_dump_start);

// ---- send and receive ----

static int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	struct scm_cookie scm;
	if (const int err = scm_send(sock, msg, &scm))
		return err;
	struct ScmRelease {
		struct scm_cookie *scm;
		~ScmRelease() { scm_destroy(scm); }
	} release{&scm};

	u32 dst_portid, dst_group, skb_flags = 0;
	if (msg->msg_namelen) {
		auto *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
		if (msg->msg_namelen < static_cast<int>(sizeof(struct sockaddr_nl)) || addr->nl_family != AF_NETLINK)
			return -EINVAL;
		dst_portid = addr->nl_pid;
		dst_group = static_cast<u32>(__builtin_ffs(static_cast<int>(addr->nl_groups)));
		if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
			return -EPERM;
		skb_flags |= NETLINK_SKB_DST;
	} else {
		dst_portid = nlk->dst_portid;
		dst_group = nlk->dst_group;
	}
	if (!nlk->portid)
		if (const int err = netlink_autobind(sock))
			return err;
	// A send without data names the transmit ring.
	if (nlk->tx_ring.pg_vec && msg->msg_iovlen && !msg->msg_iov[0].iov_base)
		return netlink_mmap_sendmsg(sk, msg, dst_portid, dst_group, &scm);
	if (sk->sk_sndbuf < 32 || len > static_cast<size_t>(sk->sk_sndbuf - 32))
		return -EMSGSIZE;
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(len), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	NETLINK_CB(skb).portid = nlk->portid;
	NETLINK_CB(skb).dst_group = dst_group;
	NETLINK_CB(skb).creds = scm.creds;
	NETLINK_CB(skb).sid = scm.secid;
	NETLINK_CB(skb).flags = skb_flags;
	skb_put(skb, static_cast<unsigned int>(len));
	if (skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, 0, static_cast<int>(len))) {
		kfree_skb(skb);
		return -EFAULT;
	}
	if (const int err = security_netlink_send(sk, skb)) {
		kfree_skb(skb);
		return err;
	}
	if (dst_group) {
		atomic_inc(&skb->users);
		netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
	}
	// Only the unicast's result is reported, even when the broadcast
	// reached listeners.
	return netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_NOWAIT);
}

// Runs the next dump step when the reader has made room.
static void netlink_dump_if_room(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (__atomic_load_n(&nlk->cb_running, __ATOMIC_RELAXED) &&
	    atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
		if (const int ret = netlink_dump(sk)) {
			__atomic_store_n(&sk->sk_err, -ret, __ATOMIC_RELAXED);
			sk->sk_error_report(sk);
		}
	}
}

static int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int err = 0;
	struct sk_buff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), flags & MSG_NOWAIT, &err);
	if (!skb)
		return err;
	if (len > nlk->max_recvmsg_len)
		__atomic_store_n(&nlk->max_recvmsg_len, len < NETLINK_MAX_RECVMSG_LEN ? len : NETLINK_MAX_RECVMSG_LEN,
				 __ATOMIC_RELAXED);
	// A message carrying a 32-bit form of itself as its first fragment
	// gives that form to a 32-bit caller.
	const struct sk_buff *data_skb = skb;
	if (skb_has_frag_list(skb) && in_compat_call())
		data_skb = skb_shinfo(skb)->frag_list;
	size_t copied = data_skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iovec(data_skb, 0, msg->msg_iov, static_cast<int>(copied));
	if (msg->msg_name) {
		auto *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
		addr->nl_family = AF_NETLINK;
		addr->nl_pad = 0;
		addr->nl_pid = NETLINK_CB(skb).portid;
		addr->nl_groups = netlink_group_mask(NETLINK_CB(skb).dst_group);
		msg->msg_namelen = sizeof(*addr);
	}
	sock_recv_ts_and_drops(msg, sk, skb);
	if (nlk->flags & NETLINK_RECV_PKTINFO) {
		const struct nl_pktinfo info = {NETLINK_CB(skb).dst_group};
		put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
	}
	if (sock_flag(sk, SOCK_PASSCRED_FLAG)) {
		const struct netlink_skb_parms &cb = NETLINK_CB(skb);
		const struct ucred creds = {cb.creds.pid, from_kuid_munged(current_user_ns(), cb.creds.uid),
					    from_kgid_munged(current_user_ns(), cb.creds.gid)};
		put_cmsg(msg, SOL_SOCKET, SCM_SENDER_CREDS, sizeof(creds), &creds);
	}
	if (flags & MSG_TRUNC)
		copied = data_skb->len;
	kfree_skb(skb);
	netlink_dump_if_room(sk);
	netlink_rcv_wake(sk);
	return err ? err : static_cast<int>(copied);
}

// Room for a dump step in the receive ring: the current frame and the
// one half a ring ahead are free.
static bool netlink_dump_space(struct netlink_sock *nlk)
{
	const struct netlink_ring *ring = &nlk->rx_ring;
	SpinLockBhGuard guard(nlk->sk.sk_receive_queue.lock);
	if (!ring->pg_vec)
		return false;
	return netlink_current_frame(ring, NL_MMAP_STATUS_UNUSED) &&
	       netlink_lookup_frame(ring, netlink_rules::dump_room_frame(ring->head, ring->frame_max),
				    NL_MMAP_STATUS_UNUSED);
}

static unsigned int netlink_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	if (READ_ONCE(nlk->rx_ring.pg_vec)) {
		// Programs reading the ring do not call receive: their dumps
		// advance here, as long as the ring has room.
		while (__atomic_load_n(&nlk->cb_running, __ATOMIC_RELAXED) && netlink_dump_space(nlk)) {
			if (const int err = netlink_dump(sk)) {
				__atomic_store_n(&sk->sk_err, -err, __ATOMIC_RELAXED);
				sk->sk_error_report(sk);
				break;
			}
		}
		netlink_rcv_wake(sk);
	} else {
		// A dump step that found no buffer is retried here as well.
		netlink_dump_if_room(sk);
	}
	unsigned int mask = datagram_poll(file, sock, wait);
	{
		SpinLockBhGuard guard(sk->sk_receive_queue.lock);
		if (nlk->rx_ring.pg_vec) {
			netlink_forward_ring(&nlk->rx_ring);
			if (!netlink_previous_frame(&nlk->rx_ring, NL_MMAP_STATUS_UNUSED))
				mask |= POLLIN | POLLRDNORM;
		}
	}
	{
		SpinLockBhGuard guard(sk->sk_write_queue.lock);
		if (nlk->tx_ring.pg_vec && netlink_current_frame(&nlk->tx_ring, NL_MMAP_STATUS_UNUSED))
			mask |= POLLOUT | POLLWRNORM;
	}
	return mask;
}

// ---- socket options ----

static int netlink_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			      unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	if (optname == NETLINK_RX_RING || optname == NETLINK_TX_RING) {
		// Ring frames are memory the kernel writes into for the life of
		// the socket: only an administrator of the whole system may set
		// them up, owning a namespace is not enough.
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		struct nl_mmap_req req;
		if (optlen < sizeof(req))
			return -EINVAL;
		if (copy_from_user(&req, optval, sizeof(req)))
			return -EFAULT;
		return netlink_set_ring(sk, &req, false, optname == NETLINK_TX_RING);
	}
	unsigned int val = 0;
	if (optlen >= sizeof(int) && get_user(val, reinterpret_cast<unsigned int __user *>(optval)))
		return -EFAULT;
	switch (optname) {
	case NETLINK_PKTINFO:
	case NETLINK_BROADCAST_ERROR: {
		const u32 flag = optname == NETLINK_PKTINFO ? NETLINK_RECV_PKTINFO : NETLINK_BROADCAST_SEND_ERROR;
		if (val)
			__atomic_fetch_or(&nlk->flags, flag, __ATOMIC_RELAXED);
		else
			__atomic_fetch_and(&nlk->flags, ~flag, __ATOMIC_RELAXED);
		return 0;
	}
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		if (const int err = netlink_realloc_groups(sk))
			return err;
		if (!val || val - 1 >= nlk->ngroups)
			return -EINVAL;
		const bool join = optname == NETLINK_ADD_MEMBERSHIP;
		if (join && nlk->netlink_bind)
			if (const int err = nlk->netlink_bind(static_cast<int>(val)))
				return err;
		{
			TableGrab grab;
			netlink_update_socket_mc(nlk, val, join);
		}
		if (!join && nlk->netlink_unbind)
			nlk->netlink_unbind(static_cast<int>(val));
		return 0;
	}
	case NETLINK_NO_ENOBUFS:
		if (val) {
			__atomic_fetch_or(&nlk->flags, NETLINK_RECV_NO_ENOBUFS, __ATOMIC_RELAXED);
			clear_bit(NETLINK_CONGESTED, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		} else {
			__atomic_fetch_and(&nlk->flags, ~static_cast<u32>(NETLINK_RECV_NO_ENOBUFS), __ATOMIC_RELAXED);
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

static int netlink_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			      int __user *optlen)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	u32 flag;
	switch (optname) {
	case NETLINK_PKTINFO:
		flag = NETLINK_RECV_PKTINFO;
		break;
	case NETLINK_BROADCAST_ERROR:
		flag = NETLINK_BROADCAST_SEND_ERROR;
		break;
	case NETLINK_NO_ENOBUFS:
		flag = NETLINK_RECV_NO_ENOBUFS;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len < static_cast<int>(sizeof(int)))
		return -EINVAL;
	const int val = (__atomic_load_n(&nlk->flags, __ATOMIC_RELAXED) & flag) ? 1 : 0;
	if (put_user(static_cast<int>(sizeof(int)), optlen) ||
	    copy_to_user(optval, &val, sizeof(val)))
		return -EFAULT;
	return 0;
}

extern "C" const struct proto_ops netlink_ops = {
	.family = AF_NETLINK,
	.owner = THIS_MODULE,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = netlink_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = netlink_mmap,
	.set_peek_off = nullptr,
};

// ---- kernel sockets ----

// Nothing is ever queued on a kernel socket.
static void netlink_data_ready(struct sock *)
{
	BUG();
}

extern "C" struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
						struct netlink_kernel_cfg *cfg)
{
	BUG_ON(!nl_table);
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	struct socket *sock = sock_alloc();
	if (!sock)
		return nullptr;
	sock->type = SOCK_DGRAM;
	if (__netlink_create(&init_net, sock, cfg ? cfg->cb_mutex : nullptr, unit) < 0) {
		sock_release(sock);
		return nullptr;
	}
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	// A kernel socket does not keep its namespace alive: the namespace's
	// exit releases it (sk_release_kernel).
	sk_change_net(sk, net);
	const unsigned int groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
	auto *listeners =
		static_cast<struct listeners *>(kzalloc(sizeof(struct listeners) + NLGRPSZ(groups), GFP_KERNEL));
	if (!listeners) {
		sk_release_kernel(sk);
		return nullptr;
	}
	sk->sk_data_ready = netlink_data_ready;
	if (cfg && cfg->input)
		nlk->netlink_rcv = cfg->input;
	// Marked before it can be found, so that nothing is ever queued on it;
	// unmarked again on failure, since release takes a marked socket out
	// of the unit's registrations, which this one never joined.
	nlk->flags |= NETLINK_KERNEL_SOCKET;
	if (netlink_insert(sk, net, 0)) {
		nlk->flags &= ~NETLINK_KERNEL_SOCKET;
		kfree(listeners);
		sk_release_kernel(sk);
		return nullptr;
	}

	TableGrab grab;
	struct netlink_table *table = &nl_table[unit];
	if (!table->registered) {
		table->groups = groups;
		__atomic_store_n(&table->listeners, listeners, __ATOMIC_RELEASE);
		table->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
		table->module = module;
		if (cfg) {
			table->bind = cfg->bind;
			table->unbind = cfg->unbind;
			table->flags = cfg->flags;
			if (cfg->compare)
				table->compare = cfg->compare;
		}
		table->registered = 1;
	} else {
		kfree(listeners);
		table->registered++;
	}
	return sk;
}
EXPORT_SYMBOL(__netlink_kernel_create);

extern "C" void netlink_kernel_release(struct sock *sk)
{
	sk_release_kernel(sk);
}
EXPORT_SYMBOL(netlink_kernel_release);

// ---- start-up ----

static const struct net_proto_family netlink_family_ops = {
	.family = AF_NETLINK,
	.create = netlink_create,
	.owner = THIS_MODULE,
};

static void netlink_add_usersock_entry(void)
{
	auto *listeners = static_cast<struct listeners *>(kzalloc(sizeof(struct listeners) + NLGRPSZ(32), GFP_KERNEL));
	if (!listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
	TableGrab grab;
	struct netlink_table *table = &nl_table[NETLINK_USERSOCK];
	table->groups = 32;
	__atomic_store_n(&table->listeners, listeners, __ATOMIC_RELEASE);
	table->module = nullptr;
	table->registered = 1;
	table->flags = NL_CFG_F_NONROOT_SEND;
}

static int __init netlink_proto_init(void)
{
	if (const int err = proto_register(&netlink_proto, 0))
		return err;
	nl_table = static_cast<struct netlink_table *>(kcalloc(MAX_LINKS, sizeof(struct netlink_table), GFP_KERNEL));
	if (!nl_table)
		panic("netlink_init: Cannot allocate nl_table\n");
	const unsigned int max_shift = netlink_rules::hash_max_shift(totalram_pages);
	for (int i = 0; i < MAX_LINKS; i++) {
		struct nl_portid_hash *hash = &nl_table[i].hash;
		hash->table = nl_portid_hash_zalloc(sizeof(struct hlist_head));
		if (!hash->table)
			panic("netlink_init: Cannot allocate nl_table\n");
		hash->max_shift = max_shift;
		hash->shift = 0;
		hash->mask = 0;
		hash->rehash_time = jiffies;
		hash->rnd = 0;
		nl_table[i].compare = netlink_compare;
	}
	netlink_add_usersock_entry();
	if (const int err = sock_register(&netlink_family_ops))
		return err;
	return register_pernet_subsys(&netlink_net_ops);
}
core_initcall(netlink_proto_init);
