// Lock words of the x86 spinning locks: the ticket lock and the queued
// reader-writer lock.
#pragma once

#include <varno/types.h>

using __ticket_t = u16;
using __ticketpair_t = u32;

#define TICKET_SHIFT 16
// Taking a ticket adds one to the high half (tail) of the word.
#define TICKET_LOCK_TAIL_INC (1U << TICKET_SHIFT)

// Low half: the ticket now being served; high half: the next ticket to hand
// out. The lock is free exactly when both are equal.
struct __raw_tickets {
	__ticket_t head;
	__ticket_t tail;
};

typedef struct arch_spinlock {
	union {
		__ticketpair_t head_tail;
		struct __raw_tickets tickets;
	};
} arch_spinlock_t;

static_assert(sizeof(arch_spinlock_t) == 4);
static_assert(__builtin_offsetof(struct __raw_tickets, head) == 0);
static_assert(__builtin_offsetof(struct __raw_tickets, tail) == 2);

#define __ARCH_SPIN_LOCK_UNLOCKED {{0}}

// Queued reader-writer lock. `cnts` bits 0-7 are the writer byte, bits 8-31
// count readers in units of _QR_BIAS. `lock` queues contended waiters; only
// its holder competes for `cnts` on the slow path.
#define _QW_WAITING 0x01U
#define _QW_LOCKED 0xffU
#define _QW_WMASK 0xffU
#define _QR_SHIFT 8
#define _QR_BIAS (1U << _QR_SHIFT)

struct qrwlock {
	u32 cnts; // changed only by locked instructions, except the writer's release
	arch_spinlock_t lock;
};
typedef struct qrwlock arch_rwlock_t;

static_assert(sizeof(struct qrwlock) == 8);
static_assert(__builtin_offsetof(struct qrwlock, lock) == 4);

#define __ARCH_RW_LOCK_UNLOCKED {0, __ARCH_SPIN_LOCK_UNLOCKED}
