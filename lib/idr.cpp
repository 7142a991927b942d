// IDR and IDA identifier allocators.
//
// A tree of L layers covers identifiers 0 .. 2^min(8L, 31) - 1. In a leaf
// a set bitmap bit means the slot's identifier is in use; in an inner
// layer it means the child subtree is full, so allocation skips it. The
// IDA stores a 960-bit bitmap in each leaf slot of its embedded IDR.
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

// Layers set aside by idr_preload for an allocation under a spinning lock,
// linked through ary[0].
DEFINE_PER_CPU(struct idr_layer *, idr_preload_head);
DEFINE_PER_CPU(int, idr_preload_cnt);

namespace {

constinit struct kmem_cache *idr_layer_cache;
constinit DEFINE_SPINLOCK(simple_ida_lock);

// The largest identifier a tree of `layers` layers holds.
constexpr int idr_max(int layers)
{
	int bits = min(layers * IDR_BITS, static_cast<int>(MAX_IDR_SHIFT));
	return static_cast<int>((1UL << bits) - 1);
}

static_assert(idr_max(0) == 0 && idr_max(1) == 255 && idr_max(4) == 0x7fffffff);

// The bits of an identifier above what a layer at `layer` covers.
constexpr int idr_layer_prefix_mask(int layer)
{
	return ~idr_max(layer + 1);
}

// The spare layers of an IDR's free list are not zeroed while they wait:
// most are given back to the cache unused (the IDA tops its list up and
// gives one back per identifier), so a spare is zeroed only when it is
// taken into the tree (idr_layer_alloc).

// Unlinks the head of the free list; its contents are left as they are.
struct idr_layer *get_from_free_list(struct idr *idp)
{
	SpinLockIrqSaveGuard guard(idp->lock);
	struct idr_layer *p = idp->id_free;
	if (p) {
		idp->id_free = p->ary[0];
		idp->id_free_cnt--;
	}
	return p;
}

struct idr_layer *layer_cache_zalloc(gfp_t gfp_mask)
{
	return static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
}

// A layer for an allocation: from `layer_idr`'s free list when given (the
// IDA's case), zeroed as a layer from the cache is; else from the cache,
// then this processor's preload list.
struct idr_layer *idr_layer_alloc(gfp_t gfp_mask, struct idr *layer_idr)
{
	if (layer_idr) {
		struct idr_layer *p = get_from_free_list(layer_idr);
		if (p)
			memset(p, 0, sizeof(*p));
		return p;
	}

	// The cache first, so that callers that did not preload do not use up
	// the reserve of those that did.
	struct idr_layer *n = layer_cache_zalloc(gfp_mask | GFP_NOWARN);
	if (n)
		return n;

