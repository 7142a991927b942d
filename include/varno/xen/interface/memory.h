// The records and sub-operation numbers of the hypervisor's memory_op
// hypercall (12), and the two hvm_op requests the memory code makes. The
// layouts are the hypervisor's guest ABI for 64-bit guests: every array
// travels as a 64-bit guest address, frame numbers are 64-bit.
#pragma once

#include <varno/types.h>
#include <varno/xen/interface/hvm_params.h>

// Sub-operations of memory_op (its first argument).
inline constexpr int XENMEM_increase_reservation = 0;
inline constexpr int XENMEM_decrease_reservation = 1;
inline constexpr int XENMEM_maximum_ram_page = 2;
inline constexpr int XENMEM_current_reservation = 3;
inline constexpr int XENMEM_maximum_reservation = 4;
inline constexpr int XENMEM_machphys_mfn_list = 5;
inline constexpr int XENMEM_populate_physmap = 6;
inline constexpr int XENMEM_add_to_physmap = 7;
inline constexpr int XENMEM_memory_map = 9;
inline constexpr int XENMEM_machine_memory_map = 10;
inline constexpr int XENMEM_exchange = 11;
inline constexpr int XENMEM_machphys_mapping = 12;
inline constexpr int XENMEM_set_memory_map = 13;
inline constexpr int XENMEM_maximum_gpfn = 14;
inline constexpr int XENMEM_remove_from_physmap = 15;
inline constexpr int XENMEM_add_to_physmap_range = 23;

// Spaces of add-to-physmap: where the frame placed at `gpfn` comes from.
inline constexpr unsigned int XENMAPSPACE_shared_info = 0;  // the shared-info page
inline constexpr unsigned int XENMAPSPACE_grant_table = 1;  // a grant-table frame
inline constexpr unsigned int XENMAPSPACE_gmfn = 2;	    // another frame of this guest
inline constexpr unsigned int XENMAPSPACE_gmfn_range = 3;   // `size` frames of this guest
inline constexpr unsigned int XENMAPSPACE_gmfn_foreign = 4; // a frame of a foreign domain
// Index bit of the grant-table space: the frame is a status frame.
inline constexpr unsigned long XENMAPIDX_grant_table_status = 0x80000000ul;

// Increase, decrease or populate: `nr_extents` extents of 2^extent_order
// frames whose frame numbers are at `extent_start` (in for decrease, out for
// increase, pfn in and mfn out for populate). `address_bits` limits the
// machine address of frames handed out (0: no limit). The result is the
// number of extents done.
struct xen_memory_reservation {
	u64 extent_start; // guest address of an array of frame numbers
	u64 nr_extents;
	u32 extent_order;
	u32 address_bits;
	u16 domid;
};
static_assert(__builtin_offsetof(xen_memory_reservation, extent_start) == 0);
static_assert(__builtin_offsetof(xen_memory_reservation, nr_extents) == 8);
static_assert(__builtin_offsetof(xen_memory_reservation, extent_order) == 16);
static_assert(__builtin_offsetof(xen_memory_reservation, address_bits) == 20);
static_assert(__builtin_offsetof(xen_memory_reservation, domid) == 24);
static_assert(sizeof(xen_memory_reservation) == 32);

// Exchange: the frames of `in` are given up for those of `out` (the same
// number of frames in total); `nr_exchanged` counts the extents of `in`
// done. The new frame numbers are written over `out`'s array.
struct xen_memory_exchange {
	struct xen_memory_reservation in;
	struct xen_memory_reservation out;
	u64 nr_exchanged;
};
static_assert(__builtin_offsetof(xen_memory_exchange, in) == 0);
static_assert(__builtin_offsetof(xen_memory_exchange, out) == 32);
static_assert(__builtin_offsetof(xen_memory_exchange, nr_exchanged) == 64);
static_assert(sizeof(xen_memory_exchange) == 72);

// Add-to-physmap: places frame `idx` of `space` at guest frame `gpfn`.
struct xen_add_to_physmap {
	u16 domid;
	u16 size; // frames, for the gmfn-range space
	u32 space;
	u64 idx;
	u64 gpfn;
};
static_assert(__builtin_offsetof(xen_add_to_physmap, domid) == 0);
static_assert(__builtin_offsetof(xen_add_to_physmap, size) == 2);
static_assert(__builtin_offsetof(xen_add_to_physmap, space) == 4);
static_assert(__builtin_offsetof(xen_add_to_physmap, idx) == 8);
static_assert(__builtin_offsetof(xen_add_to_physmap, gpfn) == 16);
static_assert(sizeof(xen_add_to_physmap) == 24);

