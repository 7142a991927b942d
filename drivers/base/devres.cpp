// Managed device resources: records tied to a device, released newest
// first when its driver is unbound, its probe fails or it is released;
// groups that mark spans of the list; and the managed allocators built on
// them (memory, pages, actions, coherent DMA memory).
//
// Every list operation runs under the device's devres_lock with
// interrupts saved, so records may be added from any context; release
// callbacks run after the lock is dropped and may sleep.
#include "base.h"
#include "dma_mask_rules.h"

#include <asm/setup.h>
#include <varno/devres.h>
#include <varno/dma-mapping.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct devres_node {
	struct list_head entry;
	dr_release_t release;
};

struct devres {
	struct devres_node node;
	// The caller's payload, aligned for 64-bit values.
	alignas(unsigned long long) unsigned char data[];
};

struct devres_group {
	struct devres_node node[2]; // opening and closing markers
	void *id;
	int color; // while a span is released
};

void group_open_release(struct device *, void *) {}
void group_close_release(struct device *, void *) {}

struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == &group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == &group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return nullptr;
}

struct devres *to_devres(void *res)
{
	return container_of(static_cast<unsigned char (*)[]>(res), struct devres, data);
}

void add_dr_locked(struct device *dev, struct devres_node *node)
{
	lockdep_assert_held(&dev->devres_lock);
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

// Visits the device's records made with `release` that `match` accepts (all
// of them without one), newest first, while `visit` returns true.
template <typename Visit>
void for_each_matching_dr_locked(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
				 Visit visit)
{
	lockdep_assert_held(&dev->devres_lock);
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		auto *dr = container_of(node, struct devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		if (!visit(dr))
			return;
	}
}

struct devres *find_dr_locked(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	lockdep_assert_held(&dev->devres_lock);
	struct devres *found = nullptr;
	for_each_matching_dr_locked(dev, release, match, match_data, [&](struct devres *dr) {
		found = dr;
		return false;
	});
	return found;
}

// Moves the records of [first, end) to `todo`, with the groups that lie
// wholly inside; returns the number of ordinary records moved.
int remove_nodes_locked(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo)
{
	lockdep_assert_held(&dev->devres_lock);
	int cnt = 0, nr_groups = 0;
	struct list_head *cur = first;
	while (cur != end) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		cur = cur->next;
		struct devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;
	cur = first;
	while (cur != end) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		cur = cur->next;
		struct devres_group *grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++; // open: it runs to the end
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

// Releases newest first; runs without the lock.
void release_todo(struct device *dev, struct list_head *todo)
{
	while (!list_empty(todo)) {
		auto *dr = list_entry(todo->prev, struct devres, node.entry);
		list_del(&dr->node.entry);
		if (struct devres_group *grp = node_to_group(&dr->node)) {
			kfree(grp);
			continue;
		}
		dr->node.release(dev, dr->data);
		kfree(dr);
	}
}

struct devres_group *find_group_locked(struct device *dev, void *id)
{
	lockdep_assert_held(&dev->devres_lock);
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		if (node->release != &group_open_release)
			continue;
		struct devres_group *grp = container_of(node, struct devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

void devm_kmalloc_release(struct device *, void *) {}

int devm_kmalloc_match(struct device *, void *res, void *data)
{
	return res == data;
}

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};

void devm_pages_release(struct device *, void *res)
{
	auto *devres = static_cast<struct pages_devres *>(res);
	free_pages(devres->addr, devres->order);
}

int devm_pages_match(struct device *, void *res, void *p)
{
	return static_cast<struct pages_devres *>(res)->addr == static_cast<struct pages_devres *>(p)->addr;
}

struct action_devres {
	void *data;
	void (*action)(void *);
};

void devm_action_release(struct device *, void *res)
{
	auto *devres = static_cast<struct action_devres *>(res);
	devres->action(devres->data);
}

int devm_action_match(struct device *, void *res, void *p)
{
	auto *devres = static_cast<struct action_devres *>(res);
	auto *target = static_cast<struct action_devres *>(p);
	return devres->action == target->action && devres->data == target->data;
}

struct dma_devres {
	size_t size;
	void *vaddr;
	dma_addr_t dma_handle;
};

void dmam_coherent_release(struct device *dev, void *res)
{
	auto *devres = static_cast<struct dma_devres *>(res);
	dma_free_coherent(dev, devres->size, devres->vaddr, devres->dma_handle);
}

// Matched by address alone; a size or handle that then differs is the
// caller's mistake, worth a warning but not a leak.
int dmam_match(struct device *, void *res, void *match_data)
{
	auto *devres = static_cast<struct dma_devres *>(res);
	auto *target = static_cast<struct dma_devres *>(match_data);
	if (devres->vaddr != target->vaddr)
		return 0;
	WARN_ON(devres->size != target->size || devres->dma_handle != target->dma_handle);
	return 1;
}

} // namespace

extern "C" void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
	auto *dr = static_cast<struct devres *>(kmalloc(sizeof(struct devres) + size, gfp | GFP_ZERO));
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr->data;
}

extern "C" void devres_free(void *res)
{
	if (!res)
		return;
	struct devres *dr = to_devres(res);
	BUG_ON(!list_empty(&dr->node.entry));
	kfree(dr);
}

extern "C" void devres_add(struct device *dev, void *res)
{
	SpinLockIrqSaveGuard guard(dev->devres_lock);
	add_dr_locked(dev, &to_devres(res)->node);
}

extern "C" void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	SpinLockIrqSaveGuard guard(dev->devres_lock);
	struct devres *dr = find_dr_locked(dev, release, match, match_data);
	return dr ? dr->data : nullptr;
}

