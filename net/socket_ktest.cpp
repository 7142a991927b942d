// The kernel's socket calls, driven as a kernel user would: a local stream
// listener, a connection accepted without descriptors, data both ways in
// kernel buffers, options read and set through kernel pointers, names,
// shutdown, and the refusals that leave nothing behind; the family table
// with the module references a socket holds, and the busy-poll answer of a
// socket's poll.
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/err.h>
#include <varno/ip_fib.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/poll.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_busy_poll.h>
#include <varno/ktest_module.h>
#include <varno/ktest_security.h>
#include <varno/ktest_kthread.h>
#include <varno/net.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/socket.h>

namespace {

// An abstract local name: no file is made.
struct sockaddr_un abstract_name(int *len)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	static constexpr char name[] = "ksock-test";
	memcpy(sun.sun_path + 1, name, sizeof(name) - 1);
	*len = static_cast<int>(sizeof(sun.sun_family) + 1 + sizeof(name) - 1);
	return sun;
}

int send_text(struct socket *sock, const char *text)
{
	struct msghdr msg = {};
	struct kvec vec = {const_cast<char *>(text), strlen(text)};
	return kernel_sendmsg(sock, &msg, &vec, 1, vec.iov_len);
}

int receive(struct socket *sock, char *buf, size_t size, int flags)
{
	struct msghdr msg = {};
	struct kvec vec = {buf, size};
	return kernel_recvmsg(sock, &msg, &vec, 1, size, flags);
}

} // namespace

KTEST(kernel_socket, a_kernel_user_connects_talks_and_shuts_down)
{
	struct socket *listener = nullptr, *client = nullptr, *server = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &listener), 0);
	int len;
	struct sockaddr_un name = abstract_name(&len);
	auto *addr = reinterpret_cast<struct sockaddr *>(&name);
	KT_EXPECT_EQ(kernel_bind(listener, addr, len), 0);
	KT_EXPECT_EQ(kernel_listen(listener, 1), 0);

	// Nothing pending: a non-blocking accept leaves no socket behind.
	struct socket *none = listener;
	KT_EXPECT_EQ(kernel_accept(listener, &none, O_NONBLOCK), -EAGAIN);
	KT_EXPECT(none == nullptr);

	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &client), 0);
	KT_EXPECT_EQ(kernel_connect(client, addr, len, 0), 0);
	KT_ASSERT_EQ(kernel_accept(listener, &server, 0), 0);
	KT_EXPECT(server->ops == listener->ops);
	KT_EXPECT_EQ(server->type, static_cast<short>(SOCK_STREAM));

	// Names through kernel pointers: the listener's own, the peer's.
	struct sockaddr_un got = {};
	int got_len = sizeof(got);
	KT_EXPECT_EQ(kernel_getsockname(listener, reinterpret_cast<struct sockaddr *>(&got), &got_len), 0);
	KT_EXPECT_EQ(got_len, len);
	KT_EXPECT_EQ(memcmp(&got, &name, static_cast<size_t>(len)), 0);
	got_len = sizeof(got);
	KT_EXPECT_EQ(kernel_getpeername(client, reinterpret_cast<struct sockaddr *>(&got), &got_len), 0);
	KT_EXPECT_EQ(got_len, len);

	KT_EXPECT_EQ(send_text(client, "hello"), 5);
	char buf[16] = {};
	KT_EXPECT_EQ(receive(server, buf, sizeof(buf), 0), 5);
	KT_EXPECT_EQ(memcmp(buf, "hello", 5), 0);
	KT_EXPECT_EQ(send_text(server, "back"), 4);
	KT_EXPECT_EQ(receive(client, buf, sizeof(buf), 0), 4);

	// Options at the socket level, read and written in kernel buffers;
	// another level goes to the family, which has none.
	int size = 8192, read_back = 0, read_len = sizeof(read_back);
	KT_EXPECT_EQ(kernel_setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&size), sizeof(size)), 0);
	KT_EXPECT_EQ(kernel_getsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&read_back), &read_len), 0);
	KT_EXPECT_EQ(read_len, static_cast<int>(sizeof(read_back)));
	KT_EXPECT_EQ(read_back, 2 * size);
	KT_EXPECT_EQ(kernel_setsockopt(client, 0 /* IP */, 1, reinterpret_cast<char *>(&size), sizeof(size)),
		     -EOPNOTSUPP);

	// The writer's shutdown ends the reader's stream; a bad mode is refused.
	KT_EXPECT_EQ(kernel_sock_shutdown(client, 3), -EINVAL);
	KT_EXPECT_EQ(kernel_sock_shutdown(client, 1), 0);
	KT_EXPECT_EQ(receive(server, buf, sizeof(buf), 0), 0);

	sock_release(server);
	sock_release(client);
	sock_release(listener);
}

