// Route information records: the attributes and next hops that routes
// share. Equal requests share one record; three hashes index the records
// (by attributes, by preferred source, and next hops by device). Writers
// hold RTNL and take fib_info_lock with bottom halves off for the hash
// changes, because softirq readers walk the device hash under that lock.
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/arp.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/neighbour.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/route.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/dst.h>

#include "fib_lookup.h"

static constinit DEFINE_SPINLOCK(fib_info_lock);
static constinit struct hlist_head *fib_info_hash;
static constinit struct hlist_head *fib_info_laddrhash;
static constinit unsigned int fib_info_hash_size;
static constinit unsigned int fib_info_cnt;

constexpr unsigned int DEVINDEX_HASHBITS = 8;
constexpr unsigned int DEVINDEX_HASHSIZE = 1U << DEVINDEX_HASHBITS;
static constinit struct hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

// Guards fib_power and nh_power.
static constinit DEFINE_SPINLOCK(fib_multipath_lock);

static inline unsigned int fib_devindex_hashfn(unsigned int val)
{
	return (val ^ (val >> DEVINDEX_HASHBITS) ^ (val >> (DEVINDEX_HASHBITS * 2))) & (DEVINDEX_HASHSIZE - 1);
}

static unsigned int fib_info_hashfn(const struct fib_info *fi)
{
	unsigned int mask = fib_info_hash_size - 1;
	unsigned int val = static_cast<unsigned int>(fi->fib_nhs);
	val ^= (fi->fib_protocol << 8) | fi->fib_scope;
	val ^= fi->fib_prefsrc;
	val ^= fi->fib_priority;
	for (int i = 0; i < fi->fib_nhs; i++)
		val ^= fib_devindex_hashfn(static_cast<unsigned int>(fi->fib_nh[i].nh_oif));
	return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

static unsigned int fib_laddr_hashfn(u32 val)
{
	unsigned int mask = fib_info_hash_size - 1;
	return (val ^ (val >> 7) ^ (val >> 14)) & mask;
}

static struct hlist_head *fib_info_hash_alloc(size_t bytes)
{
	if (bytes <= PAGE_SIZE)
		return static_cast<struct hlist_head *>(kzalloc(bytes, GFP_KERNEL));
	return static_cast<struct hlist_head *>(vzalloc(bytes));
}

static void fib_info_hash_free(struct hlist_head *hash, size_t bytes)
{
	if (!hash)
		return;
	if (bytes <= PAGE_SIZE)
		kfree(hash);
	else
		vfree(hash);
}

static void fib_info_hash_move(struct hlist_head *new_info_hash, struct hlist_head *new_laddrhash,
			       unsigned int new_size)
{
	struct hlist_head *old_info_hash, *old_laddrhash;
	unsigned int old_size;
	{
		SpinLockBhGuard guard(fib_info_lock);
		old_info_hash = fib_info_hash;
		old_laddrhash = fib_info_laddrhash;
		old_size = fib_info_hash_size;
		fib_info_hash_size = new_size;
		for (unsigned int i = 0; i < old_size; i++) {
			struct fib_info *fi;
			struct hlist_node *n;
			hlist_for_each_entry_safe(fi, n, &old_info_hash[i], fib_hash) {
				hlist_del(&fi->fib_hash);
				hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
			}
		}
		fib_info_hash = new_info_hash;
		for (unsigned int i = 0; i < old_size; i++) {
			struct fib_info *fi;
			struct hlist_node *n;
			hlist_for_each_entry_safe(fi, n, &old_laddrhash[i], fib_lhash) {
				hlist_del(&fi->fib_lhash);
				hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
			}
		}
		fib_info_laddrhash = new_laddrhash;
	}
	size_t bytes = old_size * sizeof(struct hlist_head);
	fib_info_hash_free(old_info_hash, bytes);
	fib_info_hash_free(old_laddrhash, bytes);
}

// ---------------------------------------------------------------- freeing

// Records without metrics of their own share the all-zero default array;
// it is never written through this pointer (compared only, and copied).
static u32 *dst_default_metrics_rw() { return const_cast<u32 *>(dst_default_metrics); }

// The routes cached in a next hop go with it; the next hop is past its
// grace period, so nobody can reach them through it any more.
static void rt_fib_nh_release(struct fib_nh *nh)
{
	rt_free_nh_exceptions(nh);
	if (nh->nh_pcpu_rth_output) {
		int cpu;
		for_each_possible_cpu(cpu)
			rt_fibinfo_free(*per_cpu_ptr(nh->nh_pcpu_rth_output, cpu));
		free_percpu(nh->nh_pcpu_rth_output);
		nh->nh_pcpu_rth_output = nullptr;
	}
	rt_fibinfo_free(nh->nh_rth_input);
	nh->nh_rth_input = nullptr;
}

static void free_fib_info_rcu(struct rcu_head *head)
{
	struct fib_info *fi = container_of(head, struct fib_info, rcu);
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		if (nh->nh_dev)
			dev_put(nh->nh_dev);
		rt_fib_nh_release(nh);
	}
	if (fi->fib_metrics != dst_default_metrics_rw())
		kfree(fi->fib_metrics);
	kfree(fi);
}