extern "C" void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = to_devres(new_res);
	struct devres *dr;
	{
		SpinLockIrqSaveGuard guard(dev->devres_lock);
		dr = find_dr_locked(dev, new_dr->node.release, match, match_data);
		if (!dr) {
			add_dr_locked(dev, &new_dr->node);
			dr = new_dr;
			new_dr = nullptr;
		}
	}
	if (new_dr)
		devres_free(new_dr->data);
	return dr->data;
}
EXPORT_SYMBOL_GPL(devres_get);

extern "C" void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	SpinLockIrqSaveGuard guard(dev->devres_lock);
	struct devres *dr = find_dr_locked(dev, release, match, match_data);
	if (!dr)
		return nullptr;
	list_del_init(&dr->node.entry);
	return dr->data;
}
EXPORT_SYMBOL_GPL(devres_remove);

extern "C" int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

extern "C" int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

extern "C" void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
				    void (*fn)(struct device *, void *, void *), void *data)
{
	if (!fn)
		return;
	SpinLockIrqSaveGuard guard(dev->devres_lock);
	for_each_matching_dr_locked(dev, release, match, match_data, [&](struct devres *dr) {
		fn(dev, dr->data, data);
		return true;
	});
}

extern "C" int devres_release_all(struct device *dev)
{
	// Never initialised (device_initialize sets the list up).
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	LIST_HEAD(todo);
	int cnt;
	{
		SpinLockIrqSaveGuard guard(dev->devres_lock);
		cnt = remove_nodes_locked(dev, dev->devres_head.next, &dev->devres_head, &todo);
	}
	release_todo(dev, &todo);
	return cnt;
}

extern "C" void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	auto *grp = static_cast<struct devres_group *>(kmalloc(sizeof(struct devres_group), gfp));
	if (!grp)
		return nullptr;
	grp->node[0].release = &group_open_release;
	grp->node[1].release = &group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	grp->id = id ? id : grp;
	grp->color = 0;
	SpinLockIrqSaveGuard guard(dev->devres_lock);
	add_dr_locked(dev, &grp->node[0]);
	return grp->id;
}
EXPORT_SYMBOL_GPL(devres_open_group);

extern "C" void devres_close_group(struct device *dev, void *id)
{
	SpinLockIrqSaveGuard guard(dev->devres_lock);
	struct devres_group *grp = find_group_locked(dev, id);
	if (grp)
		add_dr_locked(dev, &grp->node[1]);
	else
		WARN_ON(1);
}
EXPORT_SYMBOL_GPL(devres_close_group);