// The kernel's backlog reaches the family unclamped, and a family with no
// page-sending operation of its own gets the page copied through its
// message send.
KTEST(kernel_socket, kernel_listen_is_unclamped_and_sendpage_falls_back_to_a_copy)
{
	struct socket *listener = nullptr, *client = nullptr, *server = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &listener), 0);
	ScopeExit release([&] {
		if (server)
			sock_release(server);
		if (client)
			sock_release(client);
		sock_release(listener);
	});
	int len;
	struct sockaddr_un name = abstract_name(&len);
	name.sun_path[1] = 'p'; // a name of its own
	auto *addr = reinterpret_cast<struct sockaddr *>(&name);
	KT_ASSERT_EQ(kernel_bind(listener, addr, len), 0);
	constexpr int backlog = 1000; // above the default somaxconn of 128
	KT_ASSERT_EQ(kernel_listen(listener, backlog), 0);
	KT_EXPECT_EQ(listener->sk->sk_max_ack_backlog, backlog);

	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &client), 0);
	KT_ASSERT_EQ(kernel_connect(client, addr, len, 0), 0);
	KT_ASSERT_EQ(kernel_accept(listener, &server, 0), 0);
	KT_ASSERT(client->ops->sendpage == nullptr);

	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	ScopeExit free_page_([&] { __free_page(page); });
	char *data = static_cast<char *>(page_address(page));
	memcpy(data + 100, "from a page", 11);
	KT_EXPECT_EQ(kernel_sendpage(client, page, 100, 11, 0), 11);
	char buf[16] = {};
	KT_EXPECT_EQ(receive(server, buf, sizeof(buf), 0), 11);
	KT_EXPECT_EQ(memcmp(buf, "from a page", 11), 0);
}

// A bare socket carries its type only; releasing it before any protocol
// is attached drops just the inode.
KTEST(kernel_socket, a_bare_socket_has_a_type_and_no_operations)
{
	struct socket *bare = nullptr;
	KT_ASSERT_EQ(sock_create_lite(AF_UNIX, SOCK_DGRAM, 0, &bare), 0);
	KT_EXPECT_EQ(bare->type, static_cast<short>(SOCK_DGRAM));
	KT_EXPECT(bare->ops == nullptr);
	KT_EXPECT(bare->sk == nullptr);
	sock_release(bare);
}

namespace {

// The sends of one socket the security module was asked about.
constinit struct socket *watched;
int checked_sends;
int count_sends(struct socket *sock, struct msghdr *, int)
{
	if (sock == watched)
		++checked_sends;
	return 0;
}

struct sockaddr_un named(const char *name, int *len)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	const size_t n = strlen(name);
	memcpy(sun.sun_path + 1, name, n);
	*len = static_cast<int>(sizeof(sun.sun_family) + 1 + n);
	return sun;
}

void close_fd(long fd)
{
	sys_close(static_cast<unsigned int>(fd));
}

} // namespace

