// In-kernel test fixtures on the test pair: making a pair in the initial
// namespace, giving an end an IPv4 address, catching what an end receives,
// and taking the pair down.
#pragma once

#include <asm/timex.h>
#include <varno/completion.h>
#include <varno/kernel.h>
#include <varno/skbuff.h>
#include <varno/err.h>
#include <varno/inetdevice.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/if_link.h>

// Makes the test pair a_name/b_name (each shorter than IFNAMSIZ) under
// RTNL; the end named a_name, or nullptr.
inline struct net_device *ktest_tpair_create(const char *a_name, const char *b_name)
{
	const struct rtnl_link_ops *ops = rtnl_link_ops_get("tpair");
	if (!ops)
		return nullptr;
	struct nlattr *tb[IFLA_MAX + 1] = {};
	const size_t len = strlen(b_name) + 1;
	alignas(4) unsigned char peer_attr[NLA_HDRLEN + IFNAMSIZ] = {};
	auto *peer = reinterpret_cast<struct nlattr *>(peer_attr);
	peer->nla_len = static_cast<u16>(NLA_HDRLEN + len);
	peer->nla_type = 1; // the other end's name
	memcpy(peer_attr + NLA_HDRLEN, b_name, len);
	struct nlattr *data[16] = {}; // above the test pair's last attribute
	data[1] = peer;
	struct net_device *dev = rtnl_create_link(&init_net, a_name, ops, tb);
	if (IS_ERR(dev))
		return nullptr;
	if (ops->newlink(&init_net, dev, tb, data)) {
		free_netdev(dev);
		return nullptr;
	}
	rtnl_configure_link(dev, nullptr);
	return dev;
}

// Gives dev local/24 with the broadcast address given (both in host
// order), as a permanent address of universe scope, under RTNL; whether it
// was added.
inline bool ktest_add_ipv4_address(struct net_device *dev, u32 local, u32 broadcast)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	auto *ifa = static_cast<struct in_ifaddr *>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL));
	if (!in_dev || !ifa) {
		kfree(ifa);
		return false;
	}
	ifa->ifa_local = ifa->ifa_address = htonl(local);
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	ifa->ifa_broadcast = htonl(broadcast);
	in_dev_hold(in_dev);
	ifa->ifa_dev = in_dev;
	ifa->ifa_scope = RT_SCOPE_UNIVERSE;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	return inet_insert_ifa(ifa) == 0;
}

// Deletes the pair whose end a is (both ends go).
inline void ktest_tpair_delete(struct net_device *a)
{
	RtnlGuard rtnl;
	LIST_HEAD(gone);
	a->rtnl_link_ops->dellink(a, &gone);
	unregister_netdevice_many(&gone);
}

// What one end receives of one protocol: each frame queued in arrival
// order, `got` completed for each, `arrived` the cycle count when the last
// came. Attached by attach(), taken off with what it still holds by
// detach().
struct KtestFrameTap {
	struct packet_type pt;
	struct sk_buff_head frames;
	struct completion got;
	u64 arrived;

	void attach(struct net_device *dev, u16 protocol)
	{
		skb_queue_head_init(&frames);
		init_completion(&got);
		pt.type = htons(protocol);
		pt.dev = dev;
		pt.func = receive;
		dev_add_pack(&pt);
	}

	void detach()
	{
		dev_remove_pack(&pt);
		skb_queue_purge(&frames);
	}

private:
	static int receive(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
	{
		KtestFrameTap *tap = container_of(pt, KtestFrameTap, pt);
		tap->arrived = get_cycles();
		skb_queue_tail(&tap->frames, skb);
		complete(&tap->got);
		return 0;
	}
};