	if (!in_interrupt()) {
		n = this_cpu_read(idr_preload_head);
		if (n) {
			this_cpu_write(idr_preload_head, n->ary[0]);
			this_cpu_write(idr_preload_cnt, this_cpu_read(idr_preload_cnt) - 1);
			n->ary[0] = nullptr;
			return n;
		}
	}
	return layer_cache_zalloc(gfp_mask);
}

void idr_layer_rcu_free(struct callback_head *head)
{
	kmem_cache_free(idr_layer_cache, container_of(head, struct idr_layer, rcu_head));
}

// Retires a layer that lock-free readers may still see.
void free_layer(struct idr *idr, struct idr_layer *p)
{
	if (idr->hint == p)
		RCU_INIT_POINTER(idr->hint, nullptr);
	call_rcu(&p->rcu_head, idr_layer_rcu_free);
}

void move_to_free_list_locked(struct idr *idp, struct idr_layer *p)
{
	lockdep_assert_held(&idp->lock);
	p->ary[0] = idp->id_free;
	idp->id_free = p;
	idp->id_free_cnt++;
}

void move_to_free_list(struct idr *idp, struct idr_layer *p)
{
	SpinLockIrqSaveGuard guard(idp->lock);
	move_to_free_list_locked(idp, p);
}

// Marks `id` used in the leaf pa[0] and each full layer in its parent.
void idr_mark_full(struct idr_layer **pa, int id)
{
	struct idr_layer *p = pa[0];
	int l = 0;

	__set_bit(id & IDR_MASK, p->bitmap);
	while (bitmap_full(p->bitmap, IDR_SIZE)) {
		if (!(p = pa[++l]))
			break;
		id >>= IDR_BITS;
		__set_bit(id & IDR_MASK, p->bitmap);
	}
}

// Spares are zeroed when taken into the tree, not here (see idr_layer_alloc).
int idr_pre_get_layers(struct idr *idp, gfp_t gfp_mask)
{
	while (idp->id_free_cnt < MAX_IDR_FREE) {
		auto *n = static_cast<struct idr_layer *>(kmem_cache_alloc(idr_layer_cache, gfp_mask));
		if (!n)
			return 0;
		move_to_free_list(idp, n);
	}
	return 1;
}

// Descends from the top to a leaf with a free slot for an identifier at or
// after *starting_id, creating missing layers on the way; pa[] receives the
// path (pa[0] the leaf). Returns the identifier, -EAGAIN when the tree must
// grow first (*starting_id then holds where to go on), -ENOSPC or -ENOMEM.
int sub_alloc(struct idr *idp, int *starting_id, struct idr_layer **pa, gfp_t gfp_mask,
	      struct idr *layer_idr)
{
	long id = *starting_id;

restart:
	struct idr_layer *p = idp->top;
	int l = idp->layers;
	pa[l--] = nullptr;
	for (;;) {
		int n = static_cast<int>((id >> (IDR_BITS * l)) & IDR_MASK);
		int m = static_cast<int>(find_next_zero_bit(p->bitmap, IDR_SIZE, static_cast<unsigned long>(n)));
		if (m == IDR_SIZE) {
			// This subtree is full: try the next one a layer up.
			l++;
			long oid = id;
			id = (id | ((1L << (IDR_BITS * l)) - 1)) + 1;

			if (id > idr_max(idp->layers)) {
				*starting_id = static_cast<int>(min(id, static_cast<long>(INT_MAX)));
				return id > INT_MAX ? -ENOSPC : -EAGAIN;
			}
			p = pa[l];
			BUG_ON(!p);

			// Within the same parent, go on from there; otherwise
			// start again from the top.
			int sh = IDR_BITS * (l + 1);
			if (oid >> sh == id >> sh)
				continue;
			goto restart;
		}
		if (m != n) {
			int sh = IDR_BITS * l;
			id = ((id >> sh) ^ n ^ m) << sh;
		}
		if (id >= static_cast<long>(MAX_IDR_BIT) || id < 0)
			return -ENOSPC;
		if (l == 0)
			break;
		if (!p->ary[m]) {
			struct idr_layer *n_layer = idr_layer_alloc(gfp_mask, layer_idr);
			if (!n_layer)
				return -ENOMEM;
			n_layer->layer = l - 1;
			n_layer->prefix = static_cast<int>(id) & idr_layer_prefix_mask(n_layer->layer);
			rcu_assign_pointer(p->ary[m], n_layer);
			p->count++;
		}
		pa[l--] = p;
		p = p->ary[m];
	}

	pa[l] = p;
	return static_cast<int>(id);
}

int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa, gfp_t gfp_mask,
		       struct idr *layer_idr)
{
	int id = starting_id;

build_up:
	struct idr_layer *p = idp->top;
	int layers = idp->layers;
	if (unlikely(!p)) {
		p = idr_layer_alloc(gfp_mask, layer_idr);
		if (!p)
			return -ENOMEM;
		p->layer = 0;
		layers = 1;
	}
	// Add layers on top until the identifier fits.
	while (id > idr_max(layers)) {
		layers++;
		if (!p->count) {
			// An empty tree grows by raising its top layer.
			p->layer++;
			WARN_ON_ONCE(p->prefix);
			continue;
		}
		struct idr_layer *n = idr_layer_alloc(gfp_mask, layer_idr);
		if (!n) {
			// Strip the layers built here and keep them as spares.
			SpinLockIrqSaveGuard guard(idp->lock);
			for (n = p; p && p != idp->top; n = p) {
				p = p->ary[0];
				n->ary[0] = nullptr;
				n->count = 0;
				bitmap_zero(n->bitmap, IDR_SIZE);
				move_to_free_list_locked(idp, n);
			}
			return -ENOMEM;
		}
		n->ary[0] = p;
		n->count = 1;
		n->layer = layers - 1;
		n->prefix = id & idr_layer_prefix_mask(n->layer);
		if (bitmap_full(p->bitmap, IDR_SIZE))
			__set_bit(0, n->bitmap);
		p = n;
	}
	rcu_assign_pointer(idp->top, p);
	idp->layers = layers;
	int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
	if (v == -EAGAIN)
		goto build_up;
	return v;
}

