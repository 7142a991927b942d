// The SYN table of a listening socket: sizing, allocation, destruction,
// and the end of a request kept for a connection opened with data.
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/random.h>
#include <varno/scope_exit.h>
#include <varno/request_sock.h>
#include <varno/slab.h>
#include <varno/tcp.h>
#include <varno/vmalloc.h>

#include "../ipv4/inet_connection_rules.h"

extern "C" {

int sysctl_max_syn_backlog = 256;

static size_t listen_sock_bytes(u32 entries)
{
	return sizeof(struct listen_sock) + entries * sizeof(struct request_sock *);
}

static void listen_sock_free(struct listen_sock *lopt)
{
	if (listen_sock_bytes(lopt->nr_table_entries) > PAGE_SIZE)
		vfree(lopt);
	else
		kfree(lopt);
}

int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries)
{
	const u32 entries = inet_connection_rules::syn_table_entries(nr_table_entries, static_cast<u32>(sysctl_max_syn_backlog));
	const size_t bytes = listen_sock_bytes(entries);
	struct listen_sock *lopt;
	if (bytes > PAGE_SIZE) {
		lopt = static_cast<struct listen_sock *>(vzalloc(bytes));
	} else {
		lopt = static_cast<struct listen_sock *>(kzalloc(bytes, GFP_KERNEL));
	}
	if (!lopt)
		return -ENOMEM;
	lopt->max_qlen_log = inet_connection_rules::syn_table_log(entries);
	get_random_bytes(&lopt->hash_rnd, sizeof(lopt->hash_rnd));
	rwlock_init(&queue->syn_wait_lock);
	queue->rskq_accept_head = nullptr;
	queue->rskq_accept_tail = nullptr;
	lopt->nr_table_entries = entries;
	WriteLockBhGuard guard(queue->syn_wait_lock);
	queue->listen_opt = lopt;
	return 0;
}
EXPORT_SYMBOL(reqsk_queue_alloc);

static struct listen_sock *reqsk_queue_yank_listen_sk(struct request_sock_queue *queue)
{
	WriteLockBhGuard guard(queue->syn_wait_lock);
	struct listen_sock *lopt = queue->listen_opt;
	queue->listen_opt = nullptr;
	return lopt;
}

void __reqsk_queue_destroy(struct request_sock_queue *queue)
{
	if (struct listen_sock *lopt = reqsk_queue_yank_listen_sk(queue))
		listen_sock_free(lopt);
}
EXPORT_SYMBOL(__reqsk_queue_destroy);

void reqsk_queue_destroy(struct request_sock_queue *queue)
{
	struct listen_sock *lopt = reqsk_queue_yank_listen_sk(queue);
	if (!lopt)
		return;
	if (lopt->qlen) {
		for (u32 i = 0; i < lopt->nr_table_entries; i++) {
			while (struct request_sock *req = lopt->syn_table[i]) {
				lopt->syn_table[i] = req->dl_next;
				lopt->qlen--;
				reqsk_free(req);
			}
		}
	}
	WARN_ON(lopt->qlen != 0);
	listen_sock_free(lopt);
}
EXPORT_SYMBOL(reqsk_queue_destroy);

struct request_sock *reqsk_alloc(const struct request_sock_ops *ops)
{
	auto *req = static_cast<struct request_sock *>(
		ops->slab ? kmem_cache_zalloc(ops->slab, GFP_ATOMIC) : kzalloc(ops->obj_size, GFP_ATOMIC));
	if (req)
		req->rsk_ops = ops;
	return req;
}
EXPORT_SYMBOL(reqsk_alloc);

void reqsk_free(struct request_sock *req)
{
	const struct request_sock_ops *ops = req->rsk_ops;
	if (ops->destructor)
		ops->destructor(req);
	if (ops->slab)
		kmem_cache_free(ops->slab, req);
	else
		kfree(req);
}
EXPORT_SYMBOL(reqsk_free);

// The child of a connection opened with data no longer needs its request.
// The request's listener reference is owned by whoever clears
// tcp_rsk(req)->listener: here, so it is dropped on every path out.
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
	struct sock *lsk = tcp_rsk(req)->listener;
	tcp_sk(sk)->fastopen_rsk = nullptr;
	if (!lsk)
		return;
	ScopeExit drop_listener([lsk] { sock_put(lsk); });
	struct fastopen_queue *fastopenq = inet_csk(lsk)->icsk_accept_queue.fastopenq;
	{
		SpinLockBhGuard guard(fastopenq->lock);
		fastopenq->qlen--;
		tcp_rsk(req)->listener = nullptr;
		// A child not yet accepted keeps the request: accept frees it,
		// seeing no listener.
		if (req->sk)
			return;
		// A reset request keeps counting against the queue limit until
		// it expires, so that resets cannot evade it.
		if (reset && lsk->sk_state == TCP_LISTEN) {
			req->expires = jiffies + 60 * HZ;
			req->dl_next = nullptr;
			if (!fastopenq->rskq_rst_head)
				fastopenq->rskq_rst_head = req;
			else
				fastopenq->rskq_rst_tail->dl_next = req;
			fastopenq->rskq_rst_tail = req;
			fastopenq->qlen++;
			return;
		}
	}
	reqsk_free(req);
}
EXPORT_SYMBOL(reqsk_fastopen_remove);

} // extern "C"
