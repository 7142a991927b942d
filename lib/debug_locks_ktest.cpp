// The lock debugging switch: the first call turns debugging off and asks
// for a report with every message reaching the consoles; later calls, and
// a silent switch, ask for nothing. The switch and the console level are
// put back afterwards, so later tests keep lock debugging.
#include <varno/debug_locks.h>
#include <varno/ktest.h>
#include <varno/printk.h>

KTEST(debug_locks, off_reports_once_and_silent_reports_never)
{
	const int saved_locks = debug_locks, saved_silent = debug_locks_silent;
	const int saved_level = console_loglevel;

	debug_locks = 1;
	debug_locks_silent = 0;
	console_loglevel = 4;
	KT_EXPECT_EQ(debug_locks_off(), 1);
	KT_EXPECT_EQ(debug_locks, 0);
	KT_EXPECT_EQ(console_loglevel, 15);
	KT_EXPECT_EQ(debug_locks_off(), 0);
	KT_EXPECT_EQ(debug_locks_off(), 0);

	// Silent: debugging still goes off, but nothing is to be printed and
	// the console level stays.
	debug_locks = 1;
	debug_locks_silent = 1;
	console_loglevel = 4;
	KT_EXPECT_EQ(debug_locks_off(), 0);
	KT_EXPECT_EQ(debug_locks, 0);
	KT_EXPECT_EQ(console_loglevel, 4);

	// A console level of 0 (consoles silenced) is left alone.
	debug_locks = 1;
	debug_locks_silent = 0;
	console_loglevel = 0;
	KT_EXPECT_EQ(debug_locks_off(), 1);
	KT_EXPECT_EQ(console_loglevel, 0);

	console_loglevel = saved_level;
	debug_locks_silent = saved_silent;
	debug_locks = saved_locks;
}
