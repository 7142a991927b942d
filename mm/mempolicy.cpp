// NUMA memory policies: the policy records and their references, creating
// a policy from a mode and a node set, rebinding when a task's allowed
// nodes change, the policies of tasks and mappings, allocation under a
// policy, the text form, and the calls that set and read policies.
//
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpuset.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/migrate.h>
#include <varno/rmap.h>
#include <varno/swap.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rwsem.h>
#include <varno/sched/numa_balancing.h>
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <asm/current.h>
#include <asm/numa.h>
#include <asm/pgtable.h>

#include "internal.h"
#include "page_alloc_inline.h"
#include "mempolicy_internal.h"

extern "C" {
// Stands for the default behaviour; never freed.
constinit struct mempolicy default_policy = {
	.refcnt = ATOMIC_INIT(1),
	.mode = MPOL_PREFERRED,
	.flags = MPOL_F_LOCAL,
	.v = {},
	.w = {},
};
}

namespace {
constexpr const char *policy_modes[MPOL_MAX] = {"default", "prefer", "bind", "interleave", "local"};

constinit struct kmem_cache *policy_cache = nullptr;

// Per node, the policy of a task without its own: prefer that node, and
// let NUMA balancing move pages on fault. Filled at start-up, never freed.
constinit struct mempolicy preferred_node_policy[MAX_NUMNODES] = {};

// The boot option's word on NUMA balancing: 1 on, -1 off, 0 none given.
constinit int numabalancing_override = 0;
} // namespace

// Policy records come from their cache, made first thing at start-up
// (numa_policy_init) before any policy is.
extern "C" struct mempolicy *alloc_policy(void)
{
	if (WARN_ON_ONCE(!policy_cache))
		return nullptr;
	return static_cast<struct mempolicy *>(kmem_cache_alloc(policy_cache, GFP_KERNEL));
}

extern "C" void free_policy(struct mempolicy *pol)
{
	kmem_cache_free(policy_cache, pol);
}

namespace {

// The nodes the current task may put a new policy on.
nodemask_t allowed_mems()
{
	nodemask_t allowed;
	nodes_and(allowed, current->mems_allowed, node_states[N_MEMORY]);
	return allowed;
}

bool mpol_store_user_nodemask(const struct mempolicy *pol)
{
	return pol->flags & MPOL_MODE_FLAGS;
}

// ---- create and rebind, per mode ----

int mpol_new_preferred(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (!nodes)
		pol->flags |= MPOL_F_LOCAL;
	else if (nodes_empty(*nodes))
		return -EINVAL;
	else
		pol->v.preferred_node = static_cast<short>(first_node(*nodes));
	return 0;
}

int mpol_new_bind(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (!nodes || !nodes_intersects(*nodes, node_states[N_MEMORY]))
		return -EINVAL;
	pol->v.nodes = *nodes;
	return 0;
}

int mpol_new_interleave(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (!nodes || nodes_empty(*nodes))
		return -EINVAL;
	pol->v.nodes = *nodes;
	return 0;
}

// The interleave cursor of the current task follows its policy's nodes.
void fix_il_next(const nodemask_t &tmp)
{
	if (node_isset(current->il_next, tmp))
		return;
	int nid = next_node(current->il_next, tmp);
	if (nid >= MAX_NUMNODES)
		nid = first_node(tmp);
	if (nid >= MAX_NUMNODES)
		nid = numa_node_id();
	current->il_next = static_cast<short>(nid);
}

void mpol_rebind_default(struct mempolicy *, const nodemask_t *, enum mpol_rebind_step)
{
}

void mpol_rebind_nodemask(struct mempolicy *pol, const nodemask_t *nodes, enum mpol_rebind_step step)
{
	nodemask_t tmp;
	if (pol->flags & MPOL_F_STATIC_NODES) {
		nodes_and(tmp, pol->w.user_nodemask, *nodes);
	} else if (pol->flags & MPOL_F_RELATIVE_NODES) {
		mpol_relative_nodemask(&tmp, &pol->w.user_nodemask, nodes);
	} else if (step == MPOL_REBIND_ONCE || step == MPOL_REBIND_STEP1) {
		nodes_remap(tmp, pol->v.nodes, pol->w.cpuset_mems_allowed, *nodes);
		pol->w.cpuset_mems_allowed = step == MPOL_REBIND_STEP1 ? tmp : *nodes;
	} else {
		tmp = pol->w.cpuset_mems_allowed;
		pol->w.cpuset_mems_allowed = *nodes;
	}
	if (nodes_empty(tmp))
		tmp = *nodes;
	if (step == MPOL_REBIND_STEP1)
		nodes_or(pol->v.nodes, pol->v.nodes, tmp);
	else
		pol->v.nodes = tmp;
	fix_il_next(tmp);
}

void mpol_rebind_preferred(struct mempolicy *pol, const nodemask_t *nodes, enum mpol_rebind_step)
{
	if (pol->flags & MPOL_F_STATIC_NODES) {
		const int node = first_node(pol->w.user_nodemask);
		if (node < MAX_NUMNODES && node_isset(node, *nodes)) {
			pol->v.preferred_node = static_cast<short>(node);
			pol->flags &= static_cast<unsigned short>(~MPOL_F_LOCAL);
		} else {
			pol->flags |= MPOL_F_LOCAL;
		}
	} else if (pol->flags & MPOL_F_RELATIVE_NODES) {
		nodemask_t tmp;
		mpol_relative_nodemask(&tmp, &pol->w.user_nodemask, nodes);
		pol->v.preferred_node = static_cast<short>(first_node(tmp));
	} else if (!(pol->flags & MPOL_F_LOCAL)) {
		pol->v.preferred_node =
			static_cast<short>(node_remap(pol->v.preferred_node, pol->w.cpuset_mems_allowed, *nodes));
		pol->w.cpuset_mems_allowed = *nodes;
	}
}

struct mempolicy_operations {
	int (*create)(struct mempolicy *pol, const nodemask_t *nodes);
	void (*rebind)(struct mempolicy *pol, const nodemask_t *nodes, enum mpol_rebind_step step);
};

constexpr mempolicy_operations mpol_ops[MPOL_MAX] = {
	{nullptr, mpol_rebind_default},
	{mpol_new_preferred, mpol_rebind_preferred},
	{mpol_new_bind, mpol_rebind_nodemask},
	{mpol_new_interleave, mpol_rebind_nodemask},
	{nullptr, nullptr},
};

void mpol_rebind_policy(struct mempolicy *pol, const nodemask_t *newmask, enum mpol_rebind_step step)
{
	if (!pol)
		return;
	if (!mpol_store_user_nodemask(pol) && step == MPOL_REBIND_ONCE &&
	    nodes_equal(pol->w.cpuset_mems_allowed, *newmask))
		return;
	if (step == MPOL_REBIND_STEP1 && (pol->flags & MPOL_F_REBINDING))
		return;
	if (step == MPOL_REBIND_STEP2 && !(pol->flags & MPOL_F_REBINDING))
		BUG();
	if (step == MPOL_REBIND_STEP1)
		pol->flags |= MPOL_F_REBINDING;
	else if (step == MPOL_REBIND_STEP2)
		pol->flags &= static_cast<unsigned short>(~MPOL_F_REBINDING);
	else if (step >= MPOL_REBIND_NSTEP)
		BUG();
	mpol_ops[pol->mode].rebind(pol, newmask, step);
}

} // namespace

