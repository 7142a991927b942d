// AMD thresholding on the running kernel, over a stand-in for the block
// MSRs (QEMU's read as zero): set-up finds the usable blocks of a bank
// and programs their counters, and the threshold interrupt logs the block
// that overflowed.
#include <asm/amd_nb.h>
#include <asm/mce.h>
#include <asm/smp.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/irqflags.h>
#include <varno/kernfs.h>
#include <varno/kmsg_dump.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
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

namespace {

// Bank 0's block 0 can interrupt, through LVT offset 5, which the local
// APIC does not have (it has four extended entries): the set-up finds no
// offset to use and says so.
FakeMsr unroutable_msrs[] = {
	{0x403, 0, MASK_VALID_HI | MASK_CNTP_HI | MASK_INTP_HI | (5u << LVT_OFF_SHIFT), 0},
};

int unroutable_read(u32 msr, u32 *lo, u32 *hi)
{
	const bool ours = msr == unroutable_msrs[0].msr;
	*lo = ours ? unroutable_msrs[0].lo : 0;
	*hi = ours ? unroutable_msrs[0].hi : 0;
	return 0;
}

void unroutable_write(u32, u32, u32) {}

constexpr struct mce_threshold_msr_ops unroutable_ops = {unroutable_read, unroutable_write};

// The newest line of the kernel log that contains `what`, into `line`.
bool newest_log_line_with(const char *what, char *line, size_t size)
{
	struct kmsg_dumper reader = {};
	reader.active = true;
	kmsg_dump_rewind(&reader);
	static char next[256];
	size_t len;
	bool found = false;
	while (kmsg_dump_get_line(&reader, false, next, sizeof(next) - 1, &len)) {
		next[len] = '\0';
		if (strstr(next, what)) {
			strlcpy(line, next, size);
			found = true;
		}
	}
	return found;
}

} // namespace

KTEST(mce_amd, a_block_without_a_usable_interrupt_offset_is_reported_as_a_firmware_bug)
{
	if (!mca_cfg.banks)
		KT_SKIP("no machine-check banks");
	FakeBlocks fake;
	mce_threshold_msr = &unroutable_ops;
	static char line[256];
	{
		IrqSaveGuard irqs;
		const u8 saved_map = *this_cpu_ptr(&bank_map);
		mce_amd_feature_init(this_cpu_ptr(&cpu_info));
		*this_cpu_ptr(&bank_map) = saved_map;
	}
	KT_ASSERT(newest_log_line_with("failed to setup threshold interrupt for bank 0, block 0", line, sizeof(line)));
	// The message is the firmware's fault and says only that.
	KT_EXPECT(strstr(line, "[Firmware Bug]: cpu ") != nullptr);
	KT_EXPECT(strstr(line, "mce: ") == nullptr);
}

namespace {

// Bank 0 with one block that cannot interrupt, and the northbridge bank
// with three blocks of which the third is locked.
FakeMsr tree_msrs[] = {
	{0x403, 0, MASK_VALID_HI | MASK_CNTP_HI, 0},
	{0x413, 0x01000000, MASK_VALID_HI | MASK_CNTP_HI, 0},
	{0xc0000408, 0, MASK_VALID_HI | MASK_CNTP_HI, 0},
	{0xc0000409, 0, MASK_VALID_HI | MASK_CNTP_HI | MASK_LOCKED_HI, 0},
};

int tree_read(u32 msr, u32 *lo, u32 *hi)
{
	*lo = 0;
	*hi = 0;
	for (const FakeMsr &f : tree_msrs) {
		if (f.msr == msr) {
			*lo = f.lo;
			*hi = f.hi;
		}
	}
	return 0;
}

void tree_write(u32, u32, u32) {}

constexpr struct mce_threshold_msr_ops tree_ops = {tree_read, tree_write};

} // namespace

