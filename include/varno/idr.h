// Small integer identifiers: the IDR maps each allocated identifier to a
// pointer; the IDA only hands out identifiers, at about one bit each.
//
// Both are trees of 256-slot layers. Writers are serialised by the
// caller's lock; idr_find may run under rcu_read_lock alone, since layers
// and slots are published with RCU-safe stores and freed after a grace
// period.
#pragma once

#include <varno/bitmap.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <varno/rcupdate.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK ((1 << IDR_BITS) - 1)

// Identifiers are non-negative ints.
#define MAX_IDR_SHIFT 31
#define MAX_IDR_BIT (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
// Spare layers kept by a preload: enough to grow a tree twice over.
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)

static_assert(MAX_IDR_SHIFT == sizeof(int) * 8 - 1 && MAX_IDR_LEVEL == 4);

struct idr_layer {
	int prefix; // the identifier bits above this layer's own
	int layer;  // distance from the leaves
	struct idr_layer *ary[IDR_SIZE]; // children, or the user's pointers in a leaf
	int count;  // non-NULL slots
	union {
		// Leaf: identifiers in use. Inner: child subtrees that are full.
		DECLARE_BITMAP(bitmap, IDR_SIZE);
		struct callback_head rcu_head; // once retired
	};
};

struct idr {
	struct idr_layer *hint; // the leaf that last received an identifier
	struct idr_layer *top;
	int layers; // height; 0 when empty
	int cur;    // where cyclic allocation tries next
	spinlock_t lock; // guards only the free list below
	int id_free_cnt;
	struct idr_layer *id_free;
};

#define IDR_INIT(name) {nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(name.lock), 0, nullptr}
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

// The IDA keeps 960 identifiers in one 128-byte bitmap per IDR slot.
#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
	long nr_busy;
	unsigned long bitmap[IDA_BITMAP_LONGS];
};

static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 960);

struct ida {
	struct idr idr;
	struct ida_bitmap *free_bitmap; // one spare
};

#define IDA_INIT(name) {IDR_INIT((name).idr), nullptr}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

extern "C" {
void idr_init_cache(void);

void *idr_find_slowpath(struct idr *idp, int id);
void idr_preload(gfp_t gfp_mask);
int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idp, int *nextid);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
void idr_destroy(struct idr *idp);
void idr_init(struct idr *idp);
bool idr_is_empty(struct idr *idp);

int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
void ida_remove(struct ida *ida, int id);
void ida_destroy(struct ida *ida);
void ida_init(struct ida *ida);
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);
}

// Ends the section begun by idr_preload, after the allocation it served.
static inline void idr_preload_end(void)
{
	barrier();
}

// The pointer mapped to `id`, or NULL. Safe under rcu_read_lock.
static inline void *idr_find(struct idr *idr, int id)
{
	struct idr_layer *hint = rcu_dereference_raw(idr->hint);

	if (hint && (id & ~IDR_MASK) == hint->prefix)
		return rcu_dereference_raw(hint->ary[id & IDR_MASK]);
	return idr_find_slowpath(idr, id);
}

static inline int ida_get_new(struct ida *ida, int *p_id)
{
	return ida_get_new_above(ida, 0, p_id);
}

// Visits each (id, entry) pair in ascending order; `entry` is the pointer.
#define idr_for_each_entry(idp, entry, id)                                         \
	for (id = 0; ((entry) = static_cast<__typeof__(entry)>(idr_get_next((idp), &(id)))) != nullptr; ++id)