// ---- records and references ----

extern "C" struct mempolicy *mpol_new(unsigned short mode, unsigned short flags, nodemask_t *nodes)
{
	pr_debug("mempolicy: setting mode %d flags %d nodes[0] %lx\n", mode, flags,
		 nodes ? nodes->bits[0] : static_cast<unsigned long>(-1));
	if (mode == MPOL_DEFAULT) {
		if (nodes && !nodes_empty(*nodes))
			return ERR_PTR<struct mempolicy>(-EINVAL);
		return nullptr;
	}
	BUG_ON(!nodes);
	if (mode == MPOL_PREFERRED) {
		if (nodes_empty(*nodes) && (flags & MPOL_MODE_FLAGS))
			return ERR_PTR<struct mempolicy>(-EINVAL);
	} else if (mode == MPOL_LOCAL) {
		if (!nodes_empty(*nodes))
			return ERR_PTR<struct mempolicy>(-EINVAL);
		mode = MPOL_PREFERRED;
	} else if (nodes_empty(*nodes)) {
		return ERR_PTR<struct mempolicy>(-EINVAL);
	}
	struct mempolicy *pol = alloc_policy();
	if (!pol)
		return ERR_PTR<struct mempolicy>(-ENOMEM);
	memset(pol, 0, sizeof(*pol));
	atomic_set(&pol->refcnt, 1);
	pol->mode = mode;
	pol->flags = flags;
	return pol;
}

extern "C" int mpol_set_nodemask(struct mempolicy *pol, const nodemask_t *nodes, nodemask_t *scratch)
{
	if (!pol)
		return 0;
	const nodemask_t allowed = allowed_mems();
	BUG_ON(!nodes);
	if (pol->mode == MPOL_PREFERRED && nodes_empty(*nodes))
		return mpol_ops[pol->mode].create(pol, nullptr);
	if (pol->flags & MPOL_F_RELATIVE_NODES)
		mpol_relative_nodemask(scratch, nodes, &allowed);
	else
		nodes_and(*scratch, *nodes, allowed);
	if (mpol_store_user_nodemask(pol))
		pol->w.user_nodemask = *nodes;
	else
		pol->w.cpuset_mems_allowed = current->mems_allowed;
	return mpol_ops[pol->mode].create(pol, scratch);
}

extern "C" void __mpol_put(struct mempolicy *pol)
{
	if (atomic_dec_and_test(&pol->refcnt) && pol != &default_policy)
		free_policy(pol);
}

extern "C" struct mempolicy *__mpol_dup(struct mempolicy *old)
{
	struct mempolicy *pol = alloc_policy();
	if (!pol)
		return ERR_PTR<struct mempolicy>(-ENOMEM);
	if (old == current->mempolicy) {
		task_lock(current);
		*pol = *old;
		task_unlock(current);
	} else {
		*pol = *old;
	}
	if (current_cpuset_is_being_rebound()) {
		const nodemask_t mems = current->mems_allowed;
		mpol_rebind_policy(pol, &mems, (pol->flags & MPOL_F_REBINDING) ? MPOL_REBIND_STEP2 : MPOL_REBIND_ONCE);
	}
	atomic_set(&pol->refcnt, 1);
	return pol;
}

extern "C" bool __mpol_equal(const struct mempolicy *a, const struct mempolicy *b)
{
	if (!a || !b)
		return false;
	if (a->mode != b->mode || a->flags != b->flags)
		return false;
	if (mpol_store_user_nodemask(a) && !nodes_equal(a->w.user_nodemask, b->w.user_nodemask))
		return false;
	switch (a->mode) {
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		return nodes_equal(a->v.nodes, b->v.nodes);
	case MPOL_PREFERRED:
		return a->v.preferred_node == b->v.preferred_node;
	default:
		BUG();
	}
}

extern "C" int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst)
{
	struct mempolicy *pol = mpol_dup(src->vm_policy);
	if (IS_ERR(pol))
		return static_cast<int>(PTR_ERR(pol));
	dst->vm_policy = pol;
	return 0;
}

// ---- rebinding ----

extern "C" void mpol_rebind_task(struct task_struct *tsk, const nodemask_t *newmask, enum mpol_rebind_step step)
{
	mpol_rebind_policy(tsk->mempolicy, newmask, step);
}

