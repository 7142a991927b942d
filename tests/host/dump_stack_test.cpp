// dump_stack: whole dumps do not interleave, but a dump nested on the same
// processor (from an NMI, say) goes ahead at once.
#include <gtest/gtest.h>

#include <asm/irqflags.h>
#include <varno/dump_stack.h>
#include <varno/printk.h>

namespace {

int headers, stacks, nest_remaining;

} // namespace

extern "C" {
// Stand-ins for the header line and the stack walk: they count, and the
// stack walk starts a nested dump while the outer one is in progress.
void dump_stack_print_info(const char *) { headers++; }
void show_stack(struct task_struct *, unsigned long *)
{
	stacks++;
	if (nest_remaining > 0) {
		nest_remaining--;
		dump_stack();
	}
}
}

namespace {

TEST(DumpStack, NestedDumpOnTheSameProcessorProceedsAtOnce)
{
	headers = stacks = 0;
	nest_remaining = 2;
	dump_stack(); // would spin for ever if the nested dumps waited
	EXPECT_EQ(headers, 3);
	EXPECT_EQ(stacks, 3);

	// The outermost dump released the lock: the next one does not wait.
	dump_stack();
	EXPECT_EQ(headers, 4);
}

TEST(DumpStack, InterruptStateIsRestored)
{
	for (unsigned long start : {X86_EFLAGS_IF, 0UL}) {
		host_irq_flags = start;
		dump_stack();
		EXPECT_EQ(host_irq_flags, start);
	}
	host_irq_flags = X86_EFLAGS_IF;
}

} // namespace
