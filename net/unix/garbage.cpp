// Files in flight on local sockets and the collector of unreachable cycles.
//
// A message on a local socket may carry open local sockets. While it waits
// in a receive queue the files it carries are held only by the message. A
// socket whose every file reference sits in messages queued on sockets that
// are themselves only held that way can never be received from again, yet
// the references keep the whole group alive. The collector finds such
// groups and frees the messages that hold them.
//
// Lock order: unix_gc_lock before a socket's receive-queue lock. The
// collector never frees a packet while it holds unix_gc_lock: packet
// destructors come back here through unix_notinflight.
#include <varno/af_unix.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/net.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

// Socks with files in flight, through their `link`.
static LIST_HEAD(gc_inflight_list);
// The collector's working list.
static LIST_HEAD(gc_candidates);
static DEFINE_SPINLOCK(unix_gc_lock);
// Senders waiting for a collection to end.
static DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

unsigned int unix_tot_inflight;
// A collection runs; under unix_gc_lock, read without it by waiters.
static bool gc_in_progress;

extern "C" struct sock *unix_get_socket(struct file *filp)
{
	// A file opened only as a path reference holds no socket.
	if (filp->f_mode & FMODE_PATH)
		return nullptr;
	int err;
	struct socket *sock = sock_from_file(filp, &err);
	if (!sock || !sock->sk || !sock->ops || sock->ops->family != AF_UNIX)
		return nullptr;
	return sock->sk;
}

extern "C" void unix_inflight(struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	if (!s)
		return;
	struct unix_sock *u = unix_sk(s);
	SpinLockGuard guard(unix_gc_lock);
	if (atomic_long_inc_return(&u->inflight) == 1) {
		BUG_ON(!list_empty(&u->link));
		list_add_tail(&u->link, &gc_inflight_list);
	} else {
		BUG_ON(list_empty(&u->link));
	}
	unix_tot_inflight++;
}

extern "C" void unix_notinflight(struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	if (!s)
		return;
	struct unix_sock *u = unix_sk(s);
	SpinLockGuard guard(unix_gc_lock);
	BUG_ON(list_empty(&u->link));
	if (atomic_long_dec_and_test(&u->inflight))
		list_del_init(&u->link);
	unix_tot_inflight--;
}

