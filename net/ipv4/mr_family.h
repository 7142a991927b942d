// Multicast routing code that IPv4 and IPv6 share, written once over a
// family's traits: the tables of a namespace and their policy rules, the
// forwarding cache, the interface table, the counters a daemon asks for,
// route messages and their dump, the /proc listings and the namespace's
// set-up. Each family's file defines its traits and keeps what differs (its
// packets, its upcalls, its socket options).
//
// A family's traits F give:
//   types    Table, Cache, Vif, Addr (u32 in network order or in6_addr)
//   tables   tables(net), rules_ops(net): the namespace's tables and rules
//   fields   lines(t), unres(t), vifs(t), daemon(t), origin(c), group(c),
//            parent(c), table_choice(sk)
//   address  equal(a, b), any(a), is_multicast(a), line(group, origin)
//   locks    vif_lock(), unres_lock(); lines_reader() gives the guard under
//            which the resolved lines are read, lines_read_lock() and
//            lines_read_unlock() take and drop it by hand for the listing
//   entries  cache(), free(c), resolve(net, t, uc, c), expire_process,
//            is_route_query(skb)
//   devices  mc_forwarding(dev, delta), unregister_on_delete(flags, dev,
//            notify)
//   listing  no_table_listing(), show_pair(seq, c), MFC_LISTING_TITLE,
//            VIF_LISTING_TITLE, show_vif(seq, index, name, vif),
//            VIF_LISTING and MFC_LISTING (the files' names);
//            request_addr(field) reads an address of a counter request
//   register REG_NAME, VIF_REGISTER, reg_vif_setup(dev),
//            configure_reg_vif(dev), add_pim_protocol()
//   start    CACHE_NAME, INIT_NAME, NET_ID, Net; cache() is the entry
//            cache's pointer
//   options  NEGATIVE_OPTLEN_INVALID, LONGER_REQUESTS, OPT (the numbers),
//            MfcRequest with request_parent(req), mfc_add, mfc_delete;
//            start_routing, stop_routing, vif_option; TABLE_LIMIT,
//            TABLE_KEPT_ON_FAILURE and choose_table(sk, id) for the table
//            option; daemon(t), the daemon socket (compared with, or read
//            under the routing-netlink lock)
//   numbers  RTM_FAMILY, RULE_GROUP, MROUTE_GROUP, DEFAULT_TABLE,
//            ENTRY_STATIC, ENTRY_NOTIFY, VIF_STATIC, UNRES_LIFE,
//            UNRES_RETRY, PSEUDO_LEN
#pragma once

#include <uapi/varno/if_ether.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fib_rules.h>
#include <varno/jiffies.h>
#include <varno/mroute.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

// The numbers of the daemon's options in a family.
struct mr_option_numbers {
	int init, done, add_vif, del_vif, add_mfc, del_mfc, version, assert, pim, table, add_mfc_proxy, del_mfc_proxy;
};

// ---- tables and their policy rules ----

template <typename F>
typename F::Table *mr_get_table(struct net *net, u32 id)
{
	typename F::Table *mrt;
	list_for_each_entry_rcu(mrt, &F::tables(net), list) {
		if (mrt->id == id)
			return mrt;
	}
	return nullptr;
}

// The table a socket's requests go to: its choice, else the default.
template <typename F>
typename F::Table *mr_socket_table(struct sock *sk)
{
	const u32 chosen = F::table_choice(sk);
	RcuReadGuard rcu;
	return mr_get_table<F>(sock_net(sk), chosen ? chosen : F::DEFAULT_TABLE);
}

// The table of that number, made when there is none.
template <typename F>
typename F::Table *mr_new_table(struct net *net, u32 id)
{
	using Table = typename F::Table;
	if (Table *mrt = mr_get_table<F>(net, id))
		return mrt;
	auto *mrt = static_cast<Table *>(kzalloc(sizeof(Table), GFP_KERNEL));
	if (!mrt)
		return nullptr;
	mrt->net = net;
	mrt->id = id;
	for (int i = 0; i < MFC_LINES; i++)
		INIT_LIST_HEAD(&F::lines(mrt)[i]);
	INIT_LIST_HEAD(&F::unres(mrt));
	setup_timer(&mrt->ipmr_expire_timer, F::expire_process, reinterpret_cast<unsigned long>(mrt));
	mrt->mroute_reg_vif_num = -1;
	list_add_tail_rcu(&mrt->list, &F::tables(net));
	return mrt;
}

template <typename F>
struct mr_rule_result {
	typename F::Table *mrt;
};

// A rule of the family leads to its table.
template <typename F>
int mr_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
	if (const int err = fib_rule_table_action(rule->action))
		return err;
	typename F::Table *mrt = mr_get_table<F>(rule->fr_net, rule->table);
	if (!mrt)
		return -EAGAIN;
	static_cast<mr_rule_result<F> *>(arg->result)->mrt = mrt;
	return 0;
}

inline constexpr struct fib_rule_policy_table mr_rule_policy = fib_rule_generic_policy();

template <typename F>
inline constexpr struct fib_rules_ops mr_rules_ops_template = {
	.family = F::RTM_FAMILY,
	.rule_size = sizeof(struct fib_rule),
	.addr_size = sizeof(typename F::Addr),
	.action = mr_rule_action<F>,
	.match = mr_rule_match,
	.configure = mr_rule_configure,
	.compare = mr_rule_compare,
	.fill = mr_rule_fill,
	.default_pref = fib_default_rule_pref,
	.nlgroup = F::RULE_GROUP,
	.policy = mr_rule_policy.p,
};

template <typename F, typename Flow>
int mr_fib_lookup(struct net *net, Flow *flow, typename F::Table **mrt)
{
	mr_rule_result<F> res = {};
	struct fib_lookup_arg arg = {};
	arg.result = &res;
	arg.flags = FIB_LOOKUP_NOREF;
	const int err = fib_rules_lookup(F::rules_ops(net), reinterpret_cast<struct flowi *>(flow), 0, &arg);
	if (err < 0)
		return err;
	*mrt = res.mrt;
	return 0;
}

// ---- the forwarding cache ----

template <typename F>
bool mr_vif_exists(const typename F::Table *mrt, int vifi)
{
	return F::vifs(const_cast<typename F::Table *>(mrt))[vifi].dev != nullptr;
}

template <typename F>
typename F::Cache *mr_cache_alloc(gfp_t gfp)
{
	auto *c = static_cast<typename F::Cache *>(kmem_cache_zalloc(F::cache(), gfp));
	if (c)
		c->mfc_un.res.minvif = MAXVIFS;
	return c;
}

template <typename F>
typename F::Cache *mr_cache_alloc_unres()
{
	auto *c = static_cast<typename F::Cache *>(kmem_cache_zalloc(F::cache(), GFP_ATOMIC));
	if (c) {
		skb_queue_head_init(&c->mfc_un.unres.unresolved);
		c->mfc_un.unres.expires = jiffies + F::UNRES_LIFE;
	}
	return c;
}

