// Audit record delivery: to a daemon registered over NETLINK_AUDIT, in
// order; to the kernel log and the hold queue without one; the hold queue
// flushed to the next daemon; a daemon whose socket went; the rate limit,
// the backlog limit and the count of lost records.
#include "audit.h"

#include <varno/errno.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_socket.h>
#include <varno/ktest_wait.h>
#include <varno/mutex.h>
#include <varno/net.h>
#include <varno/netlink.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <uapi/varno/audit.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/socket.h>

namespace {

// The record path's settings as the test found them, put back when it
// ends; every line printed meanwhile reaches the log.
struct AuditSettingsGuard {
	KtestPrintkUnlimitedGuard printk_all;
	int enabled = audit_enabled, def = audit_default, failure = audit_failure;
	unsigned int rate = audit_rate_limit, backlog = audit_backlog_limit;
	AuditSettingsGuard() = default;
	AuditSettingsGuard(const AuditSettingsGuard &) = delete;
	AuditSettingsGuard &operator=(const AuditSettingsGuard &) = delete;
	~AuditSettingsGuard()
	{
		MutexGuard cmd(audit_cmd_mutex);
		audit_pid = 0;
		audit_sock = nullptr;
		audit_nlk_portid = 0;
		audit_enabled = enabled;
		audit_default = def;
		audit_failure = failure;
		audit_rate_limit = rate;
		audit_backlog_limit = backlog;
	}
};

// A daemon's socket made in the kernel: it sends control messages to the
// kernel and reads what comes back. Receives wait for a message; the
// socket's receive time-out only turns a fault into a failure.
class AuditTestDaemon {
public:
	AuditTestDaemon()
	{
		if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_AUDIT, &sock_))
			return;
		struct sockaddr_nl me = {};
		me.nl_family = AF_NETLINK;
		auto *addr = reinterpret_cast<struct sockaddr *>(&me);
		int len = sizeof(me);
		if (kernel_bind(sock_, addr, sizeof(me)) || kernel_getsockname(sock_, addr, &len))
			return;
		portid_ = me.nl_pid;
		sock_->sk->sk_rcvtimeo = KTEST_WAIT_LIMIT;
		ok_ = true;
	}
	AuditTestDaemon(const AuditTestDaemon &) = delete;
	AuditTestDaemon &operator=(const AuditTestDaemon &) = delete;
	~AuditTestDaemon() { release(); }

	bool ok() const { return ok_; }
	u32 portid() const { return portid_; }

	// Closes the socket, as a daemon that died would.
	void release()
	{
		if (sock_)
			sock_release(sock_);
		sock_ = nullptr;
	}

	// Sends one message asking for an acknowledgement and returns the
	// error it carries; records that arrive first are skipped.
	int request(int type, const void *payload, size_t len)
	{
		struct {
			struct nlmsghdr nlh;
			char data[64];
		} req = {};
		if (len > sizeof(req.data))
			return -EMSGSIZE;
		req.nlh.nlmsg_len = static_cast<u32>(NLMSG_HDRLEN + len);
		req.nlh.nlmsg_type = static_cast<u16>(type);
		req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		req.nlh.nlmsg_seq = ++seq_;
		memcpy(req.data, payload, len);
		struct sockaddr_nl kernel = {};
		kernel.nl_family = AF_NETLINK;
		struct msghdr msg = {};
		msg.msg_name = &kernel;
		msg.msg_namelen = sizeof(kernel);
		struct kvec vec = {&req, req.nlh.nlmsg_len};
		const int sent = kernel_sendmsg(sock_, &msg, &vec, 1, vec.iov_len);
		if (sent < 0)
			return sent;
		for (;;) {
			const struct nlmsghdr *nlh = receive();
			if (!nlh)
				return -ETIMEDOUT;
			if (nlh->nlmsg_type == NLMSG_ERROR && nlh->nlmsg_seq == seq_)
				return static_cast<const struct nlmsgerr *>(nlmsg_data(nlh))->error;
			// kauditd may deliver a record before the acknowledgement
			// of the request that caused it: it is kept for later.
			if (nlh->nlmsg_type != NLMSG_ERROR && saved_count_ < saved_max) {
				saved_types_[saved_count_] = nlh->nlmsg_type;
				strlcpy(saved_[saved_count_++], text_, sizeof(saved_[0]));
			}
		}
	}

	int register_self()
	{
		struct audit_status s = {};
		s.mask = AUDIT_STATUS_PID;
		s.pid = static_cast<u32>(task_tgid_vnr(current));
		return request(AUDIT_SET, &s, sizeof(s));
	}

	// The next record that holds text, or none when nothing came.
	bool next_record_with(const char *text, int *type = nullptr)
	{
		// Records kept while waiting for an acknowledgement come first.
		while (saved_count_) {
			const int saved_type = saved_types_[0];
			strlcpy(text_, saved_[0], sizeof(text_));
			saved_count_--;
			memmove(saved_[0], saved_[1], sizeof(saved_[0]) * saved_count_);
			memmove(&saved_types_[0], &saved_types_[1], sizeof(saved_types_[0]) * saved_count_);
			if (strstr(text_, text)) {
				if (type)
					*type = saved_type;
				return true;
			}
		}
		for (;;) {
			const struct nlmsghdr *nlh = receive();
			if (!nlh)
				return false;
			if (nlh->nlmsg_type == NLMSG_ERROR || nlh->nlmsg_type == NLMSG_DONE)
				continue;
			if (strstr(text_, text)) {
				if (type)
					*type = nlh->nlmsg_type;
				return true;
			}
		}
	}

	const char *last_text() const { return text_; }

	void set_rcvbuf(int bytes) { sock_->sk->sk_rcvbuf = bytes; }

