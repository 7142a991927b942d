// The resource tree of the I/O-port and memory address spaces.
//
// Every change takes `resource_lock` for writing, every lookup for reading.
// It is a spinning lock: nothing here sleeps or allocates while holding it,
// so records are allocated before it is taken and a muxed waiter drops it.
#include <asm/page.h>
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/devres.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "resource_listing.h"

extern "C" {
struct resource ioport_resource = {0, IO_SPACE_LIMIT, "PCI IO", RESF_IO, nullptr, nullptr, nullptr};
EXPORT_SYMBOL(ioport_resource);

struct resource iomem_resource = {0, ~static_cast<resource_size_t>(0), "PCI mem", RESF_MEM,
				  nullptr, nullptr, nullptr};
EXPORT_SYMBOL(iomem_resource);
}

namespace {

// Guards the links and ranges of both trees.
constinit DEFINE_RWLOCK(resource_lock);

// Records that did not come from kmalloc, kept for reuse; linked through
// `sibling`. Guarded by bootmem_resource_lock.
constinit DEFINE_SPINLOCK(bootmem_resource_lock);
constinit struct resource *bootmem_resource_free;

// Muxed waiters: bumped, under resource_lock, each time a muxed region is
// released. A waiter drops the lock and waits for the count to move.
constinit unsigned long muxed_resource_wait;

// Mapping of user-visible memory is refused for exclusive busy regions
// while this is set ("iomem=").
constinit bool strict_iomem_checks = true;

struct resource *alloc_resource(gfp_t flags)
{
	struct resource *res = nullptr;

	{
		SpinLockGuard guard(bootmem_resource_lock);
		if (bootmem_resource_free) {
			res = bootmem_resource_free;
			bootmem_resource_free = res->sibling;
		}
	}
	if (res)
		memset(res, 0, sizeof(*res));
	else
		res = static_cast<struct resource *>(kzalloc(sizeof(*res), flags));
	return res;
}

// Records of this allocator and records that platform code took from the
// boot memory allocator look alike until pages carry their owner: both
// are kept on the free list and handed out again before kmalloc is asked
// for a new one, so the list never holds more than the most records ever
// released at once.
void free_resource(struct resource *res)
{
	if (!res)
		return;
	SpinLockGuard guard(bootmem_resource_lock);
	res->sibling = bootmem_resource_free;
	bootmem_resource_free = res;
}

// Next resource in depth-first order: children, then later siblings, then
// the parents' later siblings.
struct resource *next_resource(struct resource *p)
{
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

// Links `new_res` among root's children. Returns nullptr, root when the
// range is empty or outside root, or the first child it overlaps.
struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	resource_size_t start = new_res->start;
	resource_size_t end = new_res->end;