void idr_fill_slot(struct idr *idr, void *ptr, int id, struct idr_layer **pa)
{
	rcu_assign_pointer(idr->hint, pa[0]);
	rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], static_cast<struct idr_layer *>(ptr));
	pa[0]->count++;
	idr_mark_full(pa, id);
}

void idr_remove_warning(int id)
{
	WARN(1, "idr_remove called for id=%d which is not allocated.\n", id);
}

void sub_remove(struct idr *idp, int shift, int id)
{
	struct idr_layer *p = idp->top;
	// The links that lead to each layer of the path, top first.
	struct idr_layer **pa[MAX_IDR_LEVEL + 1];
	int l = 0;

	pa[0] = nullptr;
	pa[++l] = &idp->top;
	while (shift > 0 && p) {
		int n = (id >> shift) & IDR_MASK;
		__clear_bit(n, p->bitmap); // the subtree can no longer be full
		pa[++l] = &p->ary[n];
		p = p->ary[n];
		shift -= IDR_BITS;
	}

	int n = id & IDR_MASK;
	if (likely(p && test_bit(n, p->bitmap))) {
		__clear_bit(n, p->bitmap);
		RCU_INIT_POINTER(p->ary[n], nullptr);
		// Retire each layer that became empty, from the leaf upward.
		struct idr_layer *to_free = nullptr;
		while (pa[l] && !--((*pa[l])->count)) {
			if (to_free)
				free_layer(idp, to_free);
			to_free = *pa[l];
			RCU_INIT_POINTER(*pa[l], nullptr);
			l--;
		}
		if (!pa[l])
			idp->layers = 0;
		if (to_free)
			free_layer(idp, to_free);
	} else {
		idr_remove_warning(id);
	}
}

int idr_has_entry(int, void *, void *)
{
	return 1;
}

// Retires the layers of the subtree at `p`, each after its children.
void retire_subtree(struct idr *idp, struct idr_layer *p)
{
	if (p->layer > 0)
		for (int i = 0; i < IDR_SIZE; i++)
			if (p->ary[i])
				retire_subtree(idp, p->ary[i]);
	free_layer(idp, p);
}

// True when no bit at or after `offset` is clear, known without a search:
// `nr_busy` counts every set bit, so when those below `offset` (within the
// first word) and all those from it on make up the count, the search would
// find none. An IDA whose identifiers start at 1 never fills its first
// bitmap, and would otherwise search all of it for every identifier.
bool bitmap_full_from(const struct ida_bitmap *bitmap, int offset)
{
	constexpr int bits = static_cast<int>(IDA_BITMAP_BITS);
	if (offset >= BITS_PER_LONG)
		return false;
	const unsigned long below = bitmap->bitmap[0] & ((1UL << offset) - 1);
	const long set_below = below ? static_cast<long>(hweight_long(below)) : 0;
	return bitmap->nr_busy - set_below == bits - offset;
}

void free_bitmap(struct ida *ida, struct ida_bitmap *bitmap)
{
	if (!ida->free_bitmap) {
		SpinLockIrqSaveGuard guard(ida->idr.lock);
		if (!ida->free_bitmap) {
			ida->free_bitmap = bitmap;
			bitmap = nullptr;
		}
	}
	kfree(bitmap);
}

} // namespace

