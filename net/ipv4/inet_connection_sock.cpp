// Connection sockets: the choice of a port for bind and listen with its
// conflict rules, starting and stopping a listener, accept, the SYN table
// (insertion, search, expiry sweep), children and their destruction, the
// transmit timers, and the routes of requests, children and sockets.
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/inet6_hashtables.h>
#include <varno/ip.h>
#include <varno/jhash.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/net_namespace.h>
#include <varno/percpu_counter.h>
#include <varno/prandom.h>
#include <varno/rcupdate.h>
#include <varno/route.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/tcp.h>
#include <varno/wait.h>
#include <uapi/varno/fcntl.h>

#include "inet_connection_rules.h"
#include "tcp_input_rules.h"

namespace {

kuid_t sock_owner_uid(struct sock *sk) { return sock_i_uid(sk); }

bool fast_addr_reuse(const struct inet_bind_bucket *tb, const struct sock *sk)
{
	return tb->fastreuse > 0 && sk->skc_reuse && sk->sk_state != TCP_LISTEN;
}

bool fast_port_reuse(const struct inet_bind_bucket *tb, const struct sock *sk, kuid_t uid)
{
	return tb->fastreuseport > 0 && sk->skc_reuseport && uid_eq(tb->fastuid, uid);
}

struct inet_bind_bucket *find_bucket_locked(struct inet_bind_hashbucket *head, struct net *net, unsigned short port)
{
	lockdep_assert_held(&head->lock);
	struct inet_bind_bucket *tb;
	hlist_for_each_entry(tb, &head->chain, node) {
		if (tb->ib_net == net && tb->port == port)
			return tb;
	}
	return nullptr;
}

// The owner's user of a bucket owner; a TIME-WAIT owner has none and is
// treated as matching (port reuse may always take over TIME-WAIT).
bool owner_is_timewait(const struct sock *sk2) { return sk2->sk_state == TCP_TIME_WAIT; }

// Step 4 of the port choice: the bucket's fast-reuse marks after sk joins.
void update_fast_reuse(struct inet_bind_bucket *tb, const struct sock *sk, kuid_t uid)
{
	if (hlist_empty(&tb->owners)) {
		tb->fastreuse = (sk->skc_reuse && sk->sk_state != TCP_LISTEN) ? 1 : 0;
		if (sk->skc_reuseport) {
			tb->fastreuseport = 1;
			tb->fastuid = uid;
		} else {
			tb->fastreuseport = 0;
		}
		return;
	}
	if (tb->fastreuse && (!sk->skc_reuse || sk->sk_state == TCP_LISTEN))
		tb->fastreuse = 0;
	if (tb->fastreuseport && (!sk->skc_reuseport || !uid_eq(tb->fastuid, uid)))
		tb->fastreuseport = 0;
}

u32 inet_synq_hash(u32 raddr, u16 rport, u32 rnd, u32 synq_hsize)
{
	return jhash_2words(raddr, static_cast<u32>(rport), rnd) & (synq_hsize - 1);
}

} // namespace