	if (end < start || start < root->start || end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

int __release_resource(struct resource *old)
{
	if (!old->parent)
		return -EINVAL;
	for (struct resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
		if (*p == old) {
			*p = old->sibling;
			old->parent = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

void __release_child_resources(struct resource *r)
{
	struct resource *p = r->child;
	r->child = nullptr;
	while (p) {
		struct resource *tmp = p;
		p = p->sibling;

		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);

		printk(KERN_DEBUG "release child resource %pR\n", tmp);
		// The size and flags stay; the place is forgotten.
		resource_size_t size = resource_size(tmp);
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

// Inserts at the deepest level where `new_res` fits, adopting the siblings
// that lie wholly inside it. Returns nullptr or the conflicting resource.
struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
	struct resource *first;

	for (;; parent = first) {
		first = __request_resource(parent, new_res);
		if (!first)
			return nullptr;
		if (first == parent)
			return first;
		if (WARN_ON(first == new_res)) // inserted twice
			return first;
		if (first->start > new_res->start || first->end < new_res->end)
			break;
		if (first->start == new_res->start && first->end == new_res->end)
			break;
	}

	struct resource *next;
	for (next = first;; next = next->sibling) {
		// A partial overlap cannot be resolved by nesting.
		if (next->start < new_res->start || next->end > new_res->end)
			return next;
		if (!next->sibling || next->sibling->start > new_res->end)
			break;
	}

	new_res->parent = parent;
	new_res->sibling = next->sibling;
	new_res->child = first;
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_res;

	if (parent->child == first) {
		parent->child = new_res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_res;
	}
	return nullptr;
}

int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	resource_size_t end = start + size - 1;
	struct resource *parent = res->parent;

	// An empty or wrapping range would break the ordering of the tree.
	if (size == 0 || end < start)
		return -EBUSY;

	if (parent) {
		if (start < parent->start || end > parent->end)
			return -EBUSY;
		if (res->sibling && res->sibling->start <= end)
			return -EBUSY;
		struct resource *tmp = parent->child;
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
	for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;

	res->start = start;
	res->end = end;
	return 0;
}

resource_size_t simple_align_resource(void *, const struct resource *avail, resource_size_t,
				      resource_size_t)
{
	return avail->start;
}

void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

// Platforms without firmware ranges to keep leave every window whole.
extern "C" __weak void arch_remove_reservations(struct resource *)
{
}

// Finds a free gap in root for `size` bytes under `constraint` and stores
// it in `new_res`. `old`, when it is being moved, counts as free space.
int __find_resource(struct resource *root, struct resource *old, struct resource *new_res,
		    resource_size_t size, const struct resource_constraint *constraint)
{
	struct resource *self = root->child;
	struct resource tmp = *new_res, avail, alloc;
	resource_size_t align = constraint->align ? constraint->align : 1;

	tmp.start = root->start;
	// A child at the root's start leaves no gap before it; skipping it
	// here keeps `this->start - 1` below from wrapping.
	if (self && self->start == root->start) {
		tmp.start = self == old ? old->start : self->end + 1;
		self = self->sibling;
	}
	for (;;) {
		if (self)
			tmp.end = self == old ? self->end : self->start - 1;
		else
			tmp.end = root->end;

		if (tmp.end >= tmp.start) {
			resource_clip(&tmp, constraint->min, constraint->max);
			// The platform's firmware ranges are never handed out.
			arch_remove_reservations(&tmp);

			avail.start = ALIGN(tmp.start, align);
			avail.end = tmp.end;
			avail.flags = new_res->flags & ~RESF_UNSET;
			// The aligned start must not have wrapped past the top.
			if (avail.start >= tmp.start && tmp.end >= tmp.start) {
				alloc.flags = avail.flags;
				alloc.start = constraint->alignf(constraint->alignf_data, &avail, size,
								 align);
				alloc.end = alloc.start + size - 1;
				if (size && alloc.end >= alloc.start && resource_contains(&avail, &alloc)) {
					new_res->start = alloc.start;
					new_res->end = alloc.end;
					return 0;
				}
			}
		}
		if (!self || self->end == root->end)
			break;
		if (self != old)
			tmp.start = self->end + 1;
		self = self->sibling;
	}
	return -EBUSY;
}

// Moves `old` (already in the tree) to a place that satisfies the new
// size and constraint.
int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			const struct resource_constraint *constraint)
{
	WriteLockGuard guard(resource_lock);
	struct resource found = *old;

	int err = __find_resource(root, old, &found, newsize, constraint);
	if (err)
		return err;

	if (resource_contains(&found, old)) {
		old->start = found.start;
		old->end = found.end;
		return 0;
	}
	if (old->child)
		return -EBUSY;
	if (resource_contains(old, &found)) {
		old->start = found.start;
		old->end = found.end;
		return 0;
	}
	__release_resource(old);
	*old = found;
	old->parent = old->sibling = old->child = nullptr;
	struct resource *conflict = __request_resource(root, old);
	BUG_ON(conflict);
	return 0;
}

int is_ram(unsigned long, unsigned long, void *)
{
	return 1;
}

// The first top-level "System RAM" resource overlapping [res->start,
// res->end]; clips res to it. Returns -1 when there is none.
int find_next_system_ram(struct resource *res)
{
	resource_size_t start = res->start, end = res->end;
	struct resource *p;

	ReadLockGuard guard(resource_lock);
	for (p = iomem_resource.child; p; p = p->sibling) {
		if (p->flags != res->flags)
			continue;
		if (!p->name || strcmp(p->name, "System RAM") != 0)
			continue;
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end >= start && p->start <= end)
			break;
	}
	if (!p)
		return -1;
	if (res->start < p->start)
		res->start = p->start;
	if (res->end > p->end)
		res->end = p->end;
	return 0;
}

} // namespace

extern "C" {

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
	WriteLockGuard guard(resource_lock);
	return __request_resource(root, new_res);
}

int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}
EXPORT_SYMBOL(request_resource);

int release_resource(struct resource *old)
{
	WriteLockGuard guard(resource_lock);
	return __release_resource(old);
}
EXPORT_SYMBOL(release_resource);

void release_child_resources(struct resource *r)
{
	WriteLockGuard guard(resource_lock);
	__release_child_resources(r);
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
	WriteLockGuard guard(resource_lock);
	return __insert_resource(parent, new_res);
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
	if (new_res->parent)
		return;

	WriteLockGuard guard(resource_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_res);
		if (!conflict || conflict == root || conflict == new_res)
			break;
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		printk("Expanded resource %s due to conflict with %s\n", new_res->name,
		       conflict->name);
	}
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	WriteLockGuard guard(resource_lock);
	return __adjust_resource(res, start, size);
}
EXPORT_SYMBOL(adjust_resource);

int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_alignf alignf, void *alignf_data)
{
	struct resource_constraint constraint = {min, max, align,
						 alignf ? alignf : simple_align_resource,
						 alignf_data};

	if (new_res->parent)
		return reallocate_resource(root, new_res, size, &constraint);

	WriteLockGuard guard(resource_lock);
	int err = __find_resource(root, nullptr, new_res, size, &constraint);
	if (err >= 0 && __request_resource(root, new_res))
		err = -EBUSY;
	return err;
}
EXPORT_SYMBOL(allocate_resource);

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	ReadLockGuard guard(resource_lock);
	struct resource *res;
	for (res = root->child; res; res = res->sibling)
		if (res->start == start)
			break;
	return res;
}

