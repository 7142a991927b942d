// Receive flow steering, the socket side: connected TCP and UDP sockets
// over a namespace's loopback device take their packets' flow hashes, and
// the socket flow table's entry at that hash names the processor that
// last sent, received, accepted or polled; a changed hash clears the old
// entry, and release and disconnect give the entry back to no processor.
// The fixture installs the global table and a flow table on the loopback
// device's queue (so that its packets get hashes), as their sysctl and
// sysfs files would, and takes them away again.
#include <uapi/varno/in.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_netns.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {

constexpr unsigned int ENTRIES = 256;

// A namespace with its loopback device up, the global socket flow table
// and a flow table on the device's receive queue.
struct steered_loopback {
	TestNet t;
	struct net_device *lo = nullptr;
	struct rps_sock_flow_table *sock = nullptr;
	struct rps_dev_flow_table *flows = nullptr;
	bool busy = false; // another user owns the global table

	steered_loopback()
	{
		if (!t.ok())
			return;
		{
			RtnlGuard rtnl;
			struct net_device *dev = t.net->loopback_dev;
			if (dev_change_flags(dev, dev->flags | IFF_UP))
				return;
		}
		sock = static_cast<struct rps_sock_flow_table *>(kzalloc(sizeof(*sock) + ENTRIES * sizeof(u16), GFP_KERNEL));
		flows = static_cast<struct rps_dev_flow_table *>(
			kzalloc(sizeof(*flows) + ENTRIES * sizeof(struct rps_dev_flow), GFP_KERNEL));
		if (!sock || !flows)
			return;
		sock->mask = flows->mask = ENTRIES - 1;
		for (unsigned int i = 0; i < ENTRIES; i++) {
			sock->ents[i] = RPS_NO_CPU;
			flows->flows[i] = {RPS_NO_CPU, RPS_NO_FILTER, 0};
		}
		if (rps_sock_flow_table) {
			busy = true;
			return;
		}
		lo = t.net->loopback_dev;
		rcu_assign_pointer(lo->_rx[0].rps_flow_table, flows);
		rcu_assign_pointer(rps_sock_flow_table, sock);
		atomic_inc(&rps_needed);
	}
	~steered_loopback()
	{
		if (lo) {
			RCU_INIT_POINTER(lo->_rx[0].rps_flow_table, nullptr);
			RCU_INIT_POINTER(rps_sock_flow_table, nullptr);
			atomic_dec(&rps_needed);
			synchronize_net();
		}
		kfree(sock);
		kfree(flows);
	}
	steered_loopback(const steered_loopback &) = delete;
	steered_loopback &operator=(const steered_loopback &) = delete;

	bool ok() const { return lo; }
	u16 entry(u32 hash) const { return READ_ONCE(sock->ents[hash & sock->mask]); }
};

// A kernel socket in the test's namespace, released at the end unless
// the test released it itself.
struct test_socket {
	struct socket *sock = nullptr;
	test_socket(struct net *net, int type)
	{
		if (__sock_create(net, AF_INET, type, 0, &sock, 1))
			sock = nullptr;
	}
	~test_socket()
	{
		if (sock)
			sock_release(sock);
	}
	test_socket(const test_socket &) = delete;
	test_socket &operator=(const test_socket &) = delete;
	void release()
	{
		sock_release(sock);
		sock = nullptr;
	}
	struct sock *sk() const { return sock->sk; }
	u32 rxhash() const { return READ_ONCE(sock->sk->sk_rxhash); }

