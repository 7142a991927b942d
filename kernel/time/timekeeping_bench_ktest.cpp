// Clock read figures, asked for by name (ktest=timekeeping_bench.clock_reads)
// and printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
#include <asm/timex.h>
#include <varno/ktest.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/timekeeping.h>

namespace {

constexpr unsigned long rounds = 10000;

template <typename Read>
void measure(const char *what, Read read)
{
	read();
	const u64 start = get_cycles();
	for (unsigned long i = 0; i < rounds; i++)
		read();
	const u64 ticks = get_cycles() - start;
	printk("bench: %s: %llu instructions per call\n", what, static_cast<unsigned long long>(ticks / rounds));
}

} // namespace

KTEST_MANUAL(timekeeping_bench, clock_reads)
{
	struct k_clock *kc = clockid_to_kclock(CLOCK_MONOTONIC);
	KT_ASSERT(kc != nullptr);
	measure("clock_gettime(CLOCK_MONOTONIC) kernel side", [kc] {
		struct timespec ts;
		kc->clock_get(CLOCK_MONOTONIC, &ts);
	});
	measure("ktime_get", [] { (void)ktime_get(); });
	measure("current_kernel_time", [] { (void)current_kernel_time(); });
	KT_EXPECT(true);
}