extern "C" void mpol_rebind_mm(struct mm_struct *mm, nodemask_t *newmask)
{
	WriteSemGuard sem(mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		mpol_rebind_policy(vma->vm_policy, newmask, MPOL_REBIND_ONCE);
}

// ---- task policy ----

extern "C" int do_set_mempolicy(unsigned short mode, unsigned short flags, nodemask_t *nodes)
{
	struct mempolicy *npol = mpol_new(mode, flags, nodes);
	if (IS_ERR(npol))
		return static_cast<int>(PTR_ERR(npol));
	struct mm_struct *mm = current->mm;
	nodemask_t scratch;
	if (mm)
		down_write(&mm->mmap_sem);
	task_lock(current);
	const int ret = mpol_set_nodemask(npol, nodes, &scratch);
	if (ret) {
		task_unlock(current);
		if (mm)
			up_write(&mm->mmap_sem);
		mpol_put(npol);
		return ret;
	}
	struct mempolicy *old = current->mempolicy;
	current->mempolicy = npol;
	if (npol && npol->mode == MPOL_INTERLEAVE && !nodes_empty(npol->v.nodes))
		current->il_next = static_cast<short>(first_node(npol->v.nodes));
	task_unlock(current);
	if (mm)
		up_write(&mm->mmap_sem);
	mpol_put(old);
	return 0;
}

extern "C" void __init numa_policy_init(void)
{
	policy_cache = kmem_cache_create("numa_policy", sizeof(struct mempolicy), 0, SLAB_PANIC, nullptr);
	shared_policy_cache_init();

	int nid;
	for_each_node(nid) {
		struct mempolicy *pol = &preferred_node_policy[nid];
		atomic_set(&pol->refcnt, 1);
		pol->mode = MPOL_PREFERRED;
		pol->flags = MPOL_F_MOF | MPOL_F_MORON;
		pol->v.preferred_node = static_cast<short>(nid);
	}

	// Start-up spreads its allocations over every node with enough memory.
	nodemask_t interleave_nodes = NODE_MASK_NONE;
	unsigned long largest = 0;
	int prefer = 0;
	for_each_node_state(nid, N_MEMORY) {
		const unsigned long total = NODE_DATA(nid)->node_present_pages;
		if (largest < total) {
			largest = total;
			prefer = nid;
		}
		if ((total << PAGE_SHIFT) >= (1UL << 24))
			node_set(nid, interleave_nodes);
	}
	if (nodes_empty(interleave_nodes))
		node_set(prefer, interleave_nodes);
	if (do_set_mempolicy(MPOL_INTERLEAVE, 0, &interleave_nodes))
		pr_err("mempolicy: %s: interleaving failed\n", "numa_policy_init");

	// Balancing stays off on machines of several nodes unless asked for.
	if (numabalancing_override) {
		set_numabalancing_state(numabalancing_override == 1);
	} else if (nr_node_ids > 1) {
		pr_info("mempolicy: %s automatic NUMA balancing. "
			"Configure with numa_balancing= or the kernel.numa_balancing sysctl",
			"Disabling");
		set_numabalancing_state(false);
	}
}

namespace {
int __init setup_numabalancing(char *str)
{
	if (str && !strcmp(str, "enable")) {
		numabalancing_override = 1;
		return 1;
	}
	if (str && !strcmp(str, "disable")) {
		numabalancing_override = -1;
		return 1;
	}
	pr_warn("mempolicy: Unable to parse numa_balancing=\n");
	return 0;
}
__setup("numa_balancing=", setup_numabalancing);
} // namespace

extern "C" void numa_default_policy(void)
{
	do_set_mempolicy(MPOL_DEFAULT, 0, nullptr);
}

// ---- finding the policy ----

namespace {
struct mempolicy *get_task_policy(struct task_struct *p)
{
	struct mempolicy *pol = p ? p->mempolicy : nullptr;
	if (pol)
		return pol;
	const int node = numa_node_id();
	if (node >= 0 && preferred_node_policy[node].mode)
		return &preferred_node_policy[node];
	return nullptr;
}
} // namespace

extern "C" struct mempolicy *get_vma_policy(struct task_struct *task, struct vm_area_struct *vma, unsigned long addr)
{
	struct mempolicy *pol = get_task_policy(task);
	if (vma) {
		if (vma->vm_ops && vma->vm_ops->get_policy) {
			if (struct mempolicy *vpol = vma->vm_ops->get_policy(vma, addr))
				pol = vpol;
		} else if (vma->vm_policy) {
			pol = vma->vm_policy;
			if (pol->flags & MPOL_F_SHARED)
				mpol_get(pol);
		}
	}
	return pol ? pol : &default_policy;
}

// ---- allocation under a policy ----

namespace {

struct zonelist *policy_zonelist(gfp_t gfp, struct mempolicy *policy, int nd)
{
	switch (policy->mode) {
	case MPOL_PREFERRED:
		if (!(policy->flags & MPOL_F_LOCAL))
			nd = policy->v.preferred_node;
		break;
	case MPOL_BIND:
		if ((gfp & GFP_THISNODE) && !node_isset(nd, policy->v.nodes))
			nd = first_node(policy->v.nodes);
		break;
	default:
		BUG();
	}
	return node_zonelist(nd, gfp);
}

nodemask_t *policy_nodemask(gfp_t gfp, struct mempolicy *policy)
{
	if (policy->mode != MPOL_BIND)
		return nullptr;
	// A set without normal memory only limits movable allocations.
	int zone = policy_zone;
	if (!nodes_intersects(policy->v.nodes, node_states[N_HIGH_MEMORY]))
		zone = ZONE_MOVABLE;
	if (static_cast<int>(gfp_zone(gfp)) >= zone && cpuset_nodemask_valid_mems_allowed(&policy->v.nodes))
		return &policy->v.nodes;
	return nullptr;
}

__always_inline int interleave_nodes(struct mempolicy *policy)
{
	const int nid = current->il_next;
	int next = next_node(nid, policy->v.nodes);
	if (next >= MAX_NUMNODES)
		next = first_node(policy->v.nodes);
	if (next < MAX_NUMNODES)
		current->il_next = static_cast<short>(next);
	return nid;
}

} // namespace

// The node at position off of the policy's set, by ascending node number.
extern "C" unsigned int offset_il_node(struct mempolicy *pol, unsigned long off)
{
	const int nid = mpol_interleave_target(&pol->v.nodes, off);
	return static_cast<unsigned int>(nid < 0 ? numa_node_id() : nid);
}

namespace {

unsigned int interleave_nid(struct mempolicy *pol, struct vm_area_struct *vma, unsigned long addr, int shift)
{
	if (!vma)
		return static_cast<unsigned int>(interleave_nodes(pol));
	BUG_ON(shift < PAGE_SHIFT);
	unsigned long off = vma->vm_pgoff >> (shift - PAGE_SHIFT);
	off += (addr - vma->vm_start) >> shift;
	return offset_il_node(pol, off);
}

// In line in the allocation entry points, with the page allocator's
// common way: a page from the list's first zone counts its hit there.
__always_inline struct page *alloc_page_interleave(gfp_t gfp, unsigned int order, unsigned int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	struct zonelist *zl = (gfp & GFP_THISNODE) ? &pgdat->node_zonelists[ZONELIST_NOFALLBACK]
						   : &pgdat->node_zonelists[ZONELIST_FALLBACK];
	return alloc_pages_entry(gfp, order, zl, nullptr, zonelist_zone(&zl->_zonerefs[0]));
}

} // namespace

extern "C" struct page *alloc_pages_vma(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr,
					int node)
{
	const unsigned int ord = static_cast<unsigned int>(order);
	if (node < 0)
		node = numa_node_id();
	for (;;) {
		struct mempolicy *pol = get_vma_policy(current, vma, addr);
		const unsigned int cpuset_mems_cookie = read_mems_allowed_begin();
		struct page *page;
		if (pol->mode == MPOL_INTERLEAVE) {
			const unsigned int nid = interleave_nid(pol, vma, addr, PAGE_SHIFT + order);
			mpol_cond_put(pol);
			page = alloc_page_interleave(gfp, ord, nid);
		} else {
			page = __alloc_pages_nodemask(gfp, ord, policy_zonelist(gfp, pol, node), policy_nodemask(gfp, pol));
			mpol_cond_put(pol);
		}
		if (page || !read_mems_allowed_retry(cpuset_mems_cookie))
			return page;
	}
}

namespace {

// One try of alloc_pages_current under the policy it chose.
__always_inline struct page *alloc_pages_policy(gfp_t gfp, unsigned int order, struct mempolicy *pol)
{
	if (pol->mode == MPOL_INTERLEAVE)
		return alloc_page_interleave(gfp, order, static_cast<unsigned int>(interleave_nodes(pol)));
	return alloc_pages_entry(gfp, order, policy_zonelist(gfp, pol, numa_node_id()), policy_nodemask(gfp, pol),
				 nullptr);
}

// The tries after a failed first one, for as long as the task's cpuset
// nodes changed under the try before. Out of line, so that the first try
// keeps nothing for them across its calls.
noinline struct page *alloc_pages_current_again(gfp_t gfp, unsigned int order, struct mempolicy *pol,
						 unsigned int cpuset_mems_cookie)
{
	while (read_mems_allowed_retry(cpuset_mems_cookie)) {
		cpuset_mems_cookie = read_mems_allowed_begin();
		if (struct page *page = alloc_pages_policy(gfp, order, pol))
			return page;
	}
	return nullptr;
}

} // namespace

extern "C" struct page *alloc_pages_current(gfp_t gfp, unsigned int order)
{
	struct mempolicy *pol = &default_policy;
	if (!in_interrupt() && !(gfp & GFP_THISNODE))
		if (struct mempolicy *own = get_task_policy(current))
			pol = own;
	const unsigned int cpuset_mems_cookie = read_mems_allowed_begin();
	if (struct page *page = alloc_pages_policy(gfp, order, pol))
		return page;
	return alloc_pages_current_again(gfp, order, pol, cpuset_mems_cookie);
}
EXPORT_SYMBOL(alloc_pages_current);

extern "C" struct zonelist *huge_zonelist(struct vm_area_struct *vma, unsigned long addr, gfp_t gfp,
					  struct mempolicy **mpol, nodemask_t **nodemask)
{
	*mpol = get_vma_policy(current, vma, addr);
	*nodemask = nullptr;
	if ((*mpol)->mode == MPOL_INTERLEAVE) {
		const int shift = static_cast<int>(huge_page_shift(hstate_vma(vma)));
		return node_zonelist(static_cast<int>(interleave_nid(*mpol, vma, addr, shift)), gfp);
	}
	struct zonelist *zl = policy_zonelist(gfp, *mpol, numa_node_id());
	if ((*mpol)->mode == MPOL_BIND)
		*nodemask = &(*mpol)->v.nodes;
	return zl;
}

extern "C" bool init_nodemask_of_mempolicy(nodemask_t *mask)
{
	if (!mask || !current->mempolicy)
		return false;
	task_lock(current);
	const struct mempolicy *pol = current->mempolicy;
	switch (pol->mode) {
	case MPOL_PREFERRED:
		*mask = nodemask_of_node((pol->flags & MPOL_F_LOCAL) ? numa_node_id() : pol->v.preferred_node);
		break;
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		*mask = pol->v.nodes;
		break;
	default:
		BUG();
	}
	task_unlock(current);
	return true;
}

extern "C" bool mempolicy_nodemask_intersects(struct task_struct *tsk, const nodemask_t *mask)
{
	if (!mask)
		return true;
	task_lock(tsk);
	const struct mempolicy *pol = tsk->mempolicy;
	bool ret = true;
	if (pol && (pol->mode == MPOL_BIND || pol->mode == MPOL_INTERLEAVE))
		ret = nodes_intersects(pol->v.nodes, *mask);
	task_unlock(tsk);
	return ret;
}

namespace {
// The node of the first zone, at most the normal zone, of the current
// node's zone list that lies in nodes; -1 when there is none.
int first_bind_node(const nodemask_t *nodes)
{
	struct zone *zone;
	nodemask_t set = *nodes;
	struct zonelist *zl = node_zonelist(numa_node_id(), GFP_KERNEL);
	first_zones_zonelist(zl, gfp_zone(GFP_KERNEL), &set, &zone);
	return zone ? zone->node : -1;
}
} // namespace

extern "C" unsigned int mempolicy_slab_node(void)
{
	const int node = numa_node_id();
	if (in_interrupt())
		return static_cast<unsigned int>(node);
	struct mempolicy *policy = current->mempolicy;
	if (!policy || (policy->flags & MPOL_F_LOCAL))
		return static_cast<unsigned int>(node);
	switch (policy->mode) {
	case MPOL_PREFERRED:
		return static_cast<unsigned int>(policy->v.preferred_node);
	case MPOL_INTERLEAVE:
		return static_cast<unsigned int>(interleave_nodes(policy));
	case MPOL_BIND: {
		const int nid = first_bind_node(&policy->v.nodes);
		return static_cast<unsigned int>(nid < 0 ? node : nid);
	}
	default:
		BUG();
	}
}

extern "C" int node_random(const nodemask_t *mask)
{
	const int w = nodes_weight(*mask);
	if (!w)
		return -1;
	return bitmap_ord_to_pos(mask->bits, static_cast<int>(get_random_int() % static_cast<unsigned int>(w)),
				 MAX_NUMNODES);
}

// ---- NUMA balancing ----

extern "C" bool vma_policy_mof(struct task_struct *task, struct vm_area_struct *vma)
{
	struct mempolicy *pol = nullptr;
	if (vma->vm_ops && vma->vm_ops->get_policy) {
		pol = vma->vm_ops->get_policy(vma, vma->vm_start);
		if (!pol)
			return false;
		const bool ret = pol->flags & MPOL_F_MOF;
		mpol_cond_put(pol);
		return ret;
	}
	pol = vma->vm_policy;
	if (!pol)
		pol = get_task_policy(task);
	if (!pol)
		pol = &default_policy;
	return pol->flags & MPOL_F_MOF;
}

extern "C" unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	const unsigned long nr_updated = change_protection(vma, addr, end, vma->vm_page_prot, 0, 1);
	if (nr_updated)
		count_vm_events(NUMA_PTE_UPDATES, static_cast<long>(nr_updated));
	return nr_updated;
}