	int bind_loopback()
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(0x7f000001);
		return sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
	}
	struct sockaddr_in name() const
	{
		struct sockaddr_in sin = {};
		int len = sizeof(sin);
		sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&sin), &len, 0);
		return sin;
	}
	int connect(struct sockaddr_in sin)
	{
		return sock->ops->connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0);
	}
	int disconnect()
	{
		struct sockaddr sa = {};
		sa.sa_family = AF_UNSPEC;
		return sock->ops->connect(sock, &sa, sizeof(sa), 0);
	}
	int send(const void *data, size_t len, const struct sockaddr_in *to = nullptr)
	{
		KernelAddrLimitGuard kernel_buffers;
		struct iovec iov = {const_cast<void *>(data), len};
		struct msghdr msg = {};
		struct sockaddr_in sin;
		if (to) {
			sin = *to;
			msg.msg_name = &sin;
			msg.msg_namelen = sizeof(sin);
		}
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		return sock_sendmsg(sock, &msg, len);
	}
	int receive(void *data, size_t len)
	{
		KernelAddrLimitGuard kernel_buffers;
		struct iovec iov = {data, len};
		struct msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		return sock_recvmsg(sock, &msg, len, 0);
	}
	// Whether a datagram came within a few seconds; nothing is read.
	bool wait_for_datagram() const
	{
		const unsigned long deadline = jiffies + 5 * HZ;
		while (skb_queue_empty(&sock->sk->sk_receive_queue)) {
			if (time_after(jiffies, deadline))
				return false;
			msleep(1);
		}
		return true;
	}
};

// Another online processor than `than` when there is one, else `than`:
// on one processor the moves below stay where they are.
unsigned int other_processor(unsigned int than)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != than)
			return cpu;
	return than;
}

} // namespace

KTEST(rps_sock, a_tcp_connection_is_steered_to_where_it_was_last_used)
{
	steered_loopback s;
	if (s.busy)
		KT_SKIP("another user owns the socket flow table");
	KT_ASSERT(s.ok());
	const unsigned int a = static_cast<unsigned int>(raw_smp_processor_id());
	const unsigned int b = other_processor(a);
	test_socket listener(s.t.net, SOCK_STREAM), client(s.t.net, SOCK_STREAM), accepted(s.t.net, SOCK_STREAM);
	KT_ASSERT(listener.sock && client.sock && accepted.sock);
	KT_ASSERT_EQ(listener.bind_loopback(), 0);
	KT_ASSERT_EQ(listener.sock->ops->listen(listener.sock, 4), 0);
	{
		KtestStayOnProcessor here(a);
		KT_ASSERT(here.pinned());
		KT_ASSERT_EQ(client.connect(listener.name()), 0);
		KT_ASSERT_EQ(listener.sock->ops->accept(listener.sock, accepted.sock, 0), 0);
	}
	// Both ends took the connection's hash (the same both ways) from its
	// handshake, and the accept on `a` recorded it. The listener takes
	// none: it hears from every peer.
	const u32 hash = client.rxhash();
	KT_ASSERT(hash != 0);
	KT_EXPECT_EQ(accepted.rxhash(), hash);
	KT_EXPECT_EQ(listener.rxhash(), 0u);
	KT_EXPECT_EQ(s.entry(hash), a);

	static const char data[] = "steered";
	char buf[16] = {};
	{
		KtestStayOnProcessor there(b);
		KT_ASSERT(there.pinned());
		KT_ASSERT_EQ(client.send(data, sizeof(data)), static_cast<int>(sizeof(data)));
		KT_EXPECT_EQ(s.entry(hash), b);
	}
	{
		KtestStayOnProcessor here(a);
		KT_ASSERT(here.pinned());
		KT_ASSERT_EQ(accepted.receive(buf, sizeof(buf)), static_cast<int>(sizeof(data)));
		KT_EXPECT_EQ(s.entry(hash), a);
	}
	KT_EXPECT_STREQ(buf, data);
	// The data and its acknowledgement kept the hash: the entry stays.
	KT_EXPECT_EQ(accepted.rxhash(), hash);
	KT_EXPECT_EQ(client.rxhash(), hash);

	// A reader gone: its flow goes back to no processor.
	accepted.release();
	KT_EXPECT_EQ(s.entry(hash), RPS_NO_CPU);
}