// sendmmsg asks the security module once per change of destination: a
// message to the same address as the one before it goes without the check.
KTEST(kernel_socket, sendmmsg_checks_each_new_destination_once)
{
	static struct security_operations ops = {.name = "ktestmmsg"};
	ops.socket_sendmsg = count_sends;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	{
		KernelAddrLimitGuard kds;
		int len_a, len_b;
		struct sockaddr_un a = named("ksock-mmsg-a", &len_a), b = named("ksock-mmsg-b", &len_b);
		const long ra = sys_socket(AF_UNIX, SOCK_DGRAM, 0), rb = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
		const long tx = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
		KT_ASSERT(ra >= 0 && rb >= 0 && tx >= 0);
		KT_ASSERT_EQ(sys_bind(static_cast<int>(ra), reinterpret_cast<struct sockaddr *>(&a), len_a), 0L);
		KT_ASSERT_EQ(sys_bind(static_cast<int>(rb), reinterpret_cast<struct sockaddr *>(&b), len_b), 0L);
		int err;
		struct socket *sock = sockfd_lookup(static_cast<int>(tx), &err);
		KT_ASSERT(sock);
		watched = sock;
		checked_sends = 0;

		// Destinations a, a, a, b, b, a: three changes, three checks.
		struct sockaddr_un *to[] = {&a, &a, &a, &b, &b, &a};
		constexpr unsigned int n = sizeof(to) / sizeof(to[0]);
		char data[n];
		struct iovec iov[n];
		struct mmsghdr mm[n] = {};
		for (unsigned int i = 0; i < n; i++) {
			data[i] = static_cast<char>('0' + i);
			iov[i] = {&data[i], 1};
			mm[i].msg_hdr.msg_name = to[i];
			mm[i].msg_hdr.msg_namelen = to[i] == &a ? len_a : len_b;
			mm[i].msg_hdr.msg_iov = &iov[i];
			mm[i].msg_hdr.msg_iovlen = 1;
		}
		KT_EXPECT_EQ(sys_sendmmsg(static_cast<int>(tx), mm, n, 0), static_cast<long>(n));
		KT_EXPECT_EQ(checked_sends, 3);
		for (unsigned int i = 0; i < n; i++)
			KT_EXPECT_EQ(mm[i].msg_len, 1U);

		// Each call starts afresh: the first message is always checked.
		checked_sends = 0;
		KT_EXPECT_EQ(sys_sendmmsg(static_cast<int>(tx), mm, 1, 0), 1L);
		KT_EXPECT_EQ(checked_sends, 1);

		// Everything arrived, in order, where it was sent.
		char got;
		for (unsigned int i = 0; i < n; i++) {
			const long from = to[i] == &a ? ra : rb;
			KT_EXPECT_EQ(sys_recvfrom(static_cast<int>(from), &got, 1, MSG_NOWAIT, nullptr, nullptr), 1L);
			KT_EXPECT_EQ(got, data[i]);
		}
		KT_EXPECT_EQ(sys_recvfrom(static_cast<int>(ra), &got, 1, MSG_NOWAIT, nullptr, nullptr), 1L);
		KT_EXPECT_EQ(got, data[0]);
		watched = nullptr;
		fput(sock->file);
		close_fd(tx);
		close_fd(ra);
		close_fd(rb);
	}
	module.reset();
	flush_delayed_fput();
	rcu_barrier();
}

