// Services the discipline kinds share: rate tables and rate
// configurations, the watchdog that wakes a throttled discipline, the
// class hash, the classification loop over a filter chain, and
// /proc/net/psched, which tells user space the scheduler's time units.
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hrtimer.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/pkt_sched.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/ratelimit.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

#include <uapi/varno/if_ether.h>

#include "sch_rules.h"

// ---------------------------------------------------------------------------
// Rate tables.

static struct qdisc_rate_table *qdisc_rtab_list; // under the routing-netlink lock

// Writes into r the link layer that a table of an unaware specification
// shows.
static void __detect_linklayer(struct tc_ratespec *r, const u32 *rtab)
{
	switch (sch_rules::rtab_linklayer(*r, rtab)) {
	case sch_rules::RtabLink::gave_up:
		pr_debug("TC linklayer: Giving up ATM detection\n");
		r->linklayer = TC_LINKLAYER_ETHERNET;
		break;
	case sch_rules::RtabLink::atm: {
		const sch_rules::AtmCells c = sch_rules::atm_cells(*r);
		pr_debug("TC linklayer: Detected ATM, low(%d)=high(%d)=%u\n", c.low, c.high, rtab[c.high]);
		r->linklayer = TC_LINKLAYER_ATM;
		break;
	}
	case sch_rules::RtabLink::ethernet:
		r->linklayer = TC_LINKLAYER_ETHERNET;
		break;
	}
}

extern "C" struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab)
{
	ASSERT_RTNL();
	if (!tab || !sch_rules::rtab_spec_ok(*r) || nla_len(tab) != sch_rules::rtab_payload)
		return nullptr;
	const void *data = nla_data(tab);
	for (struct qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
		if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(rtab->data, data, sizeof(rtab->data))) {
			rtab->refcnt++;
			return rtab;
		}
	}
	auto *rtab = static_cast<struct qdisc_rate_table *>(kmalloc(sizeof(struct qdisc_rate_table), GFP_KERNEL));
	if (!rtab)
		return nullptr;
	rtab->rate = *r;
	rtab->refcnt = 1;
	memcpy(rtab->data, data, sizeof(rtab->data));
	if (r->linklayer == TC_LINKLAYER_UNAWARE)
		__detect_linklayer(r, rtab->data);
	rtab->next = qdisc_rtab_list;
	qdisc_rtab_list = rtab;
	return rtab;
}
EXPORT_SYMBOL(qdisc_get_rtab);

extern "C" void qdisc_put_rtab(struct qdisc_rate_table *tab)
{
	if (!tab || --tab->refcnt)
		return;
	for (struct qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
		if (*rtabp == tab) {
			*rtabp = tab->next;
			kfree(tab);
			return;
		}
	}
}
EXPORT_SYMBOL(qdisc_put_rtab);

extern "C" void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf, u64 rate64)
{
	*r = {};
	r->overhead = conf->overhead;
	r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
	r->linklayer = conf->linklayer & TC_LINKLAYER_MASK;
	const sch_rules::MultShift ms = sch_rules::rate_mult_shift(r->rate_bytes_ps);
	r->mult = ms.mult;
	r->shift = ms.shift;
}
EXPORT_SYMBOL(psched_ratecfg_precompute);

// ---------------------------------------------------------------------------
// The watchdog.

static enum hrtimer_restart qdisc_watchdog(struct hrtimer *timer)
{
	struct qdisc_watchdog *wd = container_of(timer, struct qdisc_watchdog, timer);
	clear_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
	rcu_read_lock();
	__netif_schedule(rcu_dereference(wd->qdisc->dev_queue->qdisc));
	rcu_read_unlock();
	return HRTIMER_NORESTART;
}

extern "C" void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc)
{
	hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	wd->timer.function = qdisc_watchdog;
	wd->qdisc = qdisc;
}
EXPORT_SYMBOL(qdisc_watchdog_init);

extern "C" void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires)
{
	if (test_bit(__QDISC_STATE_DEACTIVATED, &wd->qdisc->dev_queue->qdisc_sleeping->state))
		return;
	set_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
	hrtimer_start(&wd->timer, ns_to_ktime(expires), HRTIMER_MODE_ABS);
}
EXPORT_SYMBOL(qdisc_watchdog_schedule_ns);

extern "C" void qdisc_watchdog_cancel(struct qdisc_watchdog *wd)
{
	hrtimer_cancel(&wd->timer);
	clear_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
}
EXPORT_SYMBOL(qdisc_watchdog_cancel);

// ---------------------------------------------------------------------------
// The class hash.

static size_t class_hash_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

static struct hlist_head *qdisc_class_hash_alloc(unsigned int n)
{
	const size_t size = n * sizeof(struct hlist_head);
	struct hlist_head *h;
	if (size <= PAGE_SIZE)
		h = static_cast<struct hlist_head *>(kmalloc(size, GFP_KERNEL));
	else
		h = reinterpret_cast<struct hlist_head *>(
			__get_free_pages(GFP_KERNEL, static_cast<unsigned int>(class_hash_order(size))));
	if (h)
		for (unsigned int i = 0; i < n; i++)
			INIT_HLIST_HEAD(&h[i]);
	return h;
}

static void qdisc_class_hash_free(struct hlist_head *h, unsigned int n)
{
	const size_t size = n * sizeof(struct hlist_head);
	if (size <= PAGE_SIZE)
		kfree(h);
	else
		free_pages(reinterpret_cast<unsigned long>(h), static_cast<unsigned int>(class_hash_order(size)));
}

