// AMD thresholding on the running kernel, over a stand-in for the block
// MSRs (QEMU's read as zero): set-up finds the usable blocks of a bank
// and programs their counters, and the threshold interrupt logs the block
// that overflowed.
#include <asm/mce.h>
#include <asm/processor.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/string.h>

#include "mce-internal.h"
#include "mce_amd_rules.h"

using namespace mce_amd_rules;

namespace {

struct FakeMsr {
	u32 msr;
	u32 lo;
	u32 hi;
	unsigned int writes;
};

// Bank 0: block 0 (0x403) points on to 0xc0000408 (usable) and
// 0xc0000409 (locked by firmware); 0xc000040a is invalid, so the walk
// passes over it. No block can interrupt: the set-up then leaves the
// local APIC's extended entries alone.
constexpr unsigned int FAKE_BANK = 0;
FakeMsr fake_msrs[] = {
	{0x403, 0x01000000, MASK_VALID_HI | MASK_CNTP_HI | 5, 0},
	{0xc0000408, 0, MASK_VALID_HI | MASK_CNTP_HI, 0},
	{0xc0000409, 0, MASK_VALID_HI | MASK_CNTP_HI | MASK_LOCKED_HI, 0},
	{0xc000040a, 0, 0, 0},
};

FakeMsr *find_fake(u32 msr)
{
	for (FakeMsr &f : fake_msrs)
		if (f.msr == msr)
			return &f;
	return nullptr;
}

// Only bank 0's blocks exist; every other block MSR reads as invalid.
int fake_read(u32 msr, u32 *lo, u32 *hi)
{
	const FakeMsr *f = find_fake(msr);
	*lo = f ? f->lo : 0;
	*hi = f ? f->hi : 0;
	return 0;
}

void fake_write(u32 msr, u32 lo, u32 hi)
{
	if (FakeMsr *f = find_fake(msr)) {
		f->lo = lo;
		f->hi = hi;
		f->writes++;
	}
}

constexpr struct mce_threshold_msr_ops fake_ops = {fake_read, fake_write};

// The stand-in, the threshold vector and the log, as the test found them.
class FakeBlocks {
public:
	FakeBlocks() : saved_ops_(mce_threshold_msr), saved_vector_(mce_threshold_vector)
	{
		mce_threshold_msr = &fake_ops;
		clear_log();
	}
	~FakeBlocks()
	{
		mce_threshold_msr = saved_ops_;
		mce_threshold_vector = saved_vector_;
		clear_log();
	}

private:
	static void clear_log()
	{
		memset(mcelog.entry, 0, sizeof(mcelog.entry));
		__atomic_store_n(&mcelog.next, 0u, __ATOMIC_SEQ_CST);
	}
	const struct mce_threshold_msr_ops *saved_ops_;
	void (*saved_vector_)(void);
};

} // namespace

KTEST(mce_amd, setup_programs_the_usable_blocks_and_the_interrupt_logs_an_overflow)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	FakeBlocks fake;
	IrqSaveGuard irqs; // one CPU for the set-up, the interrupt and the record
	for (FakeMsr &f : fake_msrs)
		f.writes = 0;
	mce_amd_feature_init(this_cpu_ptr(&cpu_info));
	KT_EXPECT_EQ(fake_msrs[0].writes, 1u);
	KT_EXPECT_EQ(fake_msrs[1].writes, 1u);
	KT_EXPECT_EQ(fake_msrs[2].writes, 0u); // locked: firmware's
	KT_EXPECT_EQ(fake_msrs[3].writes, 0u); // invalid
	// Counting on, the count kept, the interrupt left off until enabled.
	KT_EXPECT(fake_msrs[0].hi & MASK_COUNT_EN_HI);
	KT_EXPECT_EQ(fake_msrs[0].hi & MASK_ERR_COUNT_HI, 5u);
	KT_EXPECT_EQ(fake_msrs[0].hi & MASK_INT_TYPE_HI, 0u);
	KT_ASSERT(mce_threshold_vector != nullptr);

	// Block 1 of the bank overflows.
	fake_msrs[1].hi |= MASK_OVERFLOW_HI;
	mce_threshold_vector();
	const unsigned int n = __atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST);
	KT_ASSERT(n >= 1u);
	const struct mce &m = mcelog.entry[n - 1];
	KT_EXPECT_EQ(m.bank, K8_MCE_THRESHOLD_BASE + FAKE_BANK * NR_BLOCKS + 1);
	KT_EXPECT_EQ(m.misc, (static_cast<u64>(fake_msrs[1].hi) << 32) | fake_msrs[1].lo);
	KT_EXPECT_EQ(m.extcpu, static_cast<u32>(smp_processor_id()));
	fake_msrs[1].hi &= ~MASK_OVERFLOW_HI;
}
