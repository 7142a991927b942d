// Netlink through a kernel socket of the tests' own: an echo service on
// NETLINK_USERSOCK answers requests, fails on request and dumps a counted
// table, and a socket made in the kernel talks to it as a program would.
// Checks the message builder, the request loop's acknowledgements and its
// silent stop on a malformed tail, dumps resumed over small buffers and a
// second dump refused, and unicasts to nobody. Then the life of the
// records: kernel sockets keep no namespace alive and are freed with it,
// and user socket records go back to the allocator when closed.
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/rcupdate.h>
#include <varno/ktest.h>
#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/user_namespace.h>

#include <uapi/varno/sched.h>

#include "../../mm/slab.h"
#include "af_netlink.h"

namespace {

enum : u16 {
	ECHO = NLMSG_MIN_TYPE,   // answered with a copy
	FAIL = NLMSG_MIN_TYPE + 1, // fails with -EDOM
	DUMP = NLMSG_MIN_TYPE + 2, // dumps dump_total counted messages
};

constexpr int dump_total = 300;
constexpr int dump_payload = 60; // about 60 messages per smallest buffer

int handled;
struct sock *echo_sk;

int count_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	for (; cb->args[0] < dump_total; cb->args[0]++) {
		struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, DUMP,
						 dump_payload, NLM_F_MULTI);
		if (!nlh)
			return static_cast<int>(skb->len);
		memset(nlmsg_data(nlh), 0, dump_payload);
		*static_cast<u32 *>(nlmsg_data(nlh)) = static_cast<u32>(cb->args[0]);
	}
	return 0;
}

int echo_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	handled++;
	switch (nlh->nlmsg_type) {
	case ECHO: {
		struct sk_buff *reply = nlmsg_new(static_cast<size_t>(nlmsg_len(nlh)), GFP_KERNEL);
		if (!reply)
			return -ENOMEM;
		struct nlmsghdr *r = nlmsg_put(reply, NETLINK_CB(skb).portid, nlh->nlmsg_seq, ECHO, nlmsg_len(nlh), 0);
		memcpy(nlmsg_data(r), nlmsg_data(nlh), static_cast<size_t>(nlmsg_len(nlh)));
		return nlmsg_unicast(echo_sk, reply, NETLINK_CB(skb).portid);
	}
	case FAIL:
		return -EDOM;
	case DUMP: {
		struct netlink_dump_control c = {};
		c.dump = count_dump;
		return netlink_dump_start(echo_sk, skb, nlh, &c);
	}
	default:
		return -EOPNOTSUPP;
	}
}

void echo_input(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, echo_msg);
}

// The echo service and a bound socket to talk to it, released at the end.
struct Fixture {
	struct socket *sock = nullptr;
	Fixture()
	{
		struct netlink_kernel_cfg cfg = {};
		cfg.input = echo_input;
		echo_sk = netlink_kernel_create(&init_net, NETLINK_USERSOCK, &cfg);
		if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &sock))
			sock = nullptr;
		if (sock) {
			struct sockaddr_nl sa = {AF_NETLINK, 0, 0, 0};
			sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
		}
		handled = 0;
	}
	~Fixture()
	{
		if (sock)
			sock_release(sock);
		netlink_kernel_release(echo_sk);
		echo_sk = nullptr;
	}
	bool ok() const { return echo_sk && sock && nlk_sk(sock->sk)->portid; }

	int send(const void *buf, size_t len, u32 to = 0)
	{
		struct sockaddr_nl sa = {AF_NETLINK, 0, to, 0};
		return ktest_sock_send(sock, buf, len, &sa, sizeof(sa));
	}
	int recv(void *buf, size_t len) { return ktest_sock_recv(sock, buf, len); }
};

struct Request {
	struct nlmsghdr h;
	char body[84];
};

