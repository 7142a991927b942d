// The CMOS clock read as the persistent clock. The boot test that runs
// this case starts QEMU with -rtc base=2030-01-02T03:04:05.
#include <asm/rtc.h>
#include <uapi/varno/time.h>
#include <varno/ktest.h>

KTEST_MANUAL(cmos, reads_the_rtc_base_given_to_the_machine)
{
	// 2030-01-02 03:04:05 UTC.
	constexpr long base = 1893553445;
	struct timespec ts = {};
	read_persistent_clock(&ts);
	KT_EXPECT_EQ(ts.tv_nsec, 0L);
	// The clock has run since the machine started: allow a minute.
	KT_EXPECT(ts.tv_sec >= base);
	KT_EXPECT(ts.tv_sec < base + 60);
}