extern "C" {

void idr_init_cache(void)
{
	idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_preload(gfp_t gfp_mask)
{
	// Interrupt handlers never take from the reserve; filling it there
	// would break the guarantee it gives the task.
	WARN_ON_ONCE(in_interrupt());
	// Allocation failures end the filling silently: the idr_alloc that
	// follows reports them.
	while (this_cpu_read(idr_preload_cnt) < MAX_IDR_FREE) {
		struct idr_layer *n = layer_cache_zalloc(gfp_mask);
		if (!n)
			break;
		n->ary[0] = this_cpu_read(idr_preload_head);
		this_cpu_write(idr_preload_head, n);
		this_cpu_write(idr_preload_cnt, this_cpu_read(idr_preload_cnt) + 1);
	}
}
EXPORT_SYMBOL(idr_preload);

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int max = end > 0 ? end - 1 : INT_MAX; // inclusive
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];

	if (gfp_mask & GFP_WAIT)
		cond_resched();
	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	if (unlikely(max < start))
		return -ENOSPC;

	int id = idr_get_empty_slot(idr, start, pa, gfp_mask, nullptr);
	if (unlikely(id < 0))
		return id;
	if (unlikely(id > max))
		return -ENOSPC;

	idr_fill_slot(idr, ptr, id, pa);
	return id;
}
EXPORT_SYMBOL(idr_alloc);

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int id = idr_alloc(idr, ptr, max(start, idr->cur), end, gfp_mask);
	if (id == -ENOSPC)
		id = idr_alloc(idr, ptr, start, end, gfp_mask);
	if (likely(id >= 0))
		idr->cur = static_cast<int>(static_cast<unsigned>(id) + 1U) < 0 ? 0 : id + 1;
	return id;
}
EXPORT_SYMBOL(idr_alloc_cyclic);

void idr_remove(struct idr *idp, int id)
{
	if (id < 0)
		return;
	if (id > idr_max(idp->layers)) {
		idr_remove_warning(id);
		return;
	}

	sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);

	// Drop top layers whose only child is in slot 0.
	while (idp->top && idp->top->count == 1 && idp->layers > 1 && idp->top->ary[0]) {
		struct idr_layer *to_free = idp->top;
		rcu_assign_pointer(idp->top, to_free->ary[0]);
		--idp->layers;
		to_free->count = 0;
		bitmap_zero(to_free->bitmap, IDR_SIZE);
		free_layer(idp, to_free);
	}
}
EXPORT_SYMBOL(idr_remove);

void idr_destroy(struct idr *idp)
{
	struct idr_layer *top = idp->top;

	// Readers that still hold the old top see the layers until the grace
	// period ends.
	RCU_INIT_POINTER(idp->top, nullptr);
	if (top)
		retire_subtree(idp, top);
	idp->layers = 0;

	while (idp->id_free_cnt) {
		struct idr_layer *p = get_from_free_list(idp);
		kmem_cache_free(idr_layer_cache, p);
	}
}
EXPORT_SYMBOL(idr_destroy);

void *idr_find_slowpath(struct idr *idp, int id)
{
	if (id < 0)
		return nullptr;

	struct idr_layer *p = rcu_dereference_raw(idp->top);
	if (!p)
		return nullptr;
	int n = (p->layer + 1) * IDR_BITS;

	if (id > idr_max(p->layer + 1))
		return nullptr;
	BUG_ON(n == 0);

	while (n > 0 && p) {
		n -= IDR_BITS;
		BUG_ON(n != p->layer * IDR_BITS);
		p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
	}
	return p;
}
EXPORT_SYMBOL(idr_find_slowpath);

int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	int l = 0;
	int layers = idp->layers;
	int n = layers * IDR_BITS;
	long max = idr_max(layers);

	pa[0] = rcu_dereference_raw(idp->top);
	if (!pa[0])
		return 0;

	long id = 0;
	while (id <= max) {
		struct idr_layer *p = pa[l];
		while (n > 0 && p) {
			n -= IDR_BITS;
			p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
			pa[++l] = p;
		}
		if (p) {
			int error = fn(static_cast<int>(id), p, data);
			if (error)
				return error;
		}
		long old = id;
		id += 1L << n;
		while (n < fls_long(static_cast<unsigned long>(id ^ old)) && l > 0) {
			n += IDR_BITS;
			l--;
		}
	}
	return 0;
}
EXPORT_SYMBOL(idr_for_each);