// Add-to-physmap-range: `size` frames at once, each index of `idxs` placed
// at the matching frame of `gpfns`, each element's result in `errs` (int).
struct xen_add_to_physmap_range {
	u16 domid;
	u16 space;
	u16 size;
	u16 foreign_domid; // the domain owning the frames, for the foreign space
	u64 idxs;	   // guest address of an array of u64
	u64 gpfns;	   // guest address of an array of u64
	u64 errs;	   // guest address of an array of int
};
static_assert(__builtin_offsetof(xen_add_to_physmap_range, domid) == 0);
static_assert(__builtin_offsetof(xen_add_to_physmap_range, space) == 2);
static_assert(__builtin_offsetof(xen_add_to_physmap_range, size) == 4);
static_assert(__builtin_offsetof(xen_add_to_physmap_range, foreign_domid) == 6);
static_assert(__builtin_offsetof(xen_add_to_physmap_range, idxs) == 8);
static_assert(__builtin_offsetof(xen_add_to_physmap_range, gpfns) == 16);
static_assert(__builtin_offsetof(xen_add_to_physmap_range, errs) == 24);
static_assert(sizeof(xen_add_to_physmap_range) == 32);

// Remove-from-physmap: the frame at `gpfn` leaves the guest's map.
struct xen_remove_from_physmap {
	u16 domid;
	u64 gpfn;
};
static_assert(__builtin_offsetof(xen_remove_from_physmap, gpfn) == 8);
static_assert(sizeof(xen_remove_from_physmap) == 16);

// Memory map and machine memory map: up to `nr_entries` e820 entries
// (20 bytes each) are written at `buffer`; `nr_entries` comes back as the
// number written.
struct xen_memory_map {
	u32 nr_entries;
	u64 buffer; // guest address of the entries
};
static_assert(__builtin_offsetof(xen_memory_map, buffer) == 8);
static_assert(sizeof(xen_memory_map) == 16);

// Machphys-mapping: where the hypervisor's machine-to-physical table lies
// in the guest's address space, and the largest machine frame it covers.
struct xen_machphys_mapping {
	u64 v_start;
	u64 v_end;
	u64 max_mfn;
};
static_assert(sizeof(xen_machphys_mapping) == 24);

// Machphys-mfn-list: the machine frames of the 2 MiB chunks of the
// machine-to-physical table, up to `max_extents`.
struct xen_machphys_mfn_list {
	u32 max_extents;
	u64 extent_start;
	u32 nr_extents;
};
static_assert(__builtin_offsetof(xen_machphys_mfn_list, extent_start) == 8);
static_assert(__builtin_offsetof(xen_machphys_mfn_list, nr_extents) == 16);
static_assert(sizeof(xen_machphys_mfn_list) == 24);

// hvm_op requests of the memory code (pagetable_dying's number is in
// hvm_params.h with the other hvm_op numbers).
inline constexpr int HVMOP_get_mem_type = 15;

// Memory types answered by get-mem-type.
inline constexpr u16 HVMMEM_ram_rw = 0;
inline constexpr u16 HVMMEM_ram_ro = 1;
inline constexpr u16 HVMMEM_mmio_dm = 2; // emulated by the device model

// Pagetable-dying: the top-level page table at `gpa` is going away.
struct xen_hvm_pagetable_dying {
	u16 domid;
	u64 gpa;
};
static_assert(__builtin_offsetof(xen_hvm_pagetable_dying, gpa) == 8);
static_assert(sizeof(xen_hvm_pagetable_dying) == 16);

// Get-mem-type: the type of guest frame `pfn`.
struct xen_hvm_get_mem_type {
	u16 domid;
	u16 mem_type;
	u32 pad;
	u64 pfn;
};
static_assert(__builtin_offsetof(xen_hvm_get_mem_type, mem_type) == 2);
static_assert(__builtin_offsetof(xen_hvm_get_mem_type, pfn) == 8);
static_assert(sizeof(xen_hvm_get_mem_type) == 16);
