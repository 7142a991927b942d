// The connector through a socket made in the kernel, as a program would
// use it: registration and removal of callbacks, sends to an identifier's
// group and to one port with their netlink framing, the send errors, and
// the messages dropped before any callback sees them.
#include <varno/connector.h>
#include <varno/connector_rules.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_socket.h>
#include <varno/netlink.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {

// An identifier of the tests' own; its idx is also its group.
constexpr struct cb_id test_id = {21, 0x7e57};
constexpr u32 test_port = 0x7e570021;

int delivered;
u32 delivered_seq;
u32 delivered_port;
u16 delivered_len;

void count_callback(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
	delivered++;
	delivered_seq = msg->seq;
	delivered_len = msg->len;
	delivered_port = nsp->portid;
}

// The test identifier registered for the scope.
struct Registration {
	int err;
	Registration() : err(cn_add_callback(&test_id, "cn_ktest", count_callback)) { delivered = 0; }
	~Registration()
	{
		if (!err)
			cn_del_callback(&test_id);
	}
	Registration(const Registration &) = delete;
	Registration &operator=(const Registration &) = delete;
};

// A connector socket bound to test_port and, when asked, to the test group.
struct ConnectorSocket : KtestKernelSocket {
	int bound;
	explicit ConnectorSocket(u32 groups)
		: KtestKernelSocket(AF_NETLINK, SOCK_RAW, connector_rules::netlink_unit), bound(-1)
	{
		if (!sock)
			return;
		struct sockaddr_nl sa = {AF_NETLINK, 0, test_port, groups};
		bound = sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
	}
	bool ready() const { return ok() && bound == 0; }

	int send(const void *buf, size_t len)
	{
		struct sockaddr_nl sa = {AF_NETLINK, 0, 0, 0};
		return ktest_sock_send(sock, buf, len, &sa, sizeof(sa));
	}
};

constexpr u32 test_group_bit = 1u << (test_id.idx - 1);

// A connector message to test_id with data_len bytes of a counted pattern.
struct TestMessage {
	alignas(8) unsigned char bytes[sizeof(struct cn_msg) + 64];
	struct cn_msg *msg() { return reinterpret_cast<struct cn_msg *>(bytes); }
	TestMessage(u32 seq, u16 data_len)
	{
		memset(bytes, 0, sizeof(bytes));
		msg()->id = test_id;
		msg()->seq = seq;
		msg()->ack = 5;
		msg()->len = data_len;
		for (u16 i = 0; i < data_len; i++)
			msg()->data[i] = static_cast<unsigned char>(i + 1);
	}
};

} // namespace

KTEST(connector, an_identifier_registers_once)
{
	Registration first;
	KT_ASSERT_EQ(first.err, 0);
	KT_EXPECT_EQ(cn_add_callback(&test_id, "cn_ktest2", count_callback), -EINVAL);
	// Another value under the same index is another identifier.
	const struct cb_id sibling = {test_id.idx, test_id.val + 1};
	KT_EXPECT_EQ(cn_add_callback(&sibling, "cn_ktest3", count_callback), 0);
	cn_del_callback(&sibling);
	cn_del_callback(&sibling); // absent now: nothing happens
	cn_del_callback(&test_id);
	KT_EXPECT_EQ(cn_add_callback(&test_id, "cn_ktest", count_callback), 0);
}

KTEST(connector, send_errors_name_what_is_missing)
{
	TestMessage m(1, 4);
	// Nobody registered the identifier: no group to send to.
	KT_EXPECT_EQ(cn_netlink_send(m.msg(), 0, 0, GFP_KERNEL), -ENODEV);
	Registration reg;
	KT_ASSERT_EQ(reg.err, 0);
	// Registered, but nobody listens in its group.
	KT_EXPECT_EQ(cn_netlink_send(m.msg(), 0, 0, GFP_KERNEL), -ESRCH);
	KT_EXPECT_EQ(cn_netlink_send(m.msg(), 0, test_id.idx, GFP_KERNEL), -ESRCH);
}