void *idr_get_next(struct idr *idp, int *nextidp)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	int l = 0;
	long id = *nextidp;

	struct idr_layer *p = pa[0] = rcu_dereference_raw(idp->top);
	if (!p || id < 0)
		return nullptr;
	int n = (p->layer + 1) * IDR_BITS;
	long max = idr_max(p->layer + 1);
	int top_n = n;

	while (id <= max) {
		p = pa[l];
		while (n > 0 && p) {
			n -= IDR_BITS;
			p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
			pa[++l] = p;
		}
		if (p) {
			*nextidp = static_cast<int>(id);
			return p;
		}
		// The identifier may lie inside the missing subtree: go on at
		// the start of the next one.
		long old = id;
		id = round_up(id + 1, 1L << n);
		while (n < fls_long(static_cast<unsigned long>(id ^ old)) && n < top_n) {
			n += IDR_BITS;
			l--;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(idr_get_next);

void *idr_replace(struct idr *idp, void *ptr, int id)
{
	if (id < 0)
		return ERR_PTR(-EINVAL);

	struct idr_layer *p = idp->top;
	if (!p)
		return ERR_PTR(-ENOENT);
	if (id > idr_max(p->layer + 1))
		return ERR_PTR(-ENOENT);

	int n = p->layer * IDR_BITS;
	while (n > 0 && p) {
		p = p->ary[(id >> n) & IDR_MASK];
		n -= IDR_BITS;
	}

	n = id & IDR_MASK;
	if (unlikely(!p || !test_bit(n, p->bitmap)))
		return ERR_PTR(-ENOENT);

	void *old_p = p->ary[n];
	rcu_assign_pointer(p->ary[n], static_cast<struct idr_layer *>(ptr));
	return old_p;
}
EXPORT_SYMBOL(idr_replace);

void idr_init(struct idr *idp)
{
	memset(idp, 0, sizeof(*idp));
	spin_lock_init(&idp->lock);
}
EXPORT_SYMBOL(idr_init);

bool idr_is_empty(struct idr *idp)
{
	return !idr_for_each(idp, idr_has_entry, nullptr);
}
EXPORT_SYMBOL(idr_is_empty);

int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
	if (!idr_pre_get_layers(&ida->idr, gfp_mask))
		return 0;

	if (!ida->free_bitmap) {
		auto *bitmap = static_cast<struct ida_bitmap *>(kmalloc(sizeof(struct ida_bitmap), gfp_mask));
		if (!bitmap)
			return 0;
		free_bitmap(ida, bitmap);
	}
	return 1;
}
EXPORT_SYMBOL(ida_pre_get);

int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	constexpr int bits = static_cast<int>(IDA_BITMAP_BITS);

	if (WARN_ON_ONCE(starting_id < 0))
		return -EINVAL;

	int idr_id = starting_id / bits;
	int offset = starting_id % bits;

restart:
	// A slot of the embedded IDR, with layers from its own free list only.
	int t = idr_get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
	if (t < 0)
		return t == -ENOMEM ? -EAGAIN : t;

slot_found:
	if (static_cast<long>(t) * bits >= static_cast<long>(MAX_IDR_BIT))
		return -ENOSPC;

	if (t != idr_id)
		offset = 0;
	idr_id = t;

	auto *bitmap = reinterpret_cast<struct ida_bitmap *>(pa[0]->ary[t & IDR_MASK]);
	if (!bitmap) {
		{
			SpinLockIrqSaveGuard guard(ida->idr.lock);
			bitmap = ida->free_bitmap;
			ida->free_bitmap = nullptr;
		}
		if (!bitmap)
			return -EAGAIN;

		memset(bitmap, 0, sizeof(*bitmap));
		rcu_assign_pointer(pa[0]->ary[t & IDR_MASK], reinterpret_cast<struct idr_layer *>(bitmap));
		pa[0]->count++;
	}

	t = bitmap_full_from(bitmap, offset)
		    ? bits
		    : static_cast<int>(find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, static_cast<unsigned long>(offset)));
	if (t == bits) {
		// Full after offset: the next slot, from its start. While the
		// leaf reached holds a slot at or after it that is not marked
		// full, the search from the top arrives at that same slot (the
		// layers above do not mark a leaf full that is not), so it is
		// taken from the leaf's own marks.
		idr_id++;
		offset = 0;
		if (idr_id & IDR_MASK) {
			const unsigned long m = find_next_zero_bit(pa[0]->bitmap, IDR_SIZE,
								   static_cast<unsigned long>(idr_id & IDR_MASK));
			if (m < IDR_SIZE) {
				t = (idr_id & ~IDR_MASK) | static_cast<int>(m);
				goto slot_found;
			}
		}
		goto restart;
	}

	long id = static_cast<long>(idr_id) * bits + t;
	if (id >= static_cast<long>(MAX_IDR_BIT))
		return -ENOSPC;

	__set_bit(t, bitmap->bitmap);
	if (++bitmap->nr_busy == bits)
		idr_mark_full(pa, idr_id);

	*p_id = static_cast<int>(id);

	// Keep no more spares than needed: give one layer back per allocation.
	if (ida->idr.id_free_cnt || ida->free_bitmap) {
		struct idr_layer *p = get_from_free_list(&ida->idr);
		if (p)
			kmem_cache_free(idr_layer_cache, p);
	}
	return 0;
}
EXPORT_SYMBOL(ida_get_new_above);