template <typename F>
typename F::Cache *mr_cache_find(typename F::Table *mrt, const typename F::Addr &origin,
				 const typename F::Addr &mcastgrp)
{
	typename F::Cache *c;
	list_for_each_entry_rcu(c, &F::lines(mrt)[F::line(mcastgrp, origin)], list) {
		if (F::equal(F::origin(c), origin) && F::equal(F::group(c), mcastgrp))
			return c;
	}
	return nullptr;
}

// The (*, *) entry when it forwards to interface vifi.
template <typename F>
typename F::Cache *mr_cache_find_any_parent(typename F::Table *mrt, int vifi)
{
	constexpr typename F::Addr any = {};
	typename F::Cache *c;
	list_for_each_entry_rcu(c, &F::lines(mrt)[F::line(any, any)], list) {
		if (F::any(F::origin(c)) && F::any(F::group(c)) && c->mfc_un.res.ttls[vifi] < MFC_TTL_NONE)
			return c;
	}
	return nullptr;
}

// The (*, G) entry for a packet of group mcastgrp that interface vifi
// forwards, else the (*, *) entry.
template <typename F>
typename F::Cache *mr_cache_find_any(typename F::Table *mrt, const typename F::Addr &mcastgrp, int vifi)
{
	if (!F::any(mcastgrp)) {
		constexpr typename F::Addr any = {};
		typename F::Cache *c;
		list_for_each_entry_rcu(c, &F::lines(mrt)[F::line(mcastgrp, any)], list) {
			if (!F::any(F::origin(c)) || !F::equal(F::group(c), mcastgrp))
				continue;
			if (c->mfc_un.res.ttls[vifi] < MFC_TTL_NONE)
				return c;
			// The entry's parent is an output of the (*, *) entry.
			if (typename F::Cache *proxy = mr_cache_find_any_parent<F>(mrt, F::parent(c)))
				if (proxy->mfc_un.res.ttls[vifi] < MFC_TTL_NONE)
					return c;
		}
	}
	return mr_cache_find_any_parent<F>(mrt, vifi);
}

template <typename F>
void mr_update_thresholds(typename F::Table *mrt, typename F::Cache *cache, const unsigned char *ttls)
{
	bool used[MAXVIFS];
	for (int vifi = 0; vifi < MAXVIFS; vifi++)
		used[vifi] = mr_vif_exists<F>(mrt, vifi);
	mfc_set_thresholds(used, mrt->maxvif, ttls, cache->mfc_un.res.ttls, &cache->mfc_un.res.minvif,
			   &cache->mfc_un.res.maxvif);
}

// The interface of a device: the highest index on it, -1 if none.
template <typename F>
int mr_find_vif(typename F::Table *mrt, const struct net_device *dev)
{
	int ct = mrt->maxvif - 1;
	for (; ct >= 0; ct--)
		if (F::vifs(mrt)[ct].dev == dev)
			break;
	return ct;
}

// ---- forwarding by an entry ----

// Forwards a packet by its entry: the entry counts it; a packet that came
// in on another interface than the entry's parent is not forwarded (the
// daemon may hear of it); otherwise every interface whose threshold the
// packet's ttl(skb) passes gets it, the (*, *) entry's only the parent
// (upstream). local: the packet is also for this host and stays the
// caller's, so every interface gets a copy. looped(): the packet is our own
// sent and looped back, which is not counted as on a wrong interface.
// xmit(skb, vifi) sends on one interface; wrong_if(vifi) sends the daemon
// the wrong-interface upcall.
template <typename F, typename Ttl, typename Looped, typename Xmit, typename WrongIf>
void mr_forward(typename F::Table *mrt, struct sk_buff *skb, typename F::Cache *cache, bool local,
		unsigned long assert_thresh, Ttl ttl, Looped looped, Xmit xmit, WrongIf wrong_if)
{
	const int true_vifi = mr_find_vif<F>(mrt, skb->dev);
	const int vif = F::parent(cache);
	cache->mfc_un.res.pkt++;
	cache->mfc_un.res.bytes += skb->len;
	auto not_forwarded = [&] {
		if (!local)
			kfree_skb(skb);
	};
	// The last interface gets the packet itself, or a copy when local.
	auto send_last = [&](int vifi) {
		if (!local)
			xmit(skb, vifi);
		else if (struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC))
			xmit(skb2, vifi);
	};

	bool check_iif = true;
	if (F::any(F::origin(cache)) && true_vifi >= 0) {
		typename F::Cache *any = mr_cache_find_any_parent<F>(mrt, vif);
		if (any && any->mfc_un.res.ttls[true_vifi] < MFC_TTL_NONE)
			check_iif = false;
	}
	if (check_iif && F::vifs(mrt)[vif].dev != skb->dev) {
		if (!looped()) {
			cache->mfc_un.res.wrong_if++;
			if (true_vifi >= 0 && mrt->mroute_do_assert &&
			    (mrt->mroute_do_pim || cache->mfc_un.res.ttls[true_vifi] < MFC_TTL_NONE) &&
			    time_after(jiffies, cache->mfc_un.res.last_assert + assert_thresh)) {
				cache->mfc_un.res.last_assert = jiffies;
				wrong_if(true_vifi);
			}
		}
		not_forwarded();
		return;
	}
	F::vifs(mrt)[vif].pkt_in++;
	F::vifs(mrt)[vif].bytes_in += skb->len;

	if (F::any(F::origin(cache)) && F::any(F::group(cache))) {
		// The (*, *) entry sends only upstream.
		if (true_vifi >= 0 && true_vifi != vif && ttl(skb) > cache->mfc_un.res.ttls[vif])
			send_last(vif);
		else
			not_forwarded();
		return;
	}
	int psend = -1;
	for (int ct = cache->mfc_un.res.maxvif - 1; ct >= cache->mfc_un.res.minvif; ct--) {
		if ((!F::any(F::origin(cache)) || ct != true_vifi) && ttl(skb) > cache->mfc_un.res.ttls[ct]) {
			if (psend != -1) {
				if (struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC))
					xmit(skb2, psend);
			}
			psend = ct;
		}
	}
	if (psend != -1)
		send_last(psend);
	else
		not_forwarded();
}

// ---- route messages ----

// The resolution part of an entry's route message: 1, -ENOENT for an
// unresolved entry, -EMSGSIZE when it does not fit.
template <typename F>
int mr_fill_resolution(typename F::Table *mrt, struct sk_buff *skb, typename F::Cache *c, struct rtmsg *rtm)
{
	const int parent = F::parent(c);
	if (parent >= MAXVIFS)
		return -ENOENT;
	if (mr_vif_exists<F>(mrt, parent) &&
	    nla_put_u32(skb, RTA_IIF, static_cast<u32>(F::vifs(mrt)[parent].dev->ifindex)) < 0)
		return -EMSGSIZE;
	struct nlattr *mp_attr = nla_nest_start(skb, RTA_MULTIPATH);
	if (!mp_attr)
		return -EMSGSIZE;
	for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
		if (mr_vif_exists<F>(mrt, ct) && c->mfc_un.res.ttls[ct] < MFC_TTL_NONE) {
			auto *nhp = static_cast<struct rtnexthop *>(nla_reserve_nohdr(skb, sizeof(struct rtnexthop)));
			if (!nhp) {
				nla_nest_cancel(skb, mp_attr);
				return -EMSGSIZE;
			}
			nhp->rtnh_flags = 0;
			nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
			nhp->rtnh_ifindex = F::vifs(mrt)[ct].dev->ifindex;
			nhp->rtnh_len = sizeof(*nhp);
		}
	}
	nla_nest_end(skb, mp_attr);
	struct rta_mfc_stats mfcs = {c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if};
	if (nla_put(skb, RTA_MFC_STATS, sizeof(mfcs), &mfcs) < 0)
		return -EMSGSIZE;
	rtm->rtm_type = RTN_MULTICAST;
	return 1;
}

