// The idle framework's sysfs files read and written as a user program
// would, through a private mount: the global group with and without the
// governor switch, the per-processor state directories and their files,
// the "disable" switch and its privilege, and the directories following
// the device.
#include "cpuidle_ktest.h"

#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/ktest.h>
#include <varno/ktest_cred.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_wait.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>

using namespace cpuidle_ktest;

namespace {

constexpr const char *mount_dir = "/kcpuidle_sys";

struct Files {
	char buf[256];
	// Reads a file below the mount; the count or an error.
	long read(const char *path)
	{
		char name[160];
		snprintf(name, sizeof(name), "%s/devices/system/cpu/%s", mount_dir, path);
		memset(buf, 0, sizeof(buf));
		return ktest_read_file(name, buf, sizeof(buf) - 1);
	}
	long write(const char *path, const char *text)
	{
		char name[160];
		snprintf(name, sizeof(name), "%s/devices/system/cpu/%s", mount_dir, path);
		KernelAddrLimitGuard kds;
		return ktest_write_text(name, text);
	}
};

constexpr const char *state_files[] = {"name", "desc", "latency", "residency", "power", "usage", "time", "disable"};

// The test driver registered and sysfs mounted for the test's own files.
struct SysfsBench {
	TestIdleDriver fixture;
	KtestSysfsMount sysfs{mount_dir};
	KtestPrivateFiles files;
	Files f;
	bool ready(struct ktest *t)
	{
		if (!fixture_ready(t, fixture))
			return false;
		if (!sysfs.mounted()) {
			ktest_fail(t, __FILE__, __LINE__, "sysfs mounted");
			return false;
		}
		return true;
	}
};

struct kernfs_node *global_group() { return ktest_sysfs_child(cpu_subsys.dev_root->kobj.sd, "cpuidle"); }

struct kernfs_node *cpu_dir(unsigned int cpu) { return get_cpu_device(cpu)->kobj.sd; }

} // namespace

KTEST(cpuidle_sysfs, the_global_group_has_the_switch_only_when_booted_with_it)
{
	if (cpuidle_disabled())
		KT_SKIP("the idle framework is off");
	struct kernfs_node *group = global_group();
	KT_ASSERT(group != nullptr);
	const bool with_switch = cpuidle_sysfs_switch_enabled();
	KT_EXPECT(ktest_sysfs_has(group, "current_driver"));
	KT_EXPECT_EQ(ktest_sysfs_has(group, "current_governor_ro"), !with_switch);
	KT_EXPECT_EQ(ktest_sysfs_has(group, "current_governor"), with_switch);
	KT_EXPECT_EQ(ktest_sysfs_has(group, "available_governors"), with_switch);

	KtestSysfsMount sysfs(mount_dir);
	KT_ASSERT(sysfs.mounted());
	KtestPrivateFiles files;
	Files f;
	KT_ASSERT(f.read(with_switch ? "cpuidle/current_governor" : "cpuidle/current_governor_ro") > 0);
	KT_EXPECT_STREQ(f.buf, "menu\n");
	if (!cpuidle_get_driver()) {
		KT_ASSERT(f.read("cpuidle/current_driver") > 0);
		KT_EXPECT_STREQ(f.buf, "none\n");
	}
	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	KT_ASSERT(f.read("cpuidle/current_driver") > 0);
	KT_EXPECT_STREQ(f.buf, "ktest_idle\n");
	if (!with_switch) {
		KT_EXPECT(f.read("cpuidle/current_governor_ro") > 0);
		KT_EXPECT(f.write("cpuidle/current_governor_ro", "ladder") < 0);
	}
}

KTEST(cpuidle_sysfs, each_processor_has_a_directory_per_state_with_its_figures)
{
	SysfsBench b;
	if (!b.ready(KT_CURRENT))
		return;
	TestIdleDriver &fixture = b.fixture;
	Files &f = b.f;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct kernfs_node *dir = ktest_sysfs_child(cpu_dir(cpu), "cpuidle");
		KT_ASSERT(dir != nullptr);
		char name[16];
		for (int i = 0; i < test_state_count; i++) {
			snprintf(name, sizeof(name), "state%d", i);
			struct kernfs_node *state = ktest_sysfs_child(dir, name);
			KT_ASSERT(state != nullptr);
			for (const char *file : state_files)
				KT_EXPECT(ktest_sysfs_has(state, file));
		}
		snprintf(name, sizeof(name), "state%d", test_state_count);
		KT_EXPECT(!ktest_sysfs_has(dir, name));
	}

	struct Case {
		const char *file;
		const char *text;
	} cases[] = {
		{"cpu0/cpuidle/state0/name", "POLL\n"},
		{"cpu0/cpuidle/state0/desc", "CPUIDLE CORE POLL IDLE\n"},
		{"cpu0/cpuidle/state0/latency", "0\n"},
		{"cpu0/cpuidle/state0/residency", "0\n"},
		{"cpu0/cpuidle/state0/power", "4294967295\n"},
		{"cpu0/cpuidle/state1/name", "HALT1\n"},
		{"cpu0/cpuidle/state1/desc", "test halt 1\n"},
		{"cpu0/cpuidle/state1/latency", "2\n"},
		{"cpu0/cpuidle/state1/residency", "8\n"},
		{"cpu0/cpuidle/state1/power", "100\n"},
		{"cpu0/cpuidle/state3/desc", "<null>\n"},
		{"cpu0/cpuidle/state3/latency", "100\n"},
		{"cpu0/cpuidle/state2/disable", "0\n"},
	};
	for (const Case &c : cases) {
		KT_EXPECT(f.read(c.file) > 0);
		KT_EXPECT_STREQ(f.buf, c.text);
	}
	// The statistics read as the device's records have them at the time.
	KT_ASSERT(ktest_wait_bounded([&] { return READ_ONCE(fixture.dev(0)->states_usage[1].usage) > 0 ||
						  READ_ONCE(fixture.dev(0)->states_usage[2].usage) > 0 ||
						  READ_ONCE(fixture.dev(0)->states_usage[3].usage) > 0; }));
	unsigned long long total = 0;
	for (int i = 0; i < test_state_count; i++) {
		char path[48];
		snprintf(path, sizeof(path), "cpu0/cpuidle/state%d/usage", i);
		KT_ASSERT(f.read(path) > 0);
		unsigned long long n;
		KT_ASSERT_EQ(kstrtoull(f.buf, 10, &n), 0);
		total += n;
		snprintf(path, sizeof(path), "cpu0/cpuidle/state%d/time", i);
		KT_ASSERT(f.read(path) > 0);
		KT_ASSERT_EQ(kstrtoull(f.buf, 10, &n), 0);
	}
	KT_EXPECT(total > 0);
}