// The native multiplexer: the argument table in unsigned longs, calls out
// of range, a faulting argument array, and a pair used through send and recv.
KTEST(kernel_socket, the_multiplexed_call_runs_each_call_with_its_arguments)
{
	KernelAddrLimitGuard kds;
	unsigned long args[6] = {};
	KT_EXPECT_EQ(sys_socketcall(0, args), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_socketcall(21, args), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_socketcall(-1, args), static_cast<long>(-EINVAL));
	int sv[2] = {-1, -1};
	const unsigned long pair_args[4] = {AF_UNIX, SOCK_DGRAM, 0, reinterpret_cast<unsigned long>(sv)};
	KT_ASSERT_EQ(sys_socketcall(8, const_cast<unsigned long *>(pair_args)), 0L);
	KT_ASSERT(sv[0] >= 0 && sv[1] >= 0);
	char out[3] = {'a', 'b', 'c'}, in[4] = {};
	unsigned long send_args[4] = {static_cast<unsigned long>(sv[0]), reinterpret_cast<unsigned long>(out), 3, 0};
	KT_EXPECT_EQ(sys_socketcall(9, send_args), 3L);
	unsigned long recv_args[4] = {static_cast<unsigned long>(sv[1]), reinterpret_cast<unsigned long>(in),
				      sizeof(in), MSG_NOWAIT};
	KT_EXPECT_EQ(sys_socketcall(10, recv_args), 3L);
	KT_EXPECT_EQ(memcmp(in, out, 3), 0);
	KT_EXPECT_EQ(sys_socketcall(10, recv_args), static_cast<long>(-EAGAIN));
	// sendmsg through the multiplexer refuses the 32-bit flag.
	struct user_msghdr msg = {};
	unsigned long msg_args[3] = {static_cast<unsigned long>(sv[0]), reinterpret_cast<unsigned long>(&msg),
				     MSG_COMPAT32};
	KT_EXPECT_EQ(sys_socketcall(16, msg_args), static_cast<long>(-EINVAL));
	// A setsockopt length of -1 is refused before the descriptor is looked at.
	unsigned long opt_args[5] = {~0UL, SOL_SOCKET, SO_RCVBUF, 0, static_cast<unsigned long>(-1L)};
	KT_EXPECT_EQ(sys_socketcall(14, opt_args), static_cast<long>(-EINVAL));
	// send and recv on a bad descriptor.
	KT_EXPECT_EQ(sys_send(-1, out, 1, 0), static_cast<long>(-EBADF));
	KT_EXPECT_EQ(sys_recv(-1, in, 1, 0), static_cast<long>(-EBADF));
	close_fd(sv[0]);
	close_fd(sv[1]);
}

namespace {

// A reader on another processor inside a read-side section, as a waker
// that found the socket's wait queue through its protocol side is.
struct QueueReader {
	const unsigned long *first_word;
	volatile int inside;
	volatile int released;
	volatile unsigned long seen;
	volatile int done;
};

int read_queue_after_release(void *arg)
{
	auto *r = static_cast<QueueReader *>(arg);
	rcu_read_lock();
	r->inside = 1;
	while (!r->released)
		cpu_relax();
	r->seen = READ_ONCE(*r->first_word);
	rcu_read_unlock();
	r->done = 1;
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace

// A released socket's wait queue stays as it was until the readers that
// may still be walking it have left their read-side sections.
KTEST(kernel_socket, a_released_sockets_wait_queue_outlives_its_readers)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs two online processors");
	KtestStayOnProcessor here;
	const int other = ktest_other_online_cpu(static_cast<int>(here.cpu()));
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &sock), 0);
	static QueueReader r;
	r = {};
	r.first_word = reinterpret_cast<const unsigned long *>(sock->wq);
	const unsigned long before = *r.first_word;
	struct task_struct *reader =
		ktest_start_bound_thread(read_queue_after_release, &r, "ktest_wq_reader", static_cast<unsigned int>(other));
	KT_ASSERT(!IS_ERR(reader));
	while (!r.inside)
		cpu_relax();
	sock_release(sock);
	r.released = 1;
	while (!r.done)
		cpu_relax();
	KT_EXPECT_EQ(r.seen, before);
	kthread_stop(reader);
	put_task_struct(reader);
}

