// TCP Fast Open on the server: a 128-bit AES key from which cookies are
// made (published to readers through an RCU pointer), the cookie of a
// SYN's addresses, and the decision for each SYN: a SYN with a valid
// cookie (or, with 0x200, any SYN with data) makes a child at once, whose
// data the application reads before the handshake ends.
#include <varno/crypto.h>
#include <varno/dst.h>
#include <varno/inet_connection_sock.h>
#include <varno/ip.h>
#include <varno/jiffies.h>
#include <varno/snmp.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tcp.h>

extern "C" {

// Replaced under tcp_fastopen_ctx_lock, read under RCU.
struct tcp_fastopen_context *tcp_fastopen_ctx;
DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

void tcp_fastopen_ctx_free(struct rcu_head *head)
{
	struct tcp_fastopen_context *ctx = container_of(head, struct tcp_fastopen_context, rcu);
	crypto_free_cipher(ctx->tfm);
	kfree(ctx);
}

int tcp_fastopen_reset_cipher(void *key, unsigned int len)
{
	auto *ctx = static_cast<struct tcp_fastopen_context *>(kmalloc(sizeof(struct tcp_fastopen_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
	if (IS_ERR(ctx->tfm)) {
		const int err = static_cast<int>(PTR_ERR(ctx->tfm));
		pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
		kfree(ctx);
		return err;
	}
	if (const int err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8 *>(key), len)) {
		pr_err("TCP: TFO cipher key error: %d\n", err);
		crypto_free_cipher(ctx->tfm);
		kfree(ctx);
		return err;
	}
	memcpy(ctx->key, key, len < TCP_FASTOPEN_KEY_LENGTH ? len : TCP_FASTOPEN_KEY_LENGTH);

	struct tcp_fastopen_context *previous;
	{
		SpinLockGuard guard(tcp_fastopen_ctx_lock);
		previous = rcu_dereference_protected(tcp_fastopen_ctx, true);
		rcu_assign_pointer(tcp_fastopen_ctx, ctx);
	}
	// Readers still holding the old context finish with it first.
	if (previous)
		call_rcu(&previous->rcu, tcp_fastopen_ctx_free);
	return 0;
}
EXPORT_SYMBOL(tcp_fastopen_reset_cipher);

void tcp_fastopen_init_key_once(bool publish)
{
	static u8 key[TCP_FASTOPEN_KEY_LENGTH];
	static bool filled;
	static DEFINE_SPINLOCK(key_lock);
	bool filled_now = false;
	{
		// Cookie making will ask from softirq context.
		SpinLockBhGuard guard(key_lock);
		if (!filled) {
			get_random_bytes(key, sizeof(key));
			filled = true;
			filled_now = true;
		}
	}
	// Only the caller that filled the key installs it; one that arrives
	// while the cipher is being built finds no context yet.
	if (filled_now && publish)
		tcp_fastopen_reset_cipher(key, sizeof(key));
}

bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc)
{
	// The key was filled and published in process context when the
	// listener took Fast Open on; none here means no cookie.
	RcuReadGuard guard;
	struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
	if (!ctx)
		return false;
	crypto_cipher_encrypt_one(ctx->tfm, foc->val, static_cast<const u8 *>(path));
	foc->len = TCP_FASTOPEN_COOKIE_SIZE;
	return true;
}

} // extern "C"

namespace {

// The cookie of the SYN's addresses as received: source, destination,
// then zeros, one AES block.
bool tcp_fastopen_cookie_gen(struct sk_buff *syn, struct tcp_fastopen_cookie *foc)
{
	const struct iphdr *iph = ip_hdr(syn);
	const u32 path[4] = {iph->saddr, iph->daddr, 0, 0};
	return __tcp_fastopen_cookie_gen(path, foc);
}

// Whether the listener may take another Fast Open child. A full queue
// makes room by freeing its oldest kept reset request once that expired.
bool tcp_fastopen_queue_check(struct sock *sk)
{
	struct fastopen_queue *fastopenq = inet_csk(sk)->icsk_accept_queue.fastopenq;
	if (!fastopenq || fastopenq->max_qlen == 0)
		return false;
	if (fastopenq->qlen < fastopenq->max_qlen)
		return true;
	struct request_sock *oldest;
	{
		SpinLockGuard guard(fastopenq->lock); // softirq: bottom halves are off
		oldest = fastopenq->rskq_rst_head;
		if (!oldest || time_after(oldest->expires, jiffies)) {
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPFASTOPENLISTENOVERFLOW);
			return false;
		}
		fastopenq->rskq_rst_head = oldest->dl_next;
		fastopenq->qlen--;
	}
	reqsk_free(oldest);
	return true;
}

// A child straight from the SYN, put on the accept queue with the SYN's
// data in its receive queue. Called with the listener locked.
bool tcp_fastopen_create_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	req->num_retrans = 0;
	req->num_timeout = 0;
	req->sk = nullptr;
	struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
	if (!child)
		return false;
	{
		SpinLockGuard guard(queue->fastopenq->lock);
		queue->fastopenq->qlen++;
	}

	struct tcp_sock *tp = tcp_sk(child);
	tp->fastopen_rsk = req;
	// The request holds the listener until the handshake ends
	// (reqsk_fastopen_remove drops it).
	sock_hold(sk);
	tcp_rsk(req)->listener = sk;
	// The window of a SYN is never scaled.
	tp->snd_wnd = ntohs(tcp_hdr(skb)->window);
	// The child sends the SYN-ACK again itself: the request is in no SYN
	// table.
	inet_csk_reset_xmit_timer(child, ICSK_PENDING_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
	inet_csk_reqsk_queue_add(sk, req, child);

	inet_csk(child)->icsk_af_ops->rebuild_header(child);
	tcp_init_congestion_control(child);
	tcp_mtup_init(child);
	tcp_init_metrics(child);
	tcp_init_buffer_space(child);

	u32 end_seq = TCP_SKB_CB(skb)->end_seq;
	if (end_seq != TCP_SKB_CB(skb)->seq + 1) {
		struct sk_buff *data = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
		if (likely(data)) {
			skb_dst_drop(data);
			skb_pull(data, tcp_hdrlen(skb));
			skb_set_owner_r(data, child);
			__skb_queue_tail(&child->sk_receive_queue, data);
			tp->syn_data_acked = 1;
		} else {
			// The data cannot be kept: the SYN-ACK covers only the SYN.
			end_seq = TCP_SKB_CB(skb)->seq + 1;
		}
	}
	tcp_rsk(req)->rcv_nxt = tp->rcv_nxt = end_seq;
	sk->sk_data_ready(sk);
	bh_unlock_sock(child);
	sock_put(child);
	WARN_ON(!req->sk);
	return true;
}

} // namespace

