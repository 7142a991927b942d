// A monitoring tap of the test's own: a device of type ARPHRD_NETLINK
// that records what it is sent. A message to a user socket reaches it as
// PACKET_USER, a request to a kernel socket as PACKET_KERNEL, each with
// its unit as the protocol; a removed tap hears nothing more, and a
// device of another type or a tap never added are refused; a message
// built in a ring frame reaches it as a copy.
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/sock_diag.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/socket.h>

#include "af_netlink.h"
#include "af_netlink_ktest.h"

namespace {

struct TapSeen {
	spinlock_t lock;
	int frames;
	u16 protocol[8];
	u8 pkt_type[8];
	unsigned int len[8];
};

netdev_tx_t tap_xmit(struct sk_buff *skb, struct net_device *dev)
{
	auto *seen = static_cast<TapSeen *>(netdev_priv(dev));
	{
		SpinLockIrqSaveGuard guard(seen->lock);
		if (seen->frames < 8) {
			seen->protocol[seen->frames] = ntohs(skb->protocol);
			seen->pkt_type[seen->frames] = skb->pkt_type;
			seen->len[seen->frames] = skb->len;
		}
		seen->frames++;
	}
	consume_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops tap_ops = {.ndo_start_xmit = tap_xmit};

void tap_setup(struct net_device *dev)
{
	dev->type = ARPHRD_NETLINK;
	dev->netdev_ops = &tap_ops;
	dev->flags = IFF_NOARP;
	dev->mtu = 16384;
	dev->tx_queue_len = 0;
}

int frames(TapSeen *seen)
{
	SpinLockIrqSaveGuard guard(seen->lock);
	return seen->frames;
}

// A netlink monitoring device, registered and up, recording what it is
// sent; unregistered when this goes. ok() when every step was taken.
class TapDevice {
public:
	TapDevice()
	{
		dev_ = alloc_netdev(sizeof(TapSeen), "ktnlmon%d", tap_setup);
		if (!dev_)
			return;
		spin_lock_init(&seen()->lock);
		if (register_netdev(dev_)) {
			free_netdev(dev_);
			dev_ = nullptr;
			return;
		}
		RtnlGuard rtnl;
		open_ = dev_open(dev_) == 0;
	}
	TapDevice(const TapDevice &) = delete;
	TapDevice &operator=(const TapDevice &) = delete;
	~TapDevice()
	{
		if (dev_) {
			unregister_netdev(dev_);
			free_netdev(dev_);
		}
	}

	bool ok() const { return dev_ && open_; }
	struct net_device *get() const { return dev_; }
	TapSeen *seen() const { return static_cast<TapSeen *>(netdev_priv(dev_)); }

private:
	struct net_device *dev_ = nullptr;
	bool open_ = false;
};

} // namespace

KTEST(netlink_tap, a_tap_sees_messages_to_user_and_kernel_sockets)
{
	TapDevice tap_dev;
	KT_ASSERT(tap_dev.ok());
	struct net_device *dev = tap_dev.get();
	TapSeen *seen = tap_dev.seen();
	struct netlink_tap tap = {dev, nullptr, {}};
	KT_ASSERT_EQ(netlink_add_tap(&tap), 0);
	bool added = true;
	ScopeExit drop_tap([&] {
		if (added)
			netlink_remove_tap(&tap);
	});

	KernelAddrLimitGuard kds;
	const long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
	KT_ASSERT(fd >= 0);
	ScopeExit close_fd([fd] { sys_close(static_cast<unsigned int>(fd)); });
	struct sockaddr_nl me = {};
	me.nl_family = AF_NETLINK;
	KT_ASSERT_EQ(sys_bind(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&me), sizeof(me)), 0L);
	int len = sizeof(me);
	KT_ASSERT_EQ(sys_getsockname(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&me), &len), 0L);

	// To the socket itself: one copy, a user socket's.
	struct nlmsghdr msg = {sizeof(msg), 0x20, NLM_F_REQUEST, 1, 0};
	KT_EXPECT_EQ(sys_sendto(static_cast<int>(fd), &msg, sizeof(msg), 0, reinterpret_cast<struct sockaddr *>(&me),
				sizeof(me)),
		     static_cast<long>(sizeof(msg)));
	KT_EXPECT_EQ(frames(seen), 1);
	KT_EXPECT_EQ(seen->protocol[0], NETLINK_USERSOCK);
	KT_EXPECT_EQ(seen->pkt_type[0], PACKET_USER);
	KT_EXPECT_EQ(seen->len[0], static_cast<unsigned int>(sizeof(msg)));

	// A diagnostics request to the kernel: the request as the kernel
	// socket's, then its error reply as the user socket's.
	const long diag = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG);
	KT_ASSERT(diag >= 0);
	ScopeExit close_diag([diag] { sys_close(static_cast<unsigned int>(diag)); });
	struct {
		struct nlmsghdr h;
		struct sock_diag_req req;
		u8 pad[2];
	} request = {{sizeof(struct nlmsghdr) + 2, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 2, 0},
		     {SOCK_DIAG_FAMILIES, 0},
		     {}};
	struct sockaddr_nl kernel = {};
	kernel.nl_family = AF_NETLINK;
	KT_EXPECT_EQ(sys_sendto(static_cast<int>(diag), &request, request.h.nlmsg_len, 0,
				reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)),
		     static_cast<long>(request.h.nlmsg_len));
	KT_EXPECT_EQ(frames(seen), 3);
	KT_EXPECT_EQ(seen->protocol[1], NETLINK_SOCK_DIAG);
	KT_EXPECT_EQ(seen->pkt_type[1], PACKET_KERNEL);
	KT_EXPECT_EQ(seen->protocol[2], NETLINK_SOCK_DIAG);
	KT_EXPECT_EQ(seen->pkt_type[2], PACKET_USER);

	// Removed: nothing more reaches it; a second removal is refused.
	KT_EXPECT_EQ(netlink_remove_tap(&tap), 0);
	added = false;
	KT_EXPECT_EQ(sys_sendto(static_cast<int>(fd), &msg, sizeof(msg), 0, reinterpret_cast<struct sockaddr *>(&me),
				sizeof(me)),
		     static_cast<long>(sizeof(msg)));
	KT_EXPECT_EQ(frames(seen), 3);
	KT_EXPECT_EQ(netlink_remove_tap(&tap), -ENODEV);
}