extern "C" int mpol_misplaced(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	BUG_ON(!vma);
	struct mempolicy *pol = get_vma_policy(current, vma, addr);
	const int curnid = page_to_nid(page);
	const int thiscpu = raw_smp_processor_id();
	const int thisnid = cpu_to_node(thiscpu);
	int polnid = -1;
	int ret = -1;
	if (!(pol->flags & MPOL_F_MOF)) {
		mpol_cond_put(pol);
		return -1;
	}
	switch (pol->mode) {
	case MPOL_INTERLEAVE: {
		BUG_ON(addr >= vma->vm_end || addr < vma->vm_start);
		unsigned long pgoff = vma->vm_pgoff;
		pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
		polnid = static_cast<int>(offset_il_node(pol, pgoff));
		break;
	}
	case MPOL_PREFERRED:
		polnid = (pol->flags & MPOL_F_LOCAL) ? numa_node_id() : pol->v.preferred_node;
		break;
	case MPOL_BIND:
		// Any node of the set will do; outside it, the nearest of the
		// set by the current node's zone list.
		if (!node_isset(curnid, pol->v.nodes))
			polnid = first_bind_node(&pol->v.nodes);
		break;
	default:
		BUG();
	}
	// The per-node balancing policy follows the task, when the scheduler
	// agrees that the page should follow it.
	if (pol->flags & MPOL_F_MORON) {
		polnid = thisnid;
		if (!should_numa_migrate_memory(current, page, curnid, thiscpu))
			polnid = -1;
	}
	if (polnid >= 0 && curnid != polnid)
		ret = polnid;
	mpol_cond_put(pol);
	return ret;
}