namespace {

// A family kept in a module of its own: a module record that counts its
// references, and operations whose release says whether it ran.
struct held_family {
	struct module *mod = nullptr;
	int family = -1;
	int creates = 0;
	int releases = 0;
	int create_error = 0; // what create answers, 0 for a finished socket
};

constinit held_family held;

int held_release(struct socket *)
{
	++held.releases;
	return 0;
}

struct proto_ops held_ops = {
	.family = 0,
	.owner = nullptr,
	.release = held_release,
	.bind = sock_no_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = sock_no_getname,
	.poll = nullptr,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = sock_no_sendmsg,
	.recvmsg = sock_no_recvmsg,
};

// A failing create has already installed its operations: the creation
// must not let them release a socket they never finished.
int held_create(struct net *, struct socket *sock, int, int)
{
	++held.creates;
	sock->ops = &held_ops;
	return held.create_error;
}

struct net_proto_family held_pf = {0, held_create, nullptr};

} // namespace

// A socket holds the module of its operations from creation to release;
// the family's module is held only while the family creates; failures
// leave no reference and no socket counted behind.
KTEST(kernel_socket, a_sockets_module_is_held_until_its_release)
{
	TestModule owner;
	struct module *mod = owner.get();
	KT_ASSERT(mod);
	held = {};
	held.mod = mod;
	held_ops.owner = mod;
	held_pf.owner = mod;
	// Runs before the record is freed, on every way out.
	ScopeExit clear_owners([] {
		held_ops.owner = nullptr;
		held_pf.owner = nullptr;
	});
	// The highest free family number.
	for (int f = NPROTO - 1; f > AF_PACKET && held.family < 0; f--) {
		held_pf.family = f;
		if (sock_register(&held_pf) == 0)
			held.family = f;
	}
	if (held.family < 0)
		KT_SKIP("no free family number");
	ScopeExit unregister([] { sock_unregister(held.family); });
	held_ops.family = held.family;

	// A taken number is refused and the table stays.
	struct net_proto_family other = {held.family, held_create, nullptr};
	KT_EXPECT_EQ(sock_register(&other), -EEXIST);

	// Sockets that kernel threads of earlier tests closed are released
	// by the delayed final puts: let those land before counting.
	flush_delayed_fput();
	const int in_use = socket_in_use();
	struct socket *sock = nullptr;
	held.create_error = -EPROTONOSUPPORT;
	KT_EXPECT_EQ(sock_create_kern(held.family, SOCK_DGRAM, 0, &sock), -EPROTONOSUPPORT);
	KT_EXPECT_EQ(held.creates, 1);
	KT_EXPECT_EQ(held.releases, 0);
	KT_EXPECT_EQ(module_refcount(mod), 0UL);
	KT_EXPECT_EQ(socket_in_use(), in_use);

	held.create_error = 0;
	KT_ASSERT_EQ(sock_create_kern(held.family, SOCK_DGRAM, 0, &sock), 0);
	KT_EXPECT_EQ(held.creates, 2);
	KT_EXPECT(sock->ops == &held_ops);
	KT_EXPECT_EQ(module_refcount(mod), 1UL);
	KT_EXPECT_EQ(socket_in_use(), in_use + 1);
	sock_release(sock);
	KT_EXPECT_EQ(held.releases, 1);
	KT_EXPECT_EQ(module_refcount(mod), 0UL);
	KT_EXPECT_EQ(socket_in_use(), in_use);

	// A module on its way out makes no socket, and its create never runs.
	mod->state = MODULE_STATE_GOING;
	KT_EXPECT_EQ(sock_create_kern(held.family, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
	KT_EXPECT_EQ(held.creates, 2);
	KT_EXPECT_EQ(module_refcount(mod), 0UL);
	KT_EXPECT_EQ(socket_in_use(), in_use);
}

// Numbers out of range are refused before anything else is asked.
KTEST(kernel_socket, a_family_or_type_out_of_range_is_refused)
{
	struct socket *sock = nullptr;
	KT_EXPECT_EQ(sock_create_kern(NPROTO, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
	KT_EXPECT_EQ(sock_create_kern(255, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
	KT_EXPECT_EQ(sock_create_kern(-1, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
	KT_EXPECT_EQ(sock_create_kern(AF_UNIX, SOCK_MAX, 0, &sock), -EINVAL);
	KT_EXPECT_EQ(sock_create_kern(AF_UNIX, -1, 0, &sock), -EINVAL);
	KT_EXPECT(sock == nullptr);
}

// poll on a socket that can busy-poll says so in its answer, and makes one
// pass over the device queue only when the caller asked for one.
KTEST(kernel_socket, poll_says_when_a_socket_can_busy_poll)
{
	KtestBusyQueue device;
	KT_ASSERT(device.ready());
	ktest_busy_queue &q = device.queue();

	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock), 0);
	struct file *file = sock_alloc_file(sock, 0, nullptr);
	if (IS_ERR(file)) {
		sock_release(sock);
		KT_ASSERT(!IS_ERR(file));
	}
	ScopeExit close_file([file] { fput(file); });
	poll_table sample = {nullptr, POLLIN};
	poll_table busy = {nullptr, POLLIN | POLL_BUSY_FLAG};
	// A socket soundly says nothing of busy polling while a reschedule is
	// due: a poll that ended with one due is made again after it, and the
	// passes and packets it made are counted from that poll only.
	struct Outcome {
		unsigned int busy_flag;
		int passes;
		unsigned long packets;
	};
	auto poll_with = [&](poll_table *pt) {
		Outcome o = {};
		for (int i = 0; i < 100; i++) {
			cond_resched();
			const int passes = q.polls;
			const unsigned long packets = ktest_busy_poll_packets();
			o.busy_flag = file->f_op->poll(file, pt) & POLL_BUSY_FLAG;
			o.passes = q.polls - passes;
			o.packets = ktest_busy_poll_packets() - packets;
			if (!need_resched())
				break;
		}
		return o;
	};

	// Without a time set, or without a queue that fed it, no busy polling.
	KT_EXPECT_EQ(file->f_op->poll(file, &busy) & POLL_BUSY_FLAG, 0U);
	sock->sk->sk_ll_usec = 50;
	KT_EXPECT_EQ(file->f_op->poll(file, &busy) & POLL_BUSY_FLAG, 0U);
	sock->sk->sk_ll_usec = 0;
	sock->sk->sk_napi_id = q.napi.napi_id;
	KT_EXPECT_EQ(file->f_op->poll(file, &busy) & POLL_BUSY_FLAG, 0U);
	KT_EXPECT_EQ(q.polls, 0);

	// Both set: the flag comes back even when no busy pass was asked for.
	sock->sk->sk_ll_usec = 50;
	Outcome o = poll_with(&sample);
	KT_EXPECT_EQ(o.busy_flag, POLL_BUSY_FLAG);
	KT_EXPECT_EQ(o.passes, 0);
	o = poll_with(nullptr);
	KT_EXPECT_EQ(o.busy_flag, POLL_BUSY_FLAG);
	KT_EXPECT_EQ(o.passes, 0);

	// Asked for: one pass, its packets counted; a locked queue counts none.
	q.answer = 3;
	o = poll_with(&busy);
	KT_EXPECT_EQ(o.busy_flag, POLL_BUSY_FLAG);
	KT_EXPECT_EQ(o.passes, 1);
	KT_EXPECT_EQ(o.packets, 3UL);
	q.answer = -1;
	o = poll_with(&busy);
	KT_EXPECT_EQ(o.passes, 1);
	KT_EXPECT_EQ(o.packets, 0UL);

	// A queue that has gone is skipped.
	sock->sk->sk_napi_id = 0xFFFFFFF0U;
	o = poll_with(&busy);
	KT_EXPECT_EQ(o.busy_flag, POLL_BUSY_FLAG);
	KT_EXPECT_EQ(o.passes, 0);
	sock->sk->sk_napi_id = 0;
}
