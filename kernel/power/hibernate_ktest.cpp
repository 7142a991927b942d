// Hibernation's control layer and the architecture's record: the image
// header record and its checks, the no-save pages, the platform callbacks
// choosing the power-down mode, the busy snapshot machinery, and the test
// levels, which run the snapshot sequence with a platform of the test's
// own and stop before any image is made. The sequence freezes every task
// and suspends every device, so it runs only when named
// (boot.ktest_hibernate_sequence); so does the check of a system booted
// with hibernation switched off (boot.ktest_hibernate_disabled).
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <asm/page.h>
#include "power.h"

namespace {

// Not in the no-save data.
constinit int ordinary_data = 1;

struct Record {
	char steps[32];
	unsigned int len;
	unsigned int cpus_at_pre_snapshot;
	int begin_error;
};
constinit Record rec;

void step(char c)
{
	if (rec.len + 1 < sizeof(rec.steps))
		rec.steps[rec.len++] = c;
}

int fake_begin()
{
	step('b');
	return rec.begin_error;
}
void fake_end()
{
	step('n');
}
int fake_pre_snapshot()
{
	step('s');
	rec.cpus_at_pre_snapshot = num_online_cpus();
	return 0;
}
void fake_finish()
{
	step('f');
}
int fake_prepare()
{
	step('p');
	return 0;
}
int fake_enter()
{
	step('e');
	return 0;
}
void fake_leave()
{
	step('l');
}
int fake_pre_restore()
{
	step('r');
	return 0;
}
void fake_restore_cleanup()
{
	step('c');
}
void fake_recover()
{
	step('v');
}

constinit const struct platform_hibernation_ops fake_ops = {
	.begin = fake_begin,
	.end = fake_end,
	.pre_snapshot = fake_pre_snapshot,
	.finish = fake_finish,
	.prepare = fake_prepare,
	.enter = fake_enter,
	.leave = fake_leave,
	.pre_restore = fake_pre_restore,
	.restore_cleanup = fake_restore_cleanup,
	.recover = fake_recover,
};

// Installs the test's platform and gives the previous one back.
class FakePlatform {
public:
	FakePlatform() : saved_(hibernation_get_ops()) { hibernation_set_ops(&fake_ops); }
	~FakePlatform() { hibernation_set_ops(saved_); }
	FakePlatform(const FakePlatform &) = delete;
	FakePlatform &operator=(const FakePlatform &) = delete;

private:
	const struct platform_hibernation_ops *saved_;
};

// A test level for a scope.
class TestLevel {
public:
	explicit TestLevel(int level) : saved_(pm_test_level) { pm_test_level = level; }
	~TestLevel() { pm_test_level = saved_; }
	TestLevel(const TestLevel &) = delete;
	TestLevel &operator=(const TestLevel &) = delete;

private:
	int saved_;
};

} // namespace

KTEST(hibernate_arch, the_image_header_record_is_checked_by_its_magic)
{
	unsigned char record[32];
	memset(record, 0xee, sizeof(record));
	KT_EXPECT_EQ(arch_hibernation_header_save(record, 23), -EOVERFLOW);
	KT_EXPECT_EQ(record[0], 0xee);
	KT_ASSERT_EQ(arch_hibernation_header_save(record, 24), 0);
	// The untouched rest of the room.
	KT_EXPECT_EQ(record[24], 0xee);
	const unsigned char magic[8] = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
	KT_EXPECT_EQ(memcmp(record + 16, magic, 8), 0);
	KT_EXPECT_EQ(arch_hibernation_header_restore(record), 0);
	record[16] ^= 1;
	KT_EXPECT_EQ(arch_hibernation_header_restore(record), -EINVAL);
}

KTEST(hibernate_arch, only_the_no_save_data_is_left_out)
{
	KT_EXPECT(pfn_is_nosave(__pa_symbol(&in_suspend) >> PAGE_SHIFT));
	KT_EXPECT(!pfn_is_nosave(__pa_symbol(&ordinary_data) >> PAGE_SHIFT));
	KT_EXPECT(!pfn_is_nosave(0));
	KT_EXPECT_EQ(in_suspend, 0);
}

