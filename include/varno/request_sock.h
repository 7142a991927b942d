// Request sockets: the small record that stands for a half-open
// connection on a listener, the listener's SYN table and its accept queue.
#pragma once

#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct request_sock;
struct sk_buff;
struct dst_entry;
struct kmem_cache;

// One table of operations per address family.
struct request_sock_ops {
	int family;
	unsigned int obj_size;
	struct kmem_cache *slab;
	char *slab_name;
	int (*rtx_syn_ack)(struct sock *sk, struct request_sock *req);
	void (*send_ack)(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
	void (*send_reset)(struct sock *sk, struct sk_buff *skb);
	void (*destructor)(struct request_sock *req);
	void (*syn_ack_timeout)(struct sock *sk, struct request_sock *req);
};

// A half-open connection. The identity (addresses, ports, family) is in
// __req_common; the request is owned by its listener's SYN table, then by
// the accept queue.
struct request_sock {
	struct sock_common __req_common;
	struct request_sock *dl_next; // next in the SYN-table chain or the accept queue
	u16 mss;                      // the peer's MSS
	u8 num_retrans;               // SYN-ACKs retransmitted
	u8 cookie_ts : 1;             // the timestamp carries SYN-cookie option bits
	u8 num_timeout : 7;           // times the request timed out
	u32 window_clamp;
	u32 rcv_wnd;
	u32 ts_recent;
	unsigned long expires;        // jiffies of the next timeout
	const struct request_sock_ops *rsk_ops;
	struct sock *sk;              // the child once created
	u32 secid;
	u32 peer_secid;
};

// The SYN table of a listener.
struct listen_sock {
	u8 max_qlen_log;      // log2 of the table size, at least 3
	u8 synflood_warned;
	int qlen;             // requests in the table
	int qlen_young;       // requests that never timed out
	int clock_hand;       // next bucket of the expiry sweep
	u32 hash_rnd;         // key of the request hash
	u32 nr_table_entries; // a power of two
	struct request_sock *syn_table[];
};
static_assert(sizeof(struct listen_sock) == 24, "the SYN table head is 24 bytes");

// Requests kept after a reset of a connection opened with data in the SYN.
struct fastopen_queue {
	struct request_sock *rskq_rst_head;
	struct request_sock *rskq_rst_tail;
	spinlock_t lock;
	int qlen;
	int max_qlen;
};

// The queues of a listener. The SYN table's chains change under the
// listener's spin lock; syn_wait_lock (written with bottom halves off)
// also guards the pointer listen_opt and insertions and removals, for the
// readers outside softirq context.
struct request_sock_queue {
	struct request_sock *rskq_accept_head; // under the listener's lock
	struct request_sock *rskq_accept_tail;
	rwlock_t syn_wait_lock;
	u8 rskq_defer_accept;
	struct listen_sock *listen_opt;
	struct fastopen_queue *fastopenq;
};

// The system-wide limit of the SYN table size.
extern "C" int sysctl_max_syn_backlog;

extern "C" {
// Allocates the SYN table for a listen backlog of nr_table_entries:
// 0 or -ENOMEM.
int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries);
// Frees the SYN table with every request still in it.
void reqsk_queue_destroy(struct request_sock_queue *queue);
// Frees the SYN table known to be empty.
void __reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);
// A zeroed request of ops' size with rsk_ops set, or NULL.
struct request_sock *reqsk_alloc(const struct request_sock_ops *ops);
void reqsk_free(struct request_sock *req);
}

static inline struct request_sock *inet_reqsk(struct sock *sk)
{
	return reinterpret_cast<struct request_sock *>(sk);
}

static inline bool reqsk_queue_empty(const struct request_sock_queue *queue)
{
	return queue->rskq_accept_head == nullptr;
}

// Appends a request whose child is ready; under the listener's lock.
static inline void reqsk_queue_add(struct request_sock_queue *queue, struct request_sock *req,
				   struct sock *parent, struct sock *child)
{
	req->sk = child;
	parent->sk_ack_backlog++;
	req->dl_next = nullptr;
	if (!queue->rskq_accept_head)
		queue->rskq_accept_head = req;
	else
		queue->rskq_accept_tail->dl_next = req;
	queue->rskq_accept_tail = req;
}

static inline struct request_sock *reqsk_queue_remove(struct request_sock_queue *queue)
{
	struct request_sock *req = queue->rskq_accept_head;
	if (!req)
		return nullptr;
	queue->rskq_accept_head = req->dl_next;
	if (!queue->rskq_accept_head)
		queue->rskq_accept_tail = nullptr;
	return req;
}

// Unlinks req, found through *prev, from the SYN table.
static inline void reqsk_queue_unlink(struct request_sock_queue *queue, struct request_sock *req,
				      struct request_sock **prev)
{
	WriteLockBhGuard guard(queue->syn_wait_lock);
	*prev = req->dl_next;
}

static inline int reqsk_queue_removed(struct request_sock_queue *queue, struct request_sock *req)
{
	struct listen_sock *lopt = queue->listen_opt;
	if (req->num_timeout == 0)
		--lopt->qlen_young;
	return --lopt->qlen;
}

static inline int reqsk_queue_added(struct request_sock_queue *queue)
{
	struct listen_sock *lopt = queue->listen_opt;
	const int prev_qlen = lopt->qlen;
	lopt->qlen_young++;
	lopt->qlen++;
	return prev_qlen;
}

static inline int reqsk_queue_len(const struct request_sock_queue *queue)
{
	return queue->listen_opt ? queue->listen_opt->qlen : 0;
}

static inline int reqsk_queue_len_young(const struct request_sock_queue *queue)
{
	return queue->listen_opt->qlen_young;
}

static inline bool reqsk_queue_is_full(const struct request_sock_queue *queue)
{
	return (queue->listen_opt->qlen >> queue->listen_opt->max_qlen_log) != 0;
}

// Puts req at the head of its SYN-table chain.
static inline void reqsk_queue_hash_req(struct request_sock_queue *queue, u32 hash, struct request_sock *req,
					unsigned long timeout, unsigned long now)
{
	struct listen_sock *lopt = queue->listen_opt;
	req->expires = now + timeout;
	req->num_retrans = 0;
	req->num_timeout = 0;
	req->sk = nullptr;
	req->dl_next = lopt->syn_table[hash];
	WriteLockBhGuard guard(queue->syn_wait_lock);
	lopt->syn_table[hash] = req;
}
