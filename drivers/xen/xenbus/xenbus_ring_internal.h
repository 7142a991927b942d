// The two pairs of ring mapping operations behind xenbus_map_ring_valloc
// and xenbus_unmap_ring_vfree: the paravirtual pair (a reserved page of
// kernel address space whose page-table entry the hypervisor fills) and
// the translated pair (a page from the balloon's pool). Start-up picks
// one; the in-kernel tests also call the other directly.
#pragma once

#include <varno/xen/interface/grant_table.h>

struct xenbus_device;

extern "C" {
int xenbus_map_ring_valloc_pv(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr);
int xenbus_unmap_ring_vfree_pv(struct xenbus_device *dev, void *vaddr);
int xenbus_map_ring_valloc_hvm(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr);
int xenbus_unmap_ring_vfree_hvm(struct xenbus_device *dev, void *vaddr);
}
