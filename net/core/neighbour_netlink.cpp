// The user-facing side of the neighbour tables: routing-netlink messages
// for entries and tables, notifications, the per-set sysctl files, the
// listing helpers of the protocols' proc files and the statistics file.

#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/time.h>
#include <varno/user_namespace.h>

#include "neighbour_internal.h"

namespace {

using TableRead = LockGuard<lock_guard_ops::Read, LockIrqMode::bh>;
using TableWrite = LockGuard<lock_guard_ops::Write, LockIrqMode::bh>;
using TablesRead = LockGuard<lock_guard_ops::Read, LockIrqMode::plain>;

struct net *request_net(const struct sk_buff *skb) { return netlink_sock_net(skb->sk); }

u32 ages_to_clock_t(unsigned long now, unsigned long stamp)
{
	return static_cast<u32>(jiffies_to_clock_t(now - stamp));
}

size_t neigh_nlmsg_size()
{
	return NLMSG_ALIGN(sizeof(struct ndmsg)) + static_cast<size_t>(nla_total_size(MAX_ADDR_LEN)) +
	       static_cast<size_t>(nla_total_size(MAX_ADDR_LEN)) +
	       static_cast<size_t>(nla_total_size(sizeof(struct nda_cacheinfo))) + static_cast<size_t>(nla_total_size(4));
}

// The table of a family, looked up under the tables' lock.
struct neigh_table *neigh_find_table(int family)
{
	TablesRead g(neigh_tbl_lock);
	for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next)
		if (tbl->family == family)
			return tbl;
	return nullptr;
}

int pneigh_fill_info(struct sk_buff *skb, const struct pneigh_entry *pn, u32 portid, u32 seq, int type,
		     unsigned int flags, const struct neigh_table *tbl)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct ndmsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
	ndm->ndm_family = static_cast<u8>(tbl->family);
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = pn->flags | NTF_PROXY;
	ndm->ndm_type = 1; // unicast
	ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
	ndm->ndm_state = NUD_NONE;
	if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// Fills one buffer with the entries of one table, from (args[1], args[2]).
int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = request_net(cb->skb);
	const long s_h = cb->args[1];
	const long s_idx = cb->args[2];
	long h;
	long idx = 0;
	int rc = skb->len;
	rcu_read_lock_bh();
	struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
	for (h = s_h; h < (1L << nht->hash_shift); h++) {
		idx = 0;
		for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[h]); n;
		     n = rcu_dereference_bh(n->next)) {
			if (!net_eq(dev_net(n->dev), net))
				continue;
			if (h == s_h && idx < s_idx) {
				idx++;
				continue;
			}
			if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					    NLM_F_MULTI) < 0) {
				rc = -1;
				goto out;
			}
			idx++;
		}
	}
	rc = skb->len;
out:
	rcu_read_unlock_bh();
	cb->args[1] = h;
	cb->args[2] = idx;
	return rc;
}

int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = request_net(cb->skb);
	const long s_h = cb->args[3];
	const long s_idx = cb->args[4];
	long h;
	long idx = 0;
	int rc = skb->len;
	{
		TableRead g(tbl->lock);
		for (h = s_h; h <= static_cast<long>(PNEIGH_HASHMASK); h++) {
			idx = 0;
			for (struct pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next) {
				if (!net_eq(pneigh_net(n), net))
					continue;
				if (h == s_h && idx < s_idx) {
					idx++;
					continue;
				}
				if (pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
						     RTM_NEWNEIGH, NLM_F_MULTI, tbl) < 0) {
					rc = -1;
					goto out;
				}
				idx++;
			}
		}
		rc = skb->len;
	out:;
	}
	cb->args[3] = h;
	cb->args[4] = idx;
	return rc;
}

int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
	const int family = static_cast<const struct rtgenmsg *>(nlmsg_data(cb->nlh))->rtgen_family;
	bool proxy = false;
	if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(struct ndmsg)) &&
	    static_cast<const struct ndmsg *>(nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY)
		proxy = true;

	TablesRead g(neigh_tbl_lock);
	const long s_t = cb->args[0];
	long t = 0;
	for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next, t++) {
		if (t < s_t || (family && tbl->family != family))
			continue;
		if (t > s_t)
			for (int i = 1; i < 6; i++)
				cb->args[i] = 0;
		const int err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
		if (err < 0)
			break;
	}
	cb->args[0] = t;
	return skb->len;
}

// The device a neighbour request names by index: null when it names none,
// -ENODEV when there is no such device.
struct net_device *request_device(struct net *net, const struct ndmsg *ndm)
{
	if (!ndm->ndm_ifindex)
		return nullptr;
	struct net_device *dev = __dev_get_by_index(net, ndm->ndm_ifindex);
	return dev ? dev : ERR_PTR<struct net_device>(-ENODEV);
}

