// Processor 0 comes back from its dead loop through an NMI, not an INIT:
// its local APIC is not reset on the way, so an interrupt that reached it
// after it had stopped taking them is still pending when it sets the APIC
// up again. The set-up gives up waiting for such a request within about a
// second, and the processor is back well inside the time its waker waits
// for it (50,000 rounds of at least 100 us: 5 s at the least). The
// request is taken once interrupts are on.
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <asm/smp.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/sched.h>

KTEST(hotplug, processor_0_comes_back_with_an_interrupt_left_pending_while_down)
{
	if (num_online_cpus() < 2 || !cpu_online(0))
		KT_SKIP("needs processor 0 and a second online processor");
	KT_ASSERT_EQ(cpu_down(0), 0);
	// Only in the dead loop, interrupts off for good, does the request
	// stay pending rather than being taken on the way there.
	while (__atomic_load_n(&per_cpu(cpu_state, 0), __ATOMIC_ACQUIRE) != CPU_STATE_DEAD)
		cond_resched();
	// The interrupt-work request: taken later, it finds nothing to run.
	apic->send_IPI_mask(cpumask_of(0), IRQ_WORK_VECTOR);
	// The waker gives up after its own bounded wait: a wait for stale
	// requests counted in rounds of APIC reads outlasted it now and then.
	KT_ASSERT_EQ(cpu_up(0), 0);
	KT_EXPECT(cpu_online(0));
	KT_EXPECT(cpu_active(0));
}