private:
	// One datagram; a record's text is copied out with a NUL after it.
	const struct nlmsghdr *receive()
	{
		struct msghdr msg = {};
		struct kvec vec = {buf_, sizeof(buf_)};
		const int n = kernel_recvmsg(sock_, &msg, &vec, 1, sizeof(buf_), 0);
		if (n < static_cast<int>(NLMSG_HDRLEN))
			return nullptr;
		const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(buf_);
		// A record's length field counts its text alone.
		size_t text_len = static_cast<size_t>(n) - NLMSG_HDRLEN;
		if (nlh->nlmsg_type != NLMSG_ERROR && nlh->nlmsg_len < text_len)
			text_len = nlh->nlmsg_len;
		if (text_len >= sizeof(text_))
			text_len = sizeof(text_) - 1;
		memcpy(text_, buf_ + NLMSG_HDRLEN, text_len);
		text_[text_len] = '\0';
		return nlh;
	}

	struct socket *sock_ = nullptr;
	u32 portid_ = 0;
	u32 seq_ = 0;
	bool ok_ = false;
	char buf_[2048] = {};
	char text_[2048] = {};
	static constexpr int saved_max = 16;
	char saved_[saved_max][512] = {};
	int saved_types_[saved_max] = {};
	int saved_count_ = 0;
};

// Takes back the records a test left on the hold queue, newest first.
void drop_held_since(u32 before)
{
	while (skb_queue_len(&audit_skb_hold_queue) > before) {
		struct sk_buff *skb = skb_dequeue_tail(&audit_skb_hold_queue);
		if (!skb)
			break;
		kfree_skb(skb);
	}
}

} // namespace

KTEST(audit_delivery, records_reach_the_registered_daemon_in_order)
{
	AuditSettingsGuard settings;
	AuditTestDaemon daemon;
	KT_ASSERT(daemon.ok());
	KT_ASSERT_EQ(daemon.register_self(), 0);
	KT_EXPECT_EQ(audit_pid, task_tgid_vnr(current));
	KT_EXPECT_EQ(audit_nlk_portid, daemon.portid());
	KT_EXPECT(kauditd_task != nullptr);
	const int printed = ktest_log_count("delivery_order_marker");
	for (int i = 0; i < 3; i++)
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "delivery_order_marker n=%d", i);
	for (int i = 0; i < 3; i++) {
		char want[40];
		scnprintf(want, sizeof(want), "delivery_order_marker n=%d", i);
		int type = 0;
		KT_ASSERT(daemon.next_record_with("delivery_order_marker", &type));
		KT_EXPECT(strstr(daemon.last_text(), want) != nullptr);
		KT_EXPECT_EQ(type, AUDIT_KERNEL);
		// The text starts with the time stamp.
		KT_EXPECT(strncmp(daemon.last_text(), "audit(", 6) == 0);
	}
	// A daemon's records do not go to the log.
	KT_EXPECT_EQ(ktest_log_count("delivery_order_marker"), printed);
}