resource_size_t resource_alignment(struct resource *res)
{
	if (res->flags & RESF_SIZEALIGN)
		return resource_size(res);
	if (res->flags & RESF_STARTALIGN)
		return res->start;
	return 0;
}

} // extern "C"

namespace {

// How a claim of a region went; with wait_muxed the caller waits for the
// muxed holder to let go and tries again.
enum class RegionClaim { claimed, busy, wait_muxed };

// Claims res under parent, descending into hardware ranges (not busy) that
// hold driver claims. On wait_muxed, *seen is the muxed-release count the
// waiter must see change.
RegionClaim claim_region_locked(struct resource **parent, struct resource *res, unsigned long *seen)
{
	lockdep_assert_held(&resource_lock);
	for (;;) {
		struct resource *conflict = __request_resource(*parent, res);
		if (!conflict)
			return RegionClaim::claimed;
		if (conflict != *parent && !(conflict->flags & RESF_BUSY)) {
			*parent = conflict;
			continue;
		}
		if (conflict->flags & res->flags & RESF_MUXED) {
			*seen = muxed_resource_wait;
			return RegionClaim::wait_muxed;
		}
		return RegionClaim::busy;
	}
}

// Unlinks the busy region [start, end] from under parent; nullptr when no
// busy region has exactly those bounds.
struct resource *unlink_region_locked(struct resource *parent, resource_size_t start,
				      resource_size_t end)
{
	lockdep_assert_held(&resource_lock);
	struct resource **p = &parent->child;

	for (;;) {
		struct resource *res = *p;
		if (!res)
			return nullptr;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & RESF_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				return nullptr;
			*p = res->sibling;
			res->parent = nullptr;
			if (res->flags & RESF_MUXED)
				__atomic_add_fetch(&muxed_resource_wait, 1, __ATOMIC_RELEASE);
			return res;
		}
		p = &res->sibling;
	}
}

} // namespace

extern "C" {

struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags)
{
	struct resource *res = alloc_resource(GFP_KERNEL);
	if (!res)
		return nullptr;

	res->name = name;
	res->start = start;
	res->end = start + n - 1;
	res->flags = resource_type(parent) | RESF_BUSY | static_cast<unsigned int>(flags);

	for (;;) {
		unsigned long seen = 0;
		RegionClaim claim;
		{
			WriteLockGuard guard(resource_lock);
			claim = claim_region_locked(&parent, res, &seen);
		}
		if (claim == RegionClaim::claimed)
			return res;
		if (claim == RegionClaim::busy) {
			free_resource(res);
			return nullptr;
		}
		// The holder must get the processor to release it.
		while (__atomic_load_n(&muxed_resource_wait, __ATOMIC_ACQUIRE) == seen)
			schedule();
	}
}
EXPORT_SYMBOL(__request_region);

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;
	struct resource *res;
	{
		WriteLockGuard guard(resource_lock);
		res = unlink_region_locked(parent, start, end);
	}
	if (res) {
		free_resource(res);
		return;
	}

	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}
