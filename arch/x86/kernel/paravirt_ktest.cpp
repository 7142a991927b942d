// The native patcher and the lazy modes.
#include <asm/desc.h>
#include <asm/paravirt.h>
#include <asm/paravirt_callee_save.h>
#include <asm/processor.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include <varno/string.h>

namespace {

constexpr u8 FILL = 0xcc;

struct site {
	u8 buf[16];
	site() { memset(buf, FILL, sizeof(buf)); }
	bool untouched() const
	{
		for (u8 b : buf)
			if (b != FILL)
				return false;
		return true;
	}
};

} // namespace

KTEST(paravirt, native_instructions_replace_sites_that_fit)
{
	site s;
	KT_EXPECT_EQ(native_patch(PARAVIRT_PATCH(pv_irq_ops.save_fl), CLBR_ANY, s.buf, 0, 2), 2u);
	KT_EXPECT_EQ(s.buf[0], 0x9c);
	KT_EXPECT_EQ(s.buf[1], 0x58);
	KT_EXPECT_EQ(s.buf[2], FILL);

	site small;
	KT_EXPECT_EQ(native_patch(PARAVIRT_PATCH(pv_irq_ops.save_fl), CLBR_ANY, small.buf, 0, 1), 1u);
	KT_EXPECT(small.untouched());

	site sysret;
	KT_EXPECT_EQ(native_patch(PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64), CLBR_ANY, sysret.buf, 0, 8), 6u);
	const u8 expect[] = {0x0f, 0x01, 0xf8, 0x48, 0x0f, 0x07};
	KT_EXPECT(memcmp(sysret.buf, expect, sizeof(expect)) == 0);
}

KTEST(paravirt, default_patching_by_what_the_slot_holds)
{
	const unsigned long addr = 0xffffffff81000000UL;

	// A do-nothing operation: the site becomes NOPs.
	site nop;
	KT_EXPECT_EQ(paravirt_patch_default(PARAVIRT_PATCH(pv_cpu_ops.alloc_ldt), CLBR_ANY, nop.buf, addr, 5), 0u);

	// An identity operation: one move.
	site ident;
	KT_EXPECT_EQ(paravirt_patch_default(PARAVIRT_PATCH(pv_mmu_ops.pte_val), CLBR_ANY, ident.buf, addr, 5), 3u);
	KT_EXPECT(ident.buf[0] == 0x48 && ident.buf[1] == 0x89 && ident.buf[2] == 0xf8);

	// An ordinary function: a direct call, when the site lets every
	// caller-saved register change.
	site call;
	KT_EXPECT_EQ(paravirt_patch_default(PARAVIRT_PATCH(pv_cpu_ops.read_cr0), CLBR_ANY, call.buf, addr, 5), 5u);
	KT_EXPECT_EQ(call.buf[0], 0xe8);
	s32 rel;
	memcpy(&rel, call.buf + 1, 4);
	KT_EXPECT_EQ(addr + 5 + rel, reinterpret_cast<unsigned long>(pv_cpu_ops.read_cr0));

	site keep;
	KT_EXPECT_EQ(paravirt_patch_default(PARAVIRT_PATCH(pv_cpu_ops.read_cr0), 0x1fe, keep.buf, addr, 5), 5u);
	KT_EXPECT(keep.untouched());

	// Returns to user mode are jumps.
	site jmp;
	KT_EXPECT_EQ(paravirt_patch_default(PARAVIRT_PATCH(pv_cpu_ops.iret), CLBR_NONE, jmp.buf, addr, 5), 5u);
	KT_EXPECT_EQ(jmp.buf[0], 0xe9);

	// The lock slots are empty: reaching such a site traps.
	site trap;
	KT_EXPECT_EQ(paravirt_patch_default(PARAVIRT_PATCH(lock_spinning), CLBR_ANY, trap.buf, addr, 5), 2u);
	KT_EXPECT(trap.buf[0] == 0x0f && trap.buf[1] == 0x0b);
}

KTEST(paravirt, gdt_entries_of_system_types_are_16_bytes)
{
	desc_struct table[4] = {{~0ULL}, {~0ULL}, {~0ULL}, {~0ULL}};
	const u64 tss[2] = {0x1111, 0x2222};
	write_gdt_entry(table, 0, tss, DESC_TSS);
	KT_EXPECT_EQ(table[0].raw, 0x1111ULL);
	KT_EXPECT_EQ(table[1].raw, 0x2222ULL);
	write_gdt_entry(table, 2, tss, 0x1b); // a code segment
	KT_EXPECT_EQ(table[2].raw, 0x1111ULL);
	KT_EXPECT_EQ(table[3].raw, ~0ULL);
}