KTEST(audit_delivery, status_changes_are_checked_and_only_the_daemon_unregisters)
{
	AuditSettingsGuard settings;
	AuditTestDaemon daemon;
	KT_ASSERT(daemon.ok());
	struct audit_status s = {};
	s.mask = AUDIT_STATUS_BACKLOG_WAIT_TIME;
	s.backlog_wait_time = 100;
	// The wait time is the last word: a short payload cannot carry it.
	KT_EXPECT_EQ(daemon.request(AUDIT_SET, &s, 36), -EINVAL);
	s.backlog_wait_time = 150001;
	KT_EXPECT_EQ(daemon.request(AUDIT_SET, &s, sizeof(s)), -EINVAL);
	const u32 wait_was = audit_backlog_wait_time_configured;
	s.backlog_wait_time = 150000;
	KT_EXPECT_EQ(daemon.request(AUDIT_SET, &s, sizeof(s)), 0);
	KT_EXPECT_EQ(audit_backlog_wait_time_configured, 150000U);
	s.backlog_wait_time = wait_was;
	KT_EXPECT_EQ(daemon.request(AUDIT_SET, &s, sizeof(s)), 0);
	s = {};
	s.mask = AUDIT_STATUS_ENABLED;
	s.enabled = 3;
	KT_EXPECT_EQ(daemon.request(AUDIT_SET, &s, sizeof(s)), -EINVAL);
	s.mask = AUDIT_STATUS_FAILURE;
	s.failure = 3;
	KT_EXPECT_EQ(daemon.request(AUDIT_SET, &s, sizeof(s)), -EINVAL);
	// Someone else's daemon cannot be unregistered (its records meanwhile
	// come to this socket).
	KT_ASSERT_EQ(daemon.register_self(), 0);
	{
		MutexGuard cmd(audit_cmd_mutex);
		audit_pid = task_tgid_vnr(current) + 100000;
	}
	s = {};
	s.mask = AUDIT_STATUS_PID;
	KT_EXPECT_EQ(daemon.request(AUDIT_SET, &s, sizeof(s)), -EACCES);
	KT_EXPECT_EQ(daemon.register_self(), 0);
	KT_EXPECT_EQ(daemon.request(AUDIT_SET, &s, sizeof(s)), 0);
	KT_EXPECT_EQ(audit_pid, 0);
	// Old rule messages and unknown types.
	KT_EXPECT_EQ(daemon.request(AUDIT_ADD, nullptr, 0), -EOPNOTSUPP);
	KT_EXPECT_EQ(daemon.request(1099, nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(daemon.request(AUDIT_ADD_RULE, nullptr, 0), -EINVAL);
}

KTEST(audit_delivery, without_a_daemon_records_are_printed_and_held_only_when_enabled_at_boot)
{
	AuditSettingsGuard settings;
	const u32 held = skb_queue_len(&audit_skb_hold_queue);
	audit_default = 0;
	const int printed = ktest_log_count("): hold_marker_a");
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "hold_marker_a");
	KT_EXPECT_EQ(ktest_log_count("): hold_marker_a"), printed + 1);
	KT_EXPECT_EQ(skb_queue_len(&audit_skb_hold_queue), held);
	audit_default = 1;
	audit_backlog_limit = held + 2;
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "hold_marker_b");
	// An end-of-event record is held but not printed.
	const int eoe = ktest_log_count("audit: type=1320 ");
	audit_log(nullptr, GFP_KERNEL, AUDIT_EOE, "hold_marker_c");
	KT_EXPECT_EQ(ktest_log_count("audit: type=1320 "), eoe);
	KT_EXPECT_EQ(skb_queue_len(&audit_skb_hold_queue), held + 2);
	// The hold queue is bounded by the backlog limit.
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "hold_marker_d");
	KT_EXPECT_EQ(skb_queue_len(&audit_skb_hold_queue), held + 2);
	drop_held_since(held);
}

