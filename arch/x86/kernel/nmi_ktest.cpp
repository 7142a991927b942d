// NMI dispatch, driven by software NMIs ("int $2" enters through the NMI
// gate and stack, like a real one).
#include <asm/hardirq.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <varno/smp.h>
#include <asm/paravirt.h>
#include <asm/trace/nmi.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <varno/preempt.h>

#include "fixed_up_faults_ktest.h"

namespace {

int local_calls;
int claim_twice(unsigned int type, struct pt_regs *)
{
	local_calls++;
	return type == NMI_LOCAL ? 2 : 0;
}

int unknown_calls;
int claim_unknown(unsigned int, struct pt_regs *)
{
	unknown_calls++;
	return 1;
}

// Claims two events on its first call, none afterwards.
int b2b_calls;
int claim_twice_then_nothing(unsigned int, struct pt_regs *)
{
	return b2b_calls++ == 0 ? 2 : 0;
}

// Two NMIs from one instruction: the second is back-to-back.
void raise_nmi_twice()
{
	asm volatile("xorl %%ecx, %%ecx\n"
		     "1:\tint $2\n\t"
		     "incl %%ecx\n\t"
		     "cmpl $2, %%ecx\n\t"
		     "jne 1b"
		     :
		     :
		     : "rcx", "memory", "cc");
}

void raise_nmi()
{
	asm volatile("int $2" ::: "memory");
}

} // namespace

KTEST(nmi, registration_refuses_an_action_without_handler)
{
	struct nmiaction a = {};
	a.name = "ktest_none";
	KT_EXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &a), -EINVAL);
	a.handler = claim_unknown;
	KT_EXPECT_EQ(__register_nmi_handler(NMI_MAX, &a), -EINVAL);
}

// A local handler claims the NMI (counted as normal); unregistered, it is
// no longer called. The NMI count counts every NMI.
KTEST(nmi, local_handler_claims_and_is_counted)
{
	// The count is this processor's: the test stays on it throughout
	// (unregistering sleeps, so it is held by its mask).
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	unsigned int before_count = this_cpu_read(irq_stat.__nmi_count);
	struct nmiaction a = {};
	a.handler = claim_twice;
	a.name = "ktest_local";
	KT_EXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &a), 0);
	local_calls = 0;
	raise_nmi();
	KT_EXPECT_EQ(local_calls, 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest_local");
	unregister_nmi_handler(NMI_LOCAL, "ktest_not_registered");

	// Unclaimed now: an unknown-NMI handler takes it instead of the report.
	struct nmiaction u = {};
	u.handler = claim_unknown;
	u.name = "ktest_unknown";
	KT_EXPECT_EQ(__register_nmi_handler(NMI_UNKNOWN, &u), 0);
	unknown_calls = 0;
	raise_nmi();
	KT_EXPECT_EQ(local_calls, 1);
	KT_EXPECT_EQ(unknown_calls, 1);
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_unknown");
	KT_EXPECT_EQ(this_cpu_read(irq_stat.__nmi_count), before_count + 2);
}

// While NMIs are stopped they are counted and otherwise ignored.
KTEST(nmi, stopped_nmis_are_only_counted)
{
	struct nmiaction a = {};
	a.handler = claim_twice;
	a.name = "ktest_stopped";
	KT_EXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &a), 0);
	local_calls = 0;
	{
		// Stopping and the count are this processor's.
		PreemptDisableGuard stay_here;
		unsigned int before_count = this_cpu_read(irq_stat.__nmi_count);
		stop_nmi();
		raise_nmi();
		restart_nmi();
		KT_EXPECT_EQ(this_cpu_read(irq_stat.__nmi_count), before_count + 1);
	}
	KT_EXPECT_EQ(local_calls, 0);
	unregister_nmi_handler(NMI_LOCAL, "ktest_stopped");
}

// An NMI claimed twice may have hidden a second source: the unclaimed NMI
// that follows at the same instruction is swallowed, not reported.
KTEST(nmi, back_to_back_nmi_after_a_double_claim_is_swallowed)
{
	struct nmiaction a = {};
	a.handler = claim_twice_then_nothing;
	a.name = "ktest_b2b";
	struct nmiaction u = {};
	u.handler = claim_unknown;
	u.name = "ktest_b2b_unknown";
	KT_EXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &a), 0);
	KT_EXPECT_EQ(__register_nmi_handler(NMI_UNKNOWN, &u), 0);
	b2b_calls = 0;
	unknown_calls = 0;
	raise_nmi_twice();
	KT_EXPECT_EQ(b2b_calls, 2);
	KT_EXPECT_EQ(unknown_calls, 0);
	unregister_nmi_handler(NMI_LOCAL, "ktest_b2b");
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_b2b_unknown");
}