extern "C" void free_fib_info(struct fib_info *fi)
{
	if (!fi->fib_dead) {
		pr_warn("Freeing alive fib_info %p\n", fi);
		return;
	}
	fib_info_cnt--;
	for (int i = 0; i < fi->fib_nhs; i++)
		if (fi->fib_nh[i].nh_tclassid)
			net_ipv4(fi->fib_net)->fib_num_tclassid_users--;
	call_rcu(&fi->rcu, free_fib_info_rcu);
}

extern "C" void fib_release_info(struct fib_info *fi)
{
	SpinLockBhGuard guard(fib_info_lock);
	if (fi && --fi->fib_treeref == 0) {
		hlist_del(&fi->fib_hash);
		if (fi->fib_prefsrc)
			hlist_del(&fi->fib_lhash);
		for (int i = 0; i < fi->fib_nhs; i++)
			if (fi->fib_nh[i].nh_dev)
				hlist_del(&fi->fib_nh[i].nh_hash);
		fi->fib_dead = 1;
		fib_info_put(fi);
	}
}

// ---------------------------------------------------------------- building

static bool nh_comp(const struct fib_info *fi, const struct fib_info *ofi)
{
	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct fib_nh *nh = &fi->fib_nh[i], *onh = &ofi->fib_nh[i];
		if (nh->nh_oif != onh->nh_oif || nh->nh_gw != onh->nh_gw || nh->nh_scope != onh->nh_scope ||
		    nh->nh_weight != onh->nh_weight || nh->nh_tclassid != onh->nh_tclassid ||
		    ((nh->nh_flags ^ onh->nh_flags) & ~RTNH_F_DEAD))
			return false;
	}
	return true;
}

static struct fib_info *fib_find_info(const struct fib_info *nfi)
{
	struct hlist_head *head = &fib_info_hash[fib_info_hashfn(nfi)];
	struct fib_info *fi;
	hlist_for_each_entry(fi, head, fib_hash) {
		if (!net_eq(fi->fib_net, nfi->fib_net) || fi->fib_nhs != nfi->fib_nhs)
			continue;
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
		    nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
		    nfi->fib_type == fi->fib_type &&
		    memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) == 0 &&
		    ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) == 0 && nh_comp(fi, nfi))
			return fi;
	}
	return nullptr;
}

// The rtnexthop entries of a multipath request; -EINVAL for leftovers or
// none at all.
static int fib_count_nexthops(struct rtnexthop *rtnh, int remaining)
{
	int nhs = 0;
	while (remaining >= static_cast<int>(sizeof(*rtnh)) && rtnh->rtnh_len >= sizeof(*rtnh) &&
	       rtnh->rtnh_len <= remaining) {
		nhs++;
		int step = (rtnh->rtnh_len + 3) & ~3;
		remaining -= step;
		rtnh = reinterpret_cast<struct rtnexthop *>(reinterpret_cast<char *>(rtnh) + step);
	}
	return remaining > 0 ? 0 : nhs;
}

static struct nlattr *nla_find_type(struct nlattr *head, int len, int type)
{
	int rem = len;
	for (struct nlattr *nla = head; nla_ok(nla, rem); nla = nla_next(nla, &rem))
		if (nla_type(nla) == type)
			return nla;
	return nullptr;
}