KTEST(audit_delivery, held_records_go_first_to_the_next_daemon)
{
	AuditSettingsGuard settings;
	// Records held before this test stay in front of the test's own ones.
	audit_default = 1;
	audit_backlog_limit = 0;
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "held_first_marker");
	AuditTestDaemon daemon;
	KT_ASSERT(daemon.ok());
	KT_ASSERT_EQ(daemon.register_self(), 0);
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "held_after_marker");
	KT_ASSERT(daemon.next_record_with("_marker"));
	// Older held records may come first; the test's held one precedes
	// the one logged after the registration.
	while (strstr(daemon.last_text(), "held_first_marker") == nullptr) {
		KT_ASSERT(strstr(daemon.last_text(), "held_after_marker") == nullptr);
		KT_ASSERT(daemon.next_record_with("_marker"));
	}
	KT_ASSERT(daemon.next_record_with("held_after_marker"));
}

KTEST(audit_delivery, a_daemon_whose_socket_closed_is_dropped_and_its_record_held)
{
	AuditSettingsGuard settings;
	audit_default = 1;
	audit_backlog_limit = 0;
	AuditTestDaemon daemon;
	KT_ASSERT(daemon.ok());
	KT_ASSERT_EQ(daemon.register_self(), 0);
	const int pid = audit_pid;
	char gone[64];
	scnprintf(gone, sizeof(gone), "audit: *NO* daemon at audit_pid=%d", pid);
	const int gone0 = ktest_log_count(gone);
	const unsigned int lost = audit_lost_count();
	const u32 held = skb_queue_len(&audit_skb_hold_queue);
	daemon.release();
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "orphan_marker");
	KT_ASSERT(ktest_wait_bounded([] { return audit_pid == 0; }));
	KT_ASSERT(ktest_wait_bounded([&] { return skb_queue_len(&audit_skb_hold_queue) > held; }));
	KT_EXPECT_EQ(ktest_log_count(gone), gone0 + 1);
	KT_EXPECT(audit_lost_count() > lost);
	KT_EXPECT(audit_sock == nullptr);
	drop_held_since(held);
}

KTEST(audit_delivery, rate_limit_loses_records_and_counts_them)
{
	AuditSettingsGuard settings;
	audit_default = 0;
	audit_rate_limit = 2;
	const unsigned int lost = audit_lost_count();
	const int printed = ktest_log_count("): rate_marker");
	int sent = 0;
	// Within one window at most the limit passes; the loop ends on the
	// first loss, which a burst within one second always reaches.
	while (audit_lost_count() == lost && sent < 100000) {
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "rate_marker");
		sent++;
	}
	KT_EXPECT(audit_lost_count() > lost);
	KT_EXPECT_EQ(ktest_log_count("): rate_marker"), printed + sent - 1);
}

KTEST(audit_delivery, backlog_overflow_of_an_atomic_caller_is_lost_with_a_warning)
{
	AuditSettingsGuard settings;
	AuditTestDaemon daemon;
	KT_ASSERT(daemon.ok());
	KT_ASSERT_EQ(daemon.register_self(), 0);
	// With one record unread the daemon's socket is full: kauditd waits
	// for room with the next, and the queue behind it grows.
	daemon.set_rcvbuf(1);
	audit_backlog_limit = 1;
	const unsigned int lost = audit_lost_count();
	const int warned = ktest_log_count("audit: audit_backlog=");
	const int reported = ktest_log_count("audit: backlog limit exceeded");
	int sent = 0;
	while (audit_lost_count() == lost && sent < 1000) {
		audit_log(nullptr, GFP_ATOMIC, AUDIT_KERNEL, "backlog_marker");
		sent++;
	}
	const unsigned int lost_now = audit_lost_count() - lost;
	KT_EXPECT(lost_now > 0);
	// At most one past the limit plus the reserve wait besides the two
	// kauditd holds (one unread, one waiting for room).
	KT_EXPECT(sent - static_cast<int>(lost_now) <= 1 + 5 + 1 + 2);
	KT_EXPECT_EQ(ktest_log_count("audit: audit_backlog="), warned + 1);
	KT_EXPECT_EQ(ktest_log_count("audit: backlog limit exceeded"), reported + 1);
	// Reading makes room: every record that was not lost arrives.
	audit_backlog_limit = 0;
	for (int i = 0; i < sent - static_cast<int>(lost_now); i++)
		KT_ASSERT(daemon.next_record_with("backlog_marker"));
	KT_ASSERT(ktest_wait_bounded([] { return skb_queue_len(&audit_skb_queue) == 0; }));
}