// An NMI nobody claims is reported and the system goes on; the boot test
// checks the lines.
KTEST_MANUAL(nmi, unknown_nmi_is_reported_and_survived)
{
	(void)KT_CURRENT;
	raise_nmi();
	pr_info("ktest: survived an unknown NMI\n");
}

namespace {

struct nmi_trace_seen {
	int calls;
	void *handler;
	int handled;
};

void on_nmi_handler(void *data, void *handler, s64, int handled)
{
	auto *seen = static_cast<nmi_trace_seen *>(data);
	// Only the test's own handler counts: other NMIs may arrive.
	if (handler != reinterpret_cast<void *>(claim_twice))
		return;
	seen->calls++;
	seen->handler = handler;
	seen->handled = handled;
}

} // namespace

// Each handler run is reported with its result.
KTEST(nmi, handler_runs_fire_their_trace_event)
{
	nmi_trace_seen seen = {};
	KT_ASSERT_EQ(trace_nmi_handler.register_probe(on_nmi_handler, &seen), 0);
	struct nmiaction a = {};
	a.handler = claim_twice;
	a.name = "ktest_traced";
	KT_EXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &a), 0);
	raise_nmi();
	unregister_nmi_handler(NMI_LOCAL, "ktest_traced");
	trace_nmi_handler.unregister_probe(on_nmi_handler, &seen);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.handled, 2);
}

namespace {

// Raises a second NMI from inside the first handler run: the entry treats
// it as nested (the first has not returned) and has the first run the
// handler once more on its way out.
// Only NMIs on the test's own processor count: another processor's
// (a watchdog's, a back-trace's) is none of this test's.
int nested_calls;
int nested_cpu = -1;
int raise_nested_once(unsigned int type, struct pt_regs *)
{
	if (type != NMI_LOCAL || smp_processor_id() != __atomic_load_n(&nested_cpu, __ATOMIC_RELAXED))
		return 0;
	if (nested_calls++ == 0)
		raise_nmi();
	return 1;
}

// Takes a page fault (fixed up) inside the handler.
int fault_resumed;
unsigned long cr2_in_handler;
int fault_in_handler(unsigned int type, struct pt_regs *)
{
	if (type != NMI_LOCAL)
		return 0;
	fault_resumed = fault_vmalloc_hole();
	cr2_in_handler = read_cr2();
	return 1;
}

} // namespace

// An NMI that arrives while the handler runs is not lost: the handler runs
// once more after the first run, and the interrupted code then continues
// with its registers as they were.
KTEST(nmi, nmi_inside_the_handler_runs_it_once_more_and_restores_the_interrupted_code)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	struct nmiaction a = {};
	a.handler = raise_nested_once;
	a.name = "ktest_nested";
	nested_calls = 0;
	__atomic_store_n(&nested_cpu, smp_processor_id(), __ATOMIC_RELAXED);
	KT_ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &a), 0);
	unsigned int before_count = this_cpu_read(irq_stat.__nmi_count);
	unsigned long bx, r12;
	asm volatile("movabsq $0x1122334455667788, %%rbx\n\t"
		     "movabsq $0x0badc0ffee0dd00d, %%r12\n\t"
		     "int $2\n\t"
		     "movq %%rbx, %0\n\t"
		     "movq %%r12, %1"
		     : "=r"(bx), "=r"(r12)
		     :
		     : "rbx", "r12", "memory");
	unsigned int after_count = this_cpu_read(irq_stat.__nmi_count);
	unregister_nmi_handler(NMI_LOCAL, "ktest_nested");
	KT_EXPECT_EQ(nested_calls, 2);
	KT_EXPECT_EQ(after_count, before_count + 2);
	KT_EXPECT_EQ(bx, 0x1122334455667788UL);
	KT_EXPECT_EQ(r12, 0x0badc0ffee0dd00dUL);
}

// A page fault the NMI interrupted still finds its own address in CR2,
// even when the NMI handler itself faulted.
KTEST(nmi, page_fault_address_survives_an_nmi_whose_handler_faults)
{
	constexpr unsigned long marker = 0x00007fffdead0000UL;
	struct nmiaction a = {};
	a.handler = fault_in_handler;
	a.name = "ktest_cr2";
	KT_ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &a), 0);
	fault_resumed = 0;
	cr2_in_handler = 0;
	unsigned long kept;
	{
		// No other fault may come between the write and the read.
		IrqSaveGuard irqs_off;
		write_cr2(marker);
		raise_nmi();
		kept = read_cr2();
	}
	unregister_nmi_handler(NMI_LOCAL, "ktest_cr2");
	KT_EXPECT_EQ(fault_resumed, 1);
	KT_EXPECT_EQ(cr2_in_handler, vmalloc_hole_address);
	KT_EXPECT_EQ(kept, marker);
}
