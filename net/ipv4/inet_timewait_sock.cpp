// TIME-WAIT sockets: the small record that replaces a closed connection
// during its 2MSL wait, its exchange with the full socket in the
// connection tables, its reference counting, and the death row that kills
// it when its time is up: a calendar of 32 short slots for shortened
// waits and a wheel of 8 long slots for the 60-second one, with bulk
// killing handed to a work item.
//
// Reference counting: a new TIME-WAIT socket is invisible with count 0; the
// hash dance makes it visible with 3 (bind bucket, established chain, the
// creator); the death row takes one more when it first schedules it; the
// creator then drops its own. Each holder drops its reference when it lets
// go, the last one frees the record.
//
// Lock order: death_lock before an established-chain lock or a bind
// bucket lock (the calendar kills with death_lock held); no path takes
// death_lock while holding one of those.
#include <varno/tcp.h>

#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

#include "tcp_input_rules.h"

namespace rules = tcp_input_rules;


struct inet_timewait_death_row tcp_death_row = {
	.twcal_hand = -1,
	.twcal_jiffie = 0,
	.twcal_timer = {},
	.twcal_row = {},
	.death_lock = __SPIN_LOCK_UNLOCKED(tcp_death_row.death_lock),
	.tw_count = 0,
	.period = rules::twdr_period,
	.thread_slots = 0,
	.twkill_work = {},
	.tw_timer = {},
	.slot = 0,
	.cells = {},
	.hashinfo = &tcp_hashinfo,
	.sysctl_tw_recycle = 0,
	.sysctl_max_tw_buckets = 16384,
};

static int __init tcp_death_row_init(void)
{
	setup_timer(&tcp_death_row.twcal_timer, inet_twdr_twcal_tick, reinterpret_cast<unsigned long>(&tcp_death_row));
	setup_timer(&tcp_death_row.tw_timer, inet_twdr_hangman, reinterpret_cast<unsigned long>(&tcp_death_row));
	INIT_WORK(&tcp_death_row.twkill_work, inet_twdr_twkill_work);
	return 0;
}
core_initcall(tcp_death_row_init);

// ---------------------------------------------------------------------------
// Creation, the hash dance and destruction.

extern "C" struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, const int state)
{
	struct proto *prot = sk->sk_prot_creator ? sk->sk_prot_creator : sk->sk_prot;
	// A protocol without a TIME-WAIT cache closes without the wait.
	if (!prot || !prot->twsk_prot || !prot->twsk_prot->twsk_slab)
		return nullptr;
	const struct timewait_sock_ops *ops = prot->twsk_prot;
	auto *tw = static_cast<struct inet_timewait_sock *>(kmem_cache_alloc(ops->twsk_slab, GFP_ATOMIC));
	if (!tw)
		return nullptr;

	const struct inet_sock *inet = inet_sk(sk);
	memset(tw, 0, ops->twsk_obj_size);
	tw->__tw_common.skc_daddr = sk->skc_daddr;
	tw->__tw_common.skc_rcv_saddr = sk->skc_rcv_saddr;
	tw->__tw_common.skc_bound_dev_if = sk->skc_bound_dev_if;
	tw->tw_tos = inet->tos;
	tw->__tw_common.skc_num = sk->skc_num;
	tw->__tw_common.skc_state = TCP_TIME_WAIT;
	tw->tw_substate = static_cast<u8>(state);
	tw->tw_sport = inet->inet_sport;
	tw->__tw_common.skc_dport = sk->skc_dport;
	tw->__tw_common.skc_family = sk->sk_family;
	tw->__tw_common.skc_reuse = sk->skc_reuse;
	tw->__tw_common.skc_hash = sk->skc_hash;
	tw->__tw_common.skc_v6_daddr = sk->skc_v6_daddr;
	tw->__tw_common.skc_v6_rcv_saddr = sk->skc_v6_rcv_saddr;
	// An IPv6-only socket's port stays free for IPv4 in TIME-WAIT too.
	tw->tw_ipv6only = sk->sk_family == AF_INET6 && inet6_sk(sk)->ipv6only;
	tw->tw_transparent = inet->transparent;
	tw->__tw_common.skc_prot = prot;
	tw->__tw_common.skc_net = sock_net(sk);
	// Invisible until the hash dance sets the count.
	atomic_set(&tw->__tw_common.skc_refcnt, 0);
	INIT_HLIST_NODE(&tw->tw_death_node);
	return tw;
}