KTEST(hibernate_control, the_platform_callbacks_choose_the_mode)
{
	const struct platform_hibernation_ops *saved = hibernation_get_ops();
	const int saved_mode = hibernation_get_mode();
	hibernation_set_ops(nullptr);
	KT_EXPECT(hibernation_get_mode() != 1);
	hibernation_set_ops(&fake_ops);
	KT_EXPECT_EQ(hibernation_get_mode(), 1);
	KT_EXPECT(hibernation_get_ops() == &fake_ops);
	hibernation_set_ops(nullptr);
	KT_EXPECT_EQ(hibernation_get_mode(), 2);
	KT_EXPECT(hibernation_get_ops() == nullptr);
	hibernation_set_ops(saved);
	KT_EXPECT(hibernation_get_ops() == saved);
	KT_EXPECT(saved_mode != 1 || hibernation_get_mode() == 1);
}

KTEST(hibernate_control, a_busy_snapshot_machinery_refuses_hibernation)
{
	if (!hibernation_available())
		KT_SKIP("hibernation is switched off");
	KT_ASSERT_EQ(atomic_read(&snapshot_device_available), 1);
	atomic_dec(&snapshot_device_available);
	KT_EXPECT_EQ(hibernate(), -EBUSY);
	atomic_inc(&snapshot_device_available);
}

KTEST_MANUAL(hibernate_sequence, the_test_levels_stop_before_the_image)
{
	const unsigned int cpus = num_online_cpus();
	FakePlatform platform;

	// Everything frozen, then thawed after the wait: no image.
	{
		TestLevel level(TEST_FREEZER);
		rec = {};
		KT_EXPECT_EQ(hibernate(), 0);
		KT_EXPECT_EQ(strcmp(rec.steps, "bn"), 0);
		KT_EXPECT(!freezer_test_done);
	}
	// Devices frozen, then the platform's recovery.
	{
		TestLevel level(TEST_DEVICES);
		rec = {};
		KT_EXPECT_EQ(hibernate(), 0);
		KT_EXPECT_EQ(strcmp(rec.steps, "bvn"), 0);
	}
	// As far as the platform's pre-snapshot step.
	{
		TestLevel level(TEST_PLATFORM);
		rec = {};
		KT_EXPECT_EQ(hibernate(), 0);
		KT_EXPECT_EQ(strcmp(rec.steps, "bsfn"), 0);
	}
	// Down to the core, on the boot processor alone.
	{
		TestLevel level(TEST_CORE);
		rec = {};
		KT_EXPECT_EQ(hibernate(), 0);
		KT_EXPECT_EQ(strcmp(rec.steps, "bsfn"), 0);
		KT_EXPECT_EQ(rec.cpus_at_pre_snapshot, cpus);
	}
	KT_EXPECT_EQ(in_suspend, 0);
	KT_EXPECT_EQ(num_online_cpus(), cpus);
	KT_EXPECT(!irqs_disabled());
	KT_EXPECT_EQ(atomic_read(&snapshot_device_available), 1);

	// A platform that refuses to begin is the result.
	{
		TestLevel level(TEST_FREEZER);
		rec = {};
		rec.begin_error = -EIO;
		KT_EXPECT_EQ(hibernate(), -EIO);
		KT_EXPECT_EQ(strcmp(rec.steps, "bn"), 0);
	}
	// Powering down through a platform that refuses to begin.
	rec = {};
	rec.begin_error = -EIO;
	KT_EXPECT_EQ(hibernation_platform_enter(), -EIO);
	KT_EXPECT_EQ(strcmp(rec.steps, "bn"), 0);
}

KTEST_MANUAL(hibernate_disabled, nothing_hibernates_or_resumes)
{
	KT_EXPECT(!hibernation_available());
	KT_EXPECT_EQ(hibernate(), -EPERM);
	KT_EXPECT_EQ(software_resume(), 0);
}