// ---- text form ----

extern "C" int mpol_parse_str(char *str, struct mempolicy **mpol)
{
	struct mempolicy *new_pol = nullptr;
	unsigned short mode = MPOL_DEFAULT;
	unsigned short mode_flags = 0;
	nodemask_t nodes = NODE_MASK_NONE;
	int err = 1;

	char *nodelist = strchr(str, ':');
	if (nodelist) {
		*nodelist++ = '\0';
		if (nodelist_parse(nodelist, nodes))
			goto out;
		if (!nodes_subset(nodes, node_states[N_MEMORY]))
			goto out;
	}
	{
		char *flags = strchr(str, '=');
		if (flags)
			*flags++ = '\0';
		for (mode = 0; mode < MPOL_MAX; mode++)
			if (!strcmp(str, policy_modes[mode]))
				break;
		if (mode >= MPOL_MAX)
			goto out_flags;
		switch (mode) {
		case MPOL_PREFERRED:
			if (nodelist) {
				const char *rest = nodelist;
				while (isdigit(*rest))
					rest++;
				if (*rest)
					goto out_flags;
			}
			break;
		case MPOL_INTERLEAVE:
			if (!nodelist)
				nodes = node_states[N_MEMORY];
			break;
		case MPOL_LOCAL:
			if (nodelist)
				goto out_flags;
			mode = MPOL_PREFERRED;
			break;
		case MPOL_DEFAULT:
			if (!nodelist)
				err = 0;
			goto out_flags;
		case MPOL_BIND:
			if (!nodelist)
				goto out_flags;
			break;
		default:
			break;
		}
		if (flags) {
			if (!strcmp(flags, "static"))
				mode_flags |= MPOL_F_STATIC_NODES;
			else if (!strcmp(flags, "relative"))
				mode_flags |= MPOL_F_RELATIVE_NODES;
			else
				goto out_flags;
		}
		new_pol = mpol_new(mode, mode_flags, &nodes);
		if (IS_ERR(new_pol)) {
			new_pol = nullptr;
			goto out_flags;
		}
		if (mode != MPOL_PREFERRED)
			new_pol->v.nodes = nodes;
		else if (nodelist)
			new_pol->v.preferred_node = static_cast<short>(first_node(nodes));
		else
			new_pol->flags |= MPOL_F_LOCAL;
		new_pol->w.user_nodemask = nodes;
		err = 0;
	out_flags:
		if (flags)
			*--flags = '=';
	}
out:
	if (nodelist)
		*--nodelist = ':';
	if (!err)
		*mpol = new_pol;
	return err;
}

extern "C" void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol)
{
	if (maxlen <= 0)
		return;
	unsigned short mode = MPOL_DEFAULT;
	unsigned short flags = 0;
	nodemask_t nodes = NODE_MASK_NONE;
	if (pol && pol != &default_policy && !(pol->flags & MPOL_F_MORON)) {
		mode = pol->mode;
		flags = pol->flags;
	}
	switch (mode) {
	case MPOL_DEFAULT:
		break;
	case MPOL_PREFERRED:
		if (flags & MPOL_F_LOCAL)
			mode = MPOL_LOCAL;
		else
			node_set(pol->v.preferred_node, nodes);
		break;
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		nodes = pol->v.nodes;
		break;
	default:
		WARN_ON_ONCE(1);
		snprintf(buffer, static_cast<size_t>(maxlen), "unknown");
		return;
	}

	int len = scnprintf(buffer, static_cast<size_t>(maxlen), "%s", policy_modes[mode]);
	if (flags & MPOL_MODE_FLAGS)
		len += scnprintf(buffer + len, static_cast<size_t>(maxlen - len), "=%s",
				 (flags & MPOL_F_STATIC_NODES) ? "static" : "relative");
	if (!bitmap_empty(nodes.bits, MAX_NUMNODES) && len < maxlen - 1) {
		len += scnprintf(buffer + len, static_cast<size_t>(maxlen - len), ":");
		bitmap_scnlistprintf(buffer + len, static_cast<unsigned int>(maxlen - len), nodes.bits, MAX_NUMNODES);
	}
}

