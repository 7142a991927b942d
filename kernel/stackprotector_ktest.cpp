// The stack protector: compiled code checks a canary read from the
// per-CPU area, which start-up fills with an unpredictable value.
#include <asm/stackprotector.h>
#include <varno/compiler.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/types.h>

KTEST(stack_protector, canary_is_set_for_the_boot_task)
{
	KT_EXPECT(this_cpu_stack_canary() != 0);
	KT_EXPECT_EQ(this_cpu_stack_canary(), current->stack_canary);
}

static noinline void fill(volatile char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		p[i] = 0x5a;
}

// Overruns its own buffer over the canary; the check before returning
// must catch it.
static noinline int overrun_frame(size_t n)
{
	char buf[16];
	fill(buf, n);
	return buf[0];
}

// Stops the machine: run by name.
KTEST_MANUAL(stack_protector, smashed_frame_panics)
{
	overrun_frame(64);
	KT_EXPECT(!"the smashed frame returned");
}