extern "C" void devres_remove_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	{
		SpinLockIrqSaveGuard guard(dev->devres_lock);
		grp = find_group_locked(dev, id);
		if (grp) {
			list_del_init(&grp->node[0].entry);
			list_del_init(&grp->node[1].entry);
		}
	}
	if (grp)
		kfree(grp);
	else
		WARN_ON(1);
}
EXPORT_SYMBOL_GPL(devres_remove_group);

extern "C" int devres_release_group(struct device *dev, void *id)
{
	LIST_HEAD(todo);
	int cnt = 0;
	bool found;
	{
		SpinLockIrqSaveGuard guard(dev->devres_lock);
		struct devres_group *grp = find_group_locked(dev, id);
		found = grp != nullptr;
		if (grp) {
			struct list_head *first = &grp->node[0].entry;
			struct list_head *end = &dev->devres_head;
			if (!list_empty(&grp->node[1].entry))
				end = grp->node[1].entry.next;
			cnt = remove_nodes_locked(dev, first, end, &todo);
		}
	}
	if (!found) {
		WARN_ON(1);
		return 0;
	}
	release_todo(dev, &todo);
	return cnt;
}
EXPORT_SYMBOL_GPL(devres_release_group);

// ---- Managed allocators ----

extern "C" void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	void *dr = devres_alloc(devm_kmalloc_release, size, gfp);
	if (!dr)
		return nullptr;
	devres_add(dev, dr);
	return dr;
}
EXPORT_SYMBOL_GPL(devm_kmalloc);

extern "C" char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	const size_t size = strlen(s) + 1;
	char *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
	if (buf)
		memcpy(buf, s, size);
	return buf;
}
EXPORT_SYMBOL_GPL(devm_kstrdup);

extern "C" void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
EXPORT_SYMBOL_GPL(devm_kmemdup);

extern "C" void devm_kfree(struct device *dev, void *p)
{
	WARN_ON(devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p));
}
EXPORT_SYMBOL_GPL(devm_kfree);

extern "C" unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
	const unsigned long addr = __get_free_pages(gfp_mask, order);
	if (!addr)
		return 0;
	auto *devres =
		static_cast<struct pages_devres *>(devres_alloc(devm_pages_release, sizeof(struct pages_devres), GFP_KERNEL));
	if (!devres) {
		free_pages(addr, order);
		return 0;
	}
	devres->addr = addr;
	devres->order = order;
	devres_add(dev, devres);
	return addr;
}
EXPORT_SYMBOL_GPL(devm_get_free_pages);

extern "C" void devm_free_pages(struct device *dev, unsigned long addr)
{
	struct pages_devres devres = {addr, 0};
	WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}
EXPORT_SYMBOL_GPL(devm_free_pages);

extern "C" int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	auto *devres =
		static_cast<struct action_devres *>(devres_alloc(devm_action_release, sizeof(struct action_devres), GFP_KERNEL));
	if (!devres)
		return -ENOMEM;
	devres->data = data;
	devres->action = action;
	devres_add(dev, devres);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_add_action);

extern "C" void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = {data, action};
	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}
EXPORT_SYMBOL_GPL(devm_remove_action);

extern "C" void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	auto *devres =
		static_cast<struct dma_devres *>(devres_alloc(dmam_coherent_release, sizeof(struct dma_devres), gfp));
	if (!devres)
		return nullptr;
	void *vaddr = dma_alloc_coherent(dev, size, dma_handle, gfp);
	if (!vaddr) {
		devres_free(devres);
		return nullptr;
	}
	devres->size = size;
	devres->vaddr = vaddr;
	devres->dma_handle = *dma_handle;
	devres_add(dev, devres);
	return vaddr;
}
EXPORT_SYMBOL(dmam_alloc_coherent);

extern "C" void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	struct dma_devres match_data = {size, vaddr, dma_handle};
	dma_free_coherent(dev, size, vaddr, dma_handle);
	WARN_ON(devres_destroy(dev, dmam_coherent_release, dmam_match, &match_data));
}
EXPORT_SYMBOL(dmam_free_coherent);

extern "C" u64 dma_get_required_mask(struct device *)
{
	return dma_mask_rules::required_mask(max_pfn);
}
EXPORT_SYMBOL_GPL(dma_get_required_mask);