KTEST(netlink_tap, only_netlink_devices_can_be_taps)
{
	struct net_device *lo = dev_get_by_name(&init_net, "lo");
	KT_ASSERT(lo);
	struct netlink_tap tap = {lo, nullptr, {}};
	KT_EXPECT_EQ(netlink_add_tap(&tap), -EINVAL);
	dev_put(lo);
}

// A message built in a receive-ring frame has nothing behind its data to
// clone: the tap gets a copy of it, and the frame still carries the
// message.
KTEST(netlink_tap, a_tap_copies_a_message_built_in_a_ring_frame)
{
	TapDevice tap_dev;
	KT_ASSERT(tap_dev.ok());
	struct net_device *dev = tap_dev.get();
	TapSeen *seen = tap_dev.seen();
	KtestBoundNetlinkSocket user;
	KT_ASSERT(user.ok());
	struct socket *sock = user.sock;
	const struct sockaddr_nl &me = user.me;
	const struct nl_mmap_req req = {4096, 1, 4096, 1};
	KT_ASSERT_EQ(netlink_set_ring(sock->sk, &req, false, false), 0);

	struct netlink_tap tap = {dev, nullptr, {}};
	KT_ASSERT_EQ(netlink_add_tap(&tap), 0);
	ScopeExit drop_tap([&] { netlink_remove_tap(&tap); });

	struct sk_buff *skb = netlink_alloc_skb(sock->sk, 64, me.nl_pid, GFP_KERNEL);
	KT_ASSERT(skb);
	KT_ASSERT(NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED);
	KT_ASSERT(nlmsg_put(skb, 0, 5, 0x20, 12, 0));
	const unsigned int msg_len = skb->len;
	KT_EXPECT_EQ(netlink_unicast(sock->sk, skb, me.nl_pid, MSG_NOWAIT), static_cast<int>(msg_len));
	KT_EXPECT_EQ(frames(seen), 1);
	KT_EXPECT_EQ(seen->len[0], msg_len);
	KT_EXPECT_EQ(seen->pkt_type[0], PACKET_USER);
	auto *hdr = static_cast<struct nl_mmap_hdr *>(nlk_sk(sock->sk)->rx_ring.pg_vec[0]);
	KT_EXPECT_EQ(READ_ONCE(hdr->nm_status), static_cast<u32>(NL_MMAP_STATUS_VALID));
	KT_EXPECT_EQ(hdr->nm_len, msg_len);
}