KTEST(paravirt, set_ldt_writes_a_16_byte_descriptor_and_loads_slot_10)
{
	u16 before;
	asm volatile("sldt %0" : "=r"(before));
	if (before != 0)
		KT_SKIP("this task has an LDT of its own");
	alignas(8) static u64 entries[4];
	ldttss_desc64 written = {};
	u16 loaded = 0;
	{
		// The descriptor is this CPU's: no move between the calls.
		IrqSaveGuard irqs;
		set_ldt(entries, 4);
		asm volatile("sldt %0" : "=r"(loaded));
		memcpy(&written, &get_cpu_gdt_table(smp_processor_id())[GDT_ENTRY_LDT], sizeof(written));
		set_ldt(nullptr, 0);
		asm volatile("sldt %0" : "=r"(before));
	}
	KT_EXPECT_EQ(loaded, 0x50);
	KT_EXPECT_EQ(written.limit0, 4 * 8 - 1);
	KT_EXPECT_EQ(written.type_attr, 0x82);
	const unsigned long base = written.base0 | (static_cast<unsigned long>(written.base1) << 16) |
				   (static_cast<unsigned long>(written.base2) << 24) |
				   (static_cast<unsigned long>(written.base3) << 32);
	KT_EXPECT_EQ(base, reinterpret_cast<unsigned long>(entries));
	// No entries: the null selector again.
	KT_EXPECT_EQ(before, 0);
}

KTEST(paravirt, banner_names_the_hypervisor)
{
	const unsigned long long seq = ktest_log_seq();
	default_banner();
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Booting paravirtualized kernel on bare hardware"), 1);
}

KTEST(paravirt, lazy_mmu_mode_nests_only_once)
{
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	paravirt_enter_lazy_mmu();
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	paravirt_flush_lazy_mmu();
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	paravirt_leave_lazy_mmu();
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
}

KTEST(paravirt, native_values)
{
	KT_EXPECT_STREQ(pv_info.name, "bare hardware");
	KT_EXPECT_EQ(pv_info.extra_user_64bit_cs, 0x33);
	KT_EXPECT(!paravirt_enabled());
	KT_EXPECT_EQ(read_cr3(), native_read_cr3());
	KT_EXPECT_EQ(read_cr4(), native_read_cr4());
}

namespace {
int lazy_enters, lazy_leaves;
// A hypervisor layer's batch operations: they keep the per-CPU mode.
void count_enter()
{
	lazy_enters++;
	paravirt_enter_lazy_mmu();
}
void count_leave()
{
	lazy_leaves++;
	paravirt_leave_lazy_mmu();
}
} // namespace

// A lazy MMU batch survives a task switch through the task's flag, and
// only a task that carries the flag resumes a batch.
KTEST(paravirt, context_switch_carries_lazy_mmu_over)
{
	struct pv_lazy_ops saved = pv_mmu_ops.lazy_mode;
	pv_mmu_ops.lazy_mode.enter = count_enter;
	pv_mmu_ops.lazy_mode.leave = count_leave;
	lazy_enters = lazy_leaves = 0;
	struct thread_info *ti = task_thread_info(current);

	// Not in a batch: the switch enters and leaves CPU mode only.
	paravirt_start_context_switch(current);
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_CPU);
	paravirt_end_context_switch(current);
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	KT_EXPECT_EQ(lazy_enters, 0);
	KT_EXPECT_EQ(lazy_leaves, 0);
	KT_EXPECT(!test_ti_thread_flag(ti, TIF_LAZY_MMU_UPDATES));

	// In a batch: it is left at the switch and resumed afterwards.
	pv_mmu_ops.lazy_mode.enter();
	paravirt_start_context_switch(current);
	KT_EXPECT_EQ(lazy_leaves, 1);
	KT_EXPECT(test_ti_thread_flag(ti, TIF_LAZY_MMU_UPDATES));
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_CPU);
	paravirt_end_context_switch(current);
	KT_EXPECT_EQ(lazy_enters, 2);
	KT_EXPECT(!test_ti_thread_flag(ti, TIF_LAZY_MMU_UPDATES));
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);

	pv_mmu_ops.lazy_mode.leave();
	pv_mmu_ops.lazy_mode = saved;
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
}

namespace {

// Calls made through the control-register 4 operations, on any processor.
unsigned long cr4_reads, cr4_writes;

unsigned long counting_read_cr4()
{
	__atomic_add_fetch(&cr4_reads, 1, __ATOMIC_RELAXED);
	return native_read_cr4();
}

void counting_write_cr4(unsigned long v)
{
	__atomic_add_fetch(&cr4_writes, 1, __ATOMIC_RELAXED);
	native_write_cr4(v);
}

} // namespace

