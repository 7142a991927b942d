// The split drivers' common steps between a front end and its back end:
// granting the other end access to a ring page, mapping a ring page the
// other end granted (at the caller's address, or at one reserved here),
// undoing such a mapping, and allocating and closing the event channel
// between the two. Every failure is also reported into the device's store
// error node.
//
// A ring mapped by the reserving variant is remembered in
// xenbus_valloc_pages so that unmapping by address finds its handle: a
// paravirtual guest reserves a page of kernel address space whose
// page-table entry the hypervisor fills; a translated guest maps the
// grant at a page taken from the balloon's pool of unpopulated pages.
// xenbus_valloc_lock guards only that list; the hypercalls and the
// allocations happen outside it, and the operations may sleep.
#include <asm/page.h>
#include <asm/xen/hypercall.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/vmalloc.h>
#include <varno/xen.h>
#include <varno/xen/balloon.h>
#include <varno/xen/events.h>
#include <varno/xen/features.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/interface/event_channel.h>
#include <varno/xen/page.h>
#include <varno/xen/xenbus.h>

#include "xenbus_ring_internal.h"

namespace {

// One page mapped by the reserving variants.
struct xenbus_map_node {
	struct list_head next; // in xenbus_valloc_pages
	union {
		struct vm_struct *area; // paravirtual
		struct page *page;	// translated
	};
	grant_handle_t handle;
};

struct xenbus_ring_ops {
	int (*map)(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr);
	int (*unmap)(struct xenbus_device *dev, void *vaddr);
};

constinit DEFINE_SPINLOCK(xenbus_valloc_lock);
constinit struct list_head xenbus_valloc_pages = LIST_HEAD_INIT(xenbus_valloc_pages); // xenbus_valloc_lock

bool translated() { return xen_feature(XENFEAT_auto_translated_physmap); }

// The host address of a map or unmap at a kernel address: the address
// itself, or its physical address when the hypervisor translates.
u64 host_address(void *vaddr)
{
	return translated() ? static_cast<u64>(__pa(vaddr)) : reinterpret_cast<u64>(vaddr);
}

// Removes and returns the node whose mapping `matches` vaddr, or null.
template <typename Matches>
xenbus_map_node *take_node(Matches matches)
{
	SpinLockGuard guard(xenbus_valloc_lock);
	struct list_head *pos;
	list_for_each(pos, &xenbus_valloc_pages) {
		xenbus_map_node *node = list_entry(pos, xenbus_map_node, next);
		if (matches(node)) {
			list_del(&node->next);
			return node;
		}
	}
	return nullptr;
}

void add_node(xenbus_map_node *node)
{
	SpinLockGuard guard(xenbus_valloc_lock);
	list_add(&node->next, &xenbus_valloc_pages);
}

const xenbus_ring_ops ring_ops_pv = {xenbus_map_ring_valloc_pv, xenbus_unmap_ring_vfree_pv};
const xenbus_ring_ops ring_ops_hvm = {xenbus_map_ring_valloc_hvm, xenbus_unmap_ring_vfree_hvm};
constinit const xenbus_ring_ops *ring_ops = &ring_ops_hvm;

} // namespace

extern "C" {

int xenbus_grant_ring(struct xenbus_device *dev, unsigned long ring_mfn)
{
	const int err = gnttab_grant_foreign_access(static_cast<domid_t>(dev->otherend_id), ring_mfn, 0);
	if (err < 0)
		xenbus_dev_fatal(dev, err, "granting access to ring page");
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_grant_ring);

// Outside Xen there is no channel to allocate or close, and no store to
// report into: -ENODEV, as every service that needs the hypervisor.
int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port)
{
	if (!xen_domain())
		return -ENODEV;
	evtchn_alloc_unbound alloc_unbound = {};
	alloc_unbound.dom = DOMID_SELF;
	alloc_unbound.remote_dom = static_cast<domid_t>(dev->otherend_id);
	const int err = HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &alloc_unbound);
	if (err) {
		xenbus_dev_fatal(dev, err, "allocating event channel");
		return err;
	}
	*port = static_cast<int>(alloc_unbound.port);
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_alloc_evtchn);

int xenbus_free_evtchn(struct xenbus_device *dev, int port)
{
	if (!xen_domain())
		return -ENODEV;
	evtchn_close close = {};
	close.port = static_cast<evtchn_port_t>(port);
	const int err = HYPERVISOR_event_channel_op(EVTCHNOP_close, &close);
	if (err)
		xenbus_dev_error(dev, err, "freeing event channel %d", port);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_free_evtchn);