extern "C" int qdisc_class_hash_init(struct Qdisc_class_hash *clhash)
{
	const unsigned int size = 4;
	clhash->hash = qdisc_class_hash_alloc(size);
	if (!clhash->hash)
		return -ENOMEM;
	clhash->hashsize = size;
	clhash->hashmask = size - 1;
	clhash->hashelems = 0;
	return 0;
}
EXPORT_SYMBOL(qdisc_class_hash_init);

extern "C" void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash)
{
	qdisc_class_hash_free(clhash->hash, clhash->hashsize);
	clhash->hash = nullptr;
}
EXPORT_SYMBOL(qdisc_class_hash_destroy);

extern "C" void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
	INIT_HLIST_NODE(&cl->hnode);
	hlist_add_head(&cl->hnode, &clhash->hash[sch_rules::class_hash(cl->classid, clhash->hashmask)]);
	clhash->hashelems++;
}
EXPORT_SYMBOL(qdisc_class_hash_insert);

extern "C" void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
	hlist_del(&cl->hnode);
	clhash->hashelems--;
}
EXPORT_SYMBOL(qdisc_class_hash_remove);

extern "C" struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *hash, u32 id)
{
	struct Qdisc_class_common *cl;
	hlist_for_each_entry(cl, &hash->hash[sch_rules::class_hash(id, hash->hashmask)], hnode)
		if (cl->classid == id)
			return cl;
	return nullptr;
}
EXPORT_SYMBOL(qdisc_class_find);

extern "C" void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash)
{
	ASSERT_RTNL();
	if (!sch_rules::class_hash_should_grow(clhash->hashelems, clhash->hashsize))
		return;
	const unsigned int nsize = clhash->hashsize * 2;
	const unsigned int nmask = nsize - 1;
	struct hlist_head *nhash = qdisc_class_hash_alloc(nsize);
	if (!nhash)
		return;
	struct hlist_head *ohash = clhash->hash;
	const unsigned int osize = clhash->hashsize;
	{
		SpinLockBhGuard tree(*qdisc_root_sleeping_lock(sch));
		for (unsigned int i = 0; i < osize; i++) {
			struct Qdisc_class_common *cl;
			struct hlist_node *next;
			hlist_for_each_entry_safe(cl, next, &ohash[i], hnode) {
				hlist_del(&cl->hnode);
				hlist_add_head(&cl->hnode, &nhash[sch_rules::class_hash(cl->classid, nmask)]);
			}
		}
		clhash->hash = nhash;
		clhash->hashsize = nsize;
		clhash->hashmask = nmask;
	}
	qdisc_class_hash_free(ohash, osize);
}
EXPORT_SYMBOL(qdisc_class_hash_grow);

// ---------------------------------------------------------------------------
// Classification.

extern "C" int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	const u16 protocol = skb->protocol;
	for (; tp; tp = tp->next) {
		if (tp->protocol != protocol && tp->protocol != htons(ETH_P_ALL))
			continue;
		const int err = tp->classify(skb, tp, res);
		if (err >= 0) {
			if (err != TC_ACT_RECLASSIFY && skb->tc_verd)
				skb->tc_verd = tc_verd::with_reclassified(skb->tc_verd, 0);
			return err;
		}
	}
	return -1;
}
EXPORT_SYMBOL(tc_classify_compat);

extern "C" int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	const struct tcf_proto *otp = tp;
	for (;;) {
		const int err = tc_classify_compat(skb, tp, res);
		if (err != TC_ACT_RECLASSIFY)
			return err;
		const unsigned int verd = tc_verd::reclassified(skb->tc_verd);
		tp = otp;
		if (verd >= tc_verd::max_reclassify) {
			if (net_ratelimit())
				pr_notice("%s: packet reclassify loop rule prio %u protocol %02x\n", tp->q->ops->id,
					  tp->prio & 0xffff, ntohs(tp->protocol));
			return TC_ACT_SHOT;
		}
		skb->tc_verd = tc_verd::with_reclassified(skb->tc_verd, verd + 1);
	}
}
EXPORT_SYMBOL(tc_classify);

// ---------------------------------------------------------------------------
// /proc/net/psched.

static int psched_show(struct seq_file *seq, void *)
{
	struct timespec ts;
	hrtimer_get_res(CLOCK_MONOTONIC, &ts);
	const u64 res = static_cast<u64>(ts.tv_nsec) + static_cast<u64>(ts.tv_sec) * NSEC_PER_SEC;
	seq_printf(seq, "%08x %08x %08x %08x\n", static_cast<u32>(NSEC_PER_USEC), 64U, 1000000U,
		   static_cast<u32>(NSEC_PER_SEC / (res ? res : 1)));
	return 0;
}

static int psched_open(struct inode *, struct file *file)
{
	return single_open(file, psched_show, nullptr);
}

static const struct file_operations psched_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = psched_open,
	.release = single_release,
};

static int psched_net_init(struct net *net)
{
	return proc_create("psched", 0444, net->proc_net, &psched_fops) ? 0 : -ENOMEM;
}

static void psched_net_exit(struct net *net)
{
	remove_proc_entry("psched", net->proc_net);
}

struct pernet_operations psched_net_ops = pernet_ops(psched_net_init, psched_net_exit);
