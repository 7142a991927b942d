// Busy polling from the reader's side: select and poll spin over a socket
// whose device queue can be busy-polled while "busy_poll" is set, and stop
// when a packet is ready or the time is over; a datagram receive polls the
// queue before it gives up or sleeps; with the times at 0 nothing spins.
//
// No transport records a receive queue on its sockets here, so the cases
// set sk_napi_id by hand to a test queue on a test device whose busy-poll
// operation counts its calls and, on a chosen call, delivers a packet to
// the socket as a driver's would. A thread on another processor stands by
// to wake the reader should it sleep, so that a spin cut short ends the
// case instead of hanging it.
#include <varno/busy_poll.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/ktest_busy_poll.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/datagram.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/socket.h>

namespace {

using busy_queue = ktest_busy_queue;

// The global busy-poll times, put back to 0 however a case ends.
class BusyTimes {
public:
	[[nodiscard]] BusyTimes(int poll, int read)
	{
		WRITE_ONCE(sysctl_net_busy_poll, poll);
		WRITE_ONCE(sysctl_net_busy_read, read);
	}
	~BusyTimes()
	{
		WRITE_ONCE(sysctl_net_busy_poll, 0);
		WRITE_ONCE(sysctl_net_busy_read, 0);
	}
	BusyTimes(const BusyTimes &) = delete;
	BusyTimes &operator=(const BusyTimes &) = delete;
};

// The test device with its queue in the identifier hash, and a local
// datagram socket with a descriptor, taken apart in reverse order.
class BusySocket {
public:
	[[nodiscard]] BusySocket()
	{
		if (!device_.ready())
			return;
		if (sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock_))
			return;
		struct file *file = sock_alloc_file(sock_, 0, nullptr);
		if (IS_ERR(file)) {
			sock_release(sock_);
			sock_ = nullptr;
			return;
		}
		file_ = file;
		fd_ = get_unused_fd_flags(O_CLOEXEC);
		if (fd_ < 0)
			return;
		fd_install(static_cast<unsigned int>(fd_), file_);
		device_.queue().sk = sock_->sk;
	}
	~BusySocket()
	{
		if (q_.sk)
			skb_queue_purge(&q_.sk->sk_receive_queue);
		if (fd_ >= 0)
			sys_close(static_cast<unsigned int>(fd_));
		else if (file_)
			fput(file_);
		flush_delayed_fput();
	}
	BusySocket(const BusySocket &) = delete;
	BusySocket &operator=(const BusySocket &) = delete;

	bool ready() const { return q_.sk != nullptr; }
	busy_queue &queue() { return q_; }
	struct sock *sk() { return q_.sk; }
	int fd() const { return fd_; }
	// The socket can busy-poll the test queue for usec microseconds.
	void feed_from_queue(unsigned int usec)
	{
		q_.sk->sk_napi_id = device_.napi_id();
		q_.sk->sk_ll_usec = usec;
	}
	// Back to a count of 0, with what the queue does on its calls.
	void reset(int deliver_at, int answer = 0)
	{
		skb_queue_purge(&q_.sk->sk_receive_queue);
		q_.polls = 0;
		q_.deliver_at = deliver_at;
		q_.answer = answer;
	}

private:
	// Taken apart after the socket, which may still point at its queue.
	KtestBusyQueue device_;
	busy_queue &q_ = device_.queue();
	struct socket *sock_ = nullptr;
	struct file *file_ = nullptr;
	int fd_ = -1;
};

// Stands by on another processor while the reader waits: once the reader
// sleeps on the socket's wait queue it notes the number of busy polls
// made, delivers one packet and so wakes the reader.
class StandBy {
public:
	[[nodiscard]] StandBy(busy_queue *q, unsigned int cpu) : q_(q), reader_(current)
	{
		struct task_struct *t = ktest_start_bound_thread(run, this, "busy-standby", cpu);
		if (!IS_ERR(t))
			task_ = t;
	}
	~StandBy()
	{
		if (!task_)
			return;
		WRITE_ONCE(stop_, true);
		kthread_stop(task_);
		put_task_struct(task_);
	}
	StandBy(const StandBy &) = delete;
	StandBy &operator=(const StandBy &) = delete;

