// Memory types: the page attribute table, the reservations that keep two
// mappings of the same physical memory from disagreeing about caching,
// and the tracking of raw frame ranges mapped into user space.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/rbtree.h>
#include <varno/types.h>

struct vm_area_struct;
struct file;
struct page;

// Memory types as page-entry bits (PWT 0x8, PCD 0x10).
inline constexpr unsigned long _PAGE_CACHE_WB = 0x0;
inline constexpr unsigned long _PAGE_CACHE_WC = _PAGE_PWT;
inline constexpr unsigned long _PAGE_CACHE_UC_MINUS = _PAGE_PCD;
inline constexpr unsigned long _PAGE_CACHE_UC = _PAGE_PCD | _PAGE_PWT;
static_assert(_PAGE_CACHE_WC == 0x8 && _PAGE_CACHE_UC_MINUS == 0x10 && _PAGE_CACHE_UC == 0x18);
static_assert(_PAGE_CACHE_MASK == 0x18);

// The PAT register.
inline constexpr unsigned int MSR_IA32_CR_PAT = 0x277;

// One reservation of a physical range that is not RAM, in the tree
// ordered by start.
struct memtype {
	u64 start;
	u64 end; // exclusive
	u64 subtree_max_end;
	unsigned long type;
	struct rb_node rb;
};

extern "C" {
// PAT is in use (cleared by "nopat" or a processor without PAT).
extern int pat_enabled;
// Programs the PAT of the calling processor.
void pat_init(void);

// Reserves [start, end) for req_type; the granted type goes to *new_type
// when given (a caller without it accepts no other type). 0, -EINVAL,
// -EBUSY or -ENOMEM.
int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type);
// Releases the reservation of exactly [start, end): 0 or -EINVAL.
int free_memtype(u64 start, u64 end);
int io_reserve_memtype(resource_size_t start, resource_size_t end, unsigned long *type);
void io_free_memtype(resource_size_t start, resource_size_t end);
// Gives the direct mapping of a RAM range the type.
int kernel_map_sync_memtype(u64 base, unsigned long size, unsigned long flags);

pgprot_t pgprot_writecombine(pgprot_t prot);
// The type in force for the page at paddr.
unsigned long lookup_memtype(u64 paddr);
// The reservation tree, under its lock: the overlap of [addr, addr +
// 4096) with the lowest start; the pos-th reservation in start order
// (from 1) copied to out (0, or 1 past the last).
struct memtype *rbt_memtype_lookup(u64 addr);
int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos);

// 0, or an error when the range's memory type cannot be granted; may put
// the type into *prot.
int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn, unsigned long addr,
		    unsigned long size);
int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn);
// Reserves the type again for a child's copy of the mapping at fork.
int track_pfn_copy(struct vm_area_struct *vma);
// Releases the reservation (pfn and size 0: the whole mapping).
void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size);
}

// The mapping's PAT-tracked flag: its whole physical range was reserved.
inline constexpr unsigned long VM_PAT = 0x01000000UL;
