// Futex commands and the robust-list records as user programs see them.
#pragma once

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12

// Flags in the command word.
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

// Bits of a priority-inheritance futex word.
#define FUTEX_WAITERS 0x80000000
#define FUTEX_OWNER_DIED 0x40000000
#define FUTEX_TID_MASK 0x3fffffff

#define FUTEX_BITSET_MATCH_ANY 0xffffffff

// The operation word of FUTEX_WAKE_OP.
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
// Operand is 1 << operand.
#define FUTEX_OP_OPARG_SHIFT 8
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

// A lock's link in its owner's robust list.
struct robust_list {
	struct robust_list *next;
};

// The head a thread registers with set_robust_list.
struct robust_list_head {
	struct robust_list list;
	// From an entry to its futex word.
	long futex_offset;
	// An entry being added or removed, or NULL.
	struct robust_list *list_op_pending;
};
static_assert(sizeof(struct robust_list_head) == 24);
static_assert(__builtin_offsetof(struct robust_list_head, futex_offset) == 8);
static_assert(__builtin_offsetof(struct robust_list_head, list_op_pending) == 16);

// At most this many entries are handled at exit.
#define ROBUST_LIST_LIMIT 2048