int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = request_net(skb);
	struct nlattr *tb[NDA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr);
	if (err < 0)
		return err;
	if (!tb[NDA_DST])
		return -EINVAL;
	auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
	struct net_device *dev = request_device(net, ndm);
	if (IS_ERR(dev))
		return static_cast<int>(PTR_ERR(dev));
	if (dev && tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
		return -EINVAL;

	struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(tb[NDA_DST]) < tbl->key_len)
		return -EINVAL;
	const void *dst = nla_data(tb[NDA_DST]);
	const u8 *lladdr = tb[NDA_LLADDR] ? static_cast<const u8 *>(nla_data(tb[NDA_LLADDR])) : nullptr;

	if (ndm->ndm_flags & NTF_PROXY) {
		struct pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 1);
		if (!pn)
			return -ENOBUFS;
		pn->flags = ndm->ndm_flags;
		return 0;
	}
	if (!dev)
		return -EINVAL;

	u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
	struct neighbour *n = neigh_lookup(tbl, dst, dev);
	if (!n) {
		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		n = __neigh_create(tbl, dst, dev, true);
		if (IS_ERR(n))
			return static_cast<int>(PTR_ERR(n));
	} else {
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			neigh_release(n);
			return -EEXIST;
		}
		if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
			flags &= ~NEIGH_UPDATE_F_OVERRIDE;
	}
	if (ndm->ndm_flags & NTF_USE) {
		neigh_event_send(n, nullptr);
		err = 0;
	} else {
		err = neigh_update(n, lladdr, static_cast<u8>(ndm->ndm_state), flags);
	}
	neigh_release(n);
	return err;
}

int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = request_net(skb);
	if (nlmsg_len(nlh) < static_cast<int>(sizeof(struct ndmsg)))
		return -EINVAL;
	struct nlattr *dst_attr = nlmsg_find_attr(nlh, sizeof(struct ndmsg), NDA_DST);
	if (!dst_attr)
		return -EINVAL;
	auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
	struct net_device *dev = request_device(net, ndm);
	if (IS_ERR(dev))
		return static_cast<int>(PTR_ERR(dev));
	struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(dst_attr) < tbl->key_len)
		return -EINVAL;
	if (ndm->ndm_flags & NTF_PROXY)
		return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
	if (!dev)
		return -EINVAL;
	struct neighbour *n = neigh_lookup(tbl, nla_data(dst_attr), dev);
	if (!n)
		return -ENOENT;
	const int err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

// Tables.

constexpr u64 jiffies_ms(unsigned long j) { return static_cast<u64>(j) * 1000 / HZ; }
constexpr unsigned long ms_jiffies(u64 ms) { return static_cast<unsigned long>(ms * HZ / 1000); }

int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
	struct nlattr *nest = nla_nest_start(skb, NDTA_PARMS);
	if (!nest)
		return -ENOBUFS;
	const auto var = [&](int i) { return static_cast<u32>(neigh_var(parms, i)); };
	const auto ms = [&](int i) { return jiffies_ms(static_cast<unsigned long>(neigh_var(parms, i))); };
	if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, static_cast<u32>(parms->dev->ifindex))) ||
	    nla_put_u32(skb, NDTPA_REFCNT, static_cast<u32>(atomic_read(&parms->refcnt))) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, var(NEIGH_VAR_QUEUE_LEN_BYTES)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LEN, var(NEIGH_VAR_QUEUE_LEN_BYTES) / SKB_TRUESIZE_ETH_FRAME) ||
	    nla_put_u32(skb, NDTPA_PROXY_QLEN, var(NEIGH_VAR_PROXY_QLEN)) ||
	    nla_put_u32(skb, NDTPA_APP_PROBES, var(NEIGH_VAR_APP_PROBES)) ||
	    nla_put_u32(skb, NDTPA_UCAST_PROBES, var(NEIGH_VAR_UCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_PROBES, var(NEIGH_VAR_MCAST_PROBES)) ||
	    nla_put_u64(skb, NDTPA_REACHABLE_TIME, jiffies_ms(static_cast<unsigned long>(parms->reachable_time))) ||
	    nla_put_u64(skb, NDTPA_BASE_REACHABLE_TIME, ms(NEIGH_VAR_BASE_REACHABLE_TIME)) ||
	    nla_put_u64(skb, NDTPA_GC_STALETIME, ms(NEIGH_VAR_GC_STALETIME)) ||
	    nla_put_u64(skb, NDTPA_DELAY_PROBE_TIME, ms(NEIGH_VAR_DELAY_PROBE_TIME)) ||
	    nla_put_u64(skb, NDTPA_RETRANS_TIME, ms(NEIGH_VAR_RETRANS_TIME)) ||
	    nla_put_u64(skb, NDTPA_ANYCAST_DELAY, ms(NEIGH_VAR_ANYCAST_DELAY)) ||
	    nla_put_u64(skb, NDTPA_PROXY_DELAY, ms(NEIGH_VAR_PROXY_DELAY)) ||
	    nla_put_u64(skb, NDTPA_LOCKTIME, ms(NEIGH_VAR_LOCKTIME))) {
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	return nla_nest_end(skb, nest);
}

