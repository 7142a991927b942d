// The real-mode area as secondary processors, sleep and reboot find it:
// below 1 MiB, relocated to where it lies, with its trampoline data filled
// for the 64-bit start.
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <varno/ktest.h>
#include <varno/printk.h>

extern "C" char secondary_startup_64[];

KTEST(realmode, header_fields_are_the_area_base_plus_their_blob_offsets)
{
	KT_ASSERT(real_mode_header != nullptr);
	const unsigned long phys = __pa(real_mode_header);
	KT_EXPECT(phys % PAGE_SIZE == 0);
	KT_EXPECT(phys < (1UL << 20));

	// The blob itself is never relocated: its header words are the offsets
	// of what they name, so each word of the copy must be exactly the
	// copy's base plus that offset (a missed or doubled fix-up, or one
	// applied to the wrong word, shows here). The blob is start-up data,
	// still present while the in-kernel tests run.
	struct Field {
		u32 real_mode_header::*member;
		const char *name;
	};
	const Field fields[] = {
		{&real_mode_header::text_start, "text_start"},
		{&real_mode_header::ro_end, "ro_end"},
		{&real_mode_header::trampoline_start, "trampoline_start"},
		{&real_mode_header::trampoline_status, "trampoline_status"},
		{&real_mode_header::trampoline_header, "trampoline_header"},
		{&real_mode_header::trampoline_pgd, "trampoline_pgd"},
		{&real_mode_header::wakeup_start, "wakeup_start"},
		{&real_mode_header::wakeup_header, "wakeup_header"},
		{&real_mode_header::machine_real_restart_asm, "machine_real_restart_asm"},
	};
	const auto *blob = reinterpret_cast<const struct real_mode_header *>(real_mode_blob);
	const unsigned long blob_size = static_cast<unsigned long>(real_mode_blob_end - real_mode_blob);
	for (const Field &f : fields) {
		const u32 offset = blob->*f.member;
		KT_EXPECT(offset >= sizeof(struct real_mode_header));
		KT_EXPECT(offset <= blob_size);
		KT_EXPECT_EQ(static_cast<unsigned long>(real_mode_header->*f.member), phys + offset);
		if (real_mode_header->*f.member != phys + offset)
			printk(KERN_ERR "realmode: %s is %#x, not base + %#x\n", f.name,
			       real_mode_header->*f.member, offset);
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