template <typename F>
int mr_fill_route(typename F::Table *mrt, struct sk_buff *skb, u32 portid, u32 seq, typename F::Cache *c, int cmd,
		  int flags)
{
	constexpr int addr_len = sizeof(typename F::Addr);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	memset(rtm, 0, sizeof(*rtm));
	rtm->rtm_family = F::RTM_FAMILY;
	rtm->rtm_dst_len = addr_len * 8;
	rtm->rtm_src_len = addr_len * 8;
	rtm->rtm_tos = 0;
	rtm->rtm_table = static_cast<unsigned char>(mrt->id);
	rtm->rtm_type = RTN_MULTICAST;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = (c->mfc_flags & F::ENTRY_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
	rtm->rtm_flags = 0;
	if (nla_put_u32(skb, RTA_TABLE, mrt->id) < 0 || nla_put(skb, RTA_SRC, addr_len, &F::origin(c)) < 0 ||
	    nla_put(skb, RTA_DST, addr_len, &F::group(c)) < 0)
		goto cancel;
	{
		const int err = mr_fill_resolution<F>(mrt, skb, c, rtm);
		if (err < 0 && err != -ENOENT)
			goto cancel;
	}
	nlmsg_end(skb, nlh);
	return static_cast<int>(nlh->nlmsg_len);
cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

template <typename F>
size_t mr_msgsize(bool unresolved, int maxvif)
{
	constexpr int addr_len = sizeof(typename F::Addr);
	return NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) + nla_total_size(addr_len) +
	       nla_total_size(addr_len) +
	       (unresolved ? 0
			   : nla_total_size(4) + nla_total_size(0) +
				     static_cast<size_t>(maxvif) * NLA_ALIGN(sizeof(struct rtnexthop)) +
				     nla_total_size(sizeof(struct rta_mfc_stats)));
}

// Tells the family's route listeners of an entry that came or went.
template <typename F>
void mr_netlink_event(typename F::Table *mrt, typename F::Cache *mfc, int cmd)
{
	struct net *net = mrt->net;
	struct sk_buff *skb = nlmsg_new(mr_msgsize<F>(F::parent(mfc) >= MAXVIFS, mrt->maxvif), GFP_ATOMIC);
	int err = -ENOBUFS;
	if (skb) {
		err = mr_fill_route<F>(mrt, skb, 0, 0, mfc, cmd, 0);
		if (err >= 0) {
			rtnl_notify(skb, net, 0, F::MROUTE_GROUP, nullptr, GFP_ATOMIC);
			return;
		}
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, F::MROUTE_GROUP, err);
}

// The route dump: every table's lines, then its unresolved queue as line
// 64; the callback's arguments hold table, line and entry to go on from.
template <typename F>
int mr_dump_routes(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	const long s_t = cb->args[0], s_h = cb->args[1], s_e = cb->args[2];
	long t = 0, h = 0, e = 0;
	auto reading = F::lines_reader();
	typename F::Table *mrt;
	list_for_each_entry_rcu(mrt, &F::tables(net), list) {
		if (t < s_t)
			goto next_table;
		for (h = (t == s_t ? s_h : 0); h < MFC_LINES; h++) {
			e = 0;
			typename F::Cache *c;
			list_for_each_entry_rcu(c, &F::lines(mrt)[h], list) {
				if (e < (t == s_t && h == s_h ? s_e : 0))
					goto next_entry;
				if (mr_fill_route<F>(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, c,
						     RTM_NEWROUTE, NLM_F_MULTI) < 0)
					goto done;
next_entry:
				e++;
			}
		}
		{
			e = 0;
			SpinLockBhGuard guard(F::unres_lock());
			typename F::Cache *c;
			list_for_each_entry(c, &F::unres(mrt), list) {
				if (e < (t == s_t && s_h == MFC_LINES ? s_e : 0))
					goto next_unres;
				if (mr_fill_route<F>(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, c,
						     RTM_NEWROUTE, NLM_F_MULTI) < 0) {
					h = MFC_LINES;
					goto done;
				}
next_unres:
				e++;
			}
			e = 0;
			h = 0;
		}
next_table:
		t++;
	}
done:
	cb->args[2] = e;
	cb->args[1] = h;
	cb->args[0] = t;
	return static_cast<int>(skb->len);
}

// ---- entries added and removed by the daemon ----

// Adds an entry for (origin, group) or changes the one there (of that
// parent, when parent is not -1); a waiting unresolved entry for the pair
// is resolved by it.
template <typename F>
int mr_mfc_add(struct net *net, typename F::Table *mrt, const typename F::Addr &origin,
	       const typename F::Addr &group, u16 mfc_parent, const unsigned char *ttls, bool mrtsock, int parent)
{
	using Cache = typename F::Cache;
	if (mfc_parent >= MAXVIFS)
		return -ENFILE;
	struct list_head *line = &F::lines(mrt)[F::line(group, origin)];
	Cache *c;
	list_for_each_entry(c, line, list) {
		if (F::equal(F::origin(c), origin) && F::equal(F::group(c), group) &&
		    (parent == -1 || parent == F::parent(c))) {
			{
				WriteLockBhGuard guard(F::vif_lock());
				F::parent(c) = mfc_parent;
				mr_update_thresholds<F>(mrt, c, ttls);
				if (!mrtsock)
					c->mfc_flags |= F::ENTRY_STATIC;
			}
			mr_netlink_event<F>(mrt, c, RTM_NEWROUTE);
			return 0;
		}
	}
	if (!F::any(group) && !F::is_multicast(group))
		return -EINVAL;
	c = mr_cache_alloc<F>(GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	F::origin(c) = origin;
	F::group(c) = group;
	F::parent(c) = mfc_parent;
	mr_update_thresholds<F>(mrt, c, ttls);
	if (!mrtsock)
		c->mfc_flags |= F::ENTRY_STATIC;
	{
		WriteLockBhGuard guard(F::vif_lock());
		list_add_rcu(&c->list, line);
	}

	Cache *uc = nullptr;
	{
		SpinLockBhGuard guard(F::unres_lock());
		Cache *u;
		list_for_each_entry(u, &F::unres(mrt), list) {
			if (F::equal(F::origin(u), origin) && F::equal(F::group(u), group)) {
				list_del(&u->list);
				atomic_dec(&mrt->cache_resolve_queue_len);
				uc = u;
				break;
			}
		}
		if (list_empty(&F::unres(mrt)))
			del_timer(&mrt->ipmr_expire_timer);
	}
	if (uc) {
		F::resolve(net, mrt, uc, c);
		F::free(uc);
	}
	mr_netlink_event<F>(mrt, c, RTM_NEWROUTE);
	return 0;
}

// Takes a resolved entry out of its line (readers either walk it under
// RCU or hold the interface lock) and frees it when they are done.
template <typename F>
void mr_cache_remove(typename F::Table *mrt, typename F::Cache *c)
{
	{
		WriteLockBhGuard guard(F::vif_lock());
		list_del_rcu(&c->list);
	}
	mr_netlink_event<F>(mrt, c, RTM_DELROUTE);
	F::free(c);
}

template <typename F>
int mr_mfc_delete(typename F::Table *mrt, const typename F::Addr &origin, const typename F::Addr &group, int parent)
{
	typename F::Cache *c;
	list_for_each_entry(c, &F::lines(mrt)[F::line(group, origin)], list) {
		if (F::equal(F::origin(c), origin) && F::equal(F::group(c), group) &&
		    (parent == -1 || parent == F::parent(c))) {
			mr_cache_remove<F>(mrt, c);
			return 0;
		}
	}
	return -ENOENT;
}

// ---- the unresolved queue ----

// Ends an unresolved entry taken off its queue: held route queries (a
// pseudo header of version 0 first) get an error, packets are dropped.
template <typename F>
void mr_destroy_unres(typename F::Table *mrt, typename F::Cache *c)
{
	struct net *net = mrt->net;
	atomic_dec(&mrt->cache_resolve_queue_len);
	while (struct sk_buff *skb = skb_dequeue(&c->mfc_un.unres.unresolved)) {
		if (F::is_route_query(skb))
			mr_answer_query(net, skb, F::PSEUDO_LEN, -ETIMEDOUT);
		else
			kfree_skb(skb);
	}
	F::free(c);
}

// Ends the unresolved entries whose life is over and sets the timer for
// the next; called with the unresolved-queue lock held.
template <typename F>
void mr_expire_unres_locked(typename F::Table *mrt)
{
	const unsigned long now = jiffies;
	unsigned long expires = F::UNRES_LIFE;
	typename F::Cache *c, *next;
	list_for_each_entry_safe(c, next, &F::unres(mrt), list) {
		if (time_after(c->mfc_un.unres.expires, now)) {
			const unsigned long interval = c->mfc_un.unres.expires - now;
			if (interval < expires)
				expires = interval;
			continue;
		}
		list_del(&c->list);
		mr_netlink_event<F>(mrt, c, RTM_DELROUTE);
		mr_destroy_unres<F>(mrt, c);
	}
	if (!list_empty(&F::unres(mrt)))
		mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

// The expiry timer of a table: tried again soon when the queue is busy.
template <typename F>
void mr_expire_process(unsigned long arg)
{
	auto *mrt = reinterpret_cast<typename F::Table *>(arg);
	SpinLockGuard guard(F::unres_lock(), try_to_lock);
	if (!guard.owns_lock()) {
		mod_timer(&mrt->ipmr_expire_timer, jiffies + F::UNRES_RETRY);
		return;
	}
	if (!list_empty(&F::unres(mrt)))
		mr_expire_unres_locked<F>(mrt);
}

// ---- interfaces ----

template <typename F>
int mr_vif_delete(typename F::Table *mrt, int vifi, bool notify, struct list_head *head)
{
	if (vifi < 0 || vifi >= mrt->maxvif)
		return -EADDRNOTAVAIL;
	typename F::Vif *v = &F::vifs(mrt)[vifi];
	struct net_device *dev;
	{
		WriteLockBhGuard guard(F::vif_lock());
		dev = v->dev;
		v->dev = nullptr;
		if (!dev)
			return -EADDRNOTAVAIL;
		if (vifi == mrt->mroute_reg_vif_num)
			mrt->mroute_reg_vif_num = -1;
		if (vifi + 1 == mrt->maxvif) {
			int tmp = vifi - 1;
			for (; tmp >= 0; tmp--)
				if (mr_vif_exists<F>(mrt, tmp))
					break;
			mrt->maxvif = tmp + 1;
		}
	}
	dev_set_allmulti(dev, -1);
	F::mc_forwarding(dev, -1);
	if (F::unregister_on_delete(v->flags, dev, notify))
		unregister_netdevice_queue(dev, head);
	dev_put(dev);
	return 0;
}

// Removes the interfaces and entries of a table: all of them, or those
// the daemon added.
template <typename F>
void mr_clean_tables(typename F::Table *mrt, bool all)
{
	LIST_HEAD(devices);
	for (int i = 0; i < mrt->maxvif; i++) {
		if (mr_vif_exists<F>(mrt, i) && (all || !(F::vifs(mrt)[i].flags & F::VIF_STATIC)))
			mr_vif_delete<F>(mrt, i, false, &devices);
	}
	unregister_netdevice_many(&devices);

	for (int h = 0; h < MFC_LINES; h++) {
		typename F::Cache *c, *next;
		list_for_each_entry_safe(c, next, &F::lines(mrt)[h], list) {
			if (!all && (c->mfc_flags & F::ENTRY_STATIC))
				continue;
			mr_cache_remove<F>(mrt, c);
		}
	}

	if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
		SpinLockBhGuard guard(F::unres_lock());
		typename F::Cache *c, *next;
		list_for_each_entry_safe(c, next, &F::unres(mrt), list) {
			list_del(&c->list);
			mr_netlink_event<F>(mrt, c, RTM_DELROUTE);
			mr_destroy_unres<F>(mrt, c);
		}
	}
}

// ---- the counters a daemon asks for ----

// SIOCGETVIFCNT and SIOCGETSGCNT with the family's request records (the
// native ones or those of 32-bit callers); VifIndex names the record's
// interface field. -ENOIOCTLCMD for other requests.
template <typename F, typename VifReq, typename SgReq, auto VifIndex>
int mr_counters_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	if (cmd != SIOCGETVIFCNT && cmd != SIOCGETSGCNT)
		return -ENOIOCTLCMD;
	typename F::Table *mrt = mr_socket_table<F>(sk);
	if (!mrt)
		return -ENOENT;
	if (cmd == SIOCGETVIFCNT) {
		VifReq vr;
		if (copy_from_user(&vr, arg, sizeof(vr)))
			return -EFAULT;
		const int vifi = vr.*VifIndex;
		if (vifi >= mrt->maxvif)
			return -EINVAL;
		{
			ReadLockBhGuard guard(F::vif_lock());
			const typename F::Vif *vif = &F::vifs(mrt)[vifi];
			if (!mr_vif_exists<F>(mrt, vifi))
				return -EADDRNOTAVAIL;
			vr.icount = static_cast<decltype(vr.icount)>(vif->pkt_in);
			vr.ocount = static_cast<decltype(vr.ocount)>(vif->pkt_out);
			vr.ibytes = static_cast<decltype(vr.ibytes)>(vif->bytes_in);
			vr.obytes = static_cast<decltype(vr.obytes)>(vif->bytes_out);
		}
		return copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
	}
	SgReq sr;
	if (copy_from_user(&sr, arg, sizeof(sr)))
		return -EFAULT;
	{
		auto reading = F::lines_reader();
		const typename F::Cache *c = mr_cache_find<F>(mrt, F::request_addr(sr.src), F::request_addr(sr.grp));
		if (!c)
			return -EADDRNOTAVAIL;
		sr.pktcnt = static_cast<decltype(sr.pktcnt)>(c->mfc_un.res.pkt);
		sr.bytecnt = static_cast<decltype(sr.bytecnt)>(c->mfc_un.res.bytes);
		sr.wrong_if = static_cast<decltype(sr.wrong_if)>(c->mfc_un.res.wrong_if);
	}
	return copy_to_user(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// ---- the /proc listings of the default table ----

template <typename F>
struct mr_vif_iter {
	struct net *net; // first: seq_open_net's namespace reference
	typename F::Table *mrt;
	int ct;
};

template <typename F>
typename F::Vif *mr_vif_seq_idx(mr_vif_iter<F> *iter, loff_t pos)
{
	typename F::Table *mrt = iter->mrt;
	for (iter->ct = 0; iter->ct < mrt->maxvif; ++iter->ct) {
		if (!mr_vif_exists<F>(mrt, iter->ct))
			continue;
		if (pos-- == 0)
			return &F::vifs(mrt)[iter->ct];
	}
	return nullptr;
}

// The interface listing holds the interface lock for reading from its
// start to its stop, once it has a table.
template <typename F>
void *mr_vif_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *iter = static_cast<mr_vif_iter<F> *>(seq->private_);
	{
		RcuReadGuard rcu;
		iter->mrt = mr_get_table<F>(seq_file_net_of(seq), F::DEFAULT_TABLE);
	}
	if (!iter->mrt)
		return F::no_table_listing();
	read_lock(&F::vif_lock()); // held across the listing's calls; its stop releases it
	return *pos ? static_cast<void *>(mr_vif_seq_idx<F>(iter, *pos - 1)) : SEQ_START_TOKEN;
}

template <typename F>
void *mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = static_cast<mr_vif_iter<F> *>(seq->private_);
	typename F::Table *mrt = iter->mrt;
	++*pos;
	if (v == SEQ_START_TOKEN)
		return mr_vif_seq_idx<F>(iter, 0);
	while (++iter->ct < mrt->maxvif) {
		if (mr_vif_exists<F>(mrt, iter->ct))
			return &F::vifs(mrt)[iter->ct];
	}
	return nullptr;
}

template <typename F>
void mr_vif_seq_stop(struct seq_file *seq, void *)
{
	if (static_cast<mr_vif_iter<F> *>(seq->private_)->mrt)
		read_unlock(&F::vif_lock());
}

// One line of the interface listing: F::VIF_LISTING_TITLE first, then
// F::show_vif(seq, index, device name, vif) for each interface in use.
template <typename F>
int mr_vif_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, F::VIF_LISTING_TITLE);
		return 0;
	}
	auto *iter = static_cast<mr_vif_iter<F> *>(seq->private_);
	const auto *vif = static_cast<const typename F::Vif *>(v);
	F::show_vif(seq, vif - F::vifs(iter->mrt), vif->dev ? vif->dev->name : "none", vif);
	return 0;
}