extern "C" {

// ---- Ports for bind and listen ----

int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
	auto owner = [](struct sock *s) {
		return inet_connection_rules::BindOwner{
			.reuse = s->skc_reuse != 0,
			.reuseport = s->skc_reuseport != 0,
			.listening = s->sk_state == TCP_LISTEN,
			.timewait = owner_is_timewait(s),
			// A TIME-WAIT owner has no file and so no user.
			.uid = owner_is_timewait(s) ? 0 : __kuid_val(sock_owner_uid(s)),
			.bound_dev_if = s->skc_bound_dev_if,
			.rcv_saddr = s->skc_rcv_saddr,
		};
	};
	const auto me = owner(const_cast<struct sock *>(sk));
	struct sock_common *skc;
	hlist_for_each_entry(skc, &tb->owners, skc_bind_node) {
		struct sock *sk2 = reinterpret_cast<struct sock *>(skc);
		// An IPv6-only owner leaves the port's IPv4 side free.
		if (sk2 != sk && !inet_v6_ipv6only(sk2) && inet_connection_rules::bind_conflicts(me, owner(sk2), relax))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(inet_csk_bind_conflict);

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	struct net *net = sock_net(sk);
	const kuid_t uid = sock_owner_uid(sk);
	const auto *af_ops = inet_csk(sk)->icsk_af_ops;
	int smallest_size = -1;
	int attempts = 5;
	BottomHalvesOff bh;

again:
	if (!snum) {
		int low, high;
		inet_get_local_port_range(net, &low, &high);
		int remaining = high - low + 1;
		if (remaining < 1)
			return 1;
		smallest_size = -1;
		int rover = low + static_cast<int>(prandom_u32() % static_cast<u32>(remaining));
		int smallest_rover = rover;
		do {
			if (!inet_is_local_reserved_port(net, rover)) {
				struct inet_bind_hashbucket *head =
					&hashinfo->bhash[inet_bhashfn(net, static_cast<u16>(rover), hashinfo->bhash_size)];
				LockGuard<lock_guard_ops::Spin, LockIrqMode::plain> guard(head->lock);
				struct inet_bind_bucket *tb =
					find_bucket_locked(head, net, static_cast<unsigned short>(rover));
				if (!tb) {
					// A free port: taken with a new bucket.
					snum = static_cast<unsigned short>(rover);
					tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, net, head, snum);
					if (!tb)
						return 1;
					update_fast_reuse(tb, sk, uid);
					if (!inet_csk(sk)->icsk_bind_hash)
						inet_bind_hash(sk, tb, snum);
					return 0;
				}
				if ((fast_addr_reuse(tb, sk) || fast_port_reuse(tb, sk, uid)) &&
				    (tb->num_owners < smallest_size || smallest_size == -1)) {
					smallest_size = tb->num_owners;
					smallest_rover = rover;
					if (atomic_read(&hashinfo->bsockets) > high - low + 1 &&
					    !af_ops->bind_conflict(sk, tb, false)) {
						snum = static_cast<unsigned short>(smallest_rover);
						goto tb_found_locked_out;
					}
				}
				if (!af_ops->bind_conflict(sk, tb, false)) {
					snum = static_cast<unsigned short>(rover);
					goto tb_found_locked_out;
				}
			}
			if (++rover > high)
				rover = low;
		} while (--remaining > 0);
		if (smallest_size == -1)
			return 1;
		snum = static_cast<unsigned short>(smallest_rover);
	}
tb_found_locked_out:
	// The bucket of snum, taken afresh (the search above let go of its lock).
	{
		struct inet_bind_hashbucket *head = &hashinfo->bhash[inet_bhashfn(net, snum, hashinfo->bhash_size)];
		LockGuard<lock_guard_ops::Spin, LockIrqMode::plain> guard(head->lock);
		struct inet_bind_bucket *tb = find_bucket_locked(head, net, snum);
		if (tb && !hlist_empty(&tb->owners)) {
			if (sk->skc_reuse == 2)
				goto success_locked;
			if (smallest_size == -1 && (fast_addr_reuse(tb, sk) || fast_port_reuse(tb, sk, uid)))
				goto success_locked;
			if (af_ops->bind_conflict(sk, tb, true)) {
				if (((sk->skc_reuse && sk->sk_state != TCP_LISTEN) || fast_port_reuse(tb, sk, uid)) &&
				    smallest_size != -1 && --attempts >= 0) {
					snum = 0;
					guard.unlock();
					goto again;
				}
				return 1;
			}
		}
		if (!tb) {
			tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, net, head, snum);
			if (!tb)
				return 1;
		}
		update_fast_reuse(tb, sk, uid);
	success_locked:
		if (!inet_csk(sk)->icsk_bind_hash)
			inet_bind_hash(sk, tb, snum);
		WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
		return 0;
	}
}
EXPORT_SYMBOL_GPL(inet_csk_get_port);

// ---- Listening and accepting ----