void ida_remove(struct ida *ida, int id)
{
	constexpr int bits = static_cast<int>(IDA_BITMAP_BITS);
	struct idr_layer *p = ida->idr.top;
	int shift = (ida->idr.layers - 1) * IDR_BITS;

	if (id >= 0) {
		int idr_id = id / bits;
		int offset = id % bits;

		if (idr_id <= idr_max(ida->idr.layers)) {
			// Clear the full bits on the way down to the leaf.
			while (shift > 0 && p) {
				int n = (idr_id >> shift) & IDR_MASK;
				__clear_bit(n, p->bitmap);
				p = p->ary[n];
				shift -= IDR_BITS;
			}
			if (p) {
				int n = idr_id & IDR_MASK;
				__clear_bit(n, p->bitmap);

				auto *bitmap = reinterpret_cast<struct ida_bitmap *>(p->ary[n]);
				if (bitmap && test_bit(offset, bitmap->bitmap)) {
					__clear_bit(offset, bitmap->bitmap);
					if (--bitmap->nr_busy == 0) {
						// The slot is still the IDR's until
						// idr_remove takes it.
						__set_bit(n, p->bitmap);
						idr_remove(&ida->idr, idr_id);
						free_bitmap(ida, bitmap);
					}
					return;
				}
			}
		}
	}
	WARN(1, "ida_remove called for id=%d which is not allocated.\n", id);
}
EXPORT_SYMBOL(ida_remove);

void ida_destroy(struct ida *ida)
{
	idr_destroy(&ida->idr);
	kfree(ida->free_bitmap);
	ida->free_bitmap = nullptr;
}
EXPORT_SYMBOL(ida_destroy);

void ida_init(struct ida *ida)
{
	memset(ida, 0, sizeof(*ida));
	idr_init(&ida->idr);
}
EXPORT_SYMBOL(ida_init);

int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
	unsigned int max;

	// Bounds beyond the identifier range cannot be met.
	if (WARN_ON_ONCE(static_cast<int>(start) < 0 || static_cast<int>(end) < 0))
		return -EINVAL;
	if (end == 0) {
		max = 0x80000000U;
	} else {
		if (end <= start)
			return -ENOSPC;
		max = end - 1;
	}

	for (;;) {
		if (!ida_pre_get(ida, gfp_mask))
			return -ENOMEM;

		int ret, id;
		{
			SpinLockIrqSaveGuard guard(simple_ida_lock);
			ret = ida_get_new_above(ida, static_cast<int>(start), &id);
			if (!ret) {
				if (static_cast<unsigned int>(id) > max) {
					ida_remove(ida, id);
					ret = -ENOSPC;
				} else {
					ret = id;
				}
			}
		}
		if (ret != -EAGAIN)
			return ret;
	}
}
EXPORT_SYMBOL(ida_simple_get);

void ida_simple_remove(struct ida *ida, unsigned int id)
{
	if (WARN_ON_ONCE(static_cast<int>(id) < 0))
		return;
	SpinLockIrqSaveGuard guard(simple_ida_lock);
	ida_remove(ida, static_cast<int>(id));
}
EXPORT_SYMBOL(ida_simple_remove);

} // extern "C"
