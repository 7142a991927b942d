// Kernel messages and a socket's receive ring, seen from the kernel side:
// a message built in a frame and freed before delivery leaves the frame
// handed over empty; a delivered one carries its length; a message too
// large for a frame is an ordinary buffer; a full ring (skipped frames
// passed over) refuses the allocation and counts an overrun on the
// receiver; a generic-netlink reply to the requester lands in its ring.
#include <varno/errno.h>
#include <varno/genetlink.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/socket.h>

#include "af_netlink.h"
#include "af_netlink_ktest.h"

namespace {

struct nl_mmap_hdr *frame(struct sock *sk, unsigned int i)
{
	const struct netlink_ring &ring = nlk_sk(sk)->rx_ring;
	return reinterpret_cast<struct nl_mmap_hdr *>(static_cast<char *>(ring.pg_vec[0]) + i * ring.frame_size);
}

u32 status(struct sock *sk, unsigned int i) { return READ_ONCE(frame(sk, i)->nm_status); }

} // namespace

KTEST(netlink_ring, kernel_messages_in_receive_frames)
{
	KtestBoundNetlinkSocket user;
	KT_ASSERT(user.ok());
	struct socket *sock = user.sock;
	const struct sockaddr_nl &me = user.me;
	struct sock *sk = sock->sk;
	struct netlink_ring &ring = nlk_sk(sk)->rx_ring;

	const struct nl_mmap_req req = {4096, 1, 2048, 2};
	KT_ASSERT_EQ(netlink_set_ring(sk, &req, false, false), 0);
	KT_EXPECT_EQ(netlink_set_ring(sk, &req, false, false), -EBUSY);

	// Too large for a frame: an ordinary buffer.
	struct sk_buff *big = netlink_alloc_skb(sk, 2048 - NL_MMAP_HDRLEN + 1, me.nl_pid, GFP_KERNEL);
	KT_ASSERT(big);
	KT_EXPECT_EQ(NETLINK_CB(big).flags & NETLINK_SKB_MMAPED, 0u);
	kfree_skb(big);
	KT_EXPECT_EQ(status(sk, 0), static_cast<u32>(NL_MMAP_STATUS_UNUSED));

	// Built in frame 0 and freed undelivered: handed over empty.
	struct sk_buff *skb = netlink_alloc_skb(sk, 2048 - NL_MMAP_HDRLEN, me.nl_pid, GFP_KERNEL);
	KT_ASSERT(skb);
	KT_EXPECT(NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED);
	KT_EXPECT_EQ(reinterpret_cast<void *>(skb->data), reinterpret_cast<void *>(reinterpret_cast<char *>(frame(sk, 0)) + NL_MMAP_HDRLEN));
	KT_EXPECT_EQ(status(sk, 0), static_cast<u32>(NL_MMAP_STATUS_RESERVED));
	KT_EXPECT_EQ(atomic_read(&ring.pending), 1);
	// Frames in flight keep the ring.
	const struct nl_mmap_req down = {0, 0, 0, 0};
	KT_EXPECT_EQ(netlink_set_ring(sk, &down, false, false), -EBUSY);
	frame(sk, 0)->nm_len = 1234;
	kfree_skb(skb);
	KT_EXPECT_EQ(status(sk, 0), static_cast<u32>(NL_MMAP_STATUS_VALID));
	KT_EXPECT_EQ(frame(sk, 0)->nm_len, 0u);
	KT_EXPECT_EQ(atomic_read(&ring.pending), 0);

	// Built in frame 1 and delivered: its length and group.
	skb = netlink_alloc_skb(sk, 64, me.nl_pid, GFP_KERNEL);
	KT_ASSERT(skb);
	KT_ASSERT(nlmsg_put(skb, 0, 9, 0x20, 8, 0));
	const u32 msg_len = skb->len;
	KT_EXPECT_EQ(netlink_unicast(sk, skb, me.nl_pid, MSG_NOWAIT), static_cast<int>(msg_len));
	KT_EXPECT_EQ(status(sk, 1), static_cast<u32>(NL_MMAP_STATUS_VALID));
	KT_EXPECT_EQ(frame(sk, 1)->nm_len, msg_len);
	KT_EXPECT_EQ(frame(sk, 1)->nm_group, 0u);
	KT_EXPECT_EQ(atomic_read(&ring.pending), 0);
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);

	// Both frames the program's: no buffer, one overrun on the receiver.
	const int drops = atomic_read(&sk->sk_drops);
	KT_EXPECT(!netlink_alloc_skb(sk, 64, me.nl_pid, GFP_KERNEL));
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
	KT_EXPECT_EQ(sock_error(sk), -ENOBUFS);

	// A skipped frame is passed over; with every frame skipped or taken
	// the ring is still full.
	WRITE_ONCE(frame(sk, 0)->nm_status, static_cast<u32>(NL_MMAP_STATUS_SKIP));
	KT_EXPECT(!netlink_alloc_skb(sk, 64, me.nl_pid, GFP_KERNEL));
	WRITE_ONCE(frame(sk, 1)->nm_status, static_cast<u32>(NL_MMAP_STATUS_UNUSED));
	skb = netlink_alloc_skb(sk, 64, me.nl_pid, GFP_KERNEL);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(reinterpret_cast<void *>(skb->data), reinterpret_cast<void *>(reinterpret_cast<char *>(frame(sk, 1)) + NL_MMAP_HDRLEN));
	kfree_skb(skb);
	KT_EXPECT_EQ(atomic_read(&ring.pending), 0);

	// A generic-netlink reply to the requester is built in its ring too.
	WRITE_ONCE(frame(sk, 0)->nm_status, static_cast<u32>(NL_MMAP_STATUS_UNUSED));
	WRITE_ONCE(frame(sk, 1)->nm_status, static_cast<u32>(NL_MMAP_STATUS_UNUSED));
	struct genl_info info = {};
	info.dst_sk = sk;
	info.snd_portid = me.nl_pid;
	skb = genlmsg_new_unicast(32, &info, GFP_KERNEL);
	KT_ASSERT(skb);
	KT_EXPECT(NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED);
	KT_EXPECT(skb_tailroom(skb) >= genlmsg_total_size(32));
	kfree_skb(skb);
	KT_EXPECT_EQ(atomic_read(&ring.pending), 0);
	KT_EXPECT_EQ(netlink_set_ring(sk, &down, false, false), 0);
	KT_EXPECT(!ring.pg_vec);
}
