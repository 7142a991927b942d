// Flushing translation caches.
//
// Only the boot processor runs so far, so flushing this processor flushes
// every processor. With secondary processors, flush_tlb_all and
// flush_tlb_kernel_range hand do_flush_tlb_all / do_kernel_range_flush to
// every processor through on_each_cpu (with wait), and the address-space
// flushes send theirs through the flush_tlb_others operation.
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <varno/export.h>
#include <varno/percpu.h>

DEFINE_PER_CPU_SHARED_ALIGNED(struct tlb_state, cpu_tlbstate) = {nullptr, 0};

extern "C" void __flush_tlb_all(void)
{
	if (boot_cpu_has(X86_FEATURE_PGE))
		__flush_tlb_global();
	else
		__flush_tlb();
}

// What each processor runs for a global flush.
static void do_flush_tlb_all()
{
	__flush_tlb_all();
}

static void do_kernel_range_flush(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
		__flush_tlb_single(addr);
}

extern "C" void flush_tlb_all(void)
{
	do_flush_tlb_all();
}
EXPORT_SYMBOL(flush_tlb_all);

// Page by page up to the last-level TLB's size scaled by the processor's
// shift; beyond that, or with no shift known, everything.
extern "C" void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == TLB_FLUSH_ALL || tlb_flushall_shift == -1 ||
	    (end - start) >> PAGE_SHIFT > static_cast<unsigned long>(tlb_lld_4k >> tlb_flushall_shift))
		do_flush_tlb_all();
	else
		do_kernel_range_flush(start, end);
}