KTEST(connector, sends_reach_the_group_and_the_port_framed_as_done)
{
	Registration reg;
	KT_ASSERT_EQ(reg.err, 0);
	ConnectorSocket listener(test_group_bit);
	KT_ASSERT(listener.ready());

	struct Case {
		const char *what;
		u32 portid, group;
		int result; // netlink's: 0 for a broadcast, the bytes queued for a unicast
	} cases[] = {
		{"the registered identifier's group", 0, 0, 0},
		{"a group named by the sender", 0, test_id.idx, 0},
		{"one port", test_port, 0, static_cast<int>(NLMSG_ALIGN(16 + 20 + 6))},
	};
	u32 seq = 100;
	for (const Case &c : cases) {
		TestMessage m(++seq, 6);
		KT_EXPECT_EQ(cn_netlink_send(m.msg(), c.portid, c.group, GFP_KERNEL), c.result);
		alignas(8) unsigned char buf[256];
		const int got = listener.recv(buf, sizeof(buf));
		// The datagram carries the message padded to 4 bytes.
		KT_ASSERT_EQ(got, static_cast<int>(NLMSG_ALIGN(16 + 20 + 6)));
		const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		KT_EXPECT_EQ(nlh->nlmsg_len, 16u + 20u + 6u);
		KT_EXPECT_EQ(nlh->nlmsg_type, NLMSG_DONE);
		KT_EXPECT_EQ(nlh->nlmsg_flags, 0);
		KT_EXPECT_EQ(nlh->nlmsg_seq, seq);
		KT_EXPECT_EQ(nlh->nlmsg_pid, 0u);
		KT_EXPECT(memcmp(buf + 16, m.bytes, 20 + 6) == 0);
	}
	// The port named with a group is left out of the broadcast: with
	// nobody else in the group, netlink's answer is that nobody got it.
	TestMessage m(++seq, 2);
	KT_EXPECT_EQ(cn_netlink_send(m.msg(), test_port, test_id.idx, GFP_KERNEL), -ESRCH);
	unsigned char buf[64];
	KT_EXPECT_EQ(listener.recv(buf, sizeof(buf)), -EAGAIN);
}

KTEST(connector, malformed_or_unknown_messages_are_dropped_unread)
{
	Registration reg;
	KT_ASSERT_EQ(reg.err, 0);
	ConnectorSocket sender(0);
	KT_ASSERT(sender.ready());

	constexpr size_t big = 16 + 16385 + 8;
	auto *buf = static_cast<unsigned char *>(kzalloc(big, GFP_KERNEL));
	KT_ASSERT(buf);
	struct Case {
		const char *what;
		u32 nlmsg_len;
		size_t sent;
		u16 data_len;
		bool known_id;
		bool delivered;
	} cases[] = {
		{"a control-sized message", 40, 40, 4, true, true},
		{"a bare connector header", 36, 36, 0, true, true},
		{"19 bytes of connector payload", 35, 35, 0, true, false},
		{"an unknown identifier", 40, 40, 4, false, false},
		{"data announced past the message", 40, 40, 5, true, false},
		{"a header claiming more than was sent", 48, 40, 4, true, false},
		{"payload over 16384 bytes", 16 + 16385, 16 + 16385, 16, true, false},
		{"payload of 16384 bytes", 16 + 16384, 16 + 16384, 16, true, true},
	};
	u32 seq = 200;
	for (const Case &c : cases) {
		memset(buf, 0, big);
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
		nlh->nlmsg_len = c.nlmsg_len;
		nlh->nlmsg_type = NLMSG_DONE;
		auto *msg = reinterpret_cast<struct cn_msg *>(buf + 16);
		msg->id = c.known_id ? test_id : cb_id{test_id.idx, test_id.val + 9};
		msg->seq = ++seq;
		msg->len = c.data_len;
		delivered = 0;
		KT_EXPECT_EQ(sender.send(buf, c.sent), static_cast<int>(c.sent));
		KT_EXPECT_EQ(delivered, c.delivered ? 1 : 0);
		if (c.delivered && delivered) {
			KT_EXPECT_EQ(delivered_seq, seq);
			KT_EXPECT_EQ(delivered_len, c.data_len);
			KT_EXPECT_EQ(delivered_port, test_port);
		}
	}
	kfree(buf);
}

KTEST(connector, a_queue_freed_with_callbacks_registered_frees_them)
{
	struct cn_queue_dev *dev = cn_queue_alloc_dev("ktestq", nullptr);
	KT_ASSERT(dev);
	KT_EXPECT_STREQ(dev->name, "ktestq");
	const struct cb_id a = {3, 1}, b = {3, 2};
	// A name is kept to 31 characters and its terminator.
	KT_EXPECT_EQ(cn_queue_add_callback(dev, "a-callback-name-longer-than-the-room-kept", &a, count_callback), 0);
	KT_EXPECT_EQ(cn_queue_add_callback(dev, "b", &b, count_callback), 0);
	KT_EXPECT_EQ(cn_queue_add_callback(dev, "b again", &b, count_callback), -EINVAL);
	KT_EXPECT_EQ(atomic_read(&dev->refcnt), 2);
	{
		SpinLockBhGuard guard(dev->queue_lock);
		const struct cn_callback_entry *cbq = cn_queue_find_callback_locked(dev, &a);
		KT_EXPECT(cbq && strlen(cbq->id.name) == CN_CBQ_NAMELEN - 1);
		KT_EXPECT(cbq && cbq->group == a.idx && cbq->seq == 0);
	}
	cn_queue_del_callback(dev, &a);
	KT_EXPECT_EQ(atomic_read(&dev->refcnt), 1);
	// The remaining registration is dropped with the queue: no wait.
	cn_queue_free_dev(dev);
}