	bool started() const { return task_ != nullptr; }
	// Whether the reader slept, and how many busy polls it had made then.
	bool woke() const { return READ_ONCE(woke_); }
	int polls_at_sleep() const { return polls_at_sleep_; }

private:
	bool reader_asleep() const
	{
		return READ_ONCE(reader_->state) == TASK_INTERRUPTIBLE && waitqueue_active(&q_->sk->sk_wq->wait);
	}
	static int run(void *data)
	{
		auto *s = static_cast<StandBy *>(data);
		ktest_wait_until([s] { return READ_ONCE(s->stop_) || s->reader_asleep(); });
		if (!READ_ONCE(s->stop_)) {
			s->polls_at_sleep_ = READ_ONCE(s->q_->polls);
			WRITE_ONCE(s->woke_, true);
			ktest_deliver_one(s->q_->sk);
		}
		ktest_sleep_until_stopped();
		return 0;
	}

	busy_queue *q_;
	struct task_struct *reader_;
	struct task_struct *task_ = nullptr;
	bool stop_ = false;
	bool woke_ = false;
	int polls_at_sleep_ = 0;
};

// The reader, kept on its processor so that the stand-by thread on
// another never competes with its spin for one, with its own descriptors,
// "busy_poll" at busy_poll ("busy_read" at 0) and the busy socket, which
// can busy-poll the test queue for usec microseconds.
class BusyReader {
public:
	[[nodiscard]] BusyReader(int busy_poll, unsigned int usec)
		: other_(ktest_other_online_cpu(static_cast<int>(stay_.cpu()))), times_(busy_poll, 0)
	{
		if (socket_.ready())
			socket_.feed_from_queue(usec);
	}
	BusyReader(const BusyReader &) = delete;
	BusyReader &operator=(const BusyReader &) = delete;

	bool two_processors() const { return other_ >= 0 && stay_.pinned(); }
	bool ready() const { return socket_.ready(); }
	// The stand-by thread's processor.
	unsigned int other() const { return static_cast<unsigned int>(other_); }
	BusySocket &socket() { return socket_; }

private:
	KtestStayOnProcessor stay_;
	const int other_;
	KtestPrivateFiles files_;
	BusySocket socket_;
	BusyTimes times_;
};

// A reader spin that a reschedule cut short is sound behaviour, but shows
// nothing: such runs are made again until one is clean. On a loaded host
// reschedules come often; the bound is only against a run that never can.
constexpr int attempts = 100;

int poll_for_input(int fd, short *revents)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	const int n = do_sys_poll(&pfd, 1, nullptr);
	*revents = pfd.revents;
	return n;
}

int select_for_input(int fd, unsigned long *ready)
{
	unsigned long in[1] = {1UL << fd};
	const int n = core_sys_select(fd + 1, in, nullptr, nullptr, nullptr);
	*ready = in[0];
	return n;
}

// Waits for input on fd through select or poll; the number ready.
int wait_for_input(int fd, bool use_select)
{
	if (use_select) {
		unsigned long ready = 0;
		return select_for_input(fd, &ready);
	}
	short revents = 0;
	return poll_for_input(fd, &revents);
}

// What a read made with the stand-by ready returned, and what the
// stand-by saw: whether it had to wake the reader, and the number of busy
// polls made by then.
template <typename Got>
struct StandByRun {
	bool started = false;
	Got got{};
	bool woke = false;
	int polls_at_sleep = 0;
};

// Runs read with the stand-by ready on processor other, which is stopped
// before the run is looked at.
template <typename Read>
auto with_standby(BusySocket &bs, unsigned int other, Read read) -> StandByRun<decltype(read())>
{
	StandByRun<decltype(read())> run;
	StandBy standby(&bs.queue(), other);
	run.started = standby.started();
	if (!run.started)
		return run;
	run.got = read();
	run.woke = standby.woke();
	run.polls_at_sleep = standby.polls_at_sleep();
	return run;
}

// Runs read, with the queue set to deliver on call deliver_at and the
// stand-by ready on processor other, until a run ends without the
// stand-by's packet; check sees each run's answer and whether the queue
// alone brought it.
template <typename Read, typename Check>
void until_the_queue_answers(struct ktest *__kt, BusySocket &bs, unsigned int other, int deliver_at, Read read,
			     Check check)
{
	bool clean = false;
	for (int i = 0; i < attempts && !clean; i++) {
		bs.reset(deliver_at);
		const auto run = with_standby(bs, other, read);
		KT_ASSERT(run.started);
		clean = !run.woke;
		check(run.got, clean);
	}
	KT_EXPECT(clean);
}

} // namespace