namespace {

using InflightFunc = void (*)(struct unix_sock *);

// Applies func to every candidate carried by the packets queued on x; with
// a hit list, moves those packets onto it. Called with unix_gc_lock held.
void scan_inflight_locked(struct sock *x, InflightFunc func, struct sk_buff_head *hitlist)
{
	lockdep_assert_held(&unix_gc_lock);
	struct sk_buff_head *queue = &x->sk_receive_queue;
	SpinLockIrqSaveGuard guard(queue->lock);
	struct sk_buff *next;
	for (struct sk_buff *skb = queue->next; skb != reinterpret_cast<struct sk_buff *>(queue); skb = next) {
		next = skb->next;
		struct scm_fp_list *fpl = UNIXCB(skb).fp;
		if (!fpl)
			continue;
		bool hit = false;
		for (int i = fpl->count - 1; i >= 0; i--) {
			struct sock *sk = unix_get_socket(fpl->fp[i]);
			if (!sk)
				continue;
			struct unix_sock *u = unix_sk(sk);
			if (!(u->gc_flags & UNIX_GC_CANDIDATE))
				continue;
			hit = true;
			func(u);
		}
		if (hit && hitlist) {
			__skb_unlink(skb, queue);
			__skb_queue_tail(hitlist, skb);
		}
	}
}

// As scan_inflight_locked, and for a listener over the sockets of its
// pending connections, whose queues hold what was sent before accept.
void scan_children_locked(struct sock *x, InflightFunc func, struct sk_buff_head *hitlist)
{
	lockdep_assert_held(&unix_gc_lock);
	if (x->sk_state != TCP_LISTEN) {
		scan_inflight_locked(x, func, hitlist);
		return;
	}
	// A connection not accepted yet has no file and so is never in
	// flight: its link is free for this private list.
	LIST_HEAD(embryos);
	{
		struct sk_buff_head *queue = &x->sk_receive_queue;
		SpinLockIrqSaveGuard guard(queue->lock);
		for (struct sk_buff *skb = queue->next; skb != reinterpret_cast<struct sk_buff *>(queue);
		     skb = skb->next) {
			struct unix_sock *u = unix_sk(skb->sk);
			BUG_ON(!list_empty(&u->link));
			list_add_tail(&u->link, &embryos);
		}
	}
	while (!list_empty(&embryos)) {
		struct unix_sock *u = list_first_entry(&embryos, struct unix_sock, link);
		scan_inflight_locked(&u->sk, func, hitlist);
		list_del_init(&u->link);
	}
}

void dec_inflight(struct unix_sock *u) { atomic_long_dec(&u->inflight); }

void inc_inflight(struct unix_sock *u) { atomic_long_inc(&u->inflight); }

// Restores a count and, while the sock is still suspected, sends it to the
// end of the candidates so the walk looks at it again.
void inc_inflight_move_tail(struct unix_sock *u)
{
	atomic_long_inc(&u->inflight);
	if (u->gc_flags & UNIX_GC_MAYBE_CYCLE)
		list_move_tail(&u->link, &gc_candidates);
}

// Steps 1-6 of a collection: returns false when another one runs, else
// leaves the garbage's packets on hitlist with gc_in_progress set.
bool unix_gc_scan(struct sk_buff_head *hitlist)
{
	SpinLockGuard guard(unix_gc_lock);
	if (gc_in_progress)
		return false;
	gc_in_progress = true;

	// Candidates: socks whose every file reference is in flight.
	struct unix_sock *u, *next;
	list_for_each_entry_safe(u, next, &gc_inflight_list, link) {
		const long total = file_count(u->sk.sk_socket->file);
		const long inflight = atomic_long_read(&u->inflight);
		BUG_ON(inflight < 1);
		BUG_ON(total < inflight);
		if (total == inflight) {
			list_move_tail(&u->link, &gc_candidates);
			u->gc_flags |= UNIX_GC_CANDIDATE | UNIX_GC_MAYBE_CYCLE;
		}
	}

	// Take away the references held by messages queued on candidates.
	list_for_each_entry(u, &gc_candidates, link)
		scan_children_locked(&u->sk, dec_inflight, nullptr);

	// A candidate with references left is reachable from outside, and so
	// is everything queued on it. The cursor stays just after the sock
	// looked at, so moving socks to the tail or away is safe.
	LIST_HEAD(not_cycle_list);
	struct list_head cursor;
	list_add(&cursor, &gc_candidates);
	while (cursor.next != &gc_candidates) {
		u = list_entry(cursor.next, struct unix_sock, link);
		list_move(&cursor, &u->link);
		if (atomic_long_read(&u->inflight) > 0) {
			list_move_tail(&u->link, &not_cycle_list);
			u->gc_flags &= ~UNIX_GC_MAYBE_CYCLE;
			scan_children_locked(&u->sk, inc_inflight_move_tail, nullptr);
		}
	}
	list_del(&cursor);

	while (!list_empty(&not_cycle_list)) {
		u = list_first_entry(&not_cycle_list, struct unix_sock, link);
		u->gc_flags &= ~UNIX_GC_CANDIDATE;
		list_move_tail(&u->link, &gc_inflight_list);
	}

	// What is left is garbage: restore its counts and take away the
	// messages that hold it.
	list_for_each_entry(u, &gc_candidates, link)
		scan_children_locked(&u->sk, inc_inflight, hitlist);
	return true;
}

} // namespace

extern "C" void unix_gc(void)
{
	struct sk_buff_head hitlist;
	skb_queue_head_init(&hitlist);
	if (!unix_gc_scan(&hitlist))
		return;

	// Freeing the messages drops the files in flight; the garbage socks
	// leave gc_candidates through unix_notinflight.
	skb_queue_purge(&hitlist);

	SpinLockGuard guard(unix_gc_lock);
	BUG_ON(!list_empty(&gc_candidates));
	gc_in_progress = false;
	wake_up_all(&unix_gc_wait);
}
EXPORT_SYMBOL(unix_gc);

extern "C" void wait_for_unix_gc(void)
{
	if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress))
		unix_gc();
	wait_event(unix_gc_wait, !READ_ONCE(gc_in_progress));
}
EXPORT_SYMBOL(wait_for_unix_gc);
