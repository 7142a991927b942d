// The local APIC timer as this processor's tick device.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/processor.h>
#include <varno/clockchips.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/preempt.h>

KTEST(lapic_timer, calibrated_and_driving_the_tick)
{
	if (disable_apic || disable_apic_timer || !lapic_timer_frequency)
		KT_SKIP("no local APIC timer on this machine");
	// At least 4000 undivided clocks per jiffy (1 MHz).
	KT_EXPECT(lapic_timer_frequency >= 4000);

	struct tick_device *td = tick_get_device(smp_processor_id());
	KT_ASSERT(td->evtdev != nullptr);
	KT_EXPECT_STREQ(td->evtdev->name, "lapic");
	// Periodic until the tick is emulated in one-shot mode.
	KT_EXPECT_EQ(td->evtdev->mode,
		     td->mode == TICKDEV_MODE_ONESHOT ? CLOCK_EVT_MODE_ONESHOT : CLOCK_EVT_MODE_PERIODIC);
	KT_EXPECT_EQ(td->evtdev->features & CLOCK_EVT_CAP_DUMMY, 0U);
	KT_EXPECT(td->evtdev->min_delta_ns >= 1000);
	KT_EXPECT(td->evtdev->max_delta_ns > td->evtdev->min_delta_ns);
	// Its interrupts arrive: some within a few jiffies. The count is
	// this processor's, and the test stays on it while it waits.
	PreemptDisableGuard stay_here;
	unsigned int before = this_cpu_ptr(&irq_stat)->apic_timer_irqs;
	unsigned long start = jiffies;
	while (time_before(jiffies, start + 5))
		cpu_relax();
	KT_EXPECT(this_cpu_ptr(&irq_stat)->apic_timer_irqs - before >= 3);
}
