// The real-mode area as secondary processors, sleep and reboot find it:
// below 1 MiB, relocated to where it lies, with its trampoline data filled
// for the 64-bit start.
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <varno/ktest.h>

extern "C" char secondary_startup_64[];

KTEST(realmode, header_fields_lie_in_the_area_and_the_restart_selector_stays)
{
	KT_ASSERT(real_mode_header != nullptr);
	const unsigned long phys = __pa(real_mode_header);
	KT_EXPECT(phys % PAGE_SIZE == 0);
	KT_EXPECT(phys < (1UL << 20));

	const u32 fields[] = {
		real_mode_header->text_start,	     real_mode_header->ro_end,
		real_mode_header->trampoline_start,  real_mode_header->trampoline_status,
		real_mode_header->trampoline_header, real_mode_header->trampoline_pgd,
		real_mode_header->wakeup_start,	     real_mode_header->wakeup_header,
		real_mode_header->machine_real_restart_asm,
	};
	for (u32 f : fields) {
		KT_EXPECT(f > phys);
		KT_EXPECT(f < (1UL << 20));
	}
	// A STARTUP interrupt names a page: the entry must begin one.
	KT_EXPECT(real_mode_header->trampoline_start % PAGE_SIZE == 0);
	KT_EXPECT(real_mode_header->text_start <= real_mode_header->trampoline_start);
	KT_EXPECT(real_mode_header->ro_end > real_mode_header->text_start);
	KT_EXPECT_EQ(real_mode_header->machine_real_restart_seg, REAL_MODE_RESTART_SEG);
}

KTEST(realmode, trampoline_starts_long_mode_without_the_active_bit)
{
	KT_ASSERT(real_mode_header != nullptr);
	auto *th = static_cast<const trampoline_header *>(__va(real_mode_header->trampoline_header));
	KT_EXPECT_EQ(th->start, reinterpret_cast<u64>(secondary_startup_64));
	KT_EXPECT((th->efer & EFER_LMA) == 0);
	KT_EXPECT((th->efer & EFER_LME) != 0);
	KT_EXPECT(trampoline_cr4_features == &th->cr4);

	// Low memory at its physical address, and the image where it is linked.
	auto *pgd = static_cast<const pgd_t *>(__va(real_mode_header->trampoline_pgd));
	KT_EXPECT(pgd_val(pgd[0]) == pgd_val(init_level4_pgt[pgd_index(__PAGE_OFFSET)]));
	KT_EXPECT(pgd_val(pgd[PTRS_PER_PGD - 1]) == pgd_val(init_level4_pgt[PTRS_PER_PGD - 1]));
}
