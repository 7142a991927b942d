// Records and commands of the hypervisor's page-table calls: mmu_update,
// mmuext_op, update_va_mapping and vm_assist, as its guest ABI lays them
// out.
#pragma once

#include <varno/types.h>

// One entry write of mmu_update. The two low bits of `ptr` are the
// command; the rest is the machine address of the entry to write.
struct mmu_update {
	u64 ptr;
	u64 val; // the new entry, machine numbering
};
static_assert(sizeof(struct mmu_update) == 16);
static_assert(__builtin_offsetof(struct mmu_update, val) == 8);

// Commands in the low bits of mmu_update.ptr.
inline constexpr u64 MMU_NORMAL_PT_UPDATE = 0;
// Update an entry of the machine-to-physical table (ptr: machine address
// of the frame, val: its pfn).
inline constexpr u64 MMU_MACHPHYS_UPDATE = 1;
// Update an entry keeping the accessed and dirty bits the hardware set.
inline constexpr u64 MMU_PT_UPDATE_PRESERVE_AD = 2;
inline constexpr u64 MMU_UPDATE_CMD_MASK = 3;

// One extended MMU request.
struct mmuext_op {
	u32 cmd;
	u32 pad;
	union {
		u64 mfn;	 // pin, unpin, base pointers
		u64 linear_addr; // page invalidations
	} arg1;
	union {
		u32 nr_ents;	      // set-LDT
		const void *vcpumask; // the CPU-set commands: a bit mask of vCPUs
		u64 src_mfn;	      // copy-page
	} arg2;
};
static_assert(sizeof(struct mmuext_op) == 24);
static_assert(__builtin_offsetof(struct mmuext_op, arg1) == 8);
static_assert(__builtin_offsetof(struct mmuext_op, arg2) == 16);

// mmuext_op.cmd.
inline constexpr u32 MMUEXT_PIN_L1_TABLE = 0;
inline constexpr u32 MMUEXT_PIN_L2_TABLE = 1;
inline constexpr u32 MMUEXT_PIN_L3_TABLE = 2;
inline constexpr u32 MMUEXT_PIN_L4_TABLE = 3;
inline constexpr u32 MMUEXT_UNPIN_TABLE = 4;
inline constexpr u32 MMUEXT_NEW_BASEPTR = 5;
inline constexpr u32 MMUEXT_TLB_FLUSH_LOCAL = 6;
inline constexpr u32 MMUEXT_INVLPG_LOCAL = 7;
inline constexpr u32 MMUEXT_TLB_FLUSH_MULTI = 8;
inline constexpr u32 MMUEXT_INVLPG_MULTI = 9;
inline constexpr u32 MMUEXT_TLB_FLUSH_ALL = 10;
inline constexpr u32 MMUEXT_INVLPG_ALL = 11;
inline constexpr u32 MMUEXT_FLUSH_CACHE = 12;
inline constexpr u32 MMUEXT_SET_LDT = 13;
inline constexpr u32 MMUEXT_NEW_USER_BASEPTR = 15;

// Flags of update_va_mapping (UVMF_NONE, UVMF_TLB_FLUSH, UVMF_INVLPG, ...,
// with the hypercall numbers in asm/xen/hypercall.h): the flush type is
// the low two bits.
inline constexpr unsigned long UVMF_FLUSHTYPE_MASK = 3;

// vm_assist commands and assist types.
inline constexpr unsigned int VMASST_CMD_enable = 0;
inline constexpr unsigned int VMASST_CMD_disable = 1;
inline constexpr unsigned int VMASST_TYPE_4gb_segments = 0;
inline constexpr unsigned int VMASST_TYPE_4gb_segments_notify = 1;
inline constexpr unsigned int VMASST_TYPE_writable_pagetables = 2;
inline constexpr unsigned int VMASST_TYPE_pae_extended_cr3 = 3;
