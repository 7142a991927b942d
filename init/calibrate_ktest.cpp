// The delay-loop calibration of a processor brought back online: its
// stored value is used again, not measured or taken from elsewhere anew.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <asm/processor.h>

KTEST(calibrate, a_processor_brought_back_keeps_its_calibration)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second processor to take offline");
	const unsigned int victim = ktest_last_online_cpu();
	KT_ASSERT(victim != 0);

	const unsigned long calibrated = per_cpu(cpu_loops_per_jiffy, victim);
	const unsigned long in_force = loops_per_jiffy;
	const unsigned long recorded = cpu_data(static_cast<int>(victim)).loops_per_jiffy;
	KT_ASSERT(calibrated != 0);

	KT_ASSERT_EQ(cpu_down(victim), 0);
	// A value no other source gives, close enough to the real one for
	// every delay measured with it meanwhile.
	const unsigned long marker = calibrated + 1;
	per_cpu(cpu_loops_per_jiffy, victim) = marker;
	const int up = cpu_up(victim);
	const unsigned long kept = per_cpu(cpu_loops_per_jiffy, victim);
	const unsigned long now_in_force = loops_per_jiffy;
	// The bring-up recorded the marker in the processor's data too.
	per_cpu(cpu_loops_per_jiffy, victim) = calibrated;
	cpu_data(static_cast<int>(victim)).loops_per_jiffy = recorded;
	loops_per_jiffy = in_force;

	KT_ASSERT_EQ(up, 0);
	KT_EXPECT_EQ(kept, marker);
	// The value in force is the last calibrated processor's.
	KT_EXPECT_EQ(now_in_force, marker);
}