KTEST(cpuidle_sysfs, disable_takes_any_number_and_needs_the_administration_capability)
{
	SysfsBench b;
	if (!b.ready(KT_CURRENT))
		return;
	TestIdleDriver &fixture = b.fixture;
	Files &f = b.f;
	const char *file = "cpu1/cpuidle/state2/disable";
	if (num_online_cpus() < 2)
		file = "cpu0/cpuidle/state2/disable";
	struct cpuidle_state_usage *usage = &fixture.dev(num_online_cpus() < 2 ? 0 : 1)->states_usage[2];
	struct Case {
		const char *text;
		long result;
		unsigned long long stored;
	} cases[] = {
		{"0x10", 4, 1}, {"0\n", 2, 0}, {"7", 1, 1}, {"010\n", 4, 1}, {"00", 2, 0},
		{"junk", -EINVAL, 0}, {"-1", -EINVAL, 0}, {"99999999999999999999", -ERANGE, 0},
	};
	for (const Case &c : cases) {
		KT_EXPECT_EQ(f.write(file, c.text), c.result);
		KT_EXPECT_EQ(READ_ONCE(usage->disable), c.stored);
	}
	KT_EXPECT_EQ(f.write(file, "0x10"), 4);
	KT_ASSERT(f.read(file) > 0);
	KT_EXPECT_STREQ(f.buf, "1\n");
	long refused = 0;
	ktest_without_capabilities([&] { refused = f.write(file, "0"); });
	KT_EXPECT_EQ(refused, -EPERM);
	KT_EXPECT_EQ(READ_ONCE(usage->disable), 1ull);
	KT_EXPECT_EQ(f.write(file, "0"), 1);
	// Read-only files refuse writes.
	KT_EXPECT(f.write("cpu0/cpuidle/state1/latency", "5") < 0);
}

KTEST(cpuidle_sysfs, current_governor_switches_by_exact_name)
{
	if (!cpuidle_sysfs_switch_enabled())
		KT_SKIP("booted without cpuidle_sysfs_switch");
	SysfsBench b;
	if (!b.ready(KT_CURRENT))
		return;
	TestIdleDriver &fixture = b.fixture;
	Files &f = b.f;
	KT_ASSERT(f.read("cpuidle/available_governors") > 0);
	KT_EXPECT_STREQ(f.buf, "ladder menu \n");

	struct Case {
		const char *text;
		long result;
		const char *now;
	} cases[] = {
		{"ladder\n", 7, "ladder\n"},
		{"Menu", -EINVAL, "ladder\n"},
		{"menuuuuuuuuuuuu\n", -EINVAL, "ladder\n"}, // 16 characters
		{"abcdefghijklmno", -EINVAL, "ladder\n"},   // 15, no such governor
		{"men", -EINVAL, "ladder\n"},
		{"\n", -EINVAL, "ladder\n"},
		{"menu", 4, "menu\n"},
	};
	for (const Case &c : cases) {
		KT_EXPECT_EQ(f.write("cpuidle/current_governor", c.text), c.result);
		KT_ASSERT(f.read("cpuidle/current_governor") > 0);
		KT_EXPECT_STREQ(f.buf, c.now);
	}
	// The switch removed and made again every state directory.
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct kernfs_node *dir = ktest_sysfs_child(cpu_dir(cpu), "cpuidle");
		KT_EXPECT(ktest_sysfs_has(dir, "state0") && ktest_sysfs_has(dir, "state3"));
		KT_EXPECT(fixture.dev(cpu)->enabled);
	}
}

KTEST(cpuidle_sysfs, the_directories_come_and_go_with_the_device_and_its_enabling)
{
	if (cpuidle_disabled() || cpuidle_get_driver())
		KT_SKIP("the framework is off or another driver is registered");
	{
		TestIdleDriver fixture;
		KT_ASSERT_EQ(fixture.error(), 0);
		KT_EXPECT(ktest_sysfs_has(cpu_dir(0), "cpuidle"));
		struct cpuidle_device *dev = fixture.dev(0);
		{
			MutexGuard guard(cpuidle_lock);
			cpuidle_disable_device(dev);
			KT_EXPECT(!dev->enabled);
			// Registered but not enabled: the directory without states.
			struct kernfs_node *dir = ktest_sysfs_child(cpu_dir(0), "cpuidle");
			KT_EXPECT(dir != nullptr && !ktest_sysfs_has(dir, "state0"));
			KT_EXPECT_EQ(cpuidle_enable_device(dev), 0);
			KT_EXPECT_EQ(cpuidle_enable_device(dev), 0); // already enabled
			KT_EXPECT(ktest_sysfs_has(dir, "state0"));
		}
	}
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KT_EXPECT(!ktest_sysfs_has(cpu_dir(cpu), "cpuidle"));
}