// With "busy_poll" set, poll and select do not sleep while nothing is
// ready: they pass again and again, each pass a busy poll of the queue,
// until the poll brings a packet; the bit never reaches user space.
KTEST(busy_poll, select_and_poll_spin_until_the_queue_brings_a_packet)
{
	// "busy_poll" far longer than any case: the packet ends each spin.
	BusyReader reader(1000 * 1000 * 1000, 50);
	if (!reader.two_processors())
		KT_SKIP("needs a second processor for the stand-by thread");
	KT_ASSERT(reader.ready());
	BusySocket &bs = reader.socket();
	const unsigned int other = reader.other();
	constexpr int deliver_at = 6;

	unsigned long before = 0;
	short revents = 0;
	until_the_queue_answers(
		KT_CURRENT, bs, other, deliver_at,
		[&] {
			before = ktest_busy_poll_packets();
			return poll_for_input(bs.fd(), &revents);
		},
		[&](int n, bool clean) {
			KT_EXPECT_EQ(n, 1);
			KT_EXPECT_EQ(static_cast<unsigned int>(revents), POLLIN);
			if (clean) {
				KT_EXPECT_EQ(bs.queue().polls, deliver_at);
				KT_EXPECT_EQ(ktest_busy_poll_packets(), before + 1);
			}
		});

	unsigned long ready = 0;
	until_the_queue_answers(
		KT_CURRENT, bs, other, deliver_at,
		[&] { return select_for_input(bs.fd(), &ready); },
		[&](int n, bool clean) {
			KT_EXPECT_EQ(n, 1);
			KT_EXPECT_EQ(ready, 1UL << bs.fd());
			if (clean)
				KT_EXPECT_EQ(bs.queue().polls, deliver_at);
		});
}

// A spin lasts "busy_poll" microseconds from its first pass and then the
// call sleeps; the passes after the spin ask for no busy poll, so the
// wake-up's pass polls the queue no more.
KTEST(busy_poll, select_and_poll_stop_spinning_at_the_end_time)
{
	// Several ticks, so that a spin that stopped early cannot pass for one
	// that lasted.
	constexpr int budget = 20000;
	BusyReader reader(budget, 50);
	if (!reader.two_processors())
		KT_SKIP("needs a second processor for the stand-by thread");
	KT_ASSERT(reader.ready());
	BusySocket &bs = reader.socket();
	const unsigned int other = reader.other();

	for (int pass = 0; pass < 2; pass++) {
		const bool use_select = pass == 1;
		bool clean = false;
		for (int i = 0; i < attempts && !clean; i++) {
			bs.reset(0);
			const auto run = with_standby(bs, other, [&] { return wait_for_input(bs.fd(), use_select); });
			KT_ASSERT(run.started);
			const int polls_at_sleep = run.polls_at_sleep;
			// Nothing but the stand-by's packet ends the call, and no
			// poll comes after the reader slept.
			KT_ASSERT(run.woke);
			KT_EXPECT_EQ(run.got, 1);
			KT_EXPECT_EQ(bs.queue().polls, polls_at_sleep);
			// A run whose spin a due reschedule cut short, or kept from
			// starting, is made again.
			busy_queue &q = bs.queue();
			clean = polls_at_sleep > 1 && q.last_us - q.first_us >= static_cast<u64>(budget / 2);
		}
		KT_EXPECT(clean);
	}
}

// With "busy_poll" at 0 the key never asks for a busy poll, however ready
// the socket is to make one.
KTEST(busy_poll, nothing_spins_with_the_times_at_zero)
{
	BusyReader reader(0, 50);
	if (!reader.two_processors())
		KT_SKIP("needs a second processor for the stand-by thread");
	KT_ASSERT(reader.ready());
	BusySocket &bs = reader.socket();
	const unsigned int other = reader.other();

	for (int pass = 0; pass < 2; pass++) {
		const bool use_select = pass == 1;
		bs.reset(0);
		const auto run = with_standby(bs, other, [&] { return wait_for_input(bs.fd(), use_select); });
		KT_ASSERT(run.started);
		KT_EXPECT(run.woke);
		KT_EXPECT_EQ(run.got, 1);
		KT_EXPECT_EQ(bs.queue().polls, 0);
	}

	// A socket made while "busy_read" is 0 has no busy-read time: its
	// receive does not poll the queue either.
	struct socket *plain = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &plain), 0);
	ScopeExit release([plain] { sock_release(plain); });
	KT_EXPECT_EQ(plain->sk->sk_ll_usec, 0U);
	plain->sk->sk_napi_id = bs.queue().napi.napi_id;
	bs.reset(1);
	int err = 0;
	KT_EXPECT(skb_recv_datagram(plain->sk, 0, 1, &err) == nullptr);
	KT_EXPECT_EQ(err, -EAGAIN);
	KT_EXPECT_EQ(bs.queue().polls, 0);
}