int inet_csk_listen_start(struct sock *sk, const int nr_table_entries)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (const int rc = reqsk_queue_alloc(&icsk->icsk_accept_queue, static_cast<unsigned int>(nr_table_entries)))
		return rc;
	sk->sk_max_ack_backlog = 0;
	sk->sk_ack_backlog = 0;
	inet_csk_delack_init(sk);
	sk->sk_state = TCP_LISTEN;
	if (!sk->sk_prot->get_port(sk, inet_sk(sk)->inet_sport ? ntohs(inet_sk(sk)->inet_sport) : sk->skc_num)) {
		inet_sk(sk)->inet_sport = htons(sk->skc_num);
		sk_dst_reset(sk);
		sk->sk_prot->hash(sk);
		return 0;
	}
	sk->sk_state = TCP_CLOSE;
	__reqsk_queue_destroy(&icsk->icsk_accept_queue);
	return -EADDRINUSE;
}
EXPORT_SYMBOL_GPL(inet_csk_listen_start);

// Waits, with the socket released, for a completed connection; one waiter
// is woken per connection.
static int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int err = 0;
	for (;;) {
		struct socket_wq *wq = sk->sk_wq;
		if (!wq)
			return -EINVAL;
		DEFINE_WAIT(wait);
		prepare_to_wait_exclusive(&wq->wait, &wait, TASK_INTERRUPTIBLE);
		{
			SockLockLetGo sleep(sk);
			if (reqsk_queue_empty(&icsk->icsk_accept_queue))
				timeo = schedule_timeout(timeo);
		}
		finish_wait(&wq->wait, &wait);
		err = 0;
		if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
			break;
		err = -EINVAL;
		if (sk->sk_state != TCP_LISTEN)
			break;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			break;
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	return err;
}

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct request_sock *req;
	struct sock *newsk;
	{
		SockLockGuard lock(sk);
		if (sk->sk_state != TCP_LISTEN) {
			*err = -EINVAL;
			return nullptr;
		}
		if (reqsk_queue_empty(queue)) {
			const long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
			if (!timeo) {
				*err = -EAGAIN;
				return nullptr;
			}
			if (const int error = inet_csk_wait_for_connect(sk, timeo)) {
				*err = error;
				return nullptr;
			}
		}
		req = reqsk_queue_remove(queue);
		if (WARN_ON(!req)) {
			*err = -EINVAL;
			return nullptr;
		}
		newsk = req->sk;
		sk_acceptq_removed(sk);
		if (sk->sk_protocol == IPPROTO_TCP && queue->fastopenq) {
			SpinLockBhGuard guard(queue->fastopenq->lock);
			if (tcp_rsk(req)->listener) {
				// The handshake of a Fast Open child is unfinished:
				// the request is freed when it completes.
				req->sk = nullptr;
				req = nullptr;
			}
		}
	}
	if (req)
		reqsk_free(req);
	return newsk;
}
EXPORT_SYMBOL(inet_csk_accept);

void inet_csk_listen_stop(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;

	inet_csk_delete_keepalive_timer(sk);
	struct request_sock *acc_req = queue->rskq_accept_head;
	queue->rskq_accept_head = queue->rskq_accept_tail = nullptr;
	reqsk_queue_destroy(queue);

	while (struct request_sock *req = acc_req) {
		acc_req = req->dl_next;
		struct sock *child = req->sk;
		{
			BottomHalvesOff bh;
			BhSockLockGuard child_lock(child);
			WARN_ON(sock_owned_by_user(child));
			sock_hold(child);
			sk->sk_prot->disconnect(child, O_NONBLOCK);
			sock_orphan(child);
			percpu_counter_inc(sk->sk_prot->orphan_count);
			if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->listener) {
				tcp_sk(child)->fastopen_rsk = nullptr;
				sock_put(sk);
			}
			inet_csk_destroy_sock(child);
		}
		sock_put(child);
		sk_acceptq_removed(sk);
		reqsk_free(req);
	}
	if (struct fastopen_queue *fastopenq = queue->fastopenq) {
		struct request_sock *rst;
		{
			SpinLockBhGuard guard(fastopenq->lock);
			rst = fastopenq->rskq_rst_head;
			fastopenq->rskq_rst_head = fastopenq->rskq_rst_tail = nullptr;
		}
		while (rst) {
			struct request_sock *next = rst->dl_next;
			reqsk_free(rst);
			rst = next;
		}
	}
	WARN_ON(sk->sk_ack_backlog);
}
EXPORT_SYMBOL_GPL(inet_csk_listen_stop);