// The header of a table message, naming the table's family (which never
// changes, so no lock is needed): nullptr when skb has no room.
struct nlmsghdr *neightbl_msg_put(struct sk_buff *skb, const struct neigh_table *tbl, u32 pid, u32 seq, int type,
				  int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
	if (!nlh)
		return nullptr;
	auto *ndtmsg = static_cast<struct ndtmsg *>(nlmsg_data(nlh));
	ndtmsg->ndtm_family = static_cast<u8>(tbl->family);
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;
	return nlh;
}

int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
{
	struct nlmsghdr *nlh = neightbl_msg_put(skb, tbl, pid, seq, type, flags);
	if (!nlh)
		return -EMSGSIZE;
	TableRead g(tbl->lock);
	if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
	    nla_put_u64(skb, NDTA_GC_INTERVAL, jiffies_ms(static_cast<unsigned long>(tbl->gc_interval))) ||
	    nla_put_u32(skb, NDTA_THRESH1, static_cast<u32>(tbl->gc_thresh1)) ||
	    nla_put_u32(skb, NDTA_THRESH2, static_cast<u32>(tbl->gc_thresh2)) ||
	    nla_put_u32(skb, NDTA_THRESH3, static_cast<u32>(tbl->gc_thresh3)))
		goto nla_put_failure;
	{
		const unsigned long now = jiffies;
		struct ndt_config ndc{};
		ndc.ndtc_key_len = static_cast<u16>(tbl->key_len);
		ndc.ndtc_entry_size = static_cast<u16>(tbl->entry_size);
		ndc.ndtc_entries = static_cast<u32>(atomic_read(&tbl->entries));
		ndc.ndtc_last_flush = static_cast<u32>(jiffies_ms(now - tbl->last_flush));
		ndc.ndtc_last_rand = static_cast<u32>(jiffies_ms(now - tbl->last_rand));
		ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
		rcu_read_lock_bh();
		struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
		ndc.ndtc_hash_rnd = nht->hash_rnd[0];
		ndc.ndtc_hash_mask = (1U << nht->hash_shift) - 1;
		rcu_read_unlock_bh();
		if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
			goto nla_put_failure;
	}
	{
		struct ndt_stats ndst{};
		int cpu;
		for_each_possible_cpu(cpu) {
			const struct neigh_statistics *st = per_cpu_ptr(tbl->stats, cpu);
			ndst.ndts_allocs += st->allocs;
			ndst.ndts_destroys += st->destroys;
			ndst.ndts_hash_grows += st->hash_grows;
			ndst.ndts_res_failed += st->res_failed;
			ndst.ndts_lookups += st->lookups;
			ndst.ndts_hits += st->hits;
			ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
			ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
			ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
			ndst.ndts_forced_gc_runs += st->forced_gc_runs;
		}
		if (nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst))
			goto nla_put_failure;
	}
	if (neightbl_fill_parms(skb, &tbl->parms) < 0)
		goto nla_put_failure;
	g.unlock();
	return nlmsg_end(skb, nlh);

nla_put_failure:
	g.unlock();
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl, struct neigh_parms *parms, u32 pid,
			     u32 seq, int type, int flags)
{
	struct nlmsghdr *nlh = neightbl_msg_put(skb, tbl, pid, seq, type, flags);
	if (!nlh)
		return -EMSGSIZE;
	TableRead g(tbl->lock);
	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
		g.unlock();
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	g.unlock();
	return nlmsg_end(skb, nlh);
}

int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = request_net(skb);
	const int family = static_cast<const struct rtgenmsg *>(nlmsg_data(cb->nlh))->rtgen_family;
	const long tbl_skip = cb->args[0];
	// The set position belongs to the table the last buffer ended in;
	// every later table starts its sets from the first.
	long neigh_skip = cb->args[1];
	long tidx = 0;
	// Kept when the resumed table's summary does not fit.
	long nidx = neigh_skip;

	TablesRead g(neigh_tbl_lock);
	for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next, tidx++) {
		if (tidx < tbl_skip || (family && tbl->family != family))
			continue;
		if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
				       NLM_F_MULTI) < 0)
			break;
		nidx = 0;
		bool full = false;
		for (struct neigh_parms *p = tbl->parms.next; p; p = p->next) {
			if (!net_eq(neigh_parms_net(p), net))
				continue;
			if (nidx < neigh_skip) {
				nidx++;
				continue;
			}
			if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
						     RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
				full = true;
				break;
			}
			nidx++;
		}
		if (full)
			break;
		neigh_skip = 0;
		nidx = 0;
	}
	cb->args[0] = tidx;
	cb->args[1] = nidx;
	return skb->len;
}

