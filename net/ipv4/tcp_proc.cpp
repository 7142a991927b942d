// /proc/net/tcp: the IPv4 TCP sockets of the reader's namespace, one line
// each after the header. Listeners come first, bucket by bucket of the
// listening table, each followed by the pending requests of its SYN table;
// then the established table's chains, full sockets and TIME-WAIT sockets
// alike.
//
// An entry is named by its bucket and its place among the bucket's listed
// entries (a listener's requests count in its listening bucket). Each step
// walks that bucket again under its lock (and a listener's SYN table under
// the read side of syn_wait_lock) and writes the entry's line while the
// locks keep the entry alive; show prints the line written. No lock is held
// between the callbacks, so a read continues where the last one stopped as
// long as the tables did not change in between.
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/inet_sock.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/tcp.h>
#include <varno/time.h>
#include <varno/timer.h>
#include <varno/user_namespace.h>

#include "tcp_proc_rules.h"

namespace rules = tcp_proc_rules;

namespace {

enum class tcp_seq_states : int {
	TCP_SEQ_STATE_LISTENING = 0,
	TCP_SEQ_STATE_OPENREQ = 1,
	TCP_SEQ_STATE_ESTABLISHED = 2,
};

inline constexpr size_t tcp_line_size = 256;

struct tcp_iter_state {
	struct net *net; // first: the seq_file namespace handle
	unsigned short family;
	tcp_seq_states state; // of the current entry
	int bucket;           // its listening or established bucket
	int offset;           // its place among the bucket's listed entries
	loff_t last_pos;      // the position of the current entry; 0: none to resume at
	char line[tcp_line_size]; // the current entry's line
};

struct sock *sk_of_node(struct hlist_node *node) { return container_of(node, struct sock, skc_node); }

unsigned long clock_ticks(unsigned long jiffies_left) { return static_cast<unsigned long>(jiffies_to_clock_t(jiffies_left)); }

// The kernel-pointer column, hidden from readers that may not see it.
struct pointer_text {
	char text[24];
	explicit pointer_text(const void *p) { snprintf(text, sizeof(text), "%pK", p); }
};

// A printer that writes the iterator's line.
auto line_printer(struct tcp_iter_state *st)
{
	return [st](const char *fmt, auto... args) { snprintf(st->line, sizeof(st->line), fmt, args...); };
}

rules::endpoints6 endpoints6_of(const struct in6_addr *local, unsigned int sport, const struct in6_addr *remote,
				unsigned int dport)
{
	rules::endpoints6 e{};
	for (int i = 0; i < 4; i++) {
		e.saddr[i] = local->s6_addr32[i];
		e.daddr[i] = remote->s6_addr32[i];
	}
	e.sport = sport;
	e.dport = dport;
	return e;
}

void render_sock(struct seq_file *seq, struct tcp_iter_state *st, struct sock *sk, int num)
{
	const bool v6 = st->family == AF_INET6;
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const unsigned long now = jiffies;
	const bool listener = sk->sk_state == TCP_LISTEN;
	const struct fastopen_queue *fastopenq = icsk->icsk_accept_queue.fastopenq;
	const rules::timer_choice timer = rules::sock_timer(icsk->icsk_pending, icsk->icsk_timeout,
							    timer_pending(&sk->sk_timer), sk->sk_timer.expires, now, v6);
	const pointer_text pointer(sk);
	const rules::sock_line line = {
		num,
		{sk->skc_rcv_saddr, ntohs(inet_sk(sk)->inet_sport), sk->skc_daddr, ntohs(sk->skc_dport)},
		sk->sk_state,
		tp->write_seq - tp->snd_una,
		// The IPv6 file prints the unread count as computed.
		v6 && !listener ? tp->rcv_nxt - tp->copied_seq
				: rules::rx_queue(listener, sk->sk_ack_backlog, tp->rcv_nxt, tp->copied_seq),
		timer.kind,
		clock_ticks(timer.left),
		icsk->icsk_retransmits,
		from_kuid_munged(seq->user_ns, sock_i_uid(sk)),
		icsk->icsk_probes_out,
		sock_i_ino(sk),
		atomic_read(&sk->sk_refcnt),
		pointer.text,
		clock_ticks(icsk->icsk_rto),
		clock_ticks(icsk->icsk_ack.ato),
		static_cast<unsigned int>(icsk->icsk_ack.quick << 1 | icsk->icsk_ack.pingpong),
		tp->snd_cwnd,
		rules::ssthresh_column(listener, fastopenq ? fastopenq->max_qlen : 0, tp->snd_ssthresh),
	};
	if (v6)
		rules::format_sock6(line_printer(st), line,
				    endpoints6_of(&sk->skc_v6_rcv_saddr, ntohs(inet_sk(sk)->inet_sport), &sk->skc_v6_daddr,
						  ntohs(sk->skc_dport)));
	else
		rules::format_sock(line_printer(st), line);
}

void render_request(struct seq_file *seq, struct tcp_iter_state *st, struct sock *listener,
		    struct request_sock *req, int num)
{
	const pointer_text pointer(req);
	const rules::request_line line = {
		num,
		{ir_loc_addr(req), ntohs(inet_sk(listener)->inet_sport), ir_rmt_addr(req), ntohs(ir_rmt_port(req))},
		clock_ticks(rules::time_left(req->expires, jiffies)),
		req->num_timeout,
		from_kuid_munged(seq->user_ns, sock_i_uid(listener)),
		atomic_read(&listener->sk_refcnt),
		pointer.text,
	};
	if (st->family == AF_INET6)
		rules::format_request6(line_printer(st), line,
				       endpoints6_of(&req->__req_common.skc_v6_rcv_saddr, ir_num(req),
						     &req->__req_common.skc_v6_daddr, ntohs(ir_rmt_port(req))));
	else
		rules::format_request(line_printer(st), line);
}

void render_timewait(struct tcp_iter_state *st, struct inet_timewait_sock *tw, int num)
{
	const struct sock_common &c = tw->__tw_common;
	const pointer_text pointer(tw);
	const rules::timewait_line line = {
		num,
		{c.skc_rcv_saddr, ntohs(tw->tw_sport), c.skc_daddr, ntohs(c.skc_dport)},
		tw->tw_substate,
		clock_ticks(rules::time_left32(tw->tw_ttd, jiffies)),
		atomic_read(&c.skc_refcnt),
		pointer.text,
	};
	if (st->family == AF_INET6)
		rules::format_timewait6(line_printer(st), line,
					endpoints6_of(&c.skc_v6_rcv_saddr, ntohs(tw->tw_sport), &c.skc_v6_daddr,
						      ntohs(c.skc_dport)));
	else
		rules::format_timewait(line_printer(st), line);
}

// What a walk of one bucket found: the entry at `skip` (its line written),
// or the count of listed entries the bucket holds.
struct bucket_walk {
	bool found;
	int count;
};

// The listeners of listening bucket b and their requests.
bucket_walk walk_listening_bucket(struct seq_file *seq, struct tcp_iter_state *st, int b, int skip, int num)
{
	struct inet_listen_hashbucket *ilb = &tcp_hashinfo.listening_hash[b];
	int index = 0;
	SpinLockBhGuard guard(ilb->lock);
	struct hlist_node *node;
	hlist_for_each(node, &ilb->head) {
		struct sock *sk = sk_of_node(node);
		if (!net_eq(sock_net(sk), st->net))
			continue;
		if (sk->sk_family == st->family && index++ == skip) {
			render_sock(seq, st, sk, num);
			st->state = tcp_seq_states::TCP_SEQ_STATE_LISTENING;
			return {true, index};
		}
		// The requests of the file's family follow their listener,
		// whatever the listener's own family.
		struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
		ReadLockBhGuard syn_guard(queue->syn_wait_lock);
		const struct listen_sock *lopt = queue->listen_opt;
		if (!lopt || !lopt->qlen)
			continue;
		for (u32 sbucket = 0; sbucket < lopt->nr_table_entries; sbucket++) {
			for (struct request_sock *req = lopt->syn_table[sbucket]; req; req = req->dl_next) {
				if (req->rsk_ops->family != st->family || index++ != skip)
					continue;
				render_request(seq, st, sk, req, num);
				st->state = tcp_seq_states::TCP_SEQ_STATE_OPENREQ;
				return {true, index};
			}
		}
	}
	return {false, index};
}

// The full and TIME-WAIT sockets of established chain b.
bucket_walk walk_established_bucket(struct seq_file *seq, struct tcp_iter_state *st, int b, int skip, int num)
{
	struct inet_ehash_bucket *head = &tcp_hashinfo.ehash[b];
	if (hlist_empty(&head->chain))
		return {false, 0};
	int index = 0;
	SpinLockBhGuard guard(*inet_ehash_lockp(&tcp_hashinfo, static_cast<unsigned int>(b)));
	struct hlist_node *node;
	hlist_for_each(node, &head->chain) {
		struct sock *sk = sk_of_node(node);
		if (sk->sk_family != st->family || !net_eq(sock_net(sk), st->net) || index++ != skip)
			continue;
		if (sk->sk_state == TCP_TIME_WAIT)
			render_timewait(st, inet_twsk(sk), num);
		else
			render_sock(seq, st, sk, num);
		st->state = tcp_seq_states::TCP_SEQ_STATE_ESTABLISHED;
		return {true, index};
	}
	return {false, index};
}

// The entry `skip` entries after the first of bucket `bucket` in the given
// table (listening first, then established), its line written for line
// number num; false past the end.
bool tcp_seek(struct seq_file *seq, struct tcp_iter_state *st, bool listening, int bucket, int skip, int num)
{
	// Walks the buckets [first, end) of one table; skip counts down across
	// them.
	auto seek_table = [&](int first, int end, auto walk_bucket) {
		for (int b = first; b < end; b++) {
			const bucket_walk walk = walk_bucket(seq, st, b, skip, num);
			if (walk.found) {
				st->bucket = b;
				st->offset = walk.count - 1;
				return true;
			}
			skip -= walk.count;
		}
		return false;
	};
	if (listening) {
		if (seek_table(bucket, static_cast<int>(INET_LHTABLE_SIZE), walk_listening_bucket))
			return true;
		bucket = 0;
	}
	return seek_table(bucket, static_cast<int>(tcp_hashinfo.ehash_mask) + 1, walk_established_bucket);
}

bool in_listening_table(const struct tcp_iter_state *st)
{
	return st->state != tcp_seq_states::TCP_SEQ_STATE_ESTABLISHED;
}

void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *st = static_cast<struct tcp_iter_state *>(seq->private_);
	if (*pos == 0) {
		st->last_pos = 0;
		return SEQ_START_TOKEN;
	}
	const int num = static_cast<int>(*pos - 1);
	bool found;
	if (*pos == st->last_pos) {
		// A read continuing where the last one stopped: the same entry.
		found = tcp_seek(seq, st, in_listening_table(st), st->bucket, st->offset, num);
	} else {
		st->state = tcp_seq_states::TCP_SEQ_STATE_LISTENING;
		found = tcp_seek(seq, st, true, 0, num, num);
	}
	// Only a position that names an entry can be resumed from.
	st->last_pos = found ? *pos : 0;
	return found ? st : nullptr;
}

