// Flip buffers: the per-port queue of received characters between a
// driver's receive path and the line discipline.
//
// The producer (one at a time per port, serialised by the driver) only
// touches the tail chunk and the chunks' used, commit and next fields; the
// consumer (the port's work item, or a flusher holding buf->lock) only the
// head and the chunks' read fields. A full chunk is handed on in the order
// commit, write barrier, link next; the consumer reads next, then (after a
// read barrier) commit, so it never leaves a chunk before it sees its final
// commit.
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/llist.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/workqueue.h>

namespace {

// The chunk size a request for size characters gets.
constexpr int round_to_chunk(size_t size)
{
	return static_cast<int>((size + TTY_BUFFER_PAGE - 1) & ~static_cast<size_t>(TTY_BUFFER_PAGE - 1));
}
static_assert(round_to_chunk(416) == 512 && round_to_chunk(1792) == 1792 && round_to_chunk(1) == 256);

unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs)
{
	return tty_buffer_data(b) + ofs;
}

char *flag_buf_ptr(struct tty_buffer *b, int ofs)
{
	return reinterpret_cast<char *>(tty_buffer_data(b) + b->size + ofs);
}

void tty_buffer_reset(struct tty_buffer *p, int size)
{
	p->used = 0;
	p->size = size;
	p->next = nullptr;
	p->commit = 0;
	p->read = 0;
	p->flags = 0;
}

// A chunk for size characters (already rounded), or null when the port is
// over its memory limit or memory is short. Never sleeps.
struct tty_buffer *tty_buffer_alloc(struct tty_port *port, int size)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p = nullptr;

	if (size == TTY_BUFFER_PAGE) {
		struct llist_node *free = llist_del_first(&buf->free);
		if (free)
			p = container_of(free, struct tty_buffer, free);
	}
	if (!p) {
		if (atomic_read(&buf->mem_used) > buf->mem_limit)
			return nullptr;
		p = static_cast<struct tty_buffer *>(kmalloc(sizeof(struct tty_buffer) + 2 * static_cast<size_t>(size), GFP_ATOMIC));
		if (!p)
			return nullptr;
	}
	tty_buffer_reset(p, size);
	atomic_add(size, &buf->mem_used);
	return p;
}

// Gives a consumed chunk back: 256-character chunks are recycled, larger
// ones freed, the sentinel kept.
void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;

	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
	if (b->size > TTY_BUFFER_PAGE)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

// Room for size characters in the tail, starting a new chunk when needed;
// returns how many characters can be written there (possibly fewer than
// size, possibly 0).
int __tty_buffer_request_room(struct tty_port *port, size_t size, bool normal_only)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail;
	const bool b_normal = b->flags & TTYB_NORMAL;
	const int left = (b_normal ? 2 * b->size : b->size) - b->used;
	const bool change = b_normal && !normal_only;

	if (!change && left >= static_cast<int>(size))
		return static_cast<int>(size);
	// Nothing to make room for. A chunk for it would have size 0, and a
	// chunk of size 0 is never freed (only the sentinel may have it).
	if (!size)
		return 0;

	struct tty_buffer *n = tty_buffer_alloc(port, round_to_chunk(size));
	if (!n)
		return change ? 0 : left;
	if (normal_only)
		n->flags |= TTYB_NORMAL;
	buf->tail = n;
	// The consumer must see b's final commit before the link to n.
	__atomic_store_n(&b->commit, b->used, __ATOMIC_RELAXED);
	smp_wmb();
	__atomic_store_n(&b->next, n, __ATOMIC_RELEASE);
	return static_cast<int>(size);
}

// Whether the consumer has work left: unread committed data in the head
// chunk, or a later chunk to move on to. A worker that yielded to an
// exclusive holder may have stopped on an exhausted head (the sentinel,
// say) with the data in the chunk after it.
bool head_has_data(struct tty_bufhead *buf)
{
	struct tty_buffer *head = buf->head;
	if (__atomic_load_n(&head->next, __ATOMIC_ACQUIRE))
		return true;
	return __atomic_load_n(&head->commit, __ATOMIC_ACQUIRE) != head->read;
}

// Hands count characters at p (flags f, or none) to the discipline; returns
// how many it took.
int receive_buf(struct tty_struct *tty, struct tty_ldisc *ld, struct tty_buffer *head, int count)
{
	const unsigned char *p = char_buf_ptr(head, head->read);
	char *f = (head->flags & TTYB_NORMAL) ? nullptr : flag_buf_ptr(head, head->read);

	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(tty, p, f, count);
	count = min_t(int, count, static_cast<int>(READ_ONCE(tty->receive_room)));
	if (count > 0 && ld->ops->receive_buf)
		ld->ops->receive_buf(tty, p, f, count);
	else
		count = 0;
	return count;
}

} // namespace