template <typename F>
struct mr_mfc_iter {
	struct net *net; // first: seq_open_net's namespace reference
	typename F::Table *mrt;
	struct list_head *cache; // the line or queue being walked
	int ct;
};

// The entry listing walks the lines as their readers do, then the
// unresolved queue under its lock, each held across the listing's calls
// until it moves on or stops.
template <typename F>
typename F::Cache *mr_mfc_seq_idx(mr_mfc_iter<F> *it, loff_t pos)
{
	using Cache = typename F::Cache;
	typename F::Table *mrt = it->mrt;
	F::lines_read_lock();
	for (it->ct = 0; it->ct < MFC_LINES; it->ct++) {
		it->cache = &F::lines(mrt)[it->ct];
		Cache *mfc;
		list_for_each_entry_rcu(mfc, it->cache, list) {
			if (pos-- == 0)
				return mfc;
		}
	}
	F::lines_read_unlock();
	spin_lock_bh(&F::unres_lock()); // held across the listing's calls; its stop releases it
	it->cache = &F::unres(mrt);
	Cache *mfc;
	list_for_each_entry(mfc, it->cache, list) {
		if (pos-- == 0)
			return mfc;
	}
	spin_unlock_bh(&F::unres_lock());
	it->cache = nullptr;
	return nullptr;
}