void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *st = static_cast<struct tcp_iter_state *>(seq->private_);
	++*pos;
	const int num = static_cast<int>(*pos - 1);
	bool found;
	if (v == SEQ_START_TOKEN)
		found = tcp_seek(seq, st, true, 0, 0, num);
	else
		found = tcp_seek(seq, st, in_listening_table(st), st->bucket, st->offset + 1, num);
	st->last_pos = found ? *pos : 0;
	return found ? st : nullptr;
}

void tcp_seq_stop(struct seq_file *, void *) {}

int tcp4_seq_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, rules::line_width);
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, rules::tcp4_header);
	else
		seq_puts(seq, static_cast<struct tcp_iter_state *>(v)->line);
	seq_pad(seq, '\n');
	return 0;
}

const struct seq_operations tcp4_seq_ops = {tcp_seq_start, tcp_seq_stop, tcp_seq_next, tcp4_seq_show};

void tcp4_seq_init(struct seq_file *seq)
{
	static_cast<struct tcp_iter_state *>(seq->private_)->family = AF_INET;
}

constexpr const struct file_operations &tcp_afinfo_seq_fops =
	proc_net_seq_fops<&tcp4_seq_ops, sizeof(struct tcp_iter_state), tcp4_seq_init>;

constexpr char tcp4_proc_name[] = "tcp";