constexpr struct nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
	{}, {NLA_STRING, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {}, {NLA_NESTED, 0}, {}, {NLA_U64, 0},
};

constexpr struct nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
	{},                                         // unspec
	{NLA_U32, 0},                               // NDTPA_IFINDEX
	{},                                         // NDTPA_REFCNT
	{},                                         // NDTPA_REACHABLE_TIME
	{NLA_U64, 0},                               // NDTPA_BASE_REACHABLE_TIME
	{NLA_U64, 0},                               // NDTPA_RETRANS_TIME
	{NLA_U64, 0},                               // NDTPA_GC_STALETIME
	{NLA_U64, 0},                               // NDTPA_DELAY_PROBE_TIME
	{NLA_U32, 0},                               // NDTPA_QUEUE_LEN
	{NLA_U32, 0},                               // NDTPA_APP_PROBES
	{NLA_U32, 0},                               // NDTPA_UCAST_PROBES
	{NLA_U32, 0},                               // NDTPA_MCAST_PROBES
	{NLA_U64, 0},                               // NDTPA_ANYCAST_DELAY
	{NLA_U64, 0},                               // NDTPA_PROXY_DELAY
	{NLA_U32, 0},                               // NDTPA_PROXY_QLEN
	{NLA_U64, 0},                               // NDTPA_LOCKTIME
	{NLA_U32, 0},                               // NDTPA_QUEUE_LENBYTES
};

// A queue limit given in packets as the byte limit it stands for: a count
// whose bytes do not fit the limit gives the largest limit, never one
// wrapped round to a small or negative number.
int queue_len_bytes(u32 packets)
{
	const u64 bytes = static_cast<u64>(packets) * SKB_TRUESIZE_ETH_FRAME;
	return bytes > 0x7fffffff ? 0x7fffffff : static_cast<int>(bytes);
}

struct neigh_parms *lookup_neigh_parms_locked(struct neigh_table *tbl, struct net *net, int ifindex)
{
	lockdep_assert_held(&tbl->lock);
	for (struct neigh_parms *p = &tbl->parms; p; p = p->next) {
		if ((p->dev && p->dev->ifindex == ifindex && net_eq(neigh_parms_net(p), net)) ||
		    (!p->dev && !ifindex && net_eq(net, &init_net)))
			return p;
	}
	return nullptr;
}

int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = request_net(skb);
	struct nlattr *tb[NDTA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(struct ndtmsg), tb, NDTA_MAX, nl_neightbl_policy);
	if (err < 0)
		return err;
	if (!tb[NDTA_NAME])
		return -EINVAL;
	auto *ndtmsg = static_cast<struct ndtmsg *>(nlmsg_data(nlh));

	TablesRead tg(neigh_tbl_lock);
	struct neigh_table *tbl;
	for (tbl = neigh_tables; tbl; tbl = tbl->next) {
		if (ndtmsg->ndtm_family && tbl->family != ndtmsg->ndtm_family)
			continue;
		if (nla_strcmp(tb[NDTA_NAME], tbl->id) == 0)
			break;
	}
	if (!tbl)
		return -ENOENT;

	TableWrite g(tbl->lock);
	if (tb[NDTA_PARMS]) {
		struct nlattr *tbp[NDTPA_MAX + 1];
		err = nla_parse_nested(tbp, NDTPA_MAX, tb[NDTA_PARMS], nl_ntbl_parm_policy);
		if (err < 0)
			return err;
		const int ifindex = tbp[NDTPA_IFINDEX] ? static_cast<int>(nla_get_u32(tbp[NDTPA_IFINDEX])) : 0;
		struct neigh_parms *p = lookup_neigh_parms_locked(tbl, net, ifindex);
		if (!p)
			return -ENOENT;
		for (int i = 1; i <= NDTPA_MAX; i++) {
			if (!tbp[i])
				continue;
			const struct nlattr *a = tbp[i];
			const auto u32v = [&] { return static_cast<int>(nla_get_u32(a)); };
			const auto msv = [&] { return static_cast<int>(ms_jiffies(nla_get_u64(a))); };
			switch (i) {
			case NDTPA_QUEUE_LEN:
				neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, queue_len_bytes(nla_get_u32(a)));
				break;
			case NDTPA_QUEUE_LENBYTES: neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, u32v()); break;
			case NDTPA_PROXY_QLEN: neigh_var_set(p, NEIGH_VAR_PROXY_QLEN, u32v()); break;
			case NDTPA_APP_PROBES: neigh_var_set(p, NEIGH_VAR_APP_PROBES, u32v()); break;
			case NDTPA_UCAST_PROBES: neigh_var_set(p, NEIGH_VAR_UCAST_PROBES, u32v()); break;
			case NDTPA_MCAST_PROBES: neigh_var_set(p, NEIGH_VAR_MCAST_PROBES, u32v()); break;
			case NDTPA_BASE_REACHABLE_TIME: neigh_var_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, msv()); break;
			case NDTPA_GC_STALETIME: neigh_var_set(p, NEIGH_VAR_GC_STALETIME, msv()); break;
			case NDTPA_DELAY_PROBE_TIME: neigh_var_set(p, NEIGH_VAR_DELAY_PROBE_TIME, msv()); break;
			case NDTPA_RETRANS_TIME: neigh_var_set(p, NEIGH_VAR_RETRANS_TIME, msv()); break;
			case NDTPA_ANYCAST_DELAY: neigh_var_set(p, NEIGH_VAR_ANYCAST_DELAY, msv()); break;
			case NDTPA_PROXY_DELAY: neigh_var_set(p, NEIGH_VAR_PROXY_DELAY, msv()); break;
			case NDTPA_LOCKTIME: neigh_var_set(p, NEIGH_VAR_LOCKTIME, msv()); break;
			default: break;
			}
		}
	}
	if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) &&
	    !net_eq(net, &init_net))
		return -ENOENT;
	if (tb[NDTA_THRESH1])
		tbl->gc_thresh1 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH1]));
	if (tb[NDTA_THRESH2])
		tbl->gc_thresh2 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH2]));
	if (tb[NDTA_THRESH3])
		tbl->gc_thresh3 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH3]));
	if (tb[NDTA_GC_INTERVAL])
		tbl->gc_interval = static_cast<int>(ms_jiffies(nla_get_u64(tb[NDTA_GC_INTERVAL])));
	return 0;
}