Request request(u16 type, u16 flags, u32 seq, u32 len = sizeof(Request))
{
	Request r = {};
	r.h.nlmsg_len = len;
	r.h.nlmsg_type = type;
	r.h.nlmsg_flags = flags;
	r.h.nlmsg_seq = seq;
	for (size_t i = 0; i < sizeof(r.body); i++)
		r.body[i] = static_cast<char>(i);
	return r;
}

} // namespace

KTEST(netlink, nlmsg_put_pads_and_zeroes_only_the_padding)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	memset(skb->head, 0xAA, 64);
	struct nlmsghdr *nlh = __nlmsg_put(skb, 7, 9, NLMSG_MIN_TYPE, 1, NLM_F_MULTI);
	KT_EXPECT_EQ(skb->len, 20u);
	KT_EXPECT_EQ(nlh->nlmsg_len, 17u);
	KT_EXPECT_EQ(nlh->nlmsg_pid, 7u);
	KT_EXPECT_EQ(nlh->nlmsg_seq, 9u);
	KT_EXPECT_EQ(nlh->nlmsg_flags, NLM_F_MULTI);
	const unsigned char *p = skb->data;
	KT_EXPECT_EQ(p[16], 0xAA); // the payload is the caller's
	KT_EXPECT(p[17] == 0 && p[18] == 0 && p[19] == 0);
	// The checking form refuses what does not fit (the buffer may have
	// more room than asked for).
	KT_EXPECT(!nlmsg_put(skb, 0, 0, NLMSG_MIN_TYPE, static_cast<int>(skb_tailroom(skb)), 0));
	KT_EXPECT_EQ(skb->len, 20u);
	kfree_skb(skb);
}

KTEST(netlink, request_loop_acknowledges_and_stops_at_a_malformed_tail)
{
	Fixture f;
	KT_ASSERT(f.ok());
	static char buf[4096];
	struct Case {
		const char *what;
		Request first;
		u32 second_len; // 0: one request; else a second with this length
		int handled;
		u16 reply_type; // of the first reply
		u32 reply_len;
		int error;      // in an NLMSG_ERROR reply
	};
	const Case cases[] = {
		{"echo with ack: the copy, then a 36-byte ack", request(ECHO, NLM_F_REQUEST | NLM_F_ACK, 1), 0, 1, ECHO,
		 sizeof(Request), 0},
		{"a failing 100-byte request: the whole request echoed", request(FAIL, NLM_F_REQUEST, 2), 0, 1,
		 NLMSG_ERROR, 120, -EDOM},
		{"no request flag but ack: acknowledged, never handled", request(ECHO, NLM_F_ACK, 3), 0, 0, NLMSG_ERROR,
		 36, 0},
		{"a control type is never handled", request(NLMSG_DONE, NLM_F_REQUEST | NLM_F_ACK, 4), 0, 0,
		 NLMSG_ERROR, 36, 0},
		{"second request of length 12 is ignored", request(ECHO, NLM_F_REQUEST, 5), 12, 1, ECHO,
		 sizeof(Request), 0},
	};
	for (const Case &c : cases) {
		handled = 0;
		char batch[2 * sizeof(Request)];
		memcpy(batch, &c.first, sizeof(Request));
		size_t len = sizeof(Request);
		if (c.second_len) {
			Request second = request(ECHO, NLM_F_REQUEST | NLM_F_ACK, 99, c.second_len);
			memcpy(batch + len, &second, sizeof(Request));
			len += sizeof(Request);
		}
		KT_EXPECT_EQ(f.send(batch, len), static_cast<int>(len));
		KT_EXPECT_EQ(handled, c.handled);
		const int n = f.recv(buf, sizeof(buf));
		KT_ASSERT(n >= static_cast<int>(sizeof(struct nlmsghdr)));
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
		KT_EXPECT_EQ(nlh->nlmsg_type, c.reply_type);
		KT_EXPECT_EQ(nlh->nlmsg_len, c.reply_len);
		KT_EXPECT_EQ(nlh->nlmsg_seq, c.first.h.nlmsg_seq);
		KT_EXPECT_EQ(nlh->nlmsg_pid, nlk_sk(f.sock->sk)->portid);
		if (c.reply_type == NLMSG_ERROR) {
			auto *e = static_cast<struct nlmsgerr *>(nlmsg_data(nlh));
			KT_EXPECT_EQ(e->error, c.error);
			KT_EXPECT(!memcmp(&e->msg, &c.first, e->error ? sizeof(Request) : sizeof(struct nlmsghdr)));
		}
		if (c.first.h.nlmsg_flags & NLM_F_ACK && c.reply_type == ECHO) {
			KT_EXPECT_EQ(f.recv(buf, sizeof(buf)), 36);
			KT_EXPECT_EQ(static_cast<struct nlmsgerr *>(nlmsg_data(nlh))->error, 0);
		}
		// Nothing more: in particular no reply to a malformed tail.
		KT_EXPECT_EQ(f.recv(buf, sizeof(buf)), -EAGAIN);
	}
}

