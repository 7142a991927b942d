// Port grants from user mode: ioperm and iopl with their refusals, and a
// withdrawn grant that faults.
#include <asm/page.h>
#include <asm/user_runner.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/signal.h>

extern "C" const char blob_ioperm[], blob_ioperm_end[];

KTEST(ioport, ioperm_grants_and_withdraws_a_port_and_iopl_checks_its_level)
{
	unsigned long data[PAGE_SIZE / sizeof(unsigned long)] = {};
	struct user_run run = user_run_blob(blob_ioperm, blob_ioperm_end, data);
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(data[0], 0UL);
	KT_EXPECT_EQ(data[1], 1UL);
	KT_EXPECT_EQ(static_cast<long>(data[2]), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(static_cast<long>(data[3]), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(data[4], 0UL);
	KT_EXPECT_EQ(data[5], 0UL);
	KT_EXPECT_EQ(data[6], 0UL);
	KT_EXPECT_EQ(data[7], 0UL);
	KT_EXPECT_EQ(run.exit_code & 0x7f, static_cast<long>(SIGSEGV));
}