int xenbus_map_ring(struct xenbus_device *dev, grant_ref_t gnt_ref, grant_handle_t *handle, void *vaddr)
{
	gnttab_map_grant_ref op;
	gnttab_set_map_op(&op, host_address(vaddr), GNTMAP_host_map, gnt_ref, static_cast<domid_t>(dev->otherend_id));
	gnttab_batch_map(&op, 1);
	if (op.status != GNTST_okay) {
		xenbus_dev_fatal(dev, op.status, "mapping in shared page %d from domain %d", gnt_ref, dev->otherend_id);
		return op.status;
	}
	*handle = op.handle;
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_map_ring);

int xenbus_unmap_ring(struct xenbus_device *dev, grant_handle_t handle, void *vaddr)
{
	gnttab_unmap_grant_ref op;
	gnttab_set_unmap_op(&op, host_address(vaddr), GNTMAP_host_map, handle);
	if (HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, &op, 1))
		BUG();
	if (op.status != GNTST_okay)
		xenbus_dev_error(dev, op.status, "unmapping page at handle %d error %d", handle, op.status);
	return op.status;
}
EXPORT_SYMBOL_GPL(xenbus_unmap_ring);

int xenbus_map_ring_valloc(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr)
{
	return ring_ops->map(dev, gnt_ref, vaddr);
}
EXPORT_SYMBOL_GPL(xenbus_map_ring_valloc);

int xenbus_unmap_ring_vfree(struct xenbus_device *dev, void *vaddr) { return ring_ops->unmap(dev, vaddr); }
EXPORT_SYMBOL_GPL(xenbus_unmap_ring_vfree);

int xenbus_map_ring_valloc_pv(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr)
{
	*vaddr = nullptr;
	auto *node = static_cast<xenbus_map_node *>(kzalloc(sizeof(xenbus_map_node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	pte_t *pte;
	struct vm_struct *area = alloc_vm_area(PAGE_SIZE, &pte);
	if (!area) {
		kfree(node);
		return -ENOMEM;
	}
	gnttab_map_grant_ref op;
	gnttab_set_map_op(&op, virt_to_machine(pte), GNTMAP_host_map | GNTMAP_contains_pte, gnt_ref,
			  static_cast<domid_t>(dev->otherend_id));
	gnttab_batch_map(&op, 1);
	if (op.status != GNTST_okay) {
		free_vm_area(area);
		kfree(node);
		xenbus_dev_fatal(dev, op.status, "mapping in shared page %d from domain %d", gnt_ref, dev->otherend_id);
		return op.status;
	}
	node->handle = op.handle;
	node->area = area;
	add_node(node);
	*vaddr = area->addr;
	return 0;
}

int xenbus_unmap_ring_vfree_pv(struct xenbus_device *dev, void *vaddr)
{
	xenbus_map_node *node = take_node([vaddr](xenbus_map_node *n) { return n->area->addr == vaddr; });
	if (!node) {
		xenbus_dev_error(dev, -ENOENT, "can't find mapped virtual address %p", vaddr);
		return GNTST_bad_virt_addr;
	}
	unsigned int level;
	pte_t *pte = lookup_address(reinterpret_cast<unsigned long>(vaddr), &level);
	gnttab_unmap_grant_ref op;
	gnttab_set_unmap_op(&op, virt_to_machine(pte), GNTMAP_host_map | GNTMAP_contains_pte, node->handle);
	if (HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, &op, 1))
		BUG();
	if (op.status == GNTST_okay)
		free_vm_area(node->area);
	else
		xenbus_dev_error(dev, op.status, "unmapping page at handle %d error %d", node->handle, op.status);
	kfree(node);
	return op.status;
}

int xenbus_map_ring_valloc_hvm(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr)
{
	*vaddr = nullptr;
	auto *node = static_cast<xenbus_map_node *>(kzalloc(sizeof(xenbus_map_node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	if (int err = alloc_xenballooned_pages(1, &node->page, false)) {
		kfree(node);
		return err;
	}
	void *addr = page_address(node->page);
	if (int err = xenbus_map_ring(dev, gnt_ref, &node->handle, addr)) {
		free_xenballooned_pages(1, &node->page);
		kfree(node);
		return err;
	}
	add_node(node);
	*vaddr = addr;
	return 0;
}

int xenbus_unmap_ring_vfree_hvm(struct xenbus_device *dev, void *vaddr)
{
	xenbus_map_node *node =
		take_node([vaddr](xenbus_map_node *n) { return page_address(n->page) == vaddr; });
	if (!node) {
		xenbus_dev_error(dev, -ENOENT, "can't find mapped virtual address %p", vaddr);
		return GNTST_bad_virt_addr;
	}
	const int rv = xenbus_unmap_ring(dev, node->handle, vaddr);
	if (!rv) {
		free_xenballooned_pages(1, &node->page);
	} else {
		pr_warn("Leaking %p\n", vaddr);
		dump_stack();
	}
	kfree(node);
	return rv;
}

void xenbus_ring_ops_init(void) { ring_ops = translated() ? &ring_ops_hvm : &ring_ops_pv; }

} // extern "C"