extern "C" {

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free);
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

// Frees every chunk and the free list and leaves the sentinel alone in the
// chain; the port is going away, so nobody produces or consumes any more.
void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p;
	int freed = 0;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		freed += p->size;
		if (p->size > 0)
			kfree(p);
	}
	struct llist_node *node = llist_del_all(&buf->free);
	while (node) {
		struct tty_buffer *b = container_of(node, struct tty_buffer, free);
		node = node->next;
		kfree(b);
	}
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	const int still = atomic_sub_return(freed, &buf->mem_used);
	WARN(still != 0, "%s: mem_used: %d, expected 0\n", __func__, still);
	atomic_set(&buf->mem_used, 0);
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < TTYB_MIN_MEM_LIMIT)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

int tty_buffer_space_avail(struct tty_port *port)
{
	const int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
	return space > 0 ? space : 0;
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, false);
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag,
				      size_t size)
{
	int copied = 0;

	do {
		const size_t goal = min_t(size_t, size - copied, TTY_BUFFER_MAX_STEP);
		const int space = __tty_buffer_request_room(port, goal, flag == TTY_NORMAL);
		if (space <= 0)
			break;
		struct tty_buffer *tb = port->buf.tail;
		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), flag, space);
		tb->used += space;
		copied += space;
		chars += space;
	} while (static_cast<size_t>(copied) < size);
	return copied;
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags,
				 size_t size)
{
	int copied = 0;

	do {
		const size_t goal = min_t(size_t, size - copied, TTY_BUFFER_MAX_STEP);
		const int space = __tty_buffer_request_room(port, goal, false);
		if (space <= 0)
			break;
		struct tty_buffer *tb = port->buf.tail;
		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		memcpy(flag_buf_ptr(tb, tb->used), flags, space);
		tb->used += space;
		copied += space;
		chars += space;
		flags += space;
	} while (static_cast<size_t>(copied) < size);
	return copied;
}

int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
	const int space = __tty_buffer_request_room(port, size, true);
	if (space > 0) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
		tb->used += space;
	}
	return space;
}

void tty_schedule_flip(struct tty_port *port)
{
	struct tty_buffer *tail = port->buf.tail;
	__atomic_store_n(&tail->commit, tail->used, __ATOMIC_RELEASE);
	schedule_work(&port->buf.work);
}

void tty_flip_buffer_push(struct tty_port *port)
{
	tty_schedule_flip(port);
}

// Discards everything queued on the tty's port. The worker yields to us
// through priority; the last chunk stays as the tail the producer writes
// into, marked fully read.
void tty_buffer_flush(struct tty_struct *tty)
{
	struct tty_port *port = tty->port;
	if (!port)
		return;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	MutexGuard guard(buf->lock);
	while ((next = __atomic_load_n(&buf->head->next, __ATOMIC_ACQUIRE)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	buf->head->read = __atomic_load_n(&buf->head->commit, __ATOMIC_ACQUIRE);
	atomic_dec(&buf->priority);
}

void tty_flush_to_ldisc(struct tty_struct *tty)
{
	if (tty->port)
		flush_work(&tty->port->buf.work);
}

void tty_buffer_lock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	const bool restart = head_has_data(buf);

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

// The port's work item: hands committed characters to the tty's current
// discipline, as many as it takes. With the discipline halted (a change,
// hangup or release under way) the data stays queued; whoever re-enables
// the discipline queues the work again.
void flush_to_ldisc(struct work_struct *work)
{
	// The bufhead is the first member of the port.
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;
	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return;

	struct tty_ldisc *disc = tty_ldisc_ref(tty);
	if (!disc)
		return;

	{
		MutexGuard guard(buf->lock);
		while (true) {
			if (atomic_read(&buf->priority))
				break;
			struct tty_buffer *head = buf->head;
			struct tty_buffer *next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
			smp_rmb();
			int count = __atomic_load_n(&head->commit, __ATOMIC_ACQUIRE) - head->read;
			if (!count) {
				if (next == nullptr)
					break;
				buf->head = next;
				tty_buffer_free(port, head);
				continue;
			}
			count = receive_buf(tty, disc, head, count);
			if (count <= 0)
				break;
			head->read += count;
		}
	}
	tty_ldisc_deref(disc);
}

} // extern "C"