// ---- The SYN table ----

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
	const u32 h = inet_synq_hash(ir_rmt_addr(req), ir_rmt_port(req), lopt->hash_rnd, lopt->nr_table_entries);
	reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout, jiffies);
	inet_csk_reqsk_queue_added(sk, timeout);
}
EXPORT_SYMBOL_GPL(inet_csk_reqsk_queue_hash_add);

struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp, const u16 rport,
					 const u32 raddr, const u32 laddr)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
	struct request_sock **prev = &lopt->syn_table[inet_synq_hash(raddr, rport, lopt->hash_rnd,
								     lopt->nr_table_entries)];
	for (struct request_sock *req; (req = *prev) != nullptr; prev = &req->dl_next) {
		if (ir_rmt_port(req) == rport && ir_rmt_addr(req) == raddr && ir_loc_addr(req) == laddr &&
		    req->rsk_ops->family == AF_INET) {
			WARN_ON(req->sk);
			*prevp = prev;
			return req;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(inet_csk_search_req);

int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req)
{
	const int err = req->rsk_ops->rtx_syn_ack(parent, req);
	if (!err)
		req->num_retrans++;
	return err;
}
EXPORT_SYMBOL(inet_rtx_syn_ack);

void inet_csk_reqsk_queue_prune(struct sock *parent, const unsigned long interval, const unsigned long timeout,
				const unsigned long max_rto)
{
	struct inet_connection_sock *icsk = inet_csk(parent);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct listen_sock *lopt = queue->listen_opt;
	if (!lopt || !lopt->qlen)
		return;

	int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
	const int thresh =
		inet_connection_rules::syn_ack_thresh(max_retries, lopt->qlen, lopt->qlen_young, lopt->max_qlen_log);
	if (queue->rskq_defer_accept)
		max_retries = queue->rskq_defer_accept;

	const unsigned long ratio = timeout / interval;
	long budget = 2 * static_cast<long>(ratio ? lopt->nr_table_entries / ratio : lopt->nr_table_entries);
	if (budget < 1)
		budget = 1;
	u32 i = static_cast<u32>(lopt->clock_hand);
	const unsigned long now = jiffies;
	do {
		struct request_sock **reqp = &lopt->syn_table[i];
		while (struct request_sock *req = *reqp) {
			if (time_after_eq(now, req->expires)) {
				const auto decision = inet_connection_rules::syn_ack_recalc(
					req->num_timeout, inet_rsk(req)->acked, thresh, max_retries,
					queue->rskq_defer_accept);
				req->rsk_ops->syn_ack_timeout(parent, req);
				if (!decision.expire &&
				    (!decision.resend || !inet_rtx_syn_ack(parent, req) || inet_rsk(req)->acked)) {
					if (req->num_timeout++ == 0)
						lopt->qlen_young--;
					req->expires = now + tcp_input_rules::synack_backoff(req->num_timeout,
											     static_cast<u32>(timeout),
											     static_cast<u32>(max_rto));
					reqp = &req->dl_next;
					continue;
				}
				inet_csk_reqsk_queue_unlink(parent, req, reqp);
				reqsk_queue_removed(queue, req);
				reqsk_free(req);
				continue;
			}
			reqp = &req->dl_next;
		}
		i = (i + 1) & (lopt->nr_table_entries - 1);
	} while (--budget > 0);
	lopt->clock_hand = static_cast<int>(i);
	if (lopt->qlen)
		inet_csk_reset_keepalive_timer(parent, interval);
}
EXPORT_SYMBOL_GPL(inet_csk_reqsk_queue_prune);

// ---- Children ----

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority)
{
	struct sock *newsk = sk_clone_lock(sk, priority);
	if (!newsk)
		return nullptr;
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	auto *r = const_cast<struct request_sock *>(req);
	newsk->sk_state = TCP_SYN_RECV;
	newicsk->icsk_bind_hash = nullptr;
	newsk->skc_dport = ir_rmt_port(r);
	newsk->skc_num = ir_num(r);
	inet_sk(newsk)->inet_sport = htons(ir_num(r));
	newsk->sk_write_space = sk_stream_write_space;
	newsk->sk_mark = inet_rsk(req)->ir_mark;
	newicsk->icsk_retransmits = 0;
	newicsk->icsk_backoff = 0;
	newicsk->icsk_probes_out = 0;
	newicsk->icsk_accept_queue = {};
	security_inet_csk_clone(newsk, req);
	return newsk;
}
EXPORT_SYMBOL_GPL(inet_csk_clone_lock);