KTEST(netlink, dump_resumes_over_small_buffers_and_a_second_dump_is_busy)
{
	Fixture f;
	KT_ASSERT(f.ok());
	Request r = request(DUMP, NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK, 42, sizeof(struct nlmsghdr));
	KT_EXPECT_EQ(f.send(&r, r.h.nlmsg_len), static_cast<int>(r.h.nlmsg_len));
	// A second dump while the first runs: refused as an error message.
	r.h.nlmsg_seq = 43;
	KT_EXPECT_EQ(f.send(&r, r.h.nlmsg_len), static_cast<int>(r.h.nlmsg_len));

	static char buf[NLMSG_GOODSIZE];
	int next = 0, buffers = 0, busy = 0;
	bool done = false;
	while (!done) {
		const int n = f.recv(buf, sizeof(buf));
		KT_ASSERT(n > 0);
		buffers++;
		int rem = n;
		struct nlmsghdr *nlh;
		nlmsg_for_each_msg(nlh, reinterpret_cast<struct nlmsghdr *>(buf), n, rem) {
			if (nlh->nlmsg_type == NLMSG_ERROR) {
				KT_EXPECT_EQ(nlh->nlmsg_seq, 43u);
				KT_EXPECT_EQ(static_cast<struct nlmsgerr *>(nlmsg_data(nlh))->error, -EBUSY);
				busy++;
				continue;
			}
			KT_EXPECT_EQ(nlh->nlmsg_seq, 42u);
			KT_EXPECT(nlh->nlmsg_flags & NLM_F_MULTI);
			if (nlh->nlmsg_type == NLMSG_DONE) {
				KT_EXPECT_EQ(nlh->nlmsg_len, 20u);
				KT_EXPECT_EQ(*static_cast<int *>(nlmsg_data(nlh)), 0);
				done = true;
				continue;
			}
			KT_ASSERT_EQ(nlh->nlmsg_type, DUMP);
			// Each entry once, in order, across the buffers.
			KT_ASSERT_EQ(*static_cast<u32 *>(nlmsg_data(nlh)), static_cast<u32>(next));
			next++;
		}
		KT_EXPECT_EQ(rem, 0);
	}
	KT_EXPECT_EQ(next, dump_total);
	KT_EXPECT_EQ(busy, 1);
	KT_EXPECT(buffers > 2);
	// The dump answered instead of an acknowledgement; it is over.
	KT_EXPECT_EQ(f.recv(buf, sizeof(buf)), -EAGAIN);
	KT_EXPECT(!nlk_sk(f.sock->sk)->cb_running);
}

KTEST(netlink, unicast_to_an_unbound_port_is_refused)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct sk_buff *skb = nlmsg_new(4, GFP_KERNEL);
	KT_ASSERT(skb);
	__nlmsg_put(skb, 0, 0, ECHO, 4, 0);
	KT_EXPECT_EQ(netlink_unicast(echo_sk, skb, 0x7FFFFF00, 1), -ECONNREFUSED);
	// A user send to the same port.
	Request r = request(ECHO, NLM_F_REQUEST, 1);
	KT_EXPECT_EQ(f.send(&r, sizeof(r), 0x7FFFFF00), -ECONNREFUSED);
}