static void inet_twsk_free_rcu(struct callback_head *head)
{
	struct inet_timewait_sock *tw = container_of(head, struct inet_timewait_sock, tw_rcu);
	kmem_cache_free(tw->__tw_common.skc_prot->twsk_prot->twsk_slab, tw);
}

// Lockless lookups of the established chains may still be reading the
// record: it goes back to its cache a grace period after the last put.
extern "C" void inet_twsk_free(struct inet_timewait_sock *tw)
{
	const struct timewait_sock_ops *ops = tw->__tw_common.skc_prot->twsk_prot;
	if (ops->twsk_destructor)
		ops->twsk_destructor(reinterpret_cast<struct sock *>(tw));
	call_rcu(&tw->tw_rcu, inet_twsk_free_rcu);
}

extern "C" void inet_twsk_put(struct inet_timewait_sock *tw)
{
	if (atomic_dec_and_test(&tw->__tw_common.skc_refcnt))
		inet_twsk_free(tw);
}

// The caller holds the chain's lock. 1 when the socket was linked and the
// caller must drop that reference.
extern "C" int inet_twsk_unhash(struct inet_timewait_sock *tw)
{
	if (hlist_unhashed(&tw->__tw_common.skc_node))
		return 0;
	hlist_del_init_rcu(&tw->__tw_common.skc_node);
	return 1;
}

// The caller holds the bind bucket's lock. 1 when the socket belonged to a
// bucket; the bucket goes once it has no owner left.
extern "C" int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
	struct inet_bind_bucket *tb = tw->tw_tb;
	if (!tb)
		return 0;
	__hlist_del(&tw->__tw_common.skc_bind_node);
	tw->tw_tb = nullptr;
	inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
	return 1;
}

// Takes the socket out of the tables; the caller still holds a reference,
// so the count does not reach 0 here.
static void __inet_twsk_kill(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
	int refcnt = 0;
	{
		SpinLockGuard guard(*inet_ehash_lockp(hashinfo, tw->__tw_common.skc_hash));
		refcnt += inet_twsk_unhash(tw);
	}
	{
		struct inet_bind_hashbucket *bhead =
			&hashinfo->bhash[inet_bhashfn(twsk_net(tw), tw->__tw_common.skc_num, hashinfo->bhash_size)];
		SpinLockGuard guard(bhead->lock);
		refcnt += inet_twsk_bind_unhash(tw, hashinfo);
	}
	BUG_ON(refcnt >= atomic_read(&tw->__tw_common.skc_refcnt));
	atomic_sub(refcnt, &tw->__tw_common.skc_refcnt);
}

// Puts tw in sk's place in the tables; bottom halves are off.
extern "C" void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk,
				      struct inet_hashinfo *hashinfo)
{
	struct inet_ehash_bucket *ehead = inet_ehash_bucket(hashinfo, sk->skc_hash);
	struct inet_bind_hashbucket *bhead =
		&hashinfo->bhash[inet_bhashfn(sock_net(sk), sk->skc_num, hashinfo->bhash_size)];

	{
		SpinLockGuard guard(bhead->lock);
		tw->tw_tb = inet_csk(sk)->icsk_bind_hash;
		// Every socket with a local port has a bucket; when one does
		// not, the TIME-WAIT socket goes without and its unhash
		// copes (tw_tb stays none).
		if (WARN_ON(!tw->tw_tb))
			tw->tw_tb = nullptr;
		else
			hlist_add_head(&tw->__tw_common.skc_bind_node, &tw->tw_tb->owners);
	}