// A new socket takes "busy_read" as its busy-read time.
KTEST(busy_poll, a_new_socket_starts_with_the_busy_read_time)
{
	BusyTimes times(0, 120);
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	KT_EXPECT_EQ(sock->sk->sk_ll_usec, 120U);
	KT_EXPECT_EQ(sock->sk->sk_napi_id, 0U);
}

// A datagram receive that finds nothing polls the queue before it sleeps,
// until the poll brings a packet; without waiting it polls once; a queue
// that fails for good ends the spin at once.
KTEST(busy_poll, a_datagram_receive_polls_the_queue_before_it_sleeps)
{
	// A busy-read time far longer than any case: the packet ends the spin.
	BusyReader reader(0, 1000 * 1000 * 1000);
	if (!reader.two_processors())
		KT_SKIP("needs a second processor for the stand-by thread");
	KT_ASSERT(reader.ready());
	BusySocket &bs = reader.socket();
	const unsigned int other = reader.other();
	struct sock *sk = bs.sk();
	constexpr int deliver_at = 4;

	int err = 0;
	until_the_queue_answers(
		KT_CURRENT, bs, other, deliver_at,
		[&] { return skb_recv_datagram(sk, 0, 0, &err); },
		[&](struct sk_buff *skb, bool clean) {
			KT_ASSERT(skb != nullptr);
			KT_EXPECT_EQ(skb->len, 1U);
			kfree_skb(skb);
			if (clean)
				KT_EXPECT_EQ(bs.queue().polls, deliver_at);
		});

	// The runs below each expect one busy poll; a run that made none
	// because a reschedule was due (sound, and shows nothing) is made
	// again, a few times at most.
	auto polled_once = [&](auto run) {
		for (int i = 0; i < attempts; i++) {
			if (run())
				return true;
		}
		return false;
	};

	// Without waiting: one call; a packet it brings is returned at once.
	KT_EXPECT(polled_once([&] {
		bs.reset(0);
		KT_EXPECT(skb_recv_datagram(sk, 0, 1, &err) == nullptr);
		KT_EXPECT_EQ(err, -EAGAIN);
		return bs.queue().polls == 1;
	}));
	KT_EXPECT(polled_once([&] {
		bs.reset(1);
		struct sk_buff *skb = skb_recv_datagram(sk, 0, 1, &err);
		if (!skb)
			return false;
		kfree_skb(skb);
		return bs.queue().polls == 1;
	}));

	// -1: the queue cannot be busy-polled; the reader sleeps after one
	// call and is woken by the stand-by's packet.
	KT_EXPECT(polled_once([&] {
		bs.reset(0, -1);
		const auto run = with_standby(bs, other, [&] { return skb_recv_datagram(sk, 0, 0, &err); });
		if (!run.started)
			return false;
		KT_EXPECT(run.woke);
		KT_EXPECT(run.got != nullptr);
		kfree_skb(run.got);
		return run.polls_at_sleep == 1 && bs.queue().polls == 1;
	}));

	// A peek past everything queued finds nothing however full the queue
	// is: the queue is polled once and the reader sleeps, rather than
	// spinning on a queue that is not empty; the stand-by's packet is the
	// one the peek then finds.
	KT_EXPECT(polled_once([&] {
		bs.reset(0);
		ktest_deliver_one(sk);
		int peeked = 0;
		int off = 1;
		const auto run =
			with_standby(bs, other, [&] { return __skb_recv_datagram(sk, MSG_PEEK, &peeked, &off, &err); });
		if (!run.started)
			return false;
		KT_EXPECT(run.woke);
		struct sk_buff *skb = run.got;
		if (!skb)
			return false;
		KT_EXPECT(skb == skb_peek_tail(&sk->sk_receive_queue));
		KT_EXPECT_EQ(off, 0);
		// The peeked packet stays queued, with the one delivered first:
		// both go before the next run.
		kfree_skb(skb);
		skb_queue_purge(&sk->sk_receive_queue);
		return run.polls_at_sleep == 1 && bs.queue().polls == 1;
	}));
}