namespace {

// A small message from the kernel socket to port.
int kernel_send(u32 port)
{
	struct sk_buff *skb = nlmsg_new(64, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	memset(nlmsg_data(__nlmsg_put(skb, 0, 0, ECHO, 64, 0)), 0, 64);
	return netlink_unicast(echo_sk, skb, port, 1);
}

int set_option(struct socket *sock, int name, int value)
{
	KernelAddrLimitGuard kernel;
	return sock->ops->setsockopt(sock, SOL_NETLINK, name, reinterpret_cast<char *>(&value), sizeof(value));
}

} // namespace

KTEST(netlink, a_full_receiver_reports_one_overrun_to_kernel_senders_only)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct sock *sk = f.sock->sk;
	const u32 port = nlk_sk(sk)->portid;
	sk->sk_rcvbuf = SOCK_MIN_RCVBUF;
	static char buf[512];

	// A user sender that finds the receiver full gets -EAGAIN and leaves
	// no error behind.
	struct socket *user;
	KT_ASSERT_EQ(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &user), 0);
	Request r = request(ECHO, 0, 1);
	int sent = 0, err;
	{
		KernelAddrLimitGuard kernel;
		struct sockaddr_nl to = {AF_NETLINK, 0, port, 0};
		for (;;) {
			struct iovec iov = {&r, sizeof(r)};
			struct msghdr msg = {&to, sizeof(to), &iov, 1, nullptr, 0, MSG_NOWAIT};
			err = sock_sendmsg(user, &msg, sizeof(r));
			if (err < 0)
				break;
			sent++;
		}
	}
	KT_EXPECT_EQ(err, -EAGAIN);
	KT_EXPECT(sent > 0);
	KT_EXPECT_EQ(sk->sk_err, 0);
	for (int i = 0; i < sent; i++)
		KT_EXPECT_EQ(f.recv(buf, sizeof(buf)), static_cast<int>(sizeof(r)));
	KT_EXPECT_EQ(f.recv(buf, sizeof(buf)), -EAGAIN);
	sock_release(user);

	// The kernel never waits: the overrun is reported once, on the next
	// read, and later ones are only counted until the queue drains.
	sent = 0;
	while ((err = kernel_send(port)) > 0)
		sent++;
	KT_EXPECT_EQ(err, -EAGAIN);
	KT_EXPECT_EQ(kernel_send(port), -EAGAIN);
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops), 2);
	KT_EXPECT_EQ(f.recv(buf, sizeof(buf)), -ENOBUFS);
	for (int i = 0; i < sent; i++)
		KT_EXPECT(f.recv(buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(f.recv(buf, sizeof(buf)), -EAGAIN);
	// Drained: accepted again.
	KT_EXPECT(kernel_send(port) > 0);
	KT_EXPECT(f.recv(buf, sizeof(buf)) > 0);
}

KTEST(netlink, group_errors_skip_members_that_refuse_enobufs)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct socket *quiet;
	KT_ASSERT_EQ(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &quiet), 0);
	// Bound: members with port id 0 are the excluded port here.
	struct sockaddr_nl sa = {AF_NETLINK, 0, 0, 0};
	KT_ASSERT_EQ(quiet->ops->bind(quiet, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
	KT_ASSERT_EQ(set_option(f.sock, NETLINK_ADD_MEMBERSHIP, 1), 0);
	KT_ASSERT_EQ(set_option(quiet, NETLINK_ADD_MEMBERSHIP, 1), 0);
	KT_ASSERT_EQ(set_option(quiet, NETLINK_NO_ENOBUFS, 1), 0);
	KT_EXPECT(netlink_has_listeners(echo_sk, 1));
	KT_EXPECT(!netlink_has_listeners(echo_sk, 2));
	KT_EXPECT_EQ(netlink_set_err(echo_sk, 0, 1, -ENOBUFS), 1);
	KT_EXPECT_EQ(f.sock->sk->sk_err, ENOBUFS);
	KT_EXPECT_EQ(quiet->sk->sk_err, 0);
	// Another error reaches both.
	KT_EXPECT_EQ(netlink_set_err(echo_sk, 0, 1, -EIO), 0);
	KT_EXPECT_EQ(quiet->sk->sk_err, EIO);
	sock_release(quiet);
	KT_ASSERT_EQ(set_option(f.sock, NETLINK_DROP_MEMBERSHIP, 1), 0);
	KT_EXPECT(!netlink_has_listeners(echo_sk, 1));
}

KTEST(netlink, groups_above_32_are_joined_once_the_unit_grows)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct netlink_sock *nlk = nlk_sk(f.sock->sk);
	// A count below 32 is raised to 32.
	KT_ASSERT_EQ(netlink_change_ngroups(echo_sk, 10), 0);
	KT_EXPECT_EQ(nl_table[NETLINK_USERSOCK].groups, 32u);
	KT_EXPECT_EQ(set_option(f.sock, NETLINK_ADD_MEMBERSHIP, 33), -EINVAL);
	KT_EXPECT_EQ(set_option(f.sock, NETLINK_ADD_MEMBERSHIP, 0), -EINVAL);

	KT_ASSERT_EQ(netlink_change_ngroups(echo_sk, 96), 0);
	static const struct {
		int option, group;
		u32 subscriptions;
	} steps[] = {
		{NETLINK_ADD_MEMBERSHIP, 33, 1},
		{NETLINK_ADD_MEMBERSHIP, 33, 1}, // joined again: no change
		{NETLINK_ADD_MEMBERSHIP, 70, 2}, // in the second word
		{NETLINK_DROP_MEMBERSHIP, 5, 2}, // never joined: no change
		{NETLINK_DROP_MEMBERSHIP, 33, 1},
	};
	for (const auto &step : steps) {
		KT_EXPECT_EQ(set_option(f.sock, step.option, step.group), 0);
		KT_EXPECT_EQ(nlk->subscriptions, step.subscriptions);
	}
	KT_EXPECT_EQ(nlk->ngroups, 96u);
	KT_EXPECT(!netlink_has_listeners(echo_sk, 33));
	KT_EXPECT(netlink_has_listeners(echo_sk, 70));
	KT_EXPECT(!hlist_unhashed(&nlk->bind_node));

	// Bind with no groups clears groups 1 to 32 only: 70 stays joined.
	KT_ASSERT_EQ(set_option(f.sock, NETLINK_ADD_MEMBERSHIP, 3), 0);
	struct sockaddr_nl sa = {AF_NETLINK, 0, nlk->portid, 0};
	KT_EXPECT_EQ(f.sock->ops->bind(f.sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
	KT_EXPECT_EQ(nlk->subscriptions, 1u);
	KT_EXPECT(!netlink_has_listeners(echo_sk, 3));
	KT_EXPECT(netlink_has_listeners(echo_sk, 70));

	// Leaving the last group takes the socket off the subscriber list.
	KT_EXPECT_EQ(set_option(f.sock, NETLINK_DROP_MEMBERSHIP, 70), 0);
	KT_EXPECT_EQ(nlk->subscriptions, 0u);
	KT_EXPECT(hlist_unhashed(&nlk->bind_node));
	KT_EXPECT(!netlink_has_listeners(echo_sk, 70));
	KT_EXPECT_EQ(netlink_change_ngroups(echo_sk, 32), 0);
}

// Enough sockets on one unit that its port hash outgrows a page of
// buckets: the larger arrays come as whole pages, and every socket is still
// found by its port id after each regrowth.
KTEST(netlink, the_port_hash_grows_past_a_page_of_buckets)
{
	constexpr int count = 1400;
	constexpr u32 first_port = 0x40000000;
	auto **socks = static_cast<struct socket **>(kcalloc(count, sizeof(struct socket *), GFP_KERNEL));
	KT_ASSERT(socks);
	int made = 0;
	for (; made < count; made++) {
		if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &socks[made]))
			break;
		struct sockaddr_nl sa = {AF_NETLINK, 0, first_port + static_cast<u32>(made), 0};
		if (socks[made]->ops->bind(socks[made], reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
			sock_release(socks[made]);
			break;
		}
	}
	KT_EXPECT_EQ(made, count);
	const struct nl_portid_hash *hash = &nl_table[NETLINK_USERSOCK].hash;
	// More than 512 buckets of 8 bytes: past one page.
	KT_EXPECT((hash->mask + 1) * sizeof(struct hlist_head) > PAGE_SIZE);
	int found = 0;
	for (int i = 0; i < made; i++) {
		struct sock *sk = netlink_lookup(&init_net, NETLINK_USERSOCK, first_port + static_cast<u32>(i));
		if (sk == socks[i]->sk)
			found++;
		if (sk)
			sock_put(sk);
	}
	KT_EXPECT_EQ(found, made);
	for (int i = 0; i < made; i++)
		sock_release(socks[i]);
	kfree(socks);
}

// The opener of a sending socket must hold the capability as well, unless
// the sender named its destination; a socket released before its request
// is judged has no opener left and proves nothing, however privileged the
// task that judges it.
KTEST(netlink, a_released_sender_proves_no_capability)
{
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &sock), 0);
	struct sock *sk = sock->sk;
	sock_hold(sk);
	struct netlink_skb_parms nsp = {};
	nsp.sk = sk;
	// Made by the kernel: no file, the running task decides.
	KT_EXPECT(__netlink_ns_capable(&nsp, &init_user_ns, CAP_NET_ADMIN));
	sock_release(sock);
	KT_EXPECT(!__netlink_ns_capable(&nsp, &init_user_ns, CAP_NET_ADMIN));
	nsp.flags = NETLINK_SKB_DST;
	KT_EXPECT(__netlink_ns_capable(&nsp, &init_user_ns, CAP_NET_ADMIN));
	sock_put(sk);
}