EXPORT_SYMBOL(__release_region);

int __check_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	struct resource *res = __request_region(parent, start, n, "check-region", 0);
	if (!res)
		return -EBUSY;
	release_resource(res);
	free_resource(res);
	return 0;
}
EXPORT_SYMBOL(__check_region);

} // extern "C"

namespace {

void devm_region_release(struct device *, void *ptr)
{
	auto *region = static_cast<struct region_devres *>(ptr);
	__release_region(region->parent, region->start, region->n);
}

int devm_region_match(struct device *, void *res, void *match_data)
{
	auto *region = static_cast<struct region_devres *>(res);
	auto *wanted = static_cast<struct region_devres *>(match_data);
	return region->parent == wanted->parent && region->start == wanted->start && region->n == wanted->n;
}

} // namespace

extern "C" {

// A region released when the driver detaches: its record goes on the
// device's list only once the region is had.
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name)
{
	auto *region = static_cast<struct region_devres *>(
		devres_alloc(devm_region_release, sizeof(struct region_devres), GFP_KERNEL));
	if (!region)
		return nullptr;
	region->parent = parent;
	region->start = start;
	region->n = n;
	struct resource *res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, region);
	else
		devres_free(region);
	return res;
}
EXPORT_SYMBOL(__devm_request_region);

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
	struct region_devres match_data = {parent, start, n};
	__release_region(parent, start, n);
	WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}
EXPORT_SYMBOL(__devm_release_region);

int release_mem_region_adjustable(struct resource *parent, resource_size_t start,
				  resource_size_t size)
{
	resource_size_t end = start + size - 1;
	int ret = -EINVAL;

	if (size == 0 || end < start || start < parent->start || end > parent->end)
		return ret;

	// Allocated up front: a split needs it and no allocation may happen
	// under the lock. Checked only when a split needs it.
	struct resource *new_res = alloc_resource(GFP_KERNEL);

	{
		WriteLockGuard guard(resource_lock);
		struct resource **p = &parent->child;
		struct resource *res;
		while ((res = *p)) {
			if (res->start > end)
				break;
			// Not covering the range: try the next one.
			if (res->start > start || res->end < end) {
				p = &res->sibling;
				continue;
			}
			if (!(res->flags & RESF_MEM))
				break;
			if (!(res->flags & RESF_BUSY)) {
				p = &res->child;
				continue;
			}

			if (res->start == start && res->end == end) {
				*p = res->sibling;
				res->parent = nullptr;
				free_resource(res);
				ret = 0;
			} else if (res->start == start) {
				ret = __adjust_resource(res, end + 1, res->end - end);
			} else if (res->end == end) {
				ret = __adjust_resource(res, res->start, start - res->start);
			} else {
				// The released part is inside: split in two.
				if (!new_res) {
					ret = -ENOMEM;
					break;
				}
				new_res->name = res->name;
				new_res->start = end + 1;
				new_res->end = res->end;
				new_res->flags = res->flags;
				new_res->parent = res->parent;
				new_res->sibling = res->sibling;
				new_res->child = nullptr;

				ret = __adjust_resource(res, res->start, start - res->start);
				if (ret)
					break;
				res->sibling = new_res;
				new_res = nullptr;
			}
			break;
		}
	}
	free_resource(new_res);
	return ret;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	struct resource res;
	int ret = -1;

	if (!nr_pages)
		return ret;
	res.start = static_cast<u64>(start_pfn) << PAGE_SHIFT;
	res.end = (static_cast<u64>(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
	res.flags = RESF_MEM | RESF_BUSY;
	resource_size_t orig_end = res.end;
	while (res.start < res.end && find_next_system_ram(&res) >= 0) {
		unsigned long pfn = static_cast<unsigned long>((res.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end_pfn = static_cast<unsigned long>((res.end + 1) >> PAGE_SHIFT);
		if (end_pfn > pfn)
			ret = func(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		if (res.end == orig_end)
			break;
		res.start = res.end + 1;
		res.end = orig_end;
	}
	return ret;
}

int page_is_ram(unsigned long pfn)
{
	return walk_system_ram_range(pfn, 1, nullptr, is_ram) == 1;
}
EXPORT_SYMBOL(page_is_ram);

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	int err = 0;
	resource_size_t last = addr + size - 1;

	ReadLockGuard guard(resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p)) {
		if (p->start > last)
			continue;
		if (p->end < addr)
			continue;
		if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) &&
		    (p->end >> PAGE_SHIFT) >= (last >> PAGE_SHIFT))
			continue;
		// A busy resource is a driver's mapping of part of a hardware
		// range, and mapping part of one is legitimate.
		if (p->flags & RESF_BUSY)
			continue;
		printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], "
				    "which spans more than %s %pR\n",
		       static_cast<unsigned long long>(addr), static_cast<unsigned long long>(last),
		       p->name, p);
		err = -1;
		break;
	}
	return err;
}