KTEST(rps_sock, a_connected_udp_socket_follows_its_peer_and_its_poller)
{
	steered_loopback s;
	if (s.busy)
		KT_SKIP("another user owns the socket flow table");
	KT_ASSERT(s.ok());
	const unsigned int a = static_cast<unsigned int>(raw_smp_processor_id());
	const unsigned int b = other_processor(a);
	KtestStayOnProcessor here(a);
	KT_ASSERT(here.pinned());
	test_socket receiver(s.t.net, SOCK_DGRAM), first(s.t.net, SOCK_DGRAM), second(s.t.net, SOCK_DGRAM);
	KT_ASSERT(receiver.sock && first.sock && second.sock);
	KT_ASSERT_EQ(receiver.bind_loopback(), 0);
	KT_ASSERT_EQ(first.bind_loopback(), 0);
	KT_ASSERT_EQ(second.bind_loopback(), 0);
	const struct sockaddr_in to = receiver.name();
	static const char data[] = "datagram";
	char buf[16];

	// Unconnected, the receiver hears from anyone: no hash is taken.
	KT_ASSERT_EQ(first.send(data, sizeof(data), &to), static_cast<int>(sizeof(data)));
	KT_ASSERT(receiver.wait_for_datagram());
	KT_EXPECT_EQ(receiver.rxhash(), 0u);
	KT_EXPECT_EQ(receiver.receive(buf, sizeof(buf)), static_cast<int>(sizeof(data)));

	// Connected to the first peer: its datagram gives the flow's hash,
	// which nobody has read yet.
	KT_ASSERT_EQ(receiver.connect(first.name()), 0);
	KT_ASSERT_EQ(first.send(data, sizeof(data), &to), static_cast<int>(sizeof(data)));
	KT_ASSERT(receiver.wait_for_datagram());
	const u32 old_hash = receiver.rxhash();
	KT_ASSERT(old_hash != 0);
	KT_EXPECT_EQ(s.entry(old_hash), RPS_NO_CPU);
	// The senders are not connected: they take no hash and record nothing.
	KT_EXPECT_EQ(first.rxhash(), 0u);
	{
		KtestStayOnProcessor there(b);
		KT_ASSERT(there.pinned());
		// A blocking reader's file: poll reads only its flags here.
		struct file reader_file = {};
		const unsigned int mask = receiver.sock->ops->poll(&reader_file, receiver.sock, nullptr);
		KT_EXPECT_EQ(mask & POLLIN, static_cast<unsigned int>(POLLIN));
		KT_EXPECT_EQ(s.entry(old_hash), b);
	}
	KT_EXPECT_EQ(receiver.receive(buf, sizeof(buf)), static_cast<int>(sizeof(data)));
	KT_EXPECT_EQ(s.entry(old_hash), a);

	// Connected to the second peer: the new flow's hash replaces the old
	// one, whose entry no longer names this socket's flow.
	KT_ASSERT_EQ(receiver.connect(second.name()), 0);
	KT_ASSERT_EQ(second.send(data, sizeof(data), &to), static_cast<int>(sizeof(data)));
	KT_ASSERT(receiver.wait_for_datagram());
	const u32 hash = receiver.rxhash();
	KT_ASSERT(hash != 0);
	KT_EXPECT(hash != old_hash);
	KT_EXPECT_EQ(s.entry(old_hash), RPS_NO_CPU);
	{
		KtestStayOnProcessor there(b);
		KT_ASSERT(there.pinned());
		KT_EXPECT_EQ(receiver.receive(buf, sizeof(buf)), static_cast<int>(sizeof(data)));
		KT_EXPECT_EQ(s.entry(hash), b);
	}
	// A send records the flow too.
	KT_ASSERT_EQ(receiver.send(data, sizeof(data)), static_cast<int>(sizeof(data)));
	KT_EXPECT_EQ(s.entry(hash), a);
	KT_ASSERT(second.wait_for_datagram());

	// Disconnected: no flow, no hash, no entry.
	KT_ASSERT_EQ(receiver.disconnect(), 0);
	KT_EXPECT_EQ(receiver.rxhash(), 0u);
	KT_EXPECT_EQ(s.entry(hash), RPS_NO_CPU);
}