void inet_csk_destroy_sock(struct sock *sk)
{
	WARN_ON(sk->sk_state != TCP_CLOSE);
	WARN_ON(!sock_flag(sk, SOCK_DEAD));
	WARN_ON(!sk_unhashed(sk));
	WARN_ON(sk->skc_num && !inet_csk(sk)->icsk_bind_hash);
	sk->sk_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	percpu_counter_dec(sk->sk_prot->orphan_count);
	sock_put(sk);
}
EXPORT_SYMBOL(inet_csk_destroy_sock);

void inet_csk_prepare_forced_close(struct sock *sk)
{
	// The child is handed over locked with two references.
	bh_unlock_sock(sk);
	sock_put(sk);
	sock_set_flag(sk, SOCK_DEAD);
	percpu_counter_inc(sk->sk_prot->orphan_count);
	sk->skc_num = 0;
}
EXPORT_SYMBOL(inet_csk_prepare_forced_close);

// ---- Timers ----

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const auto data = reinterpret_cast<unsigned long>(sk);
	setup_timer(&icsk->icsk_retransmit_timer, retransmit_handler, data);
	setup_timer(&icsk->icsk_delack_timer, delack_handler, data);
	setup_timer(&sk->sk_timer, keepalive_handler, data);
	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
}
EXPORT_SYMBOL(inet_csk_init_xmit_timers);

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
	icsk->icsk_ack.blocked = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}
EXPORT_SYMBOL(inet_csk_clear_xmit_timers);

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + timeout);
}
EXPORT_SYMBOL(inet_csk_reset_keepalive_timer);

void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &sk->sk_timer); }
EXPORT_SYMBOL(inet_csk_delete_keepalive_timer);

// ---- Routes ----

// A connection's own flow: the socket's TOS with its on-link bit, so that
// an SO_DONTROUTE listener or connection reaches only hosts on its links.
static void fill_flow(struct flowi4 *fl4, const struct sock *sk, int oif, u32 mark, u32 daddr, u32 saddr,
		      u16 dport, u16 sport)
{
	const struct inet_sock *inet = inet_sk(sk);
	flowi4_init_output(fl4, oif, mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE, static_cast<u8>(sk->sk_protocol),
			   (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0, daddr, saddr, dport, sport);
}

// Where a connection's packets are routed to: the first hop of a source
// route in its options, else the peer itself.
static u32 flow_target(const struct ip_options_rcu *opt, u32 daddr)
{
	return opt && opt->opt.srr ? opt->opt.faddr : daddr;
}

// The route of a connection's flow. A strict source route names every hop,
// so a route that passes a gateway first is refused like a missing one.
static struct dst_entry *route_connection(struct net *net, struct flowi4 *fl4, struct sock *sk,
					  const struct ip_options_rcu *opt)
{
	struct rtable *rt = ip_route_output_flow(net, fl4, sk);
	if (!IS_ERR(rt) && opt && opt->opt.is_strictroute && rt->rt_uses_gateway) {
		ip_rt_put(rt);
		rt = static_cast<struct rtable *>(ERR_PTR(-EHOSTUNREACH));
	}
	if (IS_ERR(rt)) {
		ip_inc_stats(net, IPSTATS_MIB_OUTNOROUTES);
		return nullptr;
	}
	return &rt->dst;
}

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
	auto *r = const_cast<struct request_sock *>(req);
	// The request owns its options until the child takes them over.
	const struct ip_options_rcu *opt = inet_rsk(r)->opt;
	fill_flow(fl4, sk, sk->skc_bound_dev_if, inet_rsk(req)->ir_mark, flow_target(opt, ir_rmt_addr(r)),
		  ir_loc_addr(r), ir_rmt_port(r), inet_sk(sk)->inet_sport);
	security_req_classify_flow(req, flowi4_to_flowi(fl4));
	return route_connection(sock_net(sk), fl4, sk, opt);
}
EXPORT_SYMBOL_GPL(inet_csk_route_req);

