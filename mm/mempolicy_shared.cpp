// Policies of shared objects by page range: the tree that tmpfs and
// huge-page files keep per inode, so that a policy set through one
// process's mapping governs the pages every other process maps.
//
// Each tree is changed and searched under its spinlock; nothing is
// allocated under it. Lookups hand out referenced policies, so the tree may
// change after them.
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/shared_policy.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <asm/current.h>

#include "mempolicy_internal.h"

namespace {

constinit struct kmem_cache *sn_cache = nullptr;

struct sp_node *sp_entry(struct rb_node *n)
{
	return rb_entry(n, struct sp_node, nd);
}

// The lowest range overlapping [start, end), or null. Under sp->lock.
struct sp_node *sp_lookup(struct shared_policy *sp, unsigned long start, unsigned long end)
{
	struct rb_node *n = sp->root.rb_node;
	while (n) {
		struct sp_node *p = sp_entry(n);
		if (start >= p->end)
			n = n->rb_right;
		else if (end <= p->start)
			n = n->rb_left;
		else
			break;
	}
	if (!n)
		return nullptr;
	for (;;) {
		struct rb_node *prev = rb_prev(n);
		if (!prev || sp_entry(prev)->end <= start)
			break;
		n = prev;
	}
	return sp_entry(n);
}

// Under sp->lock; the new range overlaps none of the tree.
void sp_insert(struct shared_policy *sp, struct sp_node *new_node)
{
	struct rb_node **p = &sp->root.rb_node;
	struct rb_node *parent = nullptr;
	while (*p) {
		parent = *p;
		struct sp_node *nd = sp_entry(parent);
		if (new_node->start < nd->start)
			p = &(*p)->rb_left;
		else if (new_node->end > nd->end)
			p = &(*p)->rb_right;
		else
			BUG();
	}
	rb_link_node(&new_node->nd, parent, p);
	rb_insert_color(&new_node->nd, &sp->root);
	pr_debug("mempolicy: inserting %lx-%lx: %d\n", new_node->start, new_node->end,
		 new_node->policy ? new_node->policy->mode : 0);
}

void sp_free(struct sp_node *n)
{
	mpol_put(n->policy);
	kmem_cache_free(sn_cache, n);
}

// Under sp->lock.
void sp_delete(struct shared_policy *sp, struct sp_node *n)
{
	pr_debug("mempolicy: deleting %lx-l%lx\n", n->start, n->end);
	rb_erase(&n->nd, &sp->root);
	sp_free(n);
}

void sp_node_init(struct sp_node *node, unsigned long start, unsigned long end, struct mempolicy *pol)
{
	RB_CLEAR_NODE(&node->nd);
	node->start = start;
	node->end = end;
	node->policy = pol;
}

// A range node holding a private copy of pol, marked shared; null when
// either allocation fails.
struct sp_node *sp_alloc(unsigned long start, unsigned long end, struct mempolicy *pol)
{
	auto *n = static_cast<struct sp_node *>(kmem_cache_alloc(sn_cache, GFP_KERNEL));
	if (!n)
		return nullptr;
	struct mempolicy *newpol = __mpol_dup(pol);
	if (IS_ERR(newpol)) {
		kmem_cache_free(sn_cache, n);
		return nullptr;
	}
	newpol->flags |= MPOL_F_SHARED;
	sp_node_init(n, start, end, newpol);
	return n;
}

// Replaces the policies of [start, end) by new_node's (none when null).
// A range that reaches past both ends is split, which needs a node and a
// policy allocated outside the lock: the walk then starts again.
int shared_policy_replace(struct shared_policy *sp, unsigned long start, unsigned long end,
			  struct sp_node *new_node)
{
	struct sp_node *n_new = nullptr;
	struct mempolicy *mpol_new_copy = nullptr;
	int ret = 0;
	for (;;) {
		bool need_alloc = false;
		{
			SpinLockGuard guard(sp->lock);
			struct sp_node *n = sp_lookup(sp, start, end);
			// Take care of old policies in the same range.
			while (n && n->start < end) {
				struct rb_node *next = rb_next(&n->nd);
				if (n->start >= start) {
					if (n->end <= end) {
						sp_delete(sp, n);
					} else {
						n->start = end;
					}
				} else {
					// Old range reaches out on the left.
					if (n->end > end) {
						if (!n_new) {
							need_alloc = true;
							break;
						}
						*mpol_new_copy = *n->policy;
						atomic_set(&mpol_new_copy->refcnt, 1);
						sp_node_init(n_new, end, n->end, mpol_new_copy);
						n->end = start;
						sp_insert(sp, n_new);
						n_new = nullptr;
						mpol_new_copy = nullptr;
						break;
					}
					n->end = start;
				}
				if (!next)
					break;
				n = sp_entry(next);
			}
			if (!need_alloc && new_node)
				sp_insert(sp, new_node);
		}
		if (!need_alloc)
			break;
		// The split's node and policy, made without the lock.
		n_new = static_cast<struct sp_node *>(kmem_cache_alloc(sn_cache, GFP_KERNEL));
		if (!n_new) {
			ret = -ENOMEM;
			break;
		}
		mpol_new_copy = alloc_policy();
		if (!mpol_new_copy) {
			ret = -ENOMEM;
			break;
		}
	}
	if (n_new)
		kmem_cache_free(sn_cache, n_new);
	if (mpol_new_copy)
		free_policy(mpol_new_copy);
	return ret;
}

} // namespace

