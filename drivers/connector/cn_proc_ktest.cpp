// Process events seen from a connector socket made in the kernel: nothing
// is sent before a LISTEN, and a ptrace event of an unknown operation
// sends nothing yet takes its number, leaving a gap in the processor's
// numbering, and an unknown credential event sends nothing.
#include <varno/cn_proc.h>
#include <varno/connector.h>
#include <varno/connector_rules.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_socket.h>
#include <varno/netlink.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {

constexpr u32 proc_group_bit = 1u << (CN_PROC_EVENT_IDX - 1);

// A received record: its connector header's numbers and the event.
struct Record {
	u32 seq, ack;
	struct proc_event ev;
};

struct ProcEventSocket : KtestKernelSocket {
	int bound = -1;
	ProcEventSocket() : KtestKernelSocket(AF_NETLINK, SOCK_RAW, connector_rules::netlink_unit)
	{
		if (!sock)
			return;
		struct sockaddr_nl sa = {AF_NETLINK, 0, 0, proc_group_bit};
		bound = sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
	}
	bool ready() const { return ok() && bound == 0; }

	int control(u32 seq, u32 op)
	{
		alignas(8) unsigned char buf[NLMSG_HDRLEN + sizeof(struct cn_msg) + 4] = {};
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
		nlh->nlmsg_len = sizeof(buf);
		nlh->nlmsg_type = NLMSG_DONE;
		auto *msg = reinterpret_cast<struct cn_msg *>(buf + NLMSG_HDRLEN);
		msg->id = {CN_PROC_EVENT_IDX, CN_PROC_EVENT_VAL};
		msg->seq = seq;
		msg->len = 4;
		memcpy(msg->data, &op, sizeof(op));
		KernelAddrLimitGuard kernel;
		struct sockaddr_nl sa = {AF_NETLINK, 0, 0, 0};
		struct iovec iov = {buf, sizeof(buf)};
		struct msghdr m = {&sa, sizeof(sa), &iov, 1, nullptr, 0, MSG_NOWAIT};
		return sock_sendmsg(sock, &m, sizeof(buf));
	}

	// The next record, or false when none is queued.
	bool next(Record *r)
	{
		alignas(8) unsigned char buf[128];
		KernelAddrLimitGuard kernel;
		struct iovec iov = {buf, sizeof(buf)};
		struct msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
		const int got = sock_recvmsg(sock, &m, sizeof(buf), MSG_NOWAIT);
		if (got != static_cast<int>(NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(struct proc_event)))
			return false;
		const auto *msg = reinterpret_cast<const struct cn_msg *>(buf + NLMSG_HDRLEN);
		r->seq = msg->seq;
		r->ack = msg->ack;
		memcpy(&r->ev, msg->data, sizeof(r->ev));
		return true;
	}

	// The next record about the current task (or an acknowledgement).
	bool next_own(Record *r)
	{
		while (next(r))
			if (r->ev.what == PROC_EVENT_NONE ||
			    r->ev.event_data.exec.process_pid == static_cast<u32>(current->pid))
				return true;
		return false;
	}
};

// A LISTEN for the scope, taken back by an IGNORE.
struct Listening {
	ProcEventSocket &s;
	int sent;
	explicit Listening(ProcEventSocket &sock) : s(sock), sent(sock.control(1, PROC_CN_MCAST_LISTEN)) {}
	~Listening() { s.control(2, PROC_CN_MCAST_IGNORE); }
	Listening(const Listening &) = delete;
	Listening &operator=(const Listening &) = delete;
};

} // namespace

KTEST(cn_proc, nothing_is_sent_before_a_listen)
{
	ProcEventSocket s;
	KT_ASSERT(s.ready());
	proc_exec_connector(current);
	proc_sid_connector(current);
	Record r;
	KT_EXPECT(!s.next_own(&r));
}

KTEST(cn_proc, unknown_ptrace_operation_sends_nothing_but_takes_a_number)
{
	ProcEventSocket s;
	KT_ASSERT(s.ready());
	Listening listening(s);
	KT_ASSERT(listening.sent > 0);
	Record r;
	KT_ASSERT(s.next_own(&r));
	KT_EXPECT_EQ(r.ev.what, PROC_EVENT_NONE);
	KT_EXPECT_EQ(r.ev.event_data.ack.err, 0u);
	KT_EXPECT_EQ(r.seq, 1u);
	KT_EXPECT_EQ(r.ack, 1u);

	// A task in the kernel runs on until it sleeps, so the records
	// normally come from one processor; a sleep in between can move it.
	for (int attempt = 0; attempt < 20; attempt++) {
		proc_exec_connector(current);
		proc_ptrace_connector(current, 99);
		proc_id_connector(current, 8);
		proc_exec_connector(current);
		Record first, second;
		KT_ASSERT(s.next_own(&first));
		KT_ASSERT(s.next_own(&second));
		// Neither unknown operation made a record.
		KT_ASSERT_EQ(first.ev.what, PROC_EVENT_EXEC);
		KT_ASSERT_EQ(second.ev.what, PROC_EVENT_EXEC);
		KT_EXPECT(!s.next_own(&r));
		if (first.ev.cpu != second.ev.cpu)
			continue;
		// The ptrace call's number is missing. Other tasks of the
		// processor may take numbers too, so a number the credential call
		// took wrongly cannot be told from theirs.
		KT_EXPECT(second.seq - first.seq >= 2);
		KT_EXPECT(second.ev.timestamp_ns >= first.ev.timestamp_ns);
		KT_EXPECT_EQ(first.ev.event_data.exec.process_tgid, static_cast<u32>(current->tgid));
		return;
	}
	KT_SKIP("the records never came from one processor");
}