template <typename F>
void *mr_mfc_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *it = static_cast<mr_mfc_iter<F> *>(seq->private_);
	{
		RcuReadGuard rcu;
		it->mrt = mr_get_table<F>(seq_file_net_of(seq), F::DEFAULT_TABLE);
	}
	it->cache = nullptr;
	it->ct = 0;
	if (!it->mrt)
		return F::no_table_listing();
	return *pos ? static_cast<void *>(mr_mfc_seq_idx<F>(it, *pos - 1)) : SEQ_START_TOKEN;
}

template <typename F>
void *mr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	using Cache = typename F::Cache;
	auto *it = static_cast<mr_mfc_iter<F> *>(seq->private_);
	typename F::Table *mrt = it->mrt;
	++*pos;
	if (v == SEQ_START_TOKEN)
		return mr_mfc_seq_idx<F>(it, 0);
	auto *mfc = static_cast<Cache *>(v);
	if (mfc->list.next != it->cache)
		return list_entry(mfc->list.next, Cache, list);
	if (it->cache == &F::unres(mrt))
		goto end_of_list;
	while (++it->ct < MFC_LINES) {
		it->cache = &F::lines(mrt)[it->ct];
		if (!list_empty(it->cache))
			return list_first_entry(it->cache, Cache, list);
	}
	// Then the unresolved queue.
	F::lines_read_unlock();
	it->cache = &F::unres(mrt);
	it->ct = 0;
	spin_lock_bh(&F::unres_lock()); // held across the listing's calls; its stop releases it
	if (!list_empty(it->cache))
		return list_first_entry(it->cache, Cache, list);
end_of_list:
	spin_unlock_bh(&F::unres_lock());
	it->cache = nullptr;
	return nullptr;
}

template <typename F>
void mr_mfc_seq_stop(struct seq_file *seq, void *)
{
	auto *it = static_cast<mr_mfc_iter<F> *>(seq->private_);
	if (!it->mrt)
		return;
	if (it->cache == &F::unres(it->mrt))
		spin_unlock_bh(&F::unres_lock());
	else if (it->cache)
		F::lines_read_unlock();
}

