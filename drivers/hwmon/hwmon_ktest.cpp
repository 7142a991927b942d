// The hardware-monitoring class: names refused and accepted, identifiers
// reused lowest first, the optional "name" file, a device whose name does
// not parse, and managed registration undone with its parent's records.
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hwmon.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>

namespace {

constexpr const char *SYSFS_DIR = "/ktest_hwmon_sysfs";

long read_file(struct device *dev, const char *file, char *buf, size_t size)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/class/hwmon/%s/%s", SYSFS_DIR, dev_name(dev), file);
	return ktest_sysfs_read(path, buf, size);
}

int id_of(struct device *dev)
{
	int id = -1;
	sscanf(dev_name(dev), "hwmon%d", &id);
	return id;
}

} // namespace

KTEST(hwmon, names_with_separators_or_empty_are_refused)
{
	const struct {
		const char *name;
		long result;
	} cases[] = {
		{"ktest-sensor", -EINVAL}, {"", -EINVAL},	    {"kt*", -EINVAL},	   {"kt sensor", -EINVAL},
		{"kt\tsensor", -EINVAL},   {"kt\n", -EINVAL},	    {"ktest_sensor", 0},   {nullptr, 0},
	};
	for (const auto &c : cases) {
		struct device *dev = hwmon_device_register_with_groups(nullptr, c.name, nullptr, nullptr);
		KT_EXPECT_EQ(IS_ERR(dev) ? PTR_ERR(dev) : 0L, c.result);
		if (!IS_ERR(dev))
			hwmon_device_unregister(dev);
	}
}

KTEST(hwmon, identifiers_are_reused_lowest_first_and_the_name_file_is_optional)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	struct device *a = hwmon_device_register_with_groups(nullptr, "ktest_a", nullptr, nullptr);
	KT_ASSERT(!IS_ERR(a));
	struct device *b = hwmon_device_register(nullptr);
	KT_ASSERT(!IS_ERR(b));
	KT_EXPECT(id_of(b) > id_of(a));

	char buf[32];
	KT_EXPECT(read_file(a, "name", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "ktest_a\n");
	KT_EXPECT_EQ(read_file(b, "name", buf, sizeof(buf)), -ENOENT);

	const int freed = id_of(a);
	hwmon_device_unregister(a);
	struct device *c = hwmon_device_register_with_groups(nullptr, "ktest_c", nullptr, nullptr);
	KT_ASSERT(!IS_ERR(c));
	KT_EXPECT_EQ(id_of(c), freed);
	hwmon_device_unregister(c);
	hwmon_device_unregister(b);
}

KTEST(hwmon, a_device_whose_name_does_not_parse_is_left_alone)
{
	struct device *dev = hwmon_device_register(nullptr);
	KT_ASSERT(!IS_ERR(dev));
	char saved[16];
	strlcpy(saved, dev_name(dev), sizeof(saved));
	KT_ASSERT_EQ(device_rename(dev, "ktest_not_hwmon"), 0);
	get_device(dev);
	hwmon_device_unregister(dev);
	// Still registered: renamed back, it unregisters normally.
	KT_EXPECT(dev->p != nullptr && dev->kobj.state_in_sysfs);
	KT_ASSERT_EQ(device_rename(dev, saved), 0);
	hwmon_device_unregister(dev);
	put_device(dev);
}

KTEST(hwmon, managed_registration_goes_with_the_parents_records)
{
	struct device *parent = root_device_register("ktest_hwmon_parent");
	KT_ASSERT(!IS_ERR(parent));
	KT_EXPECT_EQ(PTR_ERR(devm_hwmon_device_register_with_groups(nullptr, "kt", nullptr, nullptr)), -EINVAL);
	struct device *dev = devm_hwmon_device_register_with_groups(parent, "ktest_managed", nullptr, nullptr);
	KT_ASSERT(!IS_ERR(dev));
	KT_EXPECT(dev->parent == parent);
	const int id = id_of(dev);
	devm_hwmon_device_unregister(parent);
	// Its identifier came back.
	struct device *again = hwmon_device_register(nullptr);
	KT_ASSERT(!IS_ERR(again));
	KT_EXPECT_EQ(id_of(again), id);
	hwmon_device_unregister(again);
	struct device *dev2 = devm_hwmon_device_register_with_groups(parent, "ktest_managed2", nullptr, nullptr);
	KT_ASSERT(!IS_ERR(dev2));
	KT_EXPECT_EQ(devres_release_all(parent), 1);
	root_device_unregister(parent);
}
