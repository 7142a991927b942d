// Flip-buffer chunks and the per-port chain head: the queue between a
// driver's receive path (producer, atomic context) and the line discipline
// (consumer, the port's hand-over work item).
#pragma once

#include <cstddef>
#include <varno/atomic.h>
#include <varno/llist.h>
#include <varno/mutex.h>
#include <varno/workqueue.h>

// One chunk: a 32-byte header, then `size` character bytes and, unless the
// chunk is normal-only, `size` flag bytes. A normal-only chunk may hold up
// to 2 * size characters.
struct tty_buffer {
	union {
		// Next chunk of the chain (producer writes it after the commit).
		struct tty_buffer *next;
		// Link on the bufhead's free list while recycled.
		struct llist_node free;
	};
	int used;    // bytes written (producer)
	int size;    // capacity in characters
	int commit;  // bytes visible to the consumer (producer)
	int read;    // bytes consumed (consumer)
	int flags;   // TTYB_NORMAL
	// The data follows the header (see tty_buffer_data).
};

static_assert(sizeof(struct tty_buffer) == 32);
static_assert(offsetof(struct tty_buffer, used) == 8 && offsetof(struct tty_buffer, size) == 12);
static_assert(offsetof(struct tty_buffer, commit) == 16 && offsetof(struct tty_buffer, read) == 20);
static_assert(offsetof(struct tty_buffer, flags) == 24);

// The character bytes of a chunk; its flag bytes start size bytes later.
static inline unsigned char *tty_buffer_data(struct tty_buffer *b)
{
	return reinterpret_cast<unsigned char *>(b) + sizeof(struct tty_buffer);
}

// Chunk flag: the chunk has no flag array (every character is normal).
inline constexpr int TTYB_NORMAL = 0x1;

// The chain head, embedded first in struct tty_port so that the work item
// leads back to its port.
struct tty_bufhead {
	struct tty_buffer *head;   // oldest chunk (consumer, under lock)
	struct work_struct work;   // runs flush_to_ldisc
	struct mutex lock;         // held by the consumer
	atomic_t priority;         // parties wanting exclusive access
	struct tty_buffer sentinel; // zero-size chunk that starts every chain
	struct llist_head free;    // recycled 256-character chunks
	atomic_t mem_used;         // characters allocated in chunks
	int mem_limit;             // cap on mem_used
	struct tty_buffer *tail;   // newest chunk (producer)
};

// Chunk sizes are multiples of this; chunks of exactly this size are
// recycled through the free list.
inline constexpr int TTY_BUFFER_PAGE = 256;
// Largest request of one insertion step: half a page less the header,
// rounded down to the chunk granule.
inline constexpr int TTY_BUFFER_MAX_STEP = ((4096 / 2) - static_cast<int>(sizeof(struct tty_buffer))) & ~(TTY_BUFFER_PAGE - 1);
static_assert(TTY_BUFFER_MAX_STEP == 1792);
// Default and smallest per-port memory limits, in characters.
inline constexpr int TTYB_DEFAULT_MEM_LIMIT = 65536;
inline constexpr int TTYB_MIN_MEM_LIMIT = TTY_BUFFER_PAGE;