extern "C" struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, unsigned long idx)
{
	// An empty tree takes no lock: allocations from files without
	// policies cost nothing.
	if (!sp->root.rb_node)
		return nullptr;
	SpinLockGuard guard(sp->lock);
	struct sp_node *sn = sp_lookup(sp, idx, idx + 1);
	if (!sn)
		return nullptr;
	mpol_get(sn->policy);
	return sn->policy;
}

extern "C" int mpol_set_shared_policy(struct shared_policy *sp, struct vm_area_struct *vma, struct mempolicy *npol)
{
	const unsigned long sz = vma_pages(vma);
	pr_debug("mempolicy: set_shared_policy %lx sz %lu %d %d %lx\n", vma->vm_pgoff, sz,
		 npol ? npol->mode : -1, npol ? npol->flags : -1,
		 npol ? npol->v.nodes.bits[0] : static_cast<unsigned long>(-1));
	struct sp_node *new_node = nullptr;
	if (npol) {
		new_node = sp_alloc(vma->vm_pgoff, vma->vm_pgoff + sz, npol);
		if (!new_node)
			return -ENOMEM;
	}
	const int err = shared_policy_replace(sp, vma->vm_pgoff, vma->vm_pgoff + sz, new_node);
	if (err && new_node)
		sp_free(new_node);
	return err;
}

extern "C" void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol)
{
	sp->root = RB_ROOT;
	spin_lock_init(&sp->lock);
	if (!mpol)
		return;
	// The mount's policy covers the whole file, filled in for the
	// nodes the creating task may use.
	struct mempolicy *new_pol = mpol_new(mpol->mode, mpol->flags, &mpol->w.user_nodemask);
	if (!IS_ERR_OR_NULL(new_pol)) {
		nodemask_t scratch;
		task_lock(current);
		const int ret = mpol_set_nodemask(new_pol, &mpol->w.user_nodemask, &scratch);
		task_unlock(current);
		if (!ret) {
			struct vm_area_struct pvma = {};
			pvma.vm_end = task_size_current();
			mpol_set_shared_policy(sp, &pvma, new_pol);
		}
		mpol_put(new_pol);
	}
	mpol_put(mpol);
}

extern "C" void mpol_free_shared_policy(struct shared_policy *sp)
{
	if (!sp->root.rb_node)
		return;
	SpinLockGuard guard(sp->lock);
	struct rb_node *next = rb_first(&sp->root);
	while (next) {
		struct sp_node *n = sp_entry(next);
		next = rb_next(&n->nd);
		sp_delete(sp, n);
	}
}

extern "C" void __init shared_policy_cache_init(void)
{
	sn_cache = kmem_cache_create("shared_policy_node", sizeof(struct sp_node), 0, SLAB_PANIC, nullptr);
}