// An entry's line: its pair and parent as the family writes them, then
// its counters and outputs (zeros for an unresolved entry).
template <typename F>
int mr_mfc_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, F::MFC_LISTING_TITLE);
		return 0;
	}
	auto *it = static_cast<mr_mfc_iter<F> *>(seq->private_);
	const auto *mfc = static_cast<const typename F::Cache *>(v);
	typename F::Table *mrt = it->mrt;
	F::show_pair(seq, mfc);
	seq_printf(seq, " %-3hd", static_cast<short>(F::parent(mfc)));
	if (it->cache != &F::unres(mrt)) {
		seq_printf(seq, " %8lu %8lu %8lu", mfc->mfc_un.res.pkt, mfc->mfc_un.res.bytes,
			   mfc->mfc_un.res.wrong_if);
		for (int n = mfc->mfc_un.res.minvif; n < mfc->mfc_un.res.maxvif; n++) {
			if (mr_vif_exists<F>(mrt, n) && mfc->mfc_un.res.ttls[n] < MFC_TTL_NONE)
				seq_printf(seq, " %2d:%-3d", n, mfc->mfc_un.res.ttls[n]);
		}
	} else {
		seq_printf(seq, " %8lu %8lu %8lu", 0UL, 0UL, 0UL);
	}
	seq_putc(seq, '\n');
	return 0;
}

// ---- devices going away, namespaces ----

template <typename F>
int mr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	LIST_HEAD(devices);
	typename F::Table *mrt;
	list_for_each_entry(mrt, &F::tables(dev_net(dev)), list) {
		for (int ct = 0; ct < mrt->maxvif; ct++) {
			if (F::vifs(mrt)[ct].dev == dev)
				mr_vif_delete<F>(mrt, ct, true, &devices);
		}
	}
	unregister_netdevice_many(&devices);
	return NOTIFY_DONE;
}

template <typename F>
void mr_rules_exit(struct net *net)
{
	RtnlGuard rtnl;
	typename F::Table *mrt, *next;
	list_for_each_entry_safe(mrt, next, &F::tables(net), list) {
		list_del(&mrt->list);
		del_timer_sync(&mrt->ipmr_expire_timer);
		mr_clean_tables<F>(mrt, true);
		kfree(mrt);
	}
	fib_rules_unregister(F::rules_ops(net));
}

// The namespace's rules and its default table, reached by a default rule.
template <typename F>
int mr_rules_init(struct net *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&mr_rules_ops_template<F>, net);
	if (IS_ERR(ops))
		return static_cast<int>(PTR_ERR(ops));
	INIT_LIST_HEAD(&F::tables(net));
	typename F::Table *mrt = mr_new_table<F>(net, F::DEFAULT_TABLE);
	if (!mrt) {
		fib_rules_unregister(ops);
		return -ENOMEM;
	}
	if (const int err = fib_default_rule_add(ops, 0x7fff, F::DEFAULT_TABLE, 0)) {
		list_del(&mrt->list);
		kfree(mrt);
		fib_rules_unregister(ops);
		return err;
	}
	F::rules_ops(net) = ops;
	return 0;
}

// ---- the register interface ----