// Sysctl files.

struct neigh_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table neigh_vars[NEIGH_VAR_DATA_MAX + 8];
};

// The table-wide entries of the default set, after the per-set ones.
enum : int {
	NEIGH_VAR_QUEUE_LEN = NEIGH_VAR_DATA_MAX, // slots 12..18: aliases and table values
	NEIGH_VAR_RETRANS_TIME_MS,
	NEIGH_VAR_BASE_REACHABLE_TIME_MS,
	NEIGH_VAR_GC_INTERVAL,
	NEIGH_VAR_GC_THRESH1,
	NEIGH_VAR_GC_THRESH2,
	NEIGH_VAR_GC_THRESH3,
	NEIGH_VAR_MAX,
};

int zero = 0;
int int_max = 0x7fffffff;
int unres_qlen_max = 0x7fffffff / SKB_TRUESIZE_ETH_FRAME;

// After a write: mark the value as the set's own, and for a default set
// copy it to every device set of the table in its namespace that never
// had this value written.
void neigh_proc_update(struct ctl_table *ctl, int write)
{
	if (!write)
		return;
	auto *p = static_cast<struct neigh_parms *>(ctl->extra2);
	if (!p)
		return;
	const int index = static_cast<int>((static_cast<int *>(ctl->data) - p->data));
	if (index < 0 || index >= NEIGH_VAR_DATA_MAX)
		return;
	p->data_state |= 1UL << index;
	if (p->dev || !p->tbl)
		return;
	TableRead g(p->tbl->lock);
	for (struct neigh_parms *dp = p->tbl->parms.next; dp; dp = dp->next)
		if (net_eq(neigh_parms_net(dp), neigh_parms_net(p)) && !(dp->data_state & (1UL << index)))
			dp->data[index] = p->data[index];
}

template <proc_handler_fn *Handler>
int neigh_proc_wrap(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	const int ret = Handler(ctl, write, buffer, lenp, ppos);
	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}

int dointvec_zero_intmax(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	tmp.extra1 = &zero;
	tmp.extra2 = &int_max;
	return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

int dointvec_unres_qlen(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int size = *static_cast<int *>(ctl->data) / SKB_TRUESIZE_ETH_FRAME;
	struct ctl_table tmp = *ctl;
	tmp.extra1 = &zero;
	tmp.extra2 = &unres_qlen_max;
	tmp.data = &size;
	const int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret)
		*static_cast<int *>(ctl->data) = size * SKB_TRUESIZE_ETH_FRAME;
	return ret;
}

} // namespace