KTEST(paravirt, control_register_4_changes_go_through_the_operations)
{
	// A bit every processor already has: the register keeps its value.
	const unsigned long bit = X86_CR4_PAE;
	KT_ASSERT(native_read_cr4() & bit);
	const unsigned long features = mmu_cr4_features;
	const unsigned long reads = __atomic_load_n(&cr4_reads, __ATOMIC_RELAXED);
	const unsigned long writes = __atomic_load_n(&cr4_writes, __ATOMIC_RELAXED);
	auto *const saved_read = pv_cpu_ops.read_cr4;
	auto *const saved_write = pv_cpu_ops.write_cr4;
	pv_cpu_ops.read_cr4 = counting_read_cr4;
	pv_cpu_ops.write_cr4 = counting_write_cr4;
	// Forget the bit first, so that only set_in_cr4 can put it back.
	mmu_cr4_features = features & ~bit;
	set_in_cr4(bit);
	pv_cpu_ops.read_cr4 = saved_read;
	pv_cpu_ops.write_cr4 = saved_write;
	KT_EXPECT(__atomic_load_n(&cr4_reads, __ATOMIC_RELAXED) > reads);
	KT_EXPECT(__atomic_load_n(&cr4_writes, __ATOMIC_RELAXED) > writes);
	KT_EXPECT(native_read_cr4() & bit);
	// The bit is remembered for processors started later.
	KT_EXPECT_EQ(mmu_cr4_features, features | bit);
	mmu_cr4_features = features;
	if (trampoline_cr4_features)
		*trampoline_cr4_features = static_cast<u32>(features);
}

namespace {

// Ordinary functions that change every caller-saved register, as compiled
// code may: only the thunk keeps the callee-save contract for them.
unsigned long thunked_argument;

void scribble_caller_saved()
{
	asm volatile("mov $-1, %%rcx\n\tmov $-1, %%rdx\n\tmov $-1, %%rsi\n\tmov $-1, %%rdi\n\t"
		     "mov $-1, %%r8\n\tmov $-1, %%r9\n\tmov $-1, %%r10\n\tmov $-1, %%r11"
		     :
		     :
		     : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11");
}

unsigned long scribbling_save_fl()
{
	scribble_caller_saved();
	return 0x246;
}

void scribbling_restore_fl(unsigned long flags)
{
	thunked_argument = flags;
	scribble_caller_saved();
}

// Calls fn with RCX, RDX, RSI, RDI, R8-R11 loaded from in[] and stores
// them to out[] after; returns RAX.
unsigned long call_with_registers(const void *fn, const u64 *in, u64 *out)
{
	register const u64 *src asm("r12") = in;
	register u64 *dst asm("r13") = out;
	register const void *target asm("r14") = fn;
	unsigned long ret;
	asm volatile("mov 0(%[src]), %%rcx\n\tmov 8(%[src]), %%rdx\n\tmov 16(%[src]), %%rsi\n\t"
		     "mov 24(%[src]), %%rdi\n\tmov 32(%[src]), %%r8\n\tmov 40(%[src]), %%r9\n\t"
		     "mov 48(%[src]), %%r10\n\tmov 56(%[src]), %%r11\n\t"
		     "call *%[target]\n\t"
		     "mov %%rcx, 0(%[dst])\n\tmov %%rdx, 8(%[dst])\n\tmov %%rsi, 16(%[dst])\n\t"
		     "mov %%rdi, 24(%[dst])\n\tmov %%r8, 32(%[dst])\n\tmov %%r9, 40(%[dst])\n\t"
		     "mov %%r10, 48(%[dst])\n\tmov %%r11, 56(%[dst])"
		     : "=a"(ret)
		     : [src] "r"(src), [dst] "r"(dst), [target] "r"(target)
		     : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
	return ret;
}

} // namespace

KTEST(paravirt, callee_save_thunk_keeps_every_register_but_rax)
{
	struct Case {
		const void *thunk;
		unsigned long result; // expected RAX, or 0 to ignore
	};
	const Case cases[] = {
		{reinterpret_cast<const void *>(pv_callee_save<scribbling_save_fl>::thunk), 0x246},
		{reinterpret_cast<const void *>(pv_callee_save<scribbling_restore_fl>::thunk), 0},
	};
	const u64 in[8] = {0x1111, 0x2222, 0x3333, 0x200, 0x5555, 0x6666, 0x7777, 0x8888};
	for (const Case &c : cases) {
		u64 out[8] = {};
		thunked_argument = 0;
		const unsigned long ret = call_with_registers(c.thunk, in, out);
		for (unsigned int i = 0; i < 8; i++)
			KT_EXPECT_EQ(out[i], in[i]);
		if (c.result)
			KT_EXPECT_EQ(ret, c.result);
		else
			KT_EXPECT_EQ(thunked_argument, in[3]); // the argument came in RDI
	}
}