// Makes and opens the table's PIM register device (named F::REG_NAME,
// with the table's number unless it is the default table); NULL when that
// fails. Called with the routing-netlink lock held.
template <typename F>
struct net_device *mr_reg_vif(struct net *net, typename F::Table *mrt)
{
	char name[IFNAMSIZ];
	if (mrt->id == F::DEFAULT_TABLE)
		strlcpy(name, F::REG_NAME, sizeof(name));
	else
		snprintf(name, sizeof(name), "%s%u", F::REG_NAME, mrt->id);
	struct net_device *dev = alloc_netdev(0, name, F::reg_vif_setup);
	if (!dev)
		return nullptr;
	dev->nd_net = net;
	if (register_netdevice(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	dev->iflink = 0;
	if (F::configure_reg_vif(dev)) {
		// Let the registration finish before the device goes again.
		rtnl_unlock();
		rtnl_lock();
		unregister_netdevice_queue(dev, nullptr);
		return nullptr;
	}
	dev_hold(dev);
	return dev;
}

// The device of a new register interface, receiving every group: one per
// table.
template <typename F>
int mr_reg_vif_device(struct net *net, typename F::Table *mrt, struct net_device **devp)
{
	if (mrt->mroute_reg_vif_num >= 0)
		return -EADDRINUSE;
	struct net_device *dev = mr_reg_vif<F>(net, mrt);
	if (!dev)
		return -ENOBUFS;
	if (const int err = dev_set_allmulti(dev, 1)) {
		unregister_netdevice_queue(dev, nullptr);
		dev_put(dev);
		return err;
	}
	*devp = dev;
	return 0;
}

// The device a new interface found by index or address, receiving every
// group: 0, -EADDRNOTAVAIL when none was found, or the error that refused
// all-multicast mode (the device then released).
inline int mr_found_vif_device(struct net_device *dev)
{
	if (!dev)
		return -EADDRNOTAVAIL;
	if (const int err = dev_set_allmulti(dev, 1)) {
		dev_put(dev);
		return err;
	}
	return 0;
}

// Puts a set-up interface in the table, where forwarding sees it.
template <typename F>
void mr_vif_install(typename F::Table *mrt, int vifi, struct net_device *dev)
{
	typename F::Vif *v = &F::vifs(mrt)[vifi];
	WriteLockBhGuard guard(F::vif_lock());
	v->dev = dev;
	if (v->flags & F::VIF_REGISTER)
		mrt->mroute_reg_vif_num = vifi;
	if (vifi + 1 > mrt->maxvif)
		mrt->maxvif = vifi + 1;
}

// ---- socket options both families take alike ----

inline int mr_get_int(const char __user *optval, unsigned int optlen, int *val)
{
	if (optlen != sizeof(int))
		return -EINVAL;
	return get_user(*val, reinterpret_cast<const int __user *>(optval)) ? -EFAULT : 0;
}

// The assert option (pim false) or the PIM option, an int, non-zero for
// on; PIM turned on or off turns assert the same way.
template <typename Table>
int mr_set_assert_or_pim(Table *mrt, bool pim, const char __user *optval, unsigned int optlen)
{
	int v;
	if (const int err = mr_get_int(optval, optlen, &v))
		return err;
	const bool on = v != 0;
	if (!pim) {
		mrt->mroute_do_assert = on;
		return 0;
	}
	RtnlGuard rtnl;
	if (on != mrt->mroute_do_pim) {
		mrt->mroute_do_pim = on;
		mrt->mroute_do_assert = on;
	}
	return 0;
}

// Copies a request record of the daemon in: an option length other than
// the record's (or, where the family takes longer options, F::LONGER_REQUESTS,
// one below it) is -EINVAL, a fault -EFAULT.
template <typename F, typename Request>
int mr_copy_request(Request *req, const char __user *optval, unsigned int optlen)
{
	if (F::LONGER_REQUESTS ? optlen < sizeof(*req) : optlen != sizeof(*req))
		return -EINVAL;
	return copy_from_user(req, optval, sizeof(*req)) ? -EFAULT : 0;
}

// Copies an interface request in as mr_copy_request does; an interface
// index (the member index) at MAXVIFS or above is -ENFILE.
template <typename F, typename Request, typename Index>
int mr_copy_vif_request(Request *req, Index Request::*index, const char __user *optval, unsigned int optlen)
{
	if (const int err = mr_copy_request<F>(req, optval, optlen))
		return err;
	return req->*index >= MAXVIFS ? -ENFILE : 0;
}

// The entry options: add (or, del, delete) the entry of an F::MfcRequest,
// matching any parent or (proxy) the request's own, under the
// routing-netlink lock. F::request_parent(req), F::mfc_add and
// F::mfc_delete read and apply the request; an entry the daemon socket
// adds is not static.
template <typename F>
int mr_mfc_option(struct net *net, typename F::Table *mrt, struct sock *sk, bool proxy, bool del,
		  const char __user *optval, unsigned int optlen)
{
	typename F::MfcRequest mfc;
	if (const int err = mr_copy_request<F>(&mfc, optval, optlen))
		return err;
	const int parent = proxy ? F::request_parent(mfc) : -1;
	RtnlGuard rtnl;
	if (del)
		return F::mfc_delete(mrt, &mfc, parent);
	return F::mfc_add(net, mrt, &mfc, sk == F::daemon(mrt), parent);
}

// The table option: a u32 below F::TABLE_LIMIT names the socket's table,
// made when missing; the table's daemon keeps its table (-EBUSY). Where
// F::TABLE_KEPT_ON_FAILURE the number is stored even when the table could
// not be made.
template <typename F>
int mr_set_table(struct sock *sk, typename F::Table *mrt, const char __user *optval, unsigned int optlen)
{
	if (optlen != sizeof(u32))
		return -EINVAL;
	u32 id;
	if (get_user(id, reinterpret_cast<const u32 __user *>(optval)))
		return -EFAULT;
	if (id >= F::TABLE_LIMIT)
		return -EINVAL;
	RtnlGuard rtnl;
	if (sk == F::daemon(mrt))
		return -EBUSY;
	const bool made = mr_new_table<F>(sock_net(sk), id) != nullptr;
	if (made || F::TABLE_KEPT_ON_FAILURE)
		F::choose_table(sk, id);
	return made ? 0 : -ENOMEM;
}

// The daemon's option requests: F::option_socket(sk) is a socket they mean
// something on (-EOPNOTSUPP); the socket's table must exist (-ENOENT); all
// but F::OPT.init are for the table's daemon or a network administrator
// (-EACCES). F::start_routing, F::stop_routing and F::vif_option (add or
// delete an interface) carry out the family's own; the version is read
// only (-ENOPROTOOPT like any unknown option).
template <typename F>
int mr_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	if (!F::option_socket(sk))
		return -EOPNOTSUPP;
	struct net *net = sock_net(sk);
	typename F::Table *mrt = mr_socket_table<F>(sk);
	if (!mrt)
		return -ENOENT;
	if (optname != F::OPT.init && sk != F::daemon(mrt) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EACCES;
	switch (optname) {
	case F::OPT.init:
		return F::start_routing(sk, mrt, optlen);
	case F::OPT.done:
		return F::stop_routing(sk, mrt);
	case F::OPT.add_vif:
	case F::OPT.del_vif:
		return F::vif_option(net, mrt, sk, optname == F::OPT.add_vif, optval, optlen);
	case F::OPT.add_mfc:
	case F::OPT.del_mfc:
	case F::OPT.add_mfc_proxy:
	case F::OPT.del_mfc_proxy:
		return mr_mfc_option<F>(net, mrt, sk, optname == F::OPT.add_mfc_proxy || optname == F::OPT.del_mfc_proxy,
					optname == F::OPT.del_mfc || optname == F::OPT.del_mfc_proxy, optval, optlen);
	case F::OPT.assert:
	case F::OPT.pim:
		return mr_set_assert_or_pim(mrt, optname == F::OPT.pim, optval, optlen);
	case F::OPT.table:
		return mr_set_table<F>(sk, mrt, optval, optlen);
	default:
		return -ENOPROTOOPT;
	}
}

// Copies an option's int out: as many bytes as the caller's length asks
// for, at most 4, the length written back. A negative length is -EINVAL
// when the family says so (F::NEGATIVE_OPTLEN_INVALID), else it is taken
// as unsigned.
template <typename F>
int mr_put_option(int val, char __user *optval, int __user *optlen)
{
	int olr;
	if (get_user(olr, optlen))
		return -EFAULT;
	if (F::NEGATIVE_OPTLEN_INVALID && olr < 0)
		return -EINVAL;
	const unsigned int len = static_cast<unsigned int>(olr) < sizeof(int) ? static_cast<unsigned int>(olr)
									    : sizeof(int);
	if (put_user(static_cast<int>(len), optlen) || copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}

// The daemon's option read-out: the version (F::VERSION), the assert and
// the PIM setting of the socket's table. F::option_socket(sk): a socket
// the options mean something on.
template <typename F>
int mr_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	if (!F::option_socket(sk))
		return -EOPNOTSUPP;
	typename F::Table *mrt = mr_socket_table<F>(sk);
	if (!mrt)
		return -ENOENT;
	int val;
	switch (optname) {
	case F::OPT.version:
		val = F::VERSION;
		break;
	case F::OPT.assert:
		val = mrt->mroute_do_assert;
		break;
	case F::OPT.pim:
		val = mrt->mroute_do_pim;
		break;
	default:
		return -ENOPROTOOPT;
	}
	return mr_put_option<F>(val, optval, optlen);
}

// ---- the register interface and upcalls ----

// The register interface of a family whose network header is header_len
// bytes: what it sends goes to the daemon, encapsulated in a PIM register
// of 8 bytes inside a header of the family.
inline void mr_reg_vif_setup(struct net_device *dev, const struct net_device_ops *ops, unsigned int header_len)
{
	dev->type = ARPHRD_PIMREG;
	dev->mtu = 1500 - header_len - 8;
	dev->flags = IFF_NOARP;
	dev->netdev_ops = ops;
	dev->destructor = free_netdev;
	dev->features |= NETIF_F_NETNS_LOCAL;
}

// What sending on an interface first decides: a packet for an interface
// that is gone is dropped; one for the register interface is counted and
// goes to the daemon whole through report_whole(). True when the packet
// is used up.
template <typename F, typename ReportWhole>
bool mr_xmit_consumed(typename F::Vif *vif, struct sk_buff *skb, ReportWhole &&report_whole)
{
	if (!vif->dev) {
		kfree_skb(skb);
		return true;
	}
	if (!(vif->flags & F::VIF_REGISTER))
		return false;
	vif->pkt_out++;
	vif->bytes_out += skb->len;
	vif->dev->stats.tx_bytes += skb->len;
	vif->dev->stats.tx_packets++;
	report_whole();
	kfree_skb(skb);
	return true;
}

// What the register device sends goes whole to the daemon of mrt, the
// table its flow chose (nullptr: none, and the packet is dropped),
// through report_whole(), counted on the device.
template <typename F, typename ReportWhole>
netdev_tx_t mr_reg_vif_send(typename F::Table *mrt, struct sk_buff *skb, struct net_device *dev,
			    ReportWhole &&report_whole)
{
	if (mrt) {
		ReadLockGuard guard(F::vif_lock());
		dev->stats.tx_bytes += skb->len;
		dev->stats.tx_packets++;
		report_whole();
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// The register interface's device, with a reference, or nullptr; Guard
// is the read-side guard of F::vif_lock() the caller's context needs.
template <typename F, typename Guard>
struct net_device *mr_reg_vif_dev_hold(typename F::Table *mrt)
{
	Guard guard(F::vif_lock());
	if (mrt->mroute_reg_vif_num < 0)
		return nullptr;
	struct net_device *reg_dev = F::vifs(mrt)[mrt->mroute_reg_vif_num].dev;
	if (reg_dev)
		dev_hold(reg_dev);
	return reg_dev;
}

// Receives a PIM register's inner packet, which starts at inner, on the
// register device (held; the reference goes): the outer header becomes
// the link-layer one, the packet is counted there and scrubbed (xnet as
// skb_scrub_packet takes it), its receive hash and queue cleared first
// when reset_hash.
inline void mr_register_deliver(struct sk_buff *skb, struct net_device *reg_dev, const void *inner, u16 protocol,
				bool xnet, bool reset_hash)
{
	skb->mac_header = skb->network_header;
	skb_pull(skb, static_cast<unsigned int>(static_cast<const u8 *>(inner) - skb->data));
	skb_reset_network_header(skb);
	skb->protocol = protocol;
	skb->ip_summed = CHECKSUM_NONE;
	reg_dev->stats.rx_bytes += skb->len;
	reg_dev->stats.rx_packets++;
	skb->dev = reg_dev;
	if (reset_hash) {
		if (!skb->l4_hash)
			skb->hash = 0;
		skb->queue_mapping = 0;
	}
	skb_scrub_packet(skb, xnet);
	netif_rx(skb);
	dev_put(reg_dev);
}

// Queues an upcall on the daemon socket (none: -EINVAL); a full queue
// drops it with a warning that names the family's part.
inline int mr_queue_report(struct sock *daemon, struct sk_buff *skb, const char *part)
{
	if (!daemon) {
		kfree_skb(skb);
		return -EINVAL;
	}
	const int ret = sock_queue_rcv_skb(daemon, skb);
	if (ret < 0) {
		if (net_ratelimit())
			pr_warn("%s: pending queue full, dropping entries\n", part);
		kfree_skb(skb);
	}
	return ret;
}

// ---- the namespace's set-up and the start ----

template <typename F>
inline constexpr struct seq_operations mr_vif_seq_ops = {mr_vif_seq_start<F>, mr_vif_seq_stop<F>, mr_vif_seq_next<F>,
							  mr_vif_seq_show<F>};
template <typename F>
inline constexpr struct seq_operations mr_mfc_seq_ops = {mr_mfc_seq_start<F>, mr_mfc_seq_stop<F>, mr_mfc_seq_next<F>,
							  mr_mfc_seq_show<F>};

// The rules, the default table and the two /proc listings of a namespace.
template <typename F>
int mr_net_init(struct net *net)
{
	if (const int err = mr_rules_init<F>(net))
		return err;
	if (proc_net_register_file(net, F::VIF_LISTING, 0444,
				   &proc_net_seq_fops<&mr_vif_seq_ops<F>, sizeof(mr_vif_iter<F>)>))
		goto fail;
	if (proc_net_register_file(net, F::MFC_LISTING, 0444,
				   &proc_net_seq_fops<&mr_mfc_seq_ops<F>, sizeof(mr_mfc_iter<F>)>)) {
		proc_net_remove_file(net, F::VIF_LISTING);
		goto fail;
	}
	return 0;
fail:
	mr_rules_exit<F>(net);
	return -ENOMEM;
}

template <typename F>
void mr_net_exit(struct net *net)
{
	proc_net_remove_file(net, F::MFC_LISTING);
	proc_net_remove_file(net, F::VIF_LISTING);
	mr_rules_exit<F>(net);
}

// A family's device notifier and namespace operations; F::NET_ID and
// F::Net are the namespace state's id and record.
template <typename F>
constinit struct notifier_block mr_notifier = {mr_device_event<F>, nullptr, 0};

template <typename F>
constinit struct pernet_operations mr_net_ops = {
	.list = {nullptr, nullptr},
	.init = mr_net_init<F>,
	.exit = mr_net_exit<F>,
	.exit_batch = nullptr,
	.id = F::NET_ID,
	.size = sizeof(typename F::Net),
};

// The start of a family's multicast routing: its entry cache, the
// namespaces' state, the device notifier, PIM's protocol handler and the
// route dump.
template <typename F>
int mr_init()
{
	struct pernet_operations *net_ops = &mr_net_ops<F>;
	struct notifier_block *notifier = &mr_notifier<F>;
	F::cache() = kmem_cache_create(F::CACHE_NAME, sizeof(typename F::Cache), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!F::cache())
		return -ENOMEM;
	int err = register_pernet_subsys(net_ops);
	if (err)
		goto fail_cache;
	err = register_netdevice_notifier(notifier);
	if (err)
		goto fail_pernet;
	if (F::add_pim_protocol() < 0) {
		pr_err("%s: can't add PIM protocol\n", F::INIT_NAME);
		err = -EAGAIN;
		goto fail_notifier;
	}
	rtnl_register(F::RTM_FAMILY, RTM_GETROUTE, nullptr, mr_dump_routes<F>, nullptr);
	return 0;
fail_notifier:
	unregister_netdevice_notifier(notifier);
fail_pernet:
	unregister_pernet_subsys(net_ops);
fail_cache:
	kmem_cache_destroy(F::cache());
	return err;
}

// ---- the unresolved queue's packets ----

// Holds a packet (or a route query) until the daemon installs an entry for
// its pair, telling the daemon of a new pair; consumed in every case.
// F::packet_origin(skb) and F::packet_group(skb) read the pair,
// F::report_nocache(t, skb, vifi) tells the daemon,
// F::unresolved_queued(t, c) runs when a new entry joined the queue, and
// F::UNRES_MAX entries of F::UNRES_PKTS items each are held at most.
template <typename F>
int mr_cache_unresolved(typename F::Table *mrt, int vifi, struct sk_buff *skb)
{
	using Cache = typename F::Cache;
	const typename F::Addr &origin = F::packet_origin(skb);
	const typename F::Addr &group = F::packet_group(skb);
	SpinLockBhGuard guard(F::unres_lock());
	Cache *c;
	bool found = false;
	list_for_each_entry(c, &F::unres(mrt), list) {
		if (F::equal(F::group(c), group) && F::equal(F::origin(c), origin)) {
			found = true;
			break;
		}
	}
	if (!found) {
		if (atomic_read(&mrt->cache_resolve_queue_len) >= F::UNRES_MAX ||
		    (c = mr_cache_alloc_unres<F>()) == nullptr) {
			guard.unlock();
			kfree_skb(skb);
			return -ENOBUFS;
		}
		F::parent(c) = F::PARENT_NONE;
		F::origin(c) = origin;
		F::group(c) = group;
		const int err = F::report_nocache(mrt, skb, vifi);
		if (err < 0) {
			guard.unlock();
			F::free(c);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&mrt->cache_resolve_queue_len);
		list_add(&c->list, &F::unres(mrt));
		mr_netlink_event<F>(mrt, c, RTM_NEWROUTE);
		F::unresolved_queued(mrt, c);
	}
	if (c->mfc_un.unres.unresolved.qlen >= F::UNRES_PKTS) {
		guard.unlock();
		kfree_skb(skb);
		return -ENOBUFS;
	}
	skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
	return 0;
}