// The u32 value of a next-hop entry's attribute, or 0 when the entry has
// none of that type or it is too short to hold one: the value is never
// read beyond the attribute.
static u32 rtnh_attr_u32(struct rtnexthop *rtnh, int type, bool *present = nullptr)
{
	const int attrlen = rtnh->rtnh_len - static_cast<int>(sizeof(*rtnh));
	struct nlattr *nla = attrlen > 0 ? nla_find_type(rtnh_attrs(rtnh), attrlen, type) : nullptr;
	if (present)
		*present = nla != nullptr;
	return nla && nla_len(nla) >= 4 ? nla_get_u32(nla) : 0;
}

static int fib_get_nhs(struct fib_info *fi, struct rtnexthop *rtnh, int remaining, struct fib_config *cfg)
{
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		if (!rtnh_ok(rtnh, remaining))
			return -EINVAL;
		nh->nh_flags = (cfg->fc_flags & ~0xFFU) | rtnh->rtnh_flags;
		nh->nh_oif = rtnh->rtnh_ifindex;
		nh->nh_weight = rtnh->rtnh_hops + 1;
		nh->nh_gw = rtnh_attr_u32(rtnh, RTA_GATEWAY);
		nh->nh_tclassid = rtnh_attr_u32(rtnh, RTA_FLOW);
		if (nh->nh_tclassid)
			net_ipv4(fi->fib_net)->fib_num_tclassid_users++;
		rtnh = rtnh_next(rtnh, &remaining);
	}
	return 0;
}

extern "C" int fib_nh_match(struct fib_config *cfg, struct fib_info *fi)
{
	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;
	if (cfg->fc_oif || cfg->fc_gw) {
		if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh[0].nh_oif) &&
		    (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh[0].nh_gw))
			return 0;
		return 1;
	}
	if (!cfg->fc_mp)
		return 0;
	struct rtnexthop *rtnh = cfg->fc_mp;
	int remaining = cfg->fc_mp_len;
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		if (!rtnh_ok(rtnh, remaining))
			return -EINVAL;
		if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_oif)
			return 1;
		bool present;
		if (u32 gw = rtnh_attr_u32(rtnh, RTA_GATEWAY, &present); present && gw != nh->nh_gw)
			return 1;
		if (u32 flow = rtnh_attr_u32(rtnh, RTA_FLOW, &present); present && flow != nh->nh_tclassid)
			return 1;
		rtnh = rtnh_next(rtnh, &remaining);
	}
	return 0;
}

// Resolves a next hop: its device, scope and whether its gateway is
// reachable.
static int fib_check_nh(struct fib_config *cfg, struct fib_info *fi, struct fib_nh *nh)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	if (nh->nh_gw) {
		if (nh->nh_flags & RTNH_F_ONLINK) {
			if (cfg->fc_scope >= RT_SCOPE_LINK)
				return -EINVAL;
			if (inet_addr_type(net, nh->nh_gw) != RTN_UNICAST)
				return -EINVAL;
			struct net_device *dev = __dev_get_by_index(net, nh->nh_oif);
			if (!dev)
				return -ENODEV;
			if (!(dev->flags & IFF_UP))
				return -ENETDOWN;
			nh->nh_dev = dev;
			dev_hold(dev);
			nh->nh_scope = RT_SCOPE_LINK;
			return 0;
		}
		RcuReadGuard rcu;
		struct flowi4 fl4 = {};
		fl4.daddr = nh->nh_gw;
		fl4.flowi4_scope = static_cast<u8>(cfg->fc_scope + 1);
		if (fl4.flowi4_scope < RT_SCOPE_LINK)
			fl4.flowi4_scope = RT_SCOPE_LINK;
		fl4.flowi4_oif = nh->nh_oif;
		struct fib_result res;
		if (int err = fib_lookup(net, &fl4, &res))
			return err;
		if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
			return -EINVAL;
		nh->nh_scope = res.scope;
		nh->nh_oif = FIB_RES_OIF(res);
		nh->nh_dev = FIB_RES_DEV(res);
		if (!nh->nh_dev)
			return -EINVAL;
		dev_hold(nh->nh_dev);
		return (nh->nh_dev->flags & IFF_UP) ? 0 : -ENETDOWN;
	}
	if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
		return -EINVAL;
	RcuReadGuard rcu;
	struct in_device *in_dev = inetdev_by_index(net, nh->nh_oif);
	if (!in_dev)
		return -ENODEV;
	if (!(in_dev->dev->flags & IFF_UP))
		return -ENETDOWN;
	nh->nh_dev = in_dev->dev;
	dev_hold(nh->nh_dev);
	nh->nh_scope = RT_SCOPE_HOST;
	(void)fi;
	return 0;
}

