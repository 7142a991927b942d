// The processor's system-call entry registers point at the entry code.
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/syscall.h>
#include <asm/user_runner.h>
#include <varno/ktest.h>

KTEST(syscall_entry, entry_registers_point_at_the_entry)
{
	KT_EXPECT_EQ(native_read_msr(MSR_LSTAR), reinterpret_cast<u64>(&system_call));
	KT_EXPECT_EQ(native_read_msr(MSR_CSTAR), reinterpret_cast<u64>(&ia32_cstar_target));
	KT_EXPECT_EQ(native_read_msr(MSR_IA32_SYSENTER_EIP), reinterpret_cast<u64>(&ia32_sysenter_target));
}

extern "C" const char blob_x32_getpid[], blob_x32_getpid_end[];

// Booted with syscall.x32=1: an x32 number (bit 30 set) reaches the
// native handler of its slot.
KTEST(syscall_x32, x32_numbers_reach_their_slots_when_enabled)
{
	if (!x32_enabled)
		KT_SKIP("syscall.x32 is off");
	unsigned long data[PAGE_SIZE / sizeof(unsigned long)] = {};
	struct user_run run = user_run_blob(blob_x32_getpid, blob_x32_getpid_end, data);
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	KT_EXPECT(static_cast<long>(data[1]) > 0);
	KT_EXPECT_EQ(data[0], data[1]);
}