	SpinLockGuard guard(*inet_ehash_lockp(hashinfo, sk->skc_hash));
	// The bucket (when there is one), the chain and the creator; a
	// missing bucket takes no reference.
	atomic_set(&tw->__tw_common.skc_refcnt, tw->tw_tb ? 3 : 2);
	hlist_add_head_rcu(&tw->__tw_common.skc_node, &ehead->chain);
	if (!sk_unhashed(sk)) {
		hlist_del_init_rcu(&sk->skc_node);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
}

// ---------------------------------------------------------------------------
// The death row.

static bool twsk_scheduled(const struct inet_timewait_sock *tw)
{
	return tw->tw_death_node.pprev != nullptr;
}

static void twsk_unlink_death(struct inet_timewait_sock *tw)
{
	__hlist_del(&tw->tw_death_node);
	tw->tw_death_node.next = nullptr;
	tw->tw_death_node.pprev = nullptr;
}

extern "C" void inet_twsk_schedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr,
				   const int timeo, const int timewait_len)
{
	const int slot = rules::calendar_slot(timeo);
	struct hlist_head *list;

	SpinLockBhGuard guard(twdr->death_lock);

	if (twsk_scheduled(tw)) {
		twsk_unlink_death(tw);
		twdr->tw_count--;
	} else {
		atomic_inc(&tw->__tw_common.skc_refcnt);
	}

	if (!rules::goes_to_calendar(timeo)) {
		tw->tw_ttd = static_cast<u32>(jiffies + static_cast<unsigned long>(timeo));
		list = &twdr->cells[rules::wheel_cell(twdr->slot, timeo, timewait_len, twdr->period)];
	} else {
		const unsigned long expires = jiffies + static_cast<unsigned long>(slot) * rules::twcal_resolution;
		tw->tw_ttd = static_cast<u32>(expires);
		if (twdr->twcal_hand < 0) {
			twdr->twcal_hand = 0;
			twdr->twcal_jiffie = jiffies;
			mod_timer(&twdr->twcal_timer, expires);
			list = &twdr->twcal_row[slot];
		} else {
			if (time_after(twdr->twcal_timer.expires, expires))
				mod_timer(&twdr->twcal_timer, expires);
			list = &twdr->twcal_row[(twdr->twcal_hand + slot) & (rules::twcal_table_size - 1)];
		}
	}
	hlist_add_head(&tw->tw_death_node, list);

	if (twdr->tw_count++ == 0)
		mod_timer(&twdr->tw_timer, jiffies + static_cast<unsigned long>(twdr->period));
}

extern "C" void inet_twsk_deschedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr)
{
	{
		SpinLockBhGuard guard(twdr->death_lock);
		if (twsk_scheduled(tw)) {
			twsk_unlink_death(tw);
			inet_twsk_put(tw);
			if (--twdr->tw_count == 0)
				del_timer(&twdr->tw_timer);
		}
	}
	local_bh_disable();
	__inet_twsk_kill(tw, twdr->hashinfo);
	local_bh_enable();
}

// Kills the sockets of one slow slot; called with death_lock held, which
// it drops around each kill. 1 when the quota ran out first.
static int inet_twdr_do_twkill_work_locked(struct inet_timewait_death_row *twdr, const int slot)
{
	lockdep_assert_held(&twdr->death_lock);
	int killed = 0;
	int ret = 0;

	for (;;) {
		// Other processors may have removed entries while the lock
		// was dropped: read the head again each time.
		struct hlist_node *first = twdr->cells[slot].first;
		if (!first)
			break;
		struct inet_timewait_sock *tw = hlist_entry(first, struct inet_timewait_sock, tw_death_node);
		twsk_unlink_death(tw);
		{
			SpinUnlockScope unlocked(twdr->death_lock);
			__inet_twsk_kill(tw, twdr->hashinfo);
			net_stats_inc(twsk_net(tw), VARNO_MIB_TIMEWAITED);
			inet_twsk_put(tw);
		}
		killed++;
		if (rules::quota_exceeded(killed)) {
			ret = 1;
			break;
		}
	}
	twdr->tw_count -= killed;
	return ret;
}