// ---- the system calls ----

namespace {

int read_user_word(void *ctx, unsigned long index, unsigned long *word)
{
	const auto *mask = static_cast<const unsigned long __user *>(ctx);
	return copy_from_user(word, mask + index, sizeof(*word)) ? -EFAULT : 0;
}

int get_nodes(nodemask_t *nodes, const unsigned long __user *nmask, unsigned long maxnode)
{
	nodes_clear(*nodes);
	if (!nmask)
		return 0;
	return nodes_from_words(nodes, maxnode, read_user_word,
				const_cast<void *>(static_cast<const void *>(nmask)));
}

int copy_nodes_to_user(unsigned long __user *mask, unsigned long maxnode, const nodemask_t *nodes)
{
	const long words = nodes_to_user_words(maxnode);
	if (words < 0)
		return static_cast<int>(words);
	const unsigned long zero = 0;
	for (long i = 1; i < words; i++)
		if (copy_to_user(mask + i, &zero, sizeof(zero)))
			return -EFAULT;
	if (words && copy_to_user(mask, &nodes->bits[0], sizeof(nodes->bits[0])))
		return -EFAULT;
	return 0;
}

// The nodes of a policy as get_mempolicy shows them. Under the task lock.
void get_policy_nodemask(const struct mempolicy *p, nodemask_t *nodes)
{
	nodes_clear(*nodes);
	if (p == &default_policy)
		return;
	switch (p->mode) {
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		*nodes = p->v.nodes;
		break;
	case MPOL_PREFERRED:
		if (!(p->flags & MPOL_F_LOCAL))
			node_set(p->v.preferred_node, *nodes);
		break;
	default:
		BUG();
	}
}

long do_get_mempolicy(int *policy, nodemask_t *nmask, unsigned long addr, unsigned long flags)
{
	long err = get_mempolicy_check_flags(flags);
	if (err)
		return err;
	if (flags & MPOL_F_MEMS_ALLOWED) {
		*policy = 0;
		task_lock(current);
		*nmask = current->mems_allowed;
		task_unlock(current);
		return 0;
	}

	struct mm_struct *mm = current->mm;
	struct mempolicy *pol = current->mempolicy;
	bool locked = false;
	if (flags & MPOL_F_ADDR) {
		if (!mm)
			return -EFAULT;
		down_read(&mm->mmap_sem);
		locked = true;
		struct vm_area_struct *vma = find_vma_intersection(mm, addr, addr + 1);
		if (!vma) {
			up_read(&mm->mmap_sem);
			return -EFAULT;
		}
		if (vma->vm_ops && vma->vm_ops->get_policy)
			pol = vma->vm_ops->get_policy(vma, addr);
		else
			pol = vma->vm_policy;
	} else if (addr) {
		return -EINVAL;
	}
	if (!pol)
		pol = &default_policy;

	if (flags & MPOL_F_NODE) {
		if (flags & MPOL_F_ADDR) {
			struct page *p;
			err = get_user_pages(current, mm, addr & PAGE_MASK, 1, 0, 0, &p, nullptr);
			if (err >= 0) {
				*policy = page_to_nid(p);
				put_page(p);
				err = 0;
			}
		} else if (pol == current->mempolicy && pol->mode == MPOL_INTERLEAVE) {
			*policy = current->il_next;
		} else {
			err = -EINVAL;
		}
	} else {
		*policy = (pol == &default_policy ? 0 : pol->mode) | (pol->flags & MPOL_MODE_FLAGS);
	}
	if (locked)
		up_read(&mm->mmap_sem);
	if (!err) {
		if (mpol_store_user_nodemask(pol)) {
			*nmask = pol->w.user_nodemask;
		} else {
			task_lock(current);
			get_policy_nodemask(pol, nmask);
			task_unlock(current);
		}
	}
	mpol_cond_put(pol);
	return err;
}

// The state of one walk over a range's pages for mbind.
struct queue_pages {
	struct vm_area_struct *vma;
	const nodemask_t *nodes;
	unsigned long flags;
	// The pages taken off their LRU lists to be moved.
	struct list_head *pagelist;
};

int queue_pages_pte(pte_t *pte, unsigned long addr, unsigned long, struct mm_walk *walk)
{
	auto *qp = static_cast<struct queue_pages *>(walk->private_);
	if (!pte_present(*pte))
		return 0;
	struct page *page = vm_normal_page(qp->vma, addr, *pte);
	if (!page || PageReserved(page))
		return 0;
	const int nid = page_to_nid(page);
	if (node_isset(nid, *qp->nodes) == !!(qp->flags & MPOL_MF_INVERT))
		return 0;
	if (!(qp->flags & (MPOL_MF_MOVE | MPOL_MF_MOVE_ALL)))
		return -EIO;
	if ((qp->flags & MPOL_MF_MOVE_ALL) || page_mapcount(page) == 1) {
		if (!isolate_lru_page(page)) {
			list_add_tail(&page->lru, qp->pagelist);
			inc_zone_page_state(page, PageSwapBacked(page) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE);
		}
	}
	return 0;
}

// A huge-pool entry, read under its lock: its page is queued as an
// ordinary page would be, but by the pool's own isolation. Only 2 MiB
// pages sit at the middle level; larger ones are left alone.
int queue_pages_hugetlb(pte_t *pte, unsigned long, unsigned long, unsigned long, struct mm_walk *walk)
{
	auto *qp = static_cast<struct queue_pages *>(walk->private_);
	struct hstate *h = hstate_vma(qp->vma);
	if (huge_page_size(h) != PMD_SIZE)
		return 0;
	SpinLockGuard ptl(*huge_pte_lockptr(h, walk->mm, pte));
	const pte_t entry = *pte;
	if (!pte_present(entry))
		return 0;
	struct page *page = pfn_to_page(pte_pfn(entry));
	if (node_isset(page_to_nid(page), *qp->nodes) == !!(qp->flags & MPOL_MF_INVERT))
		return 0;
	if (!(qp->flags & (MPOL_MF_MOVE | MPOL_MF_MOVE_ALL)))
		return -EIO;
	if ((qp->flags & MPOL_MF_MOVE_ALL) || page_mapcount(page) == 1)
		isolate_huge_page(page, qp->pagelist);
	return 0;
}

// Checks the pages of [start, end) that the flags select and, for the
// move flags, takes them off their LRU lists onto pagelist. Under
// mmap_sem.
long queue_pages_range(struct mm_struct *mm, unsigned long start, unsigned long end, const nodemask_t *nodes,
		       unsigned long flags, struct list_head *pagelist)
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma)
		return -EFAULT;
	struct vm_area_struct *prev = nullptr;
	for (; vma && vma->vm_start < end; prev = vma, vma = vma->vm_next) {
		if (!(flags & MPOL_MF_DISCONTIG_OK)) {
			if (!vma->vm_next && vma->vm_end < end)
				return -EFAULT;
			if (prev && prev->vm_end < vma->vm_start)
				return -EFAULT;
		}
		const bool move = (flags & (MPOL_MF_MOVE | MPOL_MF_MOVE_ALL)) && vma_migratable(vma);
		if (!(flags & MPOL_MF_STRICT) && !move)
			continue;
		if (vma->vm_flags & (VMA_IO | VMA_PFN_MAP))
			continue;
		struct queue_pages qp = {vma, nodes, flags, pagelist};
		struct mm_walk walk = {};
		walk.pte_entry = queue_pages_pte;
		walk.hugetlb_entry = queue_pages_hugetlb;
		walk.mm = mm;
		walk.private_ = &qp;
		const int err = walk_page_range(max(start, vma->vm_start), min(end, vma->vm_end), &walk);
		if (err)
			return err;
	}
	return 0;
}