namespace {

struct net *exited_net; // the last namespace whose exit ran

void note_exit(struct net *net) { exited_net = net; }

// A subsystem record that notes each namespace's exit, for the test's span.
class ExitWatch {
public:
	ExitWatch()
	{
		ops_.exit = note_exit;
		err_ = register_pernet_subsys(&ops_);
	}
	~ExitWatch()
	{
		if (!err_)
			unregister_pernet_subsys(&ops_);
	}
	int error() const { return err_; }

private:
	struct pernet_operations ops_ = {};
	int err_;
};

} // namespace

KTEST(netlink, kernel_sockets_keep_no_namespace_alive_and_go_with_it)
{
	ExitWatch watch;
	KT_ASSERT_EQ(watch.error(), 0);
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(net));
	// Its routing and generic netlink services made their kernel sockets,
	// and none of them counts as a user of the namespace.
	struct sock *kernel_sockets[] = {net->rtnl, net->genl_sock};
	for (struct sock *sk : kernel_sockets) {
		KT_ASSERT(sk != nullptr);
		KT_EXPECT(sock_net(sk) == net);
		KT_EXPECT(netlink_is_kernel(sk));
		sock_hold(sk); // watched past the namespace's end
	}
	KT_EXPECT_EQ(atomic_read(&net->count), 1);
	exited_net = nullptr;
	put_net(net);
	net_ns_barrier();
	KT_EXPECT(exited_net == net);
	// Released with their namespace: dead, out of every table, and moved
	// to the initial namespace, whose reference goes with the record.
	const int users = atomic_read(&init_net.count);
	for (struct sock *sk : kernel_sockets) {
		KT_EXPECT(sock_flag(sk, SOCK_DEAD));
		KT_EXPECT(sk->sk_socket == nullptr);
		KT_EXPECT(sock_net(sk) == &init_net);
		KT_EXPECT_EQ(atomic_read(&sk->sk_refcnt), 1);
		sock_put(sk);
	}
	KT_EXPECT_EQ(atomic_read(&init_net.count), users - 2);
}