extern "C" u32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh)
{
	nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope);
	nh->nh_saddr_genid = atomic_read(&net_ipv4(net)->dev_addr_genid);
	return nh->nh_saddr;
}

extern "C" u32 fib_result_prefsrc(struct net *net, struct fib_result *res)
{
	if (res->fi->fib_prefsrc)
		return res->fi->fib_prefsrc;
	struct fib_nh *nh = &FIB_RES_NH(*res);
	if (nh->nh_saddr_genid == atomic_read(&net_ipv4(net)->dev_addr_genid))
		return nh->nh_saddr;
	return fib_info_update_nh_saddr(net, nh);
}

// The partial record is marked dead and freed; its devices are released
// after the grace period like any other record's.
static struct fib_info *fib_create_failure(struct fib_info *fi, int err)
{
	if (fi) {
		fi->fib_dead = 1;
		free_fib_info(fi);
	}
	return static_cast<struct fib_info *>(ERR_PTR(err));
}

// Doubles the info and local-address hashes (16 slots the first time);
// when there is no memory for that they stay as they were.
static void fib_info_hash_grow()
{
	unsigned int new_size = fib_info_hash_size << 1;
	if (!new_size)
		new_size = 16;
	size_t bytes = new_size * sizeof(struct hlist_head);
	struct hlist_head *new_info_hash = fib_info_hash_alloc(bytes);
	struct hlist_head *new_laddrhash = fib_info_hash_alloc(bytes);
	if (!new_info_hash || !new_laddrhash) {
		fib_info_hash_free(new_info_hash, bytes);
		fib_info_hash_free(new_laddrhash, bytes);
	} else {
		fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
	}
}

// The route's metrics from cfg->fc_mx into fi's own table, the advertised
// segment size and the MTU held to what a packet can carry. False for a
// metric of no known type or shorter than 32 bits.
static bool fib_copy_metrics(struct fib_info *fi, const struct fib_config *cfg)
{
	int rem = cfg->fc_mx_len;
	for (struct nlattr *nla = cfg->fc_mx; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
		int type = nla_type(nla);
		if (!type)
			continue;
		if (type > RTAX_MAX || nla_len(nla) < 4)
			return false;
		u32 val = nla_get_u32(nla);
		if (type == RTAX_ADVMSS && val > 65535 - 40)
			val = 65535 - 40;
		if (type == RTAX_MTU && val > 65535 - 15)
			val = 65535 - 15;
		fi->fib_metrics[type - 1] = val;
	}
	return true;
}