// The target of a page that mbind moves: a page under the range's new
// policy, at the page's address in the first mapping from start on that
// maps it.
struct page *new_page(struct page *page, unsigned long start, int **)
{
	struct vm_area_struct *vma = find_vma(current->mm, start);
	unsigned long address = 0;
	while (vma) {
		address = page_address_in_vma(page, vma);
		if (address != static_cast<unsigned long>(-EFAULT))
			break;
		vma = vma->vm_next;
	}
	// A huge page comes from the pool under the mapping's policy, past
	// its reservations: the old page still holds the one it consumed.
	if (PageHuge(page))
		return vma ? alloc_huge_page_noerr(vma, address, 1) : nullptr;
	return alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, vma, address, numa_node_id());
}

int vma_replace_policy(struct vm_area_struct *vma, struct mempolicy *pol)
{
	pr_debug("mempolicy: vma %lx-%lx/%lx vm_ops %p vm_file %p set_policy %p\n", vma->vm_start, vma->vm_end,
		 vma->vm_pgoff, static_cast<const void *>(vma->vm_ops), static_cast<void *>(vma->vm_file),
		 vma->vm_ops ? reinterpret_cast<void *>(vma->vm_ops->set_policy) : nullptr);
	struct mempolicy *npol = mpol_dup(pol);
	if (IS_ERR(npol))
		return static_cast<int>(PTR_ERR(npol));
	if (vma->vm_ops && vma->vm_ops->set_policy) {
		const int err = vma->vm_ops->set_policy(vma, npol);
		if (err) {
			mpol_put(npol);
			return err;
		}
	}
	struct mempolicy *old = vma->vm_policy;
	vma->vm_policy = npol;
	mpol_put(old);
	return 0;
}

// Gives every mapping of [start, end) the policy, splitting and merging
// mappings at the range's bounds. Under mmap_sem for writing.
int mbind_range(struct mm_struct *mm, unsigned long start, unsigned long end, struct mempolicy *new_pol)
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start)
		return -EFAULT;
	struct vm_area_struct *prev = vma->vm_prev;
	if (start > vma->vm_start)
		prev = vma;
	struct vm_area_struct *next;
	int err = 0;
	for (; vma && vma->vm_start < end; prev = vma, vma = next) {
		next = vma->vm_next;
		const unsigned long vmstart = max(start, vma->vm_start);
		const unsigned long vmend = min(end, vma->vm_end);
		if (mpol_equal(vma->vm_policy, new_pol))
			continue;
		const unsigned long pgoff = vma->vm_pgoff + ((vmstart - vma->vm_start) >> PAGE_SHIFT);
		prev = vma_merge(mm, prev, vmstart, vmend, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff,
				 new_pol);
		if (prev) {
			vma = prev;
			next = vma->vm_next;
			if (mpol_equal(vma->vm_policy, new_pol))
				continue;
		} else {
			if (vma->vm_start != vmstart) {
				err = split_vma(mm, vma, vmstart, 1);
				if (err)
					break;
			}
			if (vma->vm_end != vmend) {
				err = split_vma(mm, vma, vmend, 0);
				if (err)
					break;
			}
		}
		err = vma_replace_policy(vma, new_pol);
		if (err)
			break;
	}
	return err;
}

long do_mbind(unsigned long start, unsigned long len, unsigned short mode, unsigned short mode_flags,
	      nodemask_t *nmask, unsigned long flags)
{
	long err = mbind_check_flags(flags, capable(CAP_SYS_NICE));
	if (err)
		return err;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (mode == MPOL_DEFAULT)
		flags &= ~MPOL_MF_STRICT;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	const unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	struct mempolicy *new_pol = mpol_new(mode, mode_flags, nmask);
	if (IS_ERR(new_pol))
		return PTR_ERR(new_pol);
	if (!new_pol)
		flags |= MPOL_MF_DISCONTIG_OK;
	pr_debug("mempolicy: mbind %lx-%lx mode:%d flags:%d nodes:%lx\n", start, start + len, mode, mode_flags,
		 nmask ? nmask->bits[0] : static_cast<unsigned long>(-1));

	if (flags & (MPOL_MF_MOVE | MPOL_MF_MOVE_ALL)) {
		err = migrate_prep();
		if (err) {
			mpol_put(new_pol);
			return err;
		}
	}
	struct mm_struct *mm = current->mm;
	{
		WriteSemGuard sem(mm->mmap_sem);
		nodemask_t scratch;
		task_lock(current);
		err = mpol_set_nodemask(new_pol, nmask, &scratch);
		task_unlock(current);
		if (!err) {
			LIST_HEAD(pagelist);
			err = queue_pages_range(mm, start, end, nmask, flags | MPOL_MF_INVERT, &pagelist);
			if (!err)
				err = mbind_range(mm, start, end, new_pol);
			if (!err) {
				int nr_failed = 0;
				if (!list_empty(&pagelist)) {
					nr_failed = migrate_pages(&pagelist, new_page, nullptr, start, MIGRATE_SYNC,
								  MR_MEMPOLICY_MBIND);
					if (nr_failed)
						putback_movable_pages(&pagelist);
				}
				if (nr_failed && (flags & MPOL_MF_STRICT))
					err = -EIO;
			} else {
				putback_movable_pages(&pagelist);
			}
		}
	}
	mpol_put(new_pol);
	return err;
}