namespace {

// Cuts a cache's per-processor arrays to one object for the test's span,
// so that its count of objects in use moves only with what is really
// allocated.
class CacheArraysCut {
public:
	explicit CacheArraysCut(struct kmem_cache *cache) : cache_(cache)
	{
		// Processor hot-plug, then the slab mutex: the order of every
		// other tuner and of the slab's hot-plug callback.
		OnlineCpusGuard cpus;
		MutexGuard guard(slab_mutex);
		struct slabinfo info;
		get_slabinfo(cache_, &info);
		limit_ = static_cast<int>(info.limit);
		batch_ = static_cast<int>(info.batchcount);
		shared_ = static_cast<int>(info.shared);
		err_ = __do_tune_cpucache(cache_, 1, 1, 0, GFP_KERNEL);
	}
	~CacheArraysCut()
	{
		if (err_)
			return;
		OnlineCpusGuard cpus;
		MutexGuard guard(slab_mutex);
		__do_tune_cpucache(cache_, limit_, batch_, shared_, GFP_KERNEL);
	}
	int error() const { return err_; }
	long in_use() const
	{
		// Records wait a grace period before they are freed.
		rcu_barrier();
		MutexGuard guard(slab_mutex);
		struct slabinfo info;
		get_slabinfo(cache_, &info);
		return static_cast<long>(info.active_objs);
	}

private:
	struct kmem_cache *cache_;
	int limit_ = 0, batch_ = 0, shared_ = 0, err_;
};

} // namespace