extern "C" struct fib_info *fib_create_info(struct fib_config *cfg)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	int nhs = 1;

	if (cfg->fc_type > RTN_MAX)
		return fib_create_failure(nullptr, -EINVAL);
	if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
		return fib_create_failure(nullptr, -EINVAL);
	if (cfg->fc_mp) {
		nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len);
		if (nhs == 0)
			return fib_create_failure(nullptr, -EINVAL);
	}

	if (fib_info_cnt >= fib_info_hash_size) {
		fib_info_hash_grow();
		if (!fib_info_hash_size)
			return fib_create_failure(nullptr, -ENOBUFS);
	}

	auto *fi = static_cast<struct fib_info *>(kzalloc(sizeof(struct fib_info) + nhs * sizeof(struct fib_nh), GFP_KERNEL));
	if (!fi)
		return fib_create_failure(nullptr, -ENOBUFS);
	fib_info_cnt++;
	fi->fib_metrics = dst_default_metrics_rw();
	if (cfg->fc_mx) {
		fi->fib_metrics = static_cast<u32 *>(kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL));
		if (!fi->fib_metrics) {
			fi->fib_metrics = dst_default_metrics_rw();
			return fib_create_failure(fi, -ENOBUFS);
		}
	}
	fi->fib_net = net;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_scope = cfg->fc_scope;
	fi->fib_flags = cfg->fc_flags;
	fi->fib_priority = cfg->fc_priority;
	fi->fib_prefsrc = cfg->fc_prefsrc;
	fi->fib_type = cfg->fc_type;
	fi->fib_nhs = nhs;
	for (int i = 0; i < nhs; i++) {
		fi->fib_nh[i].nh_parent = fi;
		fi->fib_nh[i].nh_pcpu_rth_output = alloc_percpu(struct rtable *);
		if (!fi->fib_nh[i].nh_pcpu_rth_output)
			return fib_create_failure(fi, -ENOBUFS);
	}

	if (cfg->fc_mx && !fib_copy_metrics(fi, cfg))
		return fib_create_failure(fi, -EINVAL);

	if (cfg->fc_mp) {
		if (int err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg))
			return fib_create_failure(fi, err);
		if ((cfg->fc_oif && fi->fib_nh[0].nh_oif != cfg->fc_oif) ||
		    (cfg->fc_gw && fi->fib_nh[0].nh_gw != cfg->fc_gw) ||
		    (cfg->fc_flow && fi->fib_nh[0].nh_tclassid != cfg->fc_flow))
			return fib_create_failure(fi, -EINVAL);
	} else {
		struct fib_nh *nh = &fi->fib_nh[0];
		nh->nh_oif = cfg->fc_oif;
		nh->nh_gw = cfg->fc_gw;
		nh->nh_flags = cfg->fc_flags;
		nh->nh_tclassid = cfg->fc_flow;
		if (nh->nh_tclassid)
			net_ipv4(net)->fib_num_tclassid_users++;
		nh->nh_weight = 1;
	}

	if (fib_props[cfg->fc_type].error) {
		if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
			return fib_create_failure(fi, -EINVAL);
	} else {
		switch (cfg->fc_type) {
		case RTN_UNICAST:
		case RTN_LOCAL:
		case RTN_BROADCAST:
		case RTN_ANYCAST:
		case RTN_MULTICAST:
			break;
		default:
			return fib_create_failure(fi, -EINVAL);
		}
		if (cfg->fc_scope > RT_SCOPE_HOST)
			return fib_create_failure(fi, -EINVAL);
		if (cfg->fc_scope == RT_SCOPE_HOST) {
			struct fib_nh *nh = fi->fib_nh;
			if (nhs != 1 || nh->nh_gw)
				return fib_create_failure(fi, -EINVAL);
			nh->nh_scope = RT_SCOPE_NOWHERE;
			nh->nh_dev = dev_get_by_index(net, fi->fib_nh->nh_oif);
			if (!nh->nh_dev)
				return fib_create_failure(fi, -ENODEV);
		} else {
			for (int i = 0; i < nhs; i++)
				if (int err = fib_check_nh(cfg, fi, &fi->fib_nh[i]))
					return fib_create_failure(fi, err);
		}
		if (fi->fib_prefsrc) {
			if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fi->fib_prefsrc != cfg->fc_dst)
				if (inet_addr_type(net, fi->fib_prefsrc) != RTN_LOCAL)
					return fib_create_failure(fi, -EINVAL);
		}
		for (int i = 0; i < nhs; i++)
			fib_info_update_nh_saddr(net, &fi->fib_nh[i]);
	}

	if (struct fib_info *ofi = fib_find_info(fi)) {
		fi->fib_dead = 1;
		free_fib_info(fi);
		// Tree references change under the lock: fib_release_info
		// counts them under it.
		SpinLockBhGuard guard(fib_info_lock);
		ofi->fib_treeref++;
		return ofi;
	}

	SpinLockBhGuard guard(fib_info_lock);
	fi->fib_treeref++;
	atomic_inc(&fi->fib_clntref);
	hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
	if (fi->fib_prefsrc)
		hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		if (!nh->nh_dev)
			continue;
		hlist_add_head(&nh->nh_hash, &fib_info_devhash[fib_devindex_hashfn(nh->nh_dev->ifindex)]);
	}
	return fi;
}

// ---------------------------------------------------------------- messages

