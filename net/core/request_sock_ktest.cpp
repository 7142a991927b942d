// The SYN table's sizes and allocators for the listen backlogs that matter,
// and the end of a request kept for a connection opened with data: freed at
// once when the listener is gone, kept on the reset list (still counted)
// while it listens, and the listener's reference dropped either way.
#include <varno/inet_connection_sock.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/request_sock.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/vmalloc.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>

KTEST(request_sock, the_syn_table_is_sized_from_the_backlog_and_the_system_limit)
{
	struct {
		unsigned int backlog;
		int max_syn_backlog;
		u32 entries;
		u8 log;
		bool vmalloc;
	} const cases[] = {
		{0, 256, 16, 4, false},
		{8, 256, 16, 4, false},
		{255, 256, 256, 8, false},
		{1000, 256, 512, 9, true},
		{1000, 2048, 1024, 10, true},
	};
	const int saved = sysctl_max_syn_backlog;
	ScopeExit restore([saved] { sysctl_max_syn_backlog = saved; });
	for (const auto &c : cases) {
		sysctl_max_syn_backlog = c.max_syn_backlog;
		struct request_sock_queue queue = {};
		KT_ASSERT_EQ(reqsk_queue_alloc(&queue, c.backlog), 0);
		struct listen_sock *lopt = queue.listen_opt;
		KT_ASSERT(lopt);
		KT_EXPECT_EQ(lopt->nr_table_entries, c.entries);
		KT_EXPECT_EQ(lopt->max_qlen_log, c.log);
		KT_EXPECT_EQ(lopt->qlen, 0);
		KT_EXPECT_EQ(is_vmalloc_or_module_addr(lopt), c.vmalloc);
		bool empty = true;
		for (u32 i = 0; i < lopt->nr_table_entries; i++)
			empty = empty && !lopt->syn_table[i];
		KT_EXPECT(empty);
		KT_EXPECT(!queue.rskq_accept_head && !queue.rskq_accept_tail);
		reqsk_queue_destroy(&queue);
		KT_EXPECT(!queue.listen_opt);
	}
}

namespace {

constinit int destructor_calls;
void count_destructor(struct request_sock *) { destructor_calls++; }

// A listener with a fast-open queue of the test's own and a request of a
// child that was accepted already.
struct FastOpenCase {
	struct socket *listener = nullptr;
	struct socket *child = nullptr;
	struct fastopen_queue queue = {};
	struct request_sock_ops ops = {};
	struct request_sock *req = nullptr;

	bool set_up()
	{
		if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) ||
		    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &child))
			return false;
		spin_lock_init(&queue.lock);
		queue.qlen = 1;
		queue.max_qlen = 4;
		inet_csk(listener->sk)->icsk_accept_queue.fastopenq = &queue;
		ops = tcp_request_sock_ops;
		ops.slab = nullptr;
		ops.destructor = count_destructor;
		req = reqsk_alloc(&ops);
		if (!req)
			return false;
		sock_hold(listener->sk);
		tcp_rsk(req)->listener = listener->sk;
		tcp_sk(child->sk)->fastopen_rsk = req;
		return true;
	}
	~FastOpenCase()
	{
		if (listener) {
			inet_csk(listener->sk)->icsk_accept_queue.fastopenq = nullptr;
			listener->sk->sk_state = TCP_CLOSE;
			sock_release(listener);
		}
		if (child)
			sock_release(child);
	}
};

} // namespace

KTEST(request_sock, a_reset_request_of_a_closed_listener_is_freed_at_once)
{
	FastOpenCase c;
	destructor_calls = 0;
	KT_ASSERT(c.set_up());
	const int refs = atomic_read(&c.listener->sk->sk_refcnt);
	reqsk_fastopen_remove(c.child->sk, c.req, true);
	KT_EXPECT_EQ(destructor_calls, 1);
	KT_EXPECT_EQ(c.queue.qlen, 0);
	KT_EXPECT(!c.queue.rskq_rst_head);
	KT_EXPECT(!tcp_sk(c.child->sk)->fastopen_rsk);
	KT_EXPECT_EQ(atomic_read(&c.listener->sk->sk_refcnt), refs - 1);
}

KTEST(request_sock, a_reset_request_of_a_listening_socket_keeps_counting_for_a_minute)
{
	FastOpenCase c;
	destructor_calls = 0;
	KT_ASSERT(c.set_up());
	c.listener->sk->sk_state = TCP_LISTEN;
	const int refs = atomic_read(&c.listener->sk->sk_refcnt);
	const unsigned long before = jiffies;
	reqsk_fastopen_remove(c.child->sk, c.req, true);
	KT_EXPECT_EQ(destructor_calls, 0);
	KT_EXPECT_EQ(c.queue.qlen, 1);
	KT_EXPECT_EQ(c.queue.rskq_rst_head, c.req);
	KT_EXPECT_EQ(c.queue.rskq_rst_tail, c.req);
	KT_EXPECT(!tcp_rsk(c.req)->listener);
	KT_EXPECT(time_after_eq(c.req->expires, before + 60 * HZ));
	KT_EXPECT(time_before_eq(c.req->expires, jiffies + 60 * HZ));
	KT_EXPECT_EQ(atomic_read(&c.listener->sk->sk_refcnt), refs - 1);
	c.queue.rskq_rst_head = c.queue.rskq_rst_tail = nullptr;
	reqsk_free(c.req);
}

KTEST(request_sock, a_request_whose_child_waits_for_accept_stays_with_it)
{
	FastOpenCase c;
	destructor_calls = 0;
	KT_ASSERT(c.set_up());
	c.req->sk = c.child->sk;
	const int refs = atomic_read(&c.listener->sk->sk_refcnt);
	reqsk_fastopen_remove(c.child->sk, c.req, false);
	KT_EXPECT_EQ(destructor_calls, 0);
	KT_EXPECT_EQ(c.queue.qlen, 0);
	KT_EXPECT(!tcp_rsk(c.req)->listener);
	KT_EXPECT_EQ(atomic_read(&c.listener->sk->sk_refcnt), refs - 1);
	c.req->sk = nullptr;
	reqsk_free(c.req);
}