// The target of a page moved between nodes: a page of its kind on node,
// falling back to the nodes nearest it.
struct page *new_node_page(struct page *page, unsigned long node, int **)
{
	const int nid = static_cast<int>(node);
	if (PageHuge(page))
		return alloc_huge_page_node(page_hstate(compound_head(page)), nid);
	return __alloc_pages_nodemask(GFP_HIGHUSER_MOVABLE, 0, node_zonelist(nid, GFP_HIGHUSER_MOVABLE), nullptr);
}

// Moves every page of mm on source to dest: the number left behind, or a
// negative error. Under mmap_sem.
int migrate_to_node(struct mm_struct *mm, int source, int dest, int flags)
{
	if (!mm->mmap)
		return 0;
	const nodemask_t nmask = nodemask_of_node(source);
	LIST_HEAD(pagelist);
	const long err = queue_pages_range(mm, mm->mmap->vm_start, mm->task_size, &nmask,
					   static_cast<unsigned long>(flags) | MPOL_MF_DISCONTIG_OK, &pagelist);
	if (err) {
		putback_movable_pages(&pagelist);
		return static_cast<int>(err);
	}
	if (list_empty(&pagelist))
		return 0;
	const int left = migrate_pages(&pagelist, new_node_page, nullptr, static_cast<unsigned long>(dest),
				       MIGRATE_SYNC, MR_SYSCALL);
	if (left)
		putback_movable_pages(&pagelist);
	return left;
}

} // namespace

extern "C" int do_migrate_pages(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to, int flags)
{
	int err = migrate_prep();
	if (err)
		return err;
	ReadSemGuard sem(mm->mmap_sem);
	err = migrate_vmas(mm, to, from, static_cast<unsigned long>(flags));
	if (err)
		return err;
	// One node at a time, each moved to a node whose own pages have gone
	// already where the sets allow, so no page moves twice.
	int busy = 0;
	nodemask_t remaining = *from;
	int source, dest;
	while (mpol_next_migration_pair(&remaining, from, to, &source, &dest)) {
		node_clear(source, remaining);
		err = migrate_to_node(mm, source, dest, flags);
		if (err < 0)
			return err;
		busy += err;
	}
	return busy;
}

extern "C" long sys_migrate_pages(pid_t pid, unsigned long maxnode, const unsigned long __user *old_nodes,
				  const unsigned long __user *new_nodes)
{
	nodemask_t old_mask, new_mask;
	int err = get_nodes(&old_mask, old_nodes, maxnode);
	if (err)
		return err;
	err = get_nodes(&new_mask, new_nodes, maxnode);
	if (err)
		return err;

	struct task_struct *task = get_page_move_task(pid);
	if (IS_ERR(task))
		return PTR_ERR(task);
	struct mm_struct *mm;
	{
		// The task's reference is dropped on every path below.
		struct TaskRef {
			struct task_struct *t;
			~TaskRef() { put_task_struct(t); }
		} ref{task};
		const bool nice = capable(CAP_SYS_NICE);
		nodemask_t allowed = cpuset_mems_allowed(task);
		nodemask_t outside;
		nodes_andnot(outside, new_mask, allowed);
		if (!nodes_empty(outside) && !nice)
			return -EPERM;
		if (!nodes_subset(new_mask, node_states[N_MEMORY]))
			return -EINVAL;
		err = security_task_movememory(task);
		if (err)
			return err;
		mm = get_task_mm(task);
		if (!mm)
			return -EINVAL;
		err = do_migrate_pages(mm, &old_mask, &new_mask, nice ? MPOL_MF_MOVE_ALL : MPOL_MF_MOVE);
	}
	mmput(mm);
	return err;
}

namespace {

// What set_mempolicy and mbind take from the caller: the mode with its
// flags split off, and the node mask copied in.
struct policy_request {
	unsigned short mode;
	unsigned short mode_flags;
	nodemask_t nodes;
};

int get_policy_request(unsigned long mode, const unsigned long __user *nmask, unsigned long maxnode,
		       struct policy_request *request)
{
	if (int err = mpol_split_mode(mode, &request->mode, &request->mode_flags))
		return err;
	return get_nodes(&request->nodes, nmask, maxnode);
}

} // namespace

extern "C" long sys_set_mempolicy(int mode, const unsigned long __user *nmask, unsigned long maxnode)
{
	struct policy_request request;
	if (int err = get_policy_request(static_cast<unsigned long>(static_cast<long>(mode)), nmask, maxnode, &request))
		return err;
	return do_set_mempolicy(request.mode, request.mode_flags, &request.nodes);
}

extern "C" long sys_get_mempolicy(int __user *policy, unsigned long __user *nmask, unsigned long maxnode,
				  unsigned long addr, unsigned long flags)
{
	if (nmask && maxnode < MAX_NUMNODES)
		return -EINVAL;
	int pval = 0;
	nodemask_t nodes = NODE_MASK_NONE;
	long err = do_get_mempolicy(&pval, &nodes, addr, flags);
	if (err)
		return err;
	if (policy && copy_to_user(policy, &pval, sizeof(pval)))
		return -EFAULT;
	if (nmask)
		err = copy_nodes_to_user(nmask, maxnode, &nodes);
	return err;
}

extern "C" long sys_mbind(unsigned long start, unsigned long len, unsigned long mode,
			  const unsigned long __user *nmask, unsigned long maxnode, unsigned int flags)
{
	struct policy_request request;
	if (int err = get_policy_request(mode, nmask, maxnode, &request))
		return err;
	return do_mbind(start, len, request.mode, request.mode_flags, &request.nodes, flags);
}