KTEST(audit_delivery, failure_policy_of_a_lost_record)
{
	AuditSettingsGuard settings;
	audit_rate_limit = 0; // every loss is reported
	const struct {
		int failure;
		bool logged;
	} cases[] = {
		{0, false},
		{1, true},
		// Halting needs a registered daemon: without one nothing happens.
		{2, false},
	};
	for (const auto &c : cases) {
		audit_failure = c.failure;
		const unsigned int lost = audit_lost_count();
		const int reports = ktest_log_count("audit: audit_lost=");
		const int logged = ktest_log_count("audit: policy_marker");
		audit_log_lost("policy_marker");
		KT_EXPECT_EQ(audit_lost_count(), lost + 1);
		KT_EXPECT_EQ(ktest_log_count("audit: audit_lost="), reports + 1);
		KT_EXPECT_EQ(ktest_log_count("audit: policy_marker"), logged + (c.logged ? 1 : 0));
	}
}

KTEST(audit_delivery, lost_records_are_reported_once_a_second_under_a_rate_limit)
{
	AuditSettingsGuard settings;
	audit_failure = 1;
	audit_rate_limit = 1000000;
	// The first report may be due; within a second of it, no other is.
	const unsigned long start = jiffies;
	audit_log_lost("window_marker");
	const int reports = ktest_log_count("audit: window_marker");
	const unsigned int lost = audit_lost_count();
	audit_log_lost("window_marker");
	audit_log_lost("window_marker");
	const bool one_window = jiffies - start < 250;
	KT_EXPECT_EQ(audit_lost_count(), lost + 2);
	if (one_window)
		KT_EXPECT_EQ(ktest_log_count("audit: window_marker"), reports);
	else
		KT_EXPECT(ktest_log_count("audit: window_marker") <= reports + 2);
}

namespace {
struct SleepingProducer {
	atomic_t done = ATOMIC_INIT(0);
};

int sleeping_producer(void *arg)
{
	auto *p = static_cast<SleepingProducer *>(arg);
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "sleeper_marker");
	atomic_set(&p->done, 1);
	return 0;
}
} // namespace

KTEST(audit_delivery, a_producer_that_may_sleep_waits_for_room_instead_of_losing)
{
	AuditSettingsGuard settings;
	AuditTestDaemon daemon;
	KT_ASSERT(daemon.ok());
	KT_ASSERT_EQ(daemon.register_self(), 0);
	daemon.set_rcvbuf(1);
	audit_backlog_limit = 1;
	const unsigned int lost = audit_lost_count();
	// The daemon's own records may go past the limit: kauditd stalls on
	// the full socket with the queue above the limit behind it.
	for (int i = 0; i < 4; i++)
		audit_log(nullptr, GFP_ATOMIC, AUDIT_KERNEL, "room_marker");
	static SleepingProducer producer;
	atomic_set(&producer.done, 0);
	struct task_struct *t = kthread_run(sleeping_producer, &producer, "audit_producer");
	KT_ASSERT(!IS_ERR(t));
	KT_ASSERT(ktest_wait_bounded([] { return waitqueue_active(&audit_backlog_wait); }));
	KT_EXPECT_EQ(atomic_read(&producer.done), 0);
	// Reading makes room; the producer's record follows the others.
	for (int i = 0; i < 4; i++)
		KT_ASSERT(daemon.next_record_with("room_marker"));
	KT_ASSERT(daemon.next_record_with("sleeper_marker"));
	KT_ASSERT(ktest_wait_bounded([] { return atomic_read(&producer.done) == 1; }));
	KT_EXPECT_EQ(audit_lost_count(), lost);
}