KTEST(mce_amd, each_usable_block_gets_a_directory_under_its_bank)
{
	if (mca_cfg.banks <= NORTHBRIDGE_BANK)
		KT_SKIP("no northbridge bank on this processor");
	const unsigned int cpu = cpumask_first(cpu_online_mask);
	struct device *dev = per_cpu(mce_device, cpu);
	if (!dev)
		KT_SKIP("no machinecheck device");
	const u8 saved_map = per_cpu(bank_map, cpu);
	{
		FakeBlocks fake;
		mce_threshold_msr = &tree_ops;
		threshold_remove_device(cpu);
		per_cpu(bank_map, cpu) = static_cast<u8>((1u << 0) | (1u << NORTHBRIDGE_BANK));
		const int err = threshold_create_device(cpu);
		struct kernfs_node *nb = ktest_sysfs_child(dev->kobj.sd, "northbridge");
		struct kernfs_node *dram = ktest_sysfs_child(nb, "dram");
		struct kernfs_node *ls = ktest_sysfs_child(ktest_sysfs_child(dev->kobj.sd, "load_store"), "load_store");
		KT_EXPECT_EQ(err, 0);
		KT_EXPECT(ktest_sysfs_has(dram, "threshold_limit"));
		KT_EXPECT(ktest_sysfs_has(dram, "error_count"));
		KT_EXPECT(ktest_sysfs_has(dram, "interrupt_enable")); // the northbridge's blocks interrupt
		KT_EXPECT(ktest_sysfs_has(nb, "ht_links"));
		KT_EXPECT(!ktest_sysfs_has(nb, "l3_cache")); // locked by firmware
		KT_EXPECT(ktest_sysfs_has(ls, "threshold_limit"));
		KT_EXPECT(!ktest_sysfs_has(ls, "interrupt_enable"));
		threshold_remove_device(cpu);
		KT_EXPECT(!ktest_sysfs_has(dev->kobj.sd, "northbridge"));
		KT_EXPECT(!ktest_sysfs_has(dev->kobj.sd, "load_store"));
	}
	// The tree the CPU had, its blocks read again from the registers
	// themselves now that the stand-in is gone.
	per_cpu(bank_map, cpu) = saved_map;
	KT_EXPECT_EQ(threshold_create_device(cpu), 0);
}

namespace {

// Two online cores with machinecheck devices made into one node with one
// stand-in northbridge record, and all they had put back afterwards.
class OneNode {
public:
	OneNode(unsigned int a, unsigned int b)
		: cpus_{a, b}, saved_nbs_(amd_northbridges),
		  saved_llc_{per_cpu(cpu_llc_id, a), per_cpu(cpu_llc_id, b)},
		  saved_map_{per_cpu(bank_map, a), per_cpu(bank_map, b)}
	{
		for (unsigned int cpu : cpus_)
			threshold_remove_device(cpu);
		amd_northbridges.num = 1;
		amd_northbridges.nb = &nb_;
		for (unsigned int cpu : cpus_) {
			per_cpu(cpu_llc_id, cpu) = 0;
			per_cpu(bank_map, cpu) = static_cast<u8>(1u << NORTHBRIDGE_BANK);
		}
	}
	~OneNode()
	{
		for (unsigned int cpu : cpus_)
			threshold_remove_device(cpu);
		amd_northbridges = saved_nbs_;
		for (int i = 0; i < 2; i++) {
			per_cpu(cpu_llc_id, cpus_[i]) = saved_llc_[i];
			per_cpu(bank_map, cpus_[i]) = saved_map_[i];
		}
	}
	struct amd_northbridge nb_ = {};

private:
	unsigned int cpus_[2];
	struct amd_northbridge_info saved_nbs_;
	u16 saved_llc_[2];
	u8 saved_map_[2];
};

bool is_kind(struct kernfs_node *kn, unsigned short type)
{
	return kn && kernfs_type(kn) == type;
}

} // namespace