extern "C" int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst,
			     int dst_len, u8 tos, struct fib_info *fi, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	rtm->rtm_family = 2;
	rtm->rtm_dst_len = static_cast<unsigned char>(dst_len);
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = tos;
	rtm->rtm_table = static_cast<unsigned char>(tb_id < 256 ? tb_id : static_cast<u32>(RT_TABLE_COMPAT));
	rtm->rtm_type = type;
	rtm->rtm_flags = fi->fib_flags;
	rtm->rtm_scope = fi->fib_scope;
	rtm->rtm_protocol = fi->fib_protocol;
	if (nla_put_u32(skb, RTA_TABLE, tb_id))
		goto nla_put_failure;
	if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, dst))
		goto nla_put_failure;
	if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
		goto nla_put_failure;
	if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
		goto nla_put_failure;
	if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc))
		goto nla_put_failure;
	if (fi->fib_nhs == 1) {
		const struct fib_nh *nh = &fi->fib_nh[0];
		if (nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw))
			goto nla_put_failure;
		if (nh->nh_oif && nla_put_u32(skb, RTA_OIF, static_cast<u32>(nh->nh_oif)))
			goto nla_put_failure;
		if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
			goto nla_put_failure;
	} else {
		struct nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);
		if (!mp)
			goto nla_put_failure;
		for (int i = 0; i < fi->fib_nhs; i++) {
			const struct fib_nh *nh = &fi->fib_nh[i];
			auto *rtnh = static_cast<struct rtnexthop *>(nla_reserve_nohdr(skb, sizeof(struct rtnexthop)));
			if (!rtnh)
				goto nla_put_failure;
			rtnh->rtnh_flags = static_cast<unsigned char>(nh->nh_flags & 0xFF);
			rtnh->rtnh_hops = static_cast<unsigned char>(nh->nh_weight - 1);
			rtnh->rtnh_ifindex = nh->nh_oif;
			if (nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw))
				goto nla_put_failure;
			if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
				goto nla_put_failure;
			rtnh->rtnh_len = static_cast<unsigned short>(skb_tail_pointer(skb) -
								     reinterpret_cast<unsigned char *>(rtnh));
		}
		nla_nest_end(skb, mp);
	}
	return nlmsg_end(skb, nlh);

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

extern "C" size_t fib_nlmsg_size(struct fib_info *fi)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) * 4 +
			 nla_total_size(RTAX_MAX * nla_total_size(4));
	if (fi->fib_nhs) {
		// Each entry is reckoned as an attribute of its own, with its
		// gateway and realm.
		size_t nhsize = nla_total_size(sizeof(struct rtnexthop)) + nla_total_size(4) * 2;
		payload += nla_total_size(fi->fib_nhs * nhsize);
	}
	return payload;
}

extern "C" void rtmsg_fib(int event, u32 key, struct fib_alias *fa, int dst_len, u32 tb_id,
			  const struct nl_info *info, unsigned int nlm_flags)
{
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	struct sk_buff *skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
	int err = -ENOBUFS;
	if (skb) {
		err = fib_dump_info(skb, info->portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos,
				    fa->fa_info, nlm_flags);
		if (err >= 0) {
			rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}

// ---------------------------------------------------------------- device events

extern "C" int fib_sync_down_addr(struct net *net, u32 local)
{
	if (!fib_info_laddrhash || !local)
		return 0;
	int ret = 0;
	struct fib_info *fi;
	hlist_for_each_entry(fi, &fib_info_laddrhash[fib_laddr_hashfn(local)], fib_lhash) {
		if (!net_eq(fi->fib_net, net))
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

// Calls `visit` once for each route with a next hop on `dev` (the
// device's next hops of one route stand in its hash chain one after
// another).
template <typename Visit>
static void for_each_fib_info_on_dev(struct net_device *dev, Visit visit)
{
	struct fib_info *prev_fi = nullptr;
	struct fib_nh *nh;
	hlist_for_each_entry(nh, &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)], nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		if (nh->nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		visit(fi);
	}
}

extern "C" int fib_sync_down_dev(struct net_device *dev, int force)
{
	int ret = 0;
	const int scope = force ? -1 : RT_SCOPE_NOWHERE;
	for_each_fib_info_on_dev(dev, [&](struct fib_info *fi) {
		int dead = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *n = &fi->fib_nh[i];
			if (n->nh_flags & RTNH_F_DEAD) {
				dead++;
			} else if (n->nh_dev == dev && n->nh_scope != scope) {
				n->nh_flags |= RTNH_F_DEAD;
				SpinLockBhGuard guard(fib_multipath_lock);
				fi->fib_power -= n->nh_power;
				n->nh_power = 0;
				dead++;
			}
			if (force > 1 && n->nh_dev == dev) {
				dead = fi->fib_nhs;
				break;
			}
		}
		if (dead == fi->fib_nhs) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	});
	return ret;
}

extern "C" int fib_sync_up(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return 0;
	int ret = 0;
	for_each_fib_info_on_dev(dev, [&](struct fib_info *fi) {
		int alive = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *n = &fi->fib_nh[i];
			if (!(n->nh_flags & RTNH_F_DEAD)) {
				alive++;
				continue;
			}
			if (!n->nh_dev || !(n->nh_dev->flags & IFF_UP))
				continue;
			if (n->nh_dev != dev || !__in_dev_get_rtnl(dev))
				continue;
			alive++;
			SpinLockBhGuard guard(fib_multipath_lock);
			n->nh_power = 0;
			n->nh_flags &= ~RTNH_F_DEAD;
		}
		if (alive > 0) {
			fi->fib_flags &= ~RTNH_F_DEAD;
			ret++;
		}
	});
	return ret;
}

extern "C" int ip_fib_check_default(u32 gw, struct net_device *dev)
{
	SpinLockBhGuard guard(fib_info_lock);
	struct fib_nh *nh;
	hlist_for_each_entry(nh, &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)], nh_hash) {
		if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD))
			return 0;
	}
	return -1;
}