extern "C" {

bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
		      struct tcp_fastopen_cookie *foc, struct dst_entry *)
{
	const bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
	if (!((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) &&
	      tcp_fastopen_queue_check(sk))) {
		foc->len = -1;
		return false;
	}

	struct tcp_fastopen_cookie valid_foc;
	valid_foc.len = -1;
	bool take = syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD);
	if (!take && tcp_fastopen_cookie_gen(skb, &valid_foc) && foc->len == TCP_FASTOPEN_COOKIE_SIZE &&
	    foc->len == valid_foc.len && !memcmp(foc->val, valid_foc.val, foc->len))
		take = true;
	if (take && tcp_fastopen_create_child(sk, skb, req)) {
		foc->len = -1; // no cookie echoed
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPFASTOPENPASSIVE);
		return true;
	}

	if (foc->len)
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPFASTOPENPASSIVEFAIL);
	else
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPFASTOPENCOOKIEREQD);
	*foc = valid_foc; // the SYN-ACK carries the valid cookie (none: length -1)
	return false;
}

void tcp_fastopen_get_key(u8 key[TCP_FASTOPEN_KEY_LENGTH])
{
	RcuReadGuard guard;
	const struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
	if (ctx)
		memcpy(key, ctx->key, TCP_FASTOPEN_KEY_LENGTH);
	else
		memset(key, 0, TCP_FASTOPEN_KEY_LENGTH);
}

// The listener's Fast Open queue with max_qlen as its limit, created on
// first use (the TCP_FASTOPEN option, and listen with the every-listener
// bits).
int tcp_fastopen_set_limit(struct sock *sk, int max_qlen)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	if (!queue->fastopenq) {
		auto *fastopenq = static_cast<struct fastopen_queue *>(kzalloc(sizeof(struct fastopen_queue),
									       sk->sk_allocation));
		if (!fastopenq)
			return -ENOMEM;
		spin_lock_init(&fastopenq->lock);
		queue->fastopenq = fastopenq;
		sk->sk_destruct = tcp_sock_destruct;
	}
	queue->fastopenq->max_qlen = max_qlen;
	// Cookies are made in softirq context, which cannot build the
	// cipher: the key is filled and published here.
	if (max_qlen > 0)
		tcp_fastopen_init_key_once(true);
	return 0;
}

} // extern "C"
