// Translation caches: local flushes of this processor and flushes that
// reach every processor.
#pragma once

#include <asm/irqflags.h>
#ifndef VARNO_HOST_TEST
#include <asm/paravirt.h>
#endif
#include <asm/processor.h>
#include <varno/compiler.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/types.h>

#define X86_CR4_PSE 0x00000010UL
#define X86_CR4_PAE 0x00000020UL
#define X86_CR4_PGE 0x00000080UL

// The native local flushes.
// Reloading CR3 drops every translation that is not global.
static __always_inline void native_flush_tlb()
{
	native_write_cr3(native_read_cr3());
}

// Clearing and restoring the global-pages bit drops global translations
// too; interrupts stay off so that nothing runs with the bit cleared.
static __always_inline void native_flush_tlb_global()
{
	IrqSaveGuard irqs_off;
	unsigned long cr4 = native_read_cr4();
	native_write_cr4(cr4 & ~X86_CR4_PGE);
	native_write_cr4(cr4);
}

static __always_inline void native_flush_tlb_single(unsigned long addr)
{
	asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}

// The local primitives: the paravirtual MMU operations, which a hypervisor
// layer may replace.
#ifndef VARNO_HOST_TEST
static inline void __flush_tlb() { pv_mmu_ops.flush_tlb_user(); }
static inline void __flush_tlb_global() { pv_mmu_ops.flush_tlb_kernel(); }
static inline void __flush_tlb_single(unsigned long addr) { pv_mmu_ops.flush_tlb_single(addr); }
#else
static inline void __flush_tlb() { native_flush_tlb(); }
static inline void __flush_tlb_global() { native_flush_tlb_global(); }
static inline void __flush_tlb_single(unsigned long addr) { native_flush_tlb_single(addr); }
#endif
static inline void __flush_tlb_one(unsigned long addr) { __flush_tlb_single(addr); }

struct mm_struct;
struct vm_area_struct;

// What this processor's TLB holds: the address space whose tables it uses
// and whether a kernel thread borrows it.
#define TLBSTATE_OK 1
#define TLBSTATE_LAZY 2
struct tlb_state {
	struct mm_struct *active_mm;
	int state;
};
DECLARE_PER_CPU(struct tlb_state, cpu_tlbstate);

// A flush request for other processors: flush_end -1 is the whole TLB, 0
// the single page at flush_start.
struct flush_tlb_info {
	struct mm_struct *flush_mm;
	unsigned long flush_start;
	unsigned long flush_end;
};

#define TLB_FLUSH_ALL (-1UL)

extern "C" {
// A local flush of everything, global entries included when the
// processor has global pages.
void __flush_tlb_all(void);
void flush_tlb_all(void);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
// User address spaces: [start, end) of mm (end TLB_FLUSH_ALL: all of it)
// everywhere it may be cached; vmflag is the mapping's flags.
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned long vmflag);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long start);
void flush_tlb_current_task(void);
// A lazy processor leaves the address space it borrows.
void leave_mm(int cpu);
// Flushes mm's entries (start..end, or the page at start when end is 0, or
// all with TLB_FLUSH_ALL) on the processors of cpumask but this one; waits.
void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm, unsigned long start,
			     unsigned long end);
}

static inline void flush_tlb_mm(struct mm_struct *mm) { flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, 0); }
