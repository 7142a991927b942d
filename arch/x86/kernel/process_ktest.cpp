// The layout a new program starts from: the lowered, aligned stack top
// and the randomised program break, with and without randomisation.
#include <asm/cpufeature.h>
#include <asm/idle.h>
#include <asm/processor.h>
#include <uapi/varno/personality.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm_types.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>

namespace {
constexpr unsigned long STACK_TOP = 0x7ffffffde123UL;
constexpr int TRIES = 64;
} // namespace

KTEST(exec_layout, stack_top_is_lowered_below_8k_and_aligned)
{
	const unsigned int personality = current->personality;
	const int randomize = randomize_va_space;
	ScopeExit restore([&] {
		current->personality = personality;
		randomize_va_space = randomize;
	});
	current->personality &= ~ADDR_NO_RANDOMIZE;
	randomize_va_space = 2;
	bool moved = false;
	for (int i = 0; i < TRIES; i++) {
		const unsigned long sp = arch_align_stack(STACK_TOP);
		KT_EXPECT_EQ(sp & 0xfUL, 0UL);
		KT_EXPECT(sp <= STACK_TOP);
		KT_EXPECT(sp > STACK_TOP - 8192 - 16);
		moved |= sp != (STACK_TOP & ~0xfUL);
	}
	KT_EXPECT(moved);

	// No randomisation, by the personality or by the setting: aligned only.
	current->personality |= ADDR_NO_RANDOMIZE;
	KT_EXPECT_EQ(arch_align_stack(STACK_TOP), STACK_TOP & ~0xfUL);
	current->personality &= ~ADDR_NO_RANDOMIZE;
	randomize_va_space = 0;
	KT_EXPECT_EQ(arch_align_stack(STACK_TOP), STACK_TOP & ~0xfUL);
}

KTEST(exec_layout, randomised_break_is_a_page_in_the_32m_above)
{
	auto *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
	KT_ASSERT(mm);
	ScopeExit free_mm([mm] { kfree(mm); });
	mm->brk = 0x601000UL;
	bool moved = false;
	for (int i = 0; i < TRIES; i++) {
		const unsigned long brk = arch_randomize_brk(mm);
		KT_EXPECT_EQ(brk & ~PAGE_MASK, 0UL);
		KT_EXPECT(brk >= mm->brk);
		KT_EXPECT(brk <= mm->brk + 0x2000000UL);
		moved |= brk != mm->brk;
	}
	KT_EXPECT(moved);
	// No room above the break (the range would wrap): the break stays.
	mm->brk = ~0UL - 0x1000UL;
	KT_EXPECT_EQ(arch_randomize_brk(mm), mm->brk);
}

// The routine a processor idles in follows from its identification: the
// AMD erratum 400 first, then monitor-wait on Intel processors, else a
// plain halt.
KTEST(idle_routine, chosen_by_erratum_vendor_and_monitor)
{
	using idle_fn = void (*)(void);
	static const struct {
		unsigned char vendor;
		bool c1e_erratum, mwait;
		idle_fn want;
	} cases[] = {
		{X86_VENDOR_AMD, true, false, amd_e400_idle},
		{X86_VENDOR_AMD, true, true, amd_e400_idle},
		{X86_VENDOR_INTEL, false, true, mwait_idle},
		{X86_VENDOR_AMD, false, true, default_idle},
		{X86_VENDOR_INTEL, false, false, default_idle},
	};
	for (const auto &c : cases) {
		static struct cpuinfo_x86 cpu;
		cpu = boot_cpu_data;
		cpu.x86_vendor = c.vendor;
		if (c.c1e_erratum)
			set_cpu_cap(&cpu, X86_BUG_AMD_APIC_C1E);
		else
			clear_cpu_cap(&cpu, X86_BUG_AMD_APIC_C1E);
		if (c.mwait)
			set_cpu_cap(&cpu, X86_FEATURE_MWAIT);
		else
			clear_cpu_cap(&cpu, X86_FEATURE_MWAIT);
		KT_EXPECT(idle_routine_for(&cpu) == c.want);
	}
}