KTEST(mce_amd, the_northbridge_bank_is_shared_by_the_cores_of_a_node)
{
	if (mca_cfg.banks <= NORTHBRIDGE_BANK)
		KT_SKIP("no northbridge bank on this processor");
	const unsigned int c0 = cpumask_first(cpu_online_mask);
	const unsigned int c1 = cpumask_next(c0, cpu_online_mask);
	if (c1 >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("one processor online");
	struct device *d0 = per_cpu(mce_device, c0);
	struct device *d1 = per_cpu(mce_device, c1);
	if (!d0 || !d1)
		KT_SKIP("no machinecheck devices");
	{
		FakeBlocks fake;
		mce_threshold_msr = &tree_ops;
		OneNode node(c0, c1);

		KT_ASSERT_EQ(threshold_create_device(c0), 0);
		struct threshold_bank *shared = node.nb_.bank;
		KT_ASSERT(shared != nullptr);
		KT_EXPECT_EQ(atomic_read(&shared->cpus), 1);
		KT_ASSERT_EQ(threshold_create_device(c1), 0);
		KT_EXPECT(node.nb_.bank == shared);
		KT_EXPECT_EQ(atomic_read(&shared->cpus), 2);
		KT_EXPECT(per_cpu(threshold_banks, c1)[NORTHBRIDGE_BANK] == shared);

		// One directory, under the first core, and a link to it from the
		// second.
		struct kernfs_node *dir = ktest_sysfs_child(d0->kobj.sd, "northbridge");
		struct kernfs_node *link = ktest_sysfs_child(d1->kobj.sd, "northbridge");
		KT_ASSERT(is_kind(dir, KERNFS_DIR));
		KT_EXPECT(ktest_sysfs_has(dir, "dram"));
		KT_EXPECT(ktest_sysfs_has(dir, "ht_links"));
		KT_ASSERT(is_kind(link, KERNFS_LINK));
		KT_EXPECT(link->symlink.target_kn == dir);

		// The first core goes: the bank stays, shown under the second.
		threshold_remove_device(c0);
		KT_EXPECT(node.nb_.bank == shared);
		KT_EXPECT_EQ(atomic_read(&shared->cpus), 1);
		KT_EXPECT(!ktest_sysfs_has(d0->kobj.sd, "northbridge"));
		struct kernfs_node *moved = ktest_sysfs_child(d1->kobj.sd, "northbridge");
		KT_EXPECT(is_kind(moved, KERNFS_DIR));
		KT_EXPECT(ktest_sysfs_has(moved, "dram"));

		// It comes back and links to the bank again; the last to go
		// clears the node's record.
		KT_ASSERT_EQ(threshold_create_device(c0), 0);
		KT_EXPECT_EQ(atomic_read(&shared->cpus), 2);
		KT_EXPECT(is_kind(ktest_sysfs_child(d0->kobj.sd, "northbridge"), KERNFS_LINK));
		threshold_remove_device(c1);
		threshold_remove_device(c0);
		KT_EXPECT(node.nb_.bank == nullptr);
		KT_EXPECT(!ktest_sysfs_has(d0->kobj.sd, "northbridge"));
		KT_EXPECT(!ktest_sysfs_has(d1->kobj.sd, "northbridge"));
	}
	KT_EXPECT_EQ(threshold_create_device(c0), 0);
	KT_EXPECT_EQ(threshold_create_device(c1), 0);
}

KTEST(mce_amd, taking_the_core_that_holds_the_northbridge_directory_offline_leaves_it_under_the_other)
{
	if (mca_cfg.banks <= NORTHBRIDGE_BANK)
		KT_SKIP("no northbridge bank on this processor");
	if (!threshold_cpu_callback)
		KT_SKIP("threshold trees not made at start-up");
	const unsigned int stay = cpumask_first(cpu_online_mask);
	const unsigned int victim = cpumask_next(stay, cpu_online_mask);
	if (victim >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("one processor online");
	struct device *d_stay = per_cpu(mce_device, stay);
	if (!d_stay || !per_cpu(mce_device, victim))
		KT_SKIP("no machinecheck devices");
	{
		FakeBlocks fake;
		mce_threshold_msr = &tree_ops;
		OneNode node(stay, victim);
		// The victim makes the directory, the other core links to it.
		KT_ASSERT_EQ(threshold_create_device(victim), 0);
		KT_ASSERT_EQ(threshold_create_device(stay), 0);
		struct threshold_bank *shared = node.nb_.bank;
		KT_ASSERT(shared != nullptr);
		KT_ASSERT(is_kind(ktest_sysfs_child(d_stay->kobj.sd, "northbridge"), KERNFS_LINK));

		KT_ASSERT_EQ(cpu_down(victim), 0);
		KT_EXPECT(node.nb_.bank == shared);
		KT_EXPECT_EQ(atomic_read(&shared->cpus), 1);
		struct kernfs_node *dir = ktest_sysfs_child(d_stay->kobj.sd, "northbridge");
		KT_EXPECT(is_kind(dir, KERNFS_DIR));
		KT_EXPECT(ktest_sysfs_has(dir, "dram"));
		KT_EXPECT(ktest_sysfs_has(dir, "ht_links"));
		// Its blocks' registers are now reached on the core that stays.
		KT_ASSERT(shared->blocks != nullptr);
		KT_EXPECT_EQ(shared->blocks->cpu, stay);
		struct threshold_block *pos;
		list_for_each_entry(pos, &shared->blocks->miscj, miscj)
			KT_EXPECT_EQ(pos->cpu, stay);
	}
	// Back online with its own registers and its own record of the node.
	KT_ASSERT_EQ(cpu_up(victim), 0);
	KT_EXPECT_EQ(threshold_create_device(stay), 0);
	KT_EXPECT(per_cpu(mce_device, victim) != nullptr);
}
