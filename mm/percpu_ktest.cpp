// Per-CPU areas after start-up: one copy of the template per possible
// processor, and the boot processor running on its own copy.
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/stackprotector.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/string.h>

namespace {
DEFINE_PER_CPU(unsigned long, percpu_ktest_word) = 0x0123456789abcdefUL;

unsigned long gs_word(unsigned long offset)
{
	unsigned long v;
	asm volatile("movq %%gs:(%1), %0" : "=r"(v) : "r"(offset));
	return v;
}
} // namespace

KTEST(percpu, offsets_and_numbers_of_every_possible_cpu)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		KT_EXPECT_EQ(per_cpu(this_cpu_off, cpu), per_cpu_offset(cpu));
		KT_EXPECT_EQ(per_cpu(cpu_number, cpu), static_cast<int>(cpu));
		// No processor runs on the template any more.
		KT_EXPECT(per_cpu_offset(cpu) != reinterpret_cast<unsigned long>(__per_cpu_load));
		KT_EXPECT_EQ(per_cpu_offset(cpu), reinterpret_cast<unsigned long>(pcpu_base_addr) + pcpu_unit_offsets[cpu]);
	}
}

KTEST(percpu, copies_of_every_possible_cpu_are_distinct)
{
	unsigned int a, b;
	size_t static_size = static_cast<size_t>(__per_cpu_end - __per_cpu_start);
	for_each_possible_cpu(a) {
		// Each copy starts as the template (or as an earlier run left it).
		unsigned long w = per_cpu(percpu_ktest_word, a);
		KT_EXPECT(w == 0x0123456789abcdefUL || w == a + 1 || w == 0xfeedfacecafef00dUL);
		for_each_possible_cpu(b) {
			if (a >= b)
				continue;
			unsigned long pa = per_cpu_offset(a), pb = per_cpu_offset(b);
			// Whole areas do not overlap.
			KT_EXPECT(pa + static_size <= pb || pb + static_size <= pa);
		}
	}
	for_each_possible_cpu(a)
		per_cpu(percpu_ktest_word, a) = a + 1;
	for_each_possible_cpu(a)
		KT_EXPECT_EQ(per_cpu(percpu_ktest_word, a), static_cast<unsigned long>(a) + 1);
}

KTEST(percpu, gs_base_reaches_this_cpus_copy)
{
	int cpu = smp_processor_id();
	unsigned long gs_base = native_read_msr(MSR_GS_BASE);
	KT_EXPECT_EQ(gs_base, per_cpu_offset(cpu));
	KT_EXPECT_EQ(this_cpu_read(this_cpu_off), per_cpu_offset(cpu));

	this_cpu_write(percpu_ktest_word, 0xfeedfacecafef00dUL);
	KT_EXPECT_EQ(per_cpu(percpu_ktest_word, cpu), 0xfeedfacecafef00dUL);
	KT_EXPECT_EQ(gs_word(reinterpret_cast<unsigned long>(&percpu_ktest_word)), 0xfeedfacecafef00dUL);
	KT_EXPECT_EQ(this_cpu_ptr(&percpu_ktest_word), &per_cpu(percpu_ktest_word, cpu));
}

KTEST(percpu, stack_canary_survives_the_move)
{
	// Compiled code reads the canary through %gs: the copy must hold the
	// boot task's value, or every protected function would panic.
	KT_EXPECT_EQ(this_cpu_stack_canary(), current->stack_canary);
	KT_EXPECT(current->stack_canary != 0);
}

KTEST(percpu, interrupt_stack_tops_point_into_each_area)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KT_EXPECT_EQ(reinterpret_cast<unsigned long>(per_cpu(irq_stack_ptr, cpu)),
			     per_cpu_offset(cpu) + 16384 - 64);
}