int iomem_is_exclusive(u64 addr)
{
	if (!strict_iomem_checks)
		return 0;

	addr &= PAGE_MASK;
	u64 last = addr + PAGE_SIZE - 1;
	ReadLockGuard guard(resource_lock);
	// Depth-first order visits resources by increasing start.
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p)) {
		if (p->start > last)
			break;
		if (p->end < addr)
			continue;
		if ((p->flags & RESF_BUSY) && (p->flags & RESF_EXCLUSIVE))
			return 1;
	}
	return 0;
}

void __init reserve_region_with_split(struct resource *root, resource_size_t start,
				      resource_size_t end, const char *name)
{
	WriteLockGuard guard(resource_lock);

	if (root->start > start || root->end < end) {
		pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
		       root);
		bool abort = start > root->end || end < root->start;
		if (!abort) {
			end = min(end, root->end);
			start = max(start, root->start);
			pr_err("resource: fixing request to [0x%llx-0x%llx]\n",
			       static_cast<unsigned long long>(start),
			       static_cast<unsigned long long>(end));
		}
		dump_stack();
		if (abort)
			return;
	}
	if (end < start)
		return;

	struct resource *res = alloc_resource(GFP_ATOMIC);
	struct resource *next_res = nullptr;
	if (!res)
		return;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = resource_type(root) | RESF_BUSY;

	for (;;) {
		struct resource *conflict = __request_resource(root, res);
		if (!conflict) {
			if (!next_res)
				break;
			res = next_res;
			next_res = nullptr;
			continue;
		}

		// Nothing of the remaining range is free.
		if (conflict->start <= res->start && conflict->end >= res->end) {
			free_resource(res);
			WARN_ON(next_res);
			free_resource(next_res);
			break;
		}

		if (conflict->start > res->start) {
			resource_size_t res_end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < res_end) {
				next_res = alloc_resource(GFP_ATOMIC);
				if (!next_res) {
					free_resource(res);
					break;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = res_end;
				next_res->flags = resource_type(root) | RESF_BUSY;
			}
		} else {
			res->start = conflict->end + 1;
		}
	}
}

} // extern "C"

// "reserve=start,count[,start,count...]": keeps ranges away from drivers.
// Ports below 0x10000 go to the port tree, anything else to memory.
static int __init reserve_setup(char *str)
{
	constexpr int max_reserve = 4;
	static int reserved __initdata;
	static struct resource reserve[max_reserve];

	for (;;) {
		int io_start, io_num;
		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		if (reserved >= max_reserve)
			continue;
		u64 first = static_cast<u32>(io_start);
		u64 count = static_cast<u32>(io_num);
		struct resource *root = first >= 0x10000 ? &iomem_resource : &ioport_resource;
		struct resource *res = &reserve[reserved];
		*res = {};
		res->name = "reserved";
		res->start = first;
		res->end = first + count - 1;
		res->flags = resource_type(root) | RESF_BUSY;
		if (count && request_resource(root, res) == 0)
			reserved++;
	}
	return 1;
}
__setup("reserve=", reserve_setup);

// "iomem=relaxed" lets the memory device map exclusive regions; "strict"
// wins when both are given.
static int __init strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = false;
	if (strstr(str, "strict"))
		strict_iomem_checks = true;
	return 1;
}
__setup("iomem=", strict_iomem);

// The walk of the listing files (resource_proc.cpp): the lock held from the
// first record to the last, and the depth-first order.
extern "C" void resource_list_lock(void) { read_lock(&resource_lock); }
extern "C" void resource_list_unlock(void) { read_unlock(&resource_lock); }
extern "C" struct resource *resource_list_next(struct resource *p) { return next_resource(p); }
