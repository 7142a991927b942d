// What the traffic-control registries and message handlers share: the
// registry of kinds kept as a singly linked list under its own lock (the
// slot of a new kind, removal and lookups), the head every qdisc, class
// and filter request starts with, and the statistics that end a qdisc or
// class message.
#pragma once

#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/gen_stats.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/string.h>

#include <uapi/varno/rtnetlink.h>

namespace tc_request {

// Where a new kind goes at the end of the registry, or nullptr when a kind
// of that name is already there. The caller holds the registry's lock for
// writing until it has linked the kind in.
template <auto Next, auto Name, typename Ops>
Ops **registry_slot(Ops **base, const Ops *ops)
{
	Ops **slot;
	for (slot = base; *slot; slot = &((*slot)->*Next))
		if (!strcmp(ops->*Name, (*slot)->*Name))
			return nullptr;
	return slot;
}

// Links a kind in at the slot registry_slot found.
template <auto Next, typename Ops>
void registry_link(Ops **slot, Ops *ops)
{
	ops->*Next = nullptr;
	*slot = ops;
}

// The first kind of the registry that match accepts, or nullptr. The
// caller holds the registry's lock.
template <auto Next, typename Ops, typename Match>
Ops *registry_find(Ops *base, Match match)
{
	for (Ops *ops = base; ops; ops = ops->*Next)
		if (match(ops))
			return ops;
	return nullptr;
}

// The same with a reference on the kind's module taken: nullptr when no
// kind matches or the first that does has a module on its way out.
template <auto Next, typename Ops, typename Match>
Ops *registry_get(Ops *base, Match match)
{
	Ops *ops = registry_find<Next>(base, match);
	return ops && try_module_get(ops->owner) ? ops : nullptr;
}

// Takes ops out of the registry: 0, or -ENOENT when it was never in. The
// caller holds the registry's lock for writing.
template <auto Next, typename Ops>
int registry_remove(Ops **base, Ops *ops)
{
	for (Ops **slot = base; *slot; slot = &((*slot)->*Next)) {
		if (*slot == ops) {
			*slot = ops->*Next;
			ops->*Next = nullptr;
			return 0;
		}
	}
	return -ENOENT;
}

// The tcmsg head of a request and its attributes: 0, -EINVAL for a
// message too short to hold the head, or the parse error.
inline int parse_tcmsg(struct nlmsghdr *n, struct tcmsg **tcm, struct nlattr *(&tca)[TCA_MAX + 1])
{
	if (nlmsg_len(n) < static_cast<int>(sizeof(struct tcmsg)))
		return -EINVAL;
	*tcm = static_cast<struct tcmsg *>(nlmsg_data(n));
	const int err = nlmsg_parse(n, sizeof(**tcm), tca, TCA_MAX, nullptr);
	return err < 0 ? err : 0;
}

// The same, and the device the head names: -ENODEV when there is none
// in the namespace.
inline int parse_request(struct net *net, struct nlmsghdr *n, struct tcmsg **tcm,
			 struct nlattr *(&tca)[TCA_MAX + 1], struct net_device **dev)
{
	if (const int err = parse_tcmsg(n, tcm, tca))
		return err;
	*dev = __dev_get_by_index(net, (*tcm)->tcm_ifindex);
	return *dev ? 0 : -ENODEV;
}

// The same for a request whose messages of type read_type only read: any
// other type wants CAP_NET_ADMIN over the owner of the sender's namespace
// (*net), -EPERM without it.
inline int open_request(struct sk_buff *skb, struct nlmsghdr *n, u16 read_type, struct net **net,
			struct tcmsg **tcm, struct nlattr *(&tca)[TCA_MAX + 1], struct net_device **dev)
{
	*net = netlink_sock_net(skb->sk);
	if (n->nlmsg_type != read_type && !netlink_ns_capable(skb, (*net)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	return parse_request(*net, n, tcm, tca, dev);
}

// Starts a reply or notification of `event` with its tcmsg head filled
// in: the message, or nullptr when the buffer has no room for it.
inline struct nlmsghdr *put_tcmsg(struct sk_buff *skb, u32 portid, u32 seq, int event, u16 flags, int ifindex,
				  u32 parent, u32 handle, u32 info)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
	if (!nlh)
		return nullptr;
	auto *tcm = static_cast<struct tcmsg *>(nlmsg_data(nlh));
	tcm->tcm_family = 0;
	tcm->tcm__pad1 = 0;
	tcm->tcm__pad2 = 0;
	tcm->tcm_ifindex = ifindex;
	tcm->tcm_parent = parent;
	tcm->tcm_handle = handle;
	tcm->tcm_info = info;
	return nlh;
}

// Ends a qdisc or class message begun at b: the statistics attributes of
// q (taken under its root's lock), what copy_stats(d) adds to them (false
// when it does not fit), then the message's length. The buffer's length,
// or -1 with the message trimmed away when anything does not fit.
template <typename CopyStats>
int finish_with_stats(struct sk_buff *skb, struct nlmsghdr *nlh, unsigned char *b, struct Qdisc *q,
		      CopyStats &&copy_stats)
{
	struct gnet_dump d;
	if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, qdisc_root_sleeping_lock(q), &d) < 0 ||
	    !copy_stats(&d) || gnet_stats_finish_copy(&d) < 0) {
		nlmsg_trim(skb, b);
		return -1;
	}
	nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
	return static_cast<int>(skb->len);
}

} // namespace tc_request