extern "C" void fib_select_multipath(struct fib_result *res)
{
	struct fib_info *fi = res->fi;
	SpinLockBhGuard guard(fib_multipath_lock);
	if (fi->fib_power <= 0) {
		int power = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nh = &fi->fib_nh[i];
			if (!(nh->nh_flags & RTNH_F_DEAD)) {
				power += nh->nh_weight;
				nh->nh_power = nh->nh_weight;
			}
		}
		fi->fib_power = power;
		if (power <= 0) {
			res->nh_sel = 0;
			return;
		}
	}
	int w = static_cast<int>(static_cast<unsigned int>(jiffies) % static_cast<unsigned int>(fi->fib_power));
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		if (!(nh->nh_flags & RTNH_F_DEAD) && nh->nh_power) {
			if ((w -= nh->nh_power) <= 0) {
				nh->nh_power--;
				fi->fib_power--;
				res->nh_sel = static_cast<unsigned char>(i);
				return;
			}
		}
	}
	res->nh_sel = 0;
}

// ---------------------------------------------------------------- choosing among default routes

// Whether the gateway of fi's first next hop looks alive by its ARP entry.
// A reachable gateway is alive; one in another valid state is alive unless
// it is the one chosen last time (which evidently did not answer), and is
// then kept as the last resort; one without an entry or in an invalid
// state is dead, and becomes the last resort when none is set yet and it
// comes after the current choice. 0: alive, 1: dead.
extern "C" int fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx,
				int dflt)
{
	const u32 gw = fi->fib_nh[0].nh_gw;
	struct neighbour *n = neigh_lookup(&arp_tbl, &gw, fi->fib_nh[0].nh_dev);
	unsigned int state = NUD_NONE;
	if (n) {
		state = n->nud_state;
		neigh_release(n);
	}
	if (state == NUD_REACHABLE)
		return 0;
	if ((state & NUD_VALID) && order != dflt)
		return 0;
	if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return 1;
}

extern "C" void fib_select_default(struct fib_result *res)
{
	struct fib_table *tb = res->table;
	const int order_default = tb->tb_default;
	struct fib_info *fi = nullptr, *last_resort = nullptr;
	int order = -1, last_idx = -1;

	struct fib_alias *fa;
	list_for_each_entry_rcu(fa, res->fa_head, fa_list) {
		struct fib_info *next_fi = fa->fa_info;
		if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
			continue;
		if (next_fi->fib_priority > res->fi->fib_priority)
			break;
		if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
			continue;
		fa->fa_state |= FA_S_ACCESSED;

		if (!fi) {
			// The walk starts at the route the lookup chose.
			if (next_fi != res->fi)
				break;
		} else if (!fib_detect_death(fi, order, &last_resort, &last_idx, order_default)) {
			res->fi = fi;
			tb->tb_default = order;
			return;
		}
		fi = next_fi;
		order++;
	}

	if (order <= 0 || !fi) {
		tb->tb_default = -1;
		return;
	}
	if (!fib_detect_death(fi, order, &last_resort, &last_idx, order_default)) {
		res->fi = fi;
		tb->tb_default = order;
		return;
	}
	if (last_idx >= 0)
		res->fi = last_resort;
	tb->tb_default = last_idx;
}