extern "C" {
int neigh_proc_dointvec(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return neigh_proc_wrap<proc_dointvec>(ctl, write, buffer, lenp, ppos);
}
int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return neigh_proc_wrap<proc_dointvec_jiffies>(ctl, write, buffer, lenp, ppos);
}
int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos)
{
	return neigh_proc_wrap<proc_dointvec_ms_jiffies>(ctl, write, buffer, lenp, ppos);
}
int neigh_proc_dointvec_userhz_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				       loff_t *ppos)
{
	return neigh_proc_wrap<proc_dointvec_userhz_jiffies>(ctl, write, buffer, lenp, ppos);
}
int neigh_proc_dointvec_zero_intmax(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				    loff_t *ppos)
{
	return neigh_proc_wrap<dointvec_zero_intmax>(ctl, write, buffer, lenp, ppos);
}
int neigh_proc_dointvec_unres_qlen(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos)
{
	return neigh_proc_wrap<dointvec_unres_qlen>(ctl, write, buffer, lenp, ppos);
}
}

namespace {

struct sysctl_template_entry {
	const char *name;
	int index; // data index, or -1 for a table value
	proc_handler_fn *handler;
};

constexpr sysctl_template_entry neigh_sysctl_template[NEIGH_VAR_MAX] = {
	{"mcast_solicit", NEIGH_VAR_MCAST_PROBES, neigh_proc_dointvec_zero_intmax},
	{"ucast_solicit", NEIGH_VAR_UCAST_PROBES, neigh_proc_dointvec_zero_intmax},
	{"app_solicit", NEIGH_VAR_APP_PROBES, neigh_proc_dointvec_zero_intmax},
	{"retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_userhz_jiffies},
	{"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_jiffies},
	{"delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_proc_dointvec_jiffies},
	{"gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_proc_dointvec_jiffies},
	{"unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_zero_intmax},
	{"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_dointvec_zero_intmax},
	{"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_proc_dointvec_userhz_jiffies},
	{"proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_proc_dointvec_userhz_jiffies},
	{"locktime", NEIGH_VAR_LOCKTIME, neigh_proc_dointvec_userhz_jiffies},
	// "unres_qlen" shares the byte limit, shown in packets.
	{"unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_unres_qlen},
	{"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_ms_jiffies},
	{"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_ms_jiffies},
	{"gc_interval", -1, proc_dointvec_jiffies},
	{"gc_thresh1", -1, dointvec_zero_intmax},
	{"gc_thresh2", -1, dointvec_zero_intmax},
	{"gc_thresh3", -1, dointvec_zero_intmax},
};
constexpr int PER_SET_ENTRIES = 15;

} // namespace

extern "C" {

int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p,
			  int (*handler)(struct ctl_table *, int, void __user *, size_t *, loff_t *))
{
	auto *t = static_cast<struct neigh_sysctl_table *>(kzalloc(sizeof(struct neigh_sysctl_table), GFP_KERNEL));
	if (!t)
		return -ENOBUFS;
	for (int i = 0; i < NEIGH_VAR_MAX; i++) {
		struct ctl_table &c = t->neigh_vars[i];
		const sysctl_template_entry &e = neigh_sysctl_template[i];
		c.procname = e.name;
		c.maxlen = sizeof(int);
		c.mode = 0644;
		c.proc_handler = e.handler;
		if (i < PER_SET_ENTRIES) {
			c.data = &p->data[e.index];
			c.extra1 = dev;
			c.extra2 = p;
		}
	}
	if (dev) {
		// A device set has no table-wide entries.
		__builtin_memset(&t->neigh_vars[PER_SET_ENTRIES], 0, sizeof(struct ctl_table));
	} else {
		struct neigh_table *tbl = p->tbl;
		t->neigh_vars[PER_SET_ENTRIES].data = &tbl->gc_interval;
		t->neigh_vars[PER_SET_ENTRIES + 1].data = &tbl->gc_thresh1;
		t->neigh_vars[PER_SET_ENTRIES + 2].data = &tbl->gc_thresh2;
		t->neigh_vars[PER_SET_ENTRIES + 3].data = &tbl->gc_thresh3;
	}
	if (handler) {
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
	}
	if (neigh_parms_net(p) && neigh_parms_net(p)->user_ns != &init_user_ns)
		t->neigh_vars[0].procname = nullptr;

	const char *family;
	switch (p->tbl ? p->tbl->family : 0) {
	case 2: family = "ipv4"; break;
	case 10: family = "ipv6"; break;
	default: BUG();
	}
	char path[64];
	snprintf(path, sizeof(path), "net/%s/neigh/%s", family, dev ? dev->name : "default");
	// A device's directory lives in the device's namespace, the table's
	// defaults in the initial one.
	t->sysctl_header = register_net_sysctl(neigh_parms_net(p), path, t->neigh_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl_table = t;
	return 0;
}

void neigh_sysctl_unregister(struct neigh_parms *p)
{
	auto *t = static_cast<struct neigh_sysctl_table *>(p->sysctl_table);
	if (!t)
		return;
	p->sysctl_table = nullptr;
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}

// Messages.

int neigh_fill_info(struct sk_buff *skb, struct neighbour *n, u32 portid, u32 seq, int type, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct ndmsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
	ndm->ndm_family = static_cast<u8>(n->ops ? n->ops->family : n->tbl->family);
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = n->flags;
	ndm->ndm_type = n->type;
	ndm->ndm_ifindex = n->dev->ifindex;
	if (nla_put(skb, NDA_DST, n->tbl->key_len, n->primary_key))
		goto nla_put_failure;
	{
		struct nda_cacheinfo ci;
		{
			LockGuard<lock_guard_ops::Read, LockIrqMode::bh> g(n->lock);
			ndm->ndm_state = n->nud_state;
			if (n->nud_state & NUD_VALID) {
				char haddr[MAX_ADDR_LEN];
				neigh_ha_snapshot(haddr, n, n->dev);
				if (nla_put(skb, NDA_LLADDR, n->dev->addr_len, haddr) < 0)
					goto nla_put_failure;
			}
			const unsigned long now = jiffies;
			ci.ndm_used = ages_to_clock_t(now, n->used);
			ci.ndm_confirmed = ages_to_clock_t(now, n->confirmed);
			ci.ndm_updated = ages_to_clock_t(now, n->updated);
			ci.ndm_refcnt = static_cast<u32>(atomic_read(&n->refcnt) - 1);
		}
		if (nla_put_u32(skb, NDA_PROBES, static_cast<u32>(atomic_read(&n->probes))) ||
		    nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
			goto nla_put_failure;
	}
	return nlmsg_end(skb, nlh);

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void __neigh_notify(struct neighbour *n, int type, int flags)
{
	struct net *net = dev_net(n->dev);
	struct sk_buff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
	int err = -ENOBUFS;
	if (skb) {
		err = neigh_fill_info(skb, n, 0, 0, type, static_cast<unsigned int>(flags));
		if (err >= 0) {
			rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

void neigh_app_ns(struct neighbour *n) { __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST); }

// Listings.

namespace {

struct neighbour *neigh_get_first(struct seq_file *seq)
{
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	struct neigh_hash_table *nht = state->nht;
	state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
	for (unsigned int bucket = 0; bucket < (1U << nht->hash_shift); bucket++) {
		for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[bucket]); n;
		     n = rcu_dereference_bh(n->next)) {
			if (!net_eq(dev_net(n->dev), state->net))
				continue;
			if (state->neigh_sub_iter) {
				loff_t fakep = 0;
				if (!state->neigh_sub_iter(state, n, &fakep))
					continue;
			}
			if (!(state->flags & NEIGH_SEQ_SKIP_NOARP) || (n->nud_state & ~NUD_NOARP)) {
				state->bucket = bucket;
				return n;
			}
		}
	}
	state->bucket = 1U << nht->hash_shift;
	return nullptr;
}

struct neighbour *neigh_get_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	struct neigh_hash_table *nht = state->nht;
	if (state->neigh_sub_iter) {
		void *v = state->neigh_sub_iter(state, n, pos);
		if (v)
			return n;
	}
	n = rcu_dereference_bh(n->next);
	for (;;) {
		while (n) {
			if (net_eq(dev_net(n->dev), state->net) &&
			    (!state->neigh_sub_iter || state->neigh_sub_iter(state, n, pos)) &&
			    (!(state->flags & NEIGH_SEQ_SKIP_NOARP) || (n->nud_state & ~NUD_NOARP)))
				goto found;
			n = rcu_dereference_bh(n->next);
		}
		if (++state->bucket >= (1U << nht->hash_shift))
			break;
		n = rcu_dereference_bh(nht->hash_buckets[state->bucket]);
	}
	return nullptr;
found:
	if (pos)
		--*pos;
	return n;
}


struct pneigh_entry *pneigh_get_first(struct seq_file *seq)
{
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	struct neigh_table *tbl = state->tbl;
	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	for (unsigned int bucket = 0; bucket <= PNEIGH_HASHMASK; bucket++) {
		struct pneigh_entry *pn = tbl->phash_buckets[bucket];
		while (pn && !net_eq(pneigh_net(pn), state->net))
			pn = pn->next;
		if (pn) {
			state->bucket = bucket;
			return pn;
		}
	}
	// Past the last bucket, so that a later next finds nothing either.
	state->bucket = PNEIGH_HASHMASK + 1;
	return nullptr;
}

struct pneigh_entry *pneigh_get_next(struct seq_file *seq, struct pneigh_entry *pn, loff_t *pos)
{
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	struct neigh_table *tbl = state->tbl;
	do {
		pn = pn->next;
	} while (pn && !net_eq(pneigh_net(pn), state->net));
	while (!pn) {
		if (++state->bucket > PNEIGH_HASHMASK)
			break;
		pn = tbl->phash_buckets[state->bucket];
		while (pn && !net_eq(pneigh_net(pn), state->net))
			pn = pn->next;
	}
	if (pn && pos)
		--*pos;
	return pn;
}

// The entry *pos places after the first of a walk (First, then Next), or
// null when the walk ends before; *pos counts down the steps taken. (A
// template, so C++ linkage inside this file's C-linkage block.)
extern "C++" {
template <typename Entry, Entry *(*First)(struct seq_file *),
	  Entry *(*Next)(struct seq_file *, Entry *, loff_t *)>
Entry *seq_entry_at(struct seq_file *seq, loff_t *pos)
{
	Entry *e = First(seq);
	if (e) {
		--*pos;
		while (*pos) {
			e = Next(seq, e, pos);
			if (!e)
				break;
		}
	}
	return *pos ? nullptr : e;
}
}

void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	loff_t idxpos = *pos;
	void *rc = seq_entry_at<struct neighbour, neigh_get_first, neigh_get_next>(seq, &idxpos);
	if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
		rc = seq_entry_at<struct pneigh_entry, pneigh_get_first, pneigh_get_next>(seq, &idxpos);
	return rc;
}

} // namespace

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags)
{
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	state->tbl = tbl;
	state->bucket = 0;
	state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
	rcu_read_lock_bh();
	state->nht = rcu_dereference_bh(tbl->nht);
	// The proxy part reads the proxy chains under the table lock.
	read_lock_bh(&tbl->lock);
	return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}

void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	void *rc;
	if (v == SEQ_START_TOKEN) {
		rc = neigh_get_first(seq);
		if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_get_first(seq);
	} else if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
		rc = neigh_get_next(seq, static_cast<struct neighbour *>(v), nullptr);
		if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_get_first(seq);
	} else {
		rc = pneigh_get_next(seq, static_cast<struct pneigh_entry *>(v), nullptr);
	}
	++*pos;
	return rc;
}

void neigh_seq_stop(struct seq_file *seq, void *)
{
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	read_unlock_bh(&state->tbl->lock);
	rcu_read_unlock_bh();
}

} // extern "C"

// The statistics file.

namespace {

void *neigh_stat_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	auto *tbl = static_cast<struct neigh_table *>(seq->private_);
	for (int cpu = static_cast<int>(*pos - 1); cpu < static_cast<int>(nr_cpu_ids); ++cpu) {
		if (!cpu_possible(static_cast<unsigned int>(cpu)))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	return nullptr;
}

void *neigh_stat_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	auto *tbl = static_cast<struct neigh_table *>(seq->private_);
	for (int cpu = static_cast<int>(*pos); cpu < static_cast<int>(nr_cpu_ids); ++cpu) {
		if (!cpu_possible(static_cast<unsigned int>(cpu)))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	*pos = nr_cpu_ids + 1;
	return nullptr;
}

void neigh_stat_seq_stop(struct seq_file *, void *) {}

int neigh_stat_seq_show(struct seq_file *seq, void *v)
{
	auto *tbl = static_cast<struct neigh_table *>(seq->private_);
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
				"rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n");
		return 0;
	}
	const auto *st = static_cast<const struct neigh_statistics *>(v);
	seq_printf(seq,
		   "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
		   atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
		   st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
		   st->forced_gc_runs, st->unres_discards);
	return 0;
}

constexpr struct seq_operations neigh_stat_seq_ops = {
	neigh_stat_seq_start, neigh_stat_seq_stop, neigh_stat_seq_next, neigh_stat_seq_show};

int neigh_stat_seq_open(struct inode *inode, struct file *file)
{
	const int ret = seq_open(file, &neigh_stat_seq_ops);
	if (!ret)
		static_cast<struct seq_file *>(file->private_data)->private_ = PDE_DATA(inode);
	return ret;
}

constexpr struct file_operations neigh_stat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = neigh_stat_seq_open,
	.release = seq_release,
};

const rtnl_table_entry neigh_handlers[] __initconst = {
	{RTM_NEWNEIGH, neigh_add, nullptr, nullptr},
	{RTM_DELNEIGH, neigh_delete, nullptr, nullptr},
	{RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr},
	{RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr},
	{RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr},
};

int __init neigh_init(void)
{
	rtnl_register_table(PF_UNSPEC, neigh_handlers);
	return 0;
}
subsys_initcall(neigh_init);

} // namespace

int neigh_stat_file_create(struct neigh_table *tbl)
{
	return proc_create_data(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl) ? 0 : -ENOMEM;
}

void neigh_stat_file_remove(struct neigh_table *tbl) { remove_proc_entry(tbl->id, init_net.proc_net_stat); }