// The child's flow stays in its cork, where its transmissions find it.
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk, const struct request_sock *req)
{
	auto *r = const_cast<struct request_sock *>(req);
	struct inet_sock *newinet = inet_sk(newsk);
	struct flowi4 *fl4 = &newinet->cork.fl4;
	RcuReadGuard rcu;
	const struct ip_options_rcu *opt = rcu_dereference(newinet->inet_opt);
	fill_flow(fl4, sk, sk->skc_bound_dev_if, inet_rsk(req)->ir_mark, flow_target(opt, ir_rmt_addr(r)),
		  ir_loc_addr(r), ir_rmt_port(r), newinet->inet_sport);
	security_req_classify_flow(req, flowi4_to_flowi(fl4));
	return route_connection(sock_net(sk), fl4, sk, opt);
}
EXPORT_SYMBOL_GPL(inet_csk_route_child_sock);

// The socket's cached route while it is still valid, else NULL (and the
// cache emptied).
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = sk->sk_dst_cache;
	if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
		sk_dst_reset(sk);
		return nullptr;
	}
	return dst;
}
EXPORT_SYMBOL(__sk_dst_check);

// The connection's flow is kept in its cork, as connecting left it.
static struct dst_entry *inet_csk_rebuild_route(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 *fl4 = &inet->cork.fl4;
	{
		RcuReadGuard rcu;
		const struct ip_options_rcu *opt = rcu_dereference(inet->inet_opt);
		fill_flow(fl4, sk, sk->skc_bound_dev_if, sk->sk_mark, flow_target(opt, sk->skc_daddr), inet->inet_saddr,
			  sk->skc_dport, inet->inet_sport);
	}
	security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
	struct rtable *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt))
		return nullptr;
	sk_setup_caps(sk, &rt->dst);
	return &rt->dst;
}

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct dst_entry *dst = __sk_dst_check(sk, 0);
	if (!dst) {
		dst = inet_csk_rebuild_route(sk);
		if (!dst)
			return nullptr;
	}
	dst->ops->update_pmtu(dst, sk, nullptr, mtu);
	dst = __sk_dst_check(sk, 0);
	if (!dst)
		dst = inet_csk_rebuild_route(sk);
	return dst;
}
EXPORT_SYMBOL_GPL(inet_csk_update_pmtu);

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	auto *sin = reinterpret_cast<struct sockaddr_in *>(uaddr);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = sk->skc_daddr;
	sin->sin_port = sk->skc_dport;
}
EXPORT_SYMBOL_GPL(inet_csk_addr2sockaddr);

int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	const auto *ops = inet_csk(sk)->icsk_af_ops;
	if (ops->compat_getsockopt)
		return ops->compat_getsockopt(sk, level, optname, optval, optlen);
	return ops->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL_GPL(inet_csk_compat_getsockopt);

int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	const auto *ops = inet_csk(sk)->icsk_af_ops;
	if (ops->compat_setsockopt)
		return ops->compat_setsockopt(sk, level, optname, optval, optlen);
	return ops->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL_GPL(inet_csk_compat_setsockopt);

} // extern "C"