constinit struct pernet_operations tcp4_net_ops = proc_net_file_ops<tcp4_proc_name, &tcp_afinfo_seq_fops>();

int tcp6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, rules::tcp6_header);
	else
		seq_puts(seq, static_cast<struct tcp_iter_state *>(v)->line);
	return 0;
}

const struct seq_operations tcp6_seq_ops = {tcp_seq_start, tcp_seq_stop, tcp_seq_next, tcp6_seq_show};

void tcp6_seq_init(struct seq_file *seq)
{
	static_cast<struct tcp_iter_state *>(seq->private_)->family = AF_INET6;
}

constexpr const struct file_operations &tcp6_afinfo_seq_fops =
	proc_net_seq_fops<&tcp6_seq_ops, sizeof(struct tcp_iter_state), tcp6_seq_init>;

constexpr char tcp6_proc_name[] = "tcp6";

constinit struct pernet_operations tcp6_net_ops = proc_net_file_ops<tcp6_proc_name, &tcp6_afinfo_seq_fops>();

} // namespace

extern "C" {

int tcp6_proc_init(void) { return register_pernet_subsys(&tcp6_net_ops); }

void tcp6_proc_exit(void) { unregister_pernet_subsys(&tcp6_net_ops); }

int __init tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_exit(void) { unregister_pernet_subsys(&tcp4_net_ops); }

} // extern "C"