KTEST(netlink, socket_records_go_back_to_the_allocator_after_open_close_loops)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct kmem_cache *cache = slab_object_cache(f.sock->sk);
	KT_ASSERT(cache != nullptr);
	struct proto *prot = f.sock->sk->sk_prot;
	KT_ASSERT(prot != nullptr);
	KT_EXPECT(!strcmp(prot->name, "NETLINK"));
	CacheArraysCut cut(cache);
	KT_ASSERT_EQ(cut.error(), 0);

	constexpr int rounds = 3, sockets = 48;
	// Other users of the allocator's size class may come and go meanwhile,
	// both ways. Records that earlier tests' sockets leave to a delayed
	// close go first.
	constexpr long slack = 8;
	flush_delayed_fput();
	const long records = cut.in_use();
	const int in_use = sock_prot_inuse_get(&init_net, prot);
	static struct socket *open[sockets];
	static char buf[512];
	for (int round = 0; round < rounds; round++) {
		for (int i = 0; i < sockets; i++) {
			KT_ASSERT_EQ(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &open[i]), 0);
			// Each asks the echo service and leaves a reply queued, or a
			// dump half-read, for its close to clean up.
			KernelAddrLimitGuard kernel;
			struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
			Request r = request(i % 2 ? DUMP : ECHO, NLM_F_REQUEST, 1);
			struct iovec iov = {&r, sizeof(r)};
			struct msghdr msg = {&to, sizeof(to), &iov, 1, nullptr, 0, MSG_NOWAIT};
			KT_EXPECT_EQ(sock_sendmsg(open[i], &msg, sizeof(r)), static_cast<int>(sizeof(r)));
			if (i % 4 == 1) {
				struct iovec riov = {buf, sizeof(buf)};
				struct msghdr rmsg = {nullptr, 0, &riov, 1, nullptr, 0, 0};
				KT_EXPECT(sock_recvmsg(open[i], &rmsg, sizeof(buf), MSG_NOWAIT) > 0);
			}
		}
		KT_EXPECT_EQ(sock_prot_inuse_get(&init_net, prot), in_use + sockets);
		KT_EXPECT(cut.in_use() >= records + sockets - slack);
		for (int i = 0; i < sockets; i++)
			sock_release(open[i]);
		KT_EXPECT_EQ(sock_prot_inuse_get(&init_net, prot), in_use);
		KT_EXPECT(cut.in_use() <= records + slack);
	}
}