extern "C" void inet_twdr_hangman(unsigned long data)
{
	auto *twdr = reinterpret_cast<struct inet_timewait_death_row *>(data);
	SpinLockGuard guard(twdr->death_lock);

	if (twdr->tw_count == 0)
		return;

	if (inet_twdr_do_twkill_work_locked(twdr, twdr->slot)) {
		// The rest of this slot goes to the work item; the wheel waits.
		twdr->thread_slots |= 1u << twdr->slot;
		schedule_work(&twdr->twkill_work);
	} else {
		twdr->slot = (twdr->slot + 1) & (rules::twdr_slots - 1);
		if (twdr->tw_count == 0)
			return;
	}
	mod_timer(&twdr->tw_timer, jiffies + static_cast<unsigned long>(twdr->period));
}

extern "C" void inet_twdr_twkill_work(struct work_struct *work)
{
	struct inet_timewait_death_row *twdr = container_of(work, struct inet_timewait_death_row, twkill_work);

	while (READ_ONCE(twdr->thread_slots)) {
		for (int i = 0; i < rules::twdr_slots; i++) {
			if (!(READ_ONCE(twdr->thread_slots) & (1u << i)))
				continue;
			for (;;) {
				local_bh_disable();
				int more;
				{
					SpinLockGuard guard(twdr->death_lock);
					more = inet_twdr_do_twkill_work_locked(twdr, i);
					if (!more)
						twdr->thread_slots &= ~(1u << i);
				}
				local_bh_enable();
				if (!more)
					break;
				cond_resched();
			}
		}
	}
}

extern "C" void inet_twdr_twcal_tick(unsigned long data)
{
	auto *twdr = reinterpret_cast<struct inet_timewait_death_row *>(data);
	int killed = 0;
	bool adv = false;

	SpinLockGuard guard(twdr->death_lock);
	if (twdr->twcal_hand < 0)
		return;

	const unsigned long now = jiffies;
	unsigned long j = twdr->twcal_jiffie;
	int slot = twdr->twcal_hand;

	for (int n = 0; n < rules::twcal_table_size; n++) {
		if (time_before_eq(j, now)) {
			struct hlist_node *node;
			while ((node = twdr->twcal_row[slot].first)) {
				struct inet_timewait_sock *tw = hlist_entry(node, struct inet_timewait_sock, tw_death_node);
				twsk_unlink_death(tw);
				__inet_twsk_kill(tw, twdr->hashinfo);
				net_stats_inc(twsk_net(tw), VARNO_MIB_TIMEWAITKILLED);
				inet_twsk_put(tw);
				killed++;
			}
		} else {
			if (!adv) {
				adv = true;
				twdr->twcal_jiffie = j;
				twdr->twcal_hand = slot;
			}
			if (twdr->twcal_row[slot].first) {
				mod_timer(&twdr->twcal_timer, j);
				goto out;
			}
		}
		j += rules::twcal_resolution;
		slot = (slot + 1) & (rules::twcal_table_size - 1);
	}
	twdr->twcal_hand = -1;

out:
	twdr->tw_count -= killed;
	if (twdr->tw_count == 0)
		del_timer(&twdr->tw_timer);
}

extern "C" void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr, int family)
{
	for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
		struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
		for (;;) {
			struct inet_timewait_sock *victim = nullptr;
			{
				// Find one TIME-WAIT socket of a dying namespace
				// and take a reference; kill it outside the lock.
				SpinLockBhGuard guard(*inet_ehash_lockp(hashinfo, slot));
				struct hlist_node *node;
				hlist_for_each(node, &head->chain) {
					struct sock *sk = sk_of_tcp_node(node);
					if (sk->sk_state != TCP_TIME_WAIT)
						continue;
					auto *tw = inet_twsk(sk);
					if (tw->__tw_common.skc_family != family || atomic_read(&twsk_net(tw)->count) != 0)
						continue;
					if (!atomic_inc_not_zero(&tw->__tw_common.skc_refcnt))
						continue;
					victim = tw;
					break;
				}
			}
			if (!victim)
				break;
			inet_twsk_deschedule(victim, twdr);
			inet_twsk_put(victim);
		}
	}
}
