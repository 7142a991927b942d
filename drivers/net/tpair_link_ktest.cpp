// The test pair made with another link layer: both ends take the
// medium's set-up, a frame sent on one end is framed by the medium's
// header routine and taken in by the other end's receive routine; an
// unknown medium is refused.
#include <uapi/varno/if_ether.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hippidevice.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_tpair.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/tpair.h>

namespace {

constexpr int tpair_info_peer = 1, tpair_info_link_type = 8;

// Makes the pair a_name/b_name with the link layer `type` under RTNL:
// the a end, or an error pointer.
struct net_device *create_pair_of(const char *a_name, const char *b_name, u32 type)
{
	const struct rtnl_link_ops *ops = rtnl_link_ops_get("tpair");
	if (!ops)
		return ERR_PTR<struct net_device>(-ENODEV);
	struct nlattr *tb[IFLA_MAX + 1] = {};
	alignas(4) unsigned char peer_attr[NLA_HDRLEN + IFNAMSIZ] = {};
	auto *peer = reinterpret_cast<struct nlattr *>(peer_attr);
	const size_t len = strlen(b_name) + 1;
	peer->nla_len = static_cast<u16>(NLA_HDRLEN + len);
	peer->nla_type = tpair_info_peer;
	memcpy(peer_attr + NLA_HDRLEN, b_name, len);
	alignas(4) unsigned char type_attr[NLA_HDRLEN + 4] = {};
	auto *link = reinterpret_cast<struct nlattr *>(type_attr);
	link->nla_len = NLA_HDRLEN + 4;
	link->nla_type = tpair_info_link_type;
	memcpy(type_attr + NLA_HDRLEN, &type, 4);
	struct nlattr *data[16] = {}; // above the test pair's last attribute
	data[tpair_info_peer] = peer;
	data[tpair_info_link_type] = link;
	struct net_device *dev = rtnl_create_link(&init_net, a_name, ops, tb);
	if (IS_ERR(dev))
		return dev;
	if (const int err = ops->newlink(&init_net, dev, tb, data)) {
		free_netdev(dev);
		return ERR_PTR<struct net_device>(err);
	}
	rtnl_configure_link(dev, nullptr);
	return dev;
}

// The frames an end logged, read back whole.
constexpr unsigned int TPAIR_LOG_WANTED = 64;
struct tpair_log_entry logged[TPAIR_LOG_WANTED];

unsigned long rx_packets(struct net_device *dev)
{
	return __atomic_load_n(&dev->stats.rx_packets, __ATOMIC_RELAXED);
}

} // namespace

KTEST(tpair_link, each_medium_frames_what_crosses_the_pair)
{
	const struct {
		u32 type;
		unsigned short hard_header_len;
		u8 first_byte; // of the frame the other end logs
	} cases[] = {
		{ARPHRD_IEEE802, 20, 0x02},
		{ARPHRD_FDDI, 24, 0x54},
		{ARPHRD_HIPPI, 40, 0x04},
	};
	for (const auto &c : cases) {
		struct net_device *a, *b;
		{
			RtnlGuard rtnl;
			a = create_pair_of("ktla", "ktlb", c.type);
			KT_ASSERT(!IS_ERR(a));
			b = __dev_get_by_name(&init_net, "ktlb");
			KT_ASSERT(b);
			KT_EXPECT_EQ(a->type, c.type);
			KT_EXPECT_EQ(b->type, c.type);
			KT_EXPECT_EQ(b->hard_header_len, c.hard_header_len);
			KT_EXPECT_EQ(dev_open(a), 0);
			KT_EXPECT_EQ(dev_open(b), 0);
		}
		const unsigned long before = rx_packets(b);
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_reserve(skb, 64);
		memset(skb_put(skb, 32), 0x45, 32);
		skb->dev = a;
		skb->protocol = htons(ETH_P_IP);
		u8 dest[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
		KT_EXPECT(dev_hard_header(skb, a, ETH_P_IP, dest, nullptr, skb->len) > 0);
		dev_queue_xmit(skb);
		ktest_wait_until([&] { return rx_packets(b) != before; });
		// The ends' own IPv6 frames may come before or after this one:
		// the test's frame is the one received that ends in its payload.
		const struct tpair_log_entry *own = nullptr;
		ktest_wait_until([&] {
			const unsigned int n = tpair_read_log(b, logged, TPAIR_LOG_WANTED);
			for (unsigned int i = 0; i < n && !own; i++) {
				const struct tpair_log_entry &e = logged[i];
				if (e.dir != tpair_dir::rx || e.kept != e.len || e.kept < 32)
					continue;
				bool payload = true;
				for (unsigned int j = e.kept - 32; j < e.kept; j++)
					payload = payload && e.head[j] == 0x45;
				if (payload)
					own = &e;
			}
			return own != nullptr;
		});
		KT_EXPECT_EQ(own->head[0], c.first_byte);
		ktest_tpair_delete(a);
	}
	RtnlGuard rtnl;
	struct net_device *refused = create_pair_of("ktla", "ktlb", 2);
	KT_EXPECT(IS_ERR(refused) && PTR_ERR(refused) == -EINVAL);
	KT_EXPECT(__dev_get_by_name(&init_net, "ktlb") == nullptr);
}
