// The power-capping class with a test control type and test zones: the
// names zones take after their parents, the files each zone gets (and
// their order and modes) from the operations it has, reads and writes
// through a sysfs mount with every error the files give, the refusals of
// registration, a control type kept while zones remain, and the release
// of records the driver provided.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/powercap.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr const char *SYSFS_DIR = "/ktest_powercap_sysfs";

// What the test driver reports and what it was asked to do.
struct TestMeter {
	u64 energy = 1000, max_energy = 1ull << 40, power = 2500, max_power = 90000000;
	u64 limit[MAX_CONSTRAINTS_PER_ZONE] = {}, window[MAX_CONSTRAINTS_PER_ZONE] = {};
	bool fail = false; // every operation fails
	bool enabled = true;
	int resets = 0, enables = 0, releases = 0;
	const char *constraint_name = "long_term";
};

constinit TestMeter meter;

int fails() { return meter.fail ? -EIO : 0; }
int max_energy(struct powercap_zone *, u64 *v) { return *v = meter.max_energy, fails(); }
int energy(struct powercap_zone *, u64 *v) { return *v = meter.energy, fails(); }
int reset_energy(struct powercap_zone *)
{
	if (meter.fail)
		return -EIO;
	meter.resets++;
	meter.energy = 0;
	return 0;
}
int max_power(struct powercap_zone *, u64 *v) { return *v = meter.max_power, fails(); }
int power(struct powercap_zone *, u64 *v) { return *v = meter.power, fails(); }
int zone_set_enable(struct powercap_zone *, bool mode)
{
	meter.enables++;
	meter.enabled = mode;
	return fails();
}
int zone_get_enable(struct powercap_zone *, bool *mode) { return *mode = meter.enabled, fails(); }
int zone_release(struct powercap_zone *) { return meter.releases++, 0; }

int set_limit(struct powercap_zone *, int id, u64 v) { return meter.limit[id] = v, fails(); }
int get_limit(struct powercap_zone *, int id, u64 *v) { return *v = meter.limit[id], fails(); }
int set_window(struct powercap_zone *, int id, u64 v) { return meter.window[id] = v, fails(); }
int get_window(struct powercap_zone *, int id, u64 *v) { return *v = meter.window[id], fails(); }
int get_max_power(struct powercap_zone *, int id, u64 *v) { return *v = 100 + id, fails(); }
int get_min_power(struct powercap_zone *, int id, u64 *v) { return *v = 10 + id, fails(); }
int get_max_window(struct powercap_zone *, int id, u64 *v) { return *v = 2000 + id, fails(); }
int get_min_window(struct powercap_zone *, int id, u64 *v) { return *v = 20 + id, fails(); }
const char *get_name(struct powercap_zone *, int) { return meter.fail ? nullptr : meter.constraint_name; }

const struct powercap_zone_ops full_ops = {max_energy, energy,		reset_energy,	 max_power,
					   power,      zone_set_enable, zone_get_enable, zone_release};
// Only a power reading: the smallest zone.
const struct powercap_zone_ops power_only_ops = {nullptr, nullptr, nullptr, nullptr, power, nullptr, nullptr, nullptr};
const struct powercap_zone_ops energy_no_reset_ops = {nullptr, energy,	nullptr, nullptr,
						      nullptr, nullptr, nullptr, zone_release};
const struct powercap_zone_constraint_ops full_constraint_ops = {
	set_limit, get_limit, set_window, get_window, get_max_power, get_min_power, get_max_window, get_min_window, get_name};
const struct powercap_zone_constraint_ops required_constraint_ops = {set_limit, get_limit, set_window, get_window,
								     nullptr,	nullptr,   nullptr,    nullptr,
								     nullptr};

int type_releases;
bool type_enabled = true;
int type_release(struct powercap_control_type *) { return type_releases++, 0; }
int type_set_enable(struct powercap_control_type *, bool mode) { return type_enabled = mode, 0; }
int type_get_enable(struct powercap_control_type *, bool *mode) { return *mode = type_enabled, 0; }
const struct powercap_control_type_ops type_ops = {type_set_enable, type_get_enable, type_release};

// A control type of the class's own allocation, unregistered at the end
// of the scope (its zones must be gone by then).
class TestType {
public:
	explicit TestType(const char *name) : type_(powercap_register_control_type(nullptr, name, nullptr)) {}
	~TestType()
	{
		if (!IS_ERR_OR_NULL(type_))
			powercap_unregister_control_type(type_);
	}
	TestType(const TestType &) = delete;
	TestType &operator=(const TestType &) = delete;
	bool ok() const { return !IS_ERR_OR_NULL(type_); }
	struct powercap_control_type *get() const { return type_; }

private:
	struct powercap_control_type *type_;
};

// A zone unregistered at the end of the scope; children are declared
// after their parents, so they go first.
class TestZone {
public:
	TestZone(struct powercap_control_type *type, const char *name, TestZone *parent,
		 const struct powercap_zone_ops *ops, int nr_constraints,
		 const struct powercap_zone_constraint_ops *const_ops = &full_constraint_ops)
		: type_(type),
		  zone_(powercap_register_zone(nullptr, type, name, parent ? parent->get() : nullptr, ops, nr_constraints,
					       const_ops))
	{
	}
	~TestZone() { unregister(); }
	TestZone(const TestZone &) = delete;
	TestZone &operator=(const TestZone &) = delete;
	bool ok() const { return !IS_ERR_OR_NULL(zone_); }
	struct powercap_zone *get() const { return zone_; }
	void unregister()
	{
		if (ok())
			powercap_unregister_zone(type_, zone_);
		zone_ = nullptr;
	}

private:
	struct powercap_control_type *type_;
	struct powercap_zone *zone_;
};

struct FilePath {
	char text[160];
	FilePath(const char *device, const char *file)
	{
		snprintf(text, sizeof(text), "%s/class/powercap/%s/%s", SYSFS_DIR, device, file);
	}
};

long write_file(const char *device, const char *file, const char *value)
{
	return ktest_sysfs_write(FilePath(device, file).text, value);
}

long read_file(const char *device, const char *file, char *buf, size_t size)
{
	return ktest_sysfs_read(FilePath(device, file).text, buf, size);
}

umode_t file_mode(struct powercap_zone *zone, const char *file)
{
	struct kernfs_node *kn = ktest_sysfs_child(zone->dev.kobj.sd, file);
	return kn ? kn->mode & 0777 : 0;
}

} // namespace

// t:0, its first child t:0:0, and the eleventh child of t:0 is t:0:a;
// a freed identifier is the next one taken.
KTEST(powercap, zones_are_named_after_their_parents)
{
	TestType type("ktpc_names");
	KT_ASSERT(type.ok());
	KT_EXPECT_STREQ(dev_name(&type.get()->dev), "ktpc_names");
	TestZone package(type.get(), "package", nullptr, &power_only_ops, 0);
	KT_ASSERT(package.ok());
	KT_EXPECT_STREQ(dev_name(&package.get()->dev), "ktpc_names:0");
	KT_EXPECT(package.get()->dev.parent == &type.get()->dev);
	TestZone second(type.get(), "package", nullptr, &power_only_ops, 0);
	KT_ASSERT(second.ok());
	KT_EXPECT_STREQ(dev_name(&second.get()->dev), "ktpc_names:1");

	struct powercap_zone *children[11] = {};
	const auto add_child = [&]() {
		return powercap_register_zone(nullptr, type.get(), "core", package.get(), &power_only_ops, 0,
					      &required_constraint_ops);
	};
	for (struct powercap_zone *&child : children) {
		child = add_child();
		KT_ASSERT(!IS_ERR(child));
	}
	KT_EXPECT_STREQ(dev_name(&children[0]->dev), "ktpc_names:0:0");
	KT_EXPECT_STREQ(dev_name(&children[10]->dev), "ktpc_names:0:a");
	KT_EXPECT(children[0]->dev.parent == &package.get()->dev);
	KT_EXPECT_EQ(type.get()->nr_zones, 13);
	// The third child goes; the next child takes its identifier.
	KT_EXPECT_EQ(powercap_unregister_zone(type.get(), children[2]), 0);
	children[2] = add_child();
	KT_ASSERT(!IS_ERR(children[2]));
	KT_EXPECT_STREQ(dev_name(&children[2]->dev), "ktpc_names:0:2");
	struct powercap_zone *grandchild = powercap_register_zone(nullptr, type.get(), "thread", children[10],
								  &power_only_ops, 0, &required_constraint_ops);
	KT_ASSERT(!IS_ERR(grandchild));
	KT_EXPECT_STREQ(dev_name(&grandchild->dev), "ktpc_names:0:a:0");
	KT_EXPECT_EQ(powercap_unregister_zone(type.get(), grandchild), 0);
	for (int i = 10; i >= 0; i--)
		KT_EXPECT_EQ(powercap_unregister_zone(type.get(), children[i]), 0);
	KT_EXPECT_EQ(type.get()->nr_zones, 2);
}

// The files come in the table's order, constraint by constraint, each
// only with its operation; energy_uj is writable only with a reset.
KTEST(powercap, zone_files_follow_the_operations)
{
	TestType type("ktpc_files");
	KT_ASSERT(type.ok());
	TestZone full(type.get(), "full", nullptr, &full_ops, 2);
	KT_ASSERT(full.ok());
	const char *const expected[] = {
		"name",
		"max_energy_range_uj",
		"energy_uj",
		"power_uw",
		"max_power_range_uw",
		"constraint_0_power_limit_uw",
		"constraint_0_time_window_us",
		"constraint_0_name",
		"constraint_0_max_power_uw",
		"constraint_0_min_power_uw",
		"constraint_0_max_time_window_us",
		"constraint_0_min_time_window_us",
		"constraint_1_power_limit_uw",
		"constraint_1_time_window_us",
		"constraint_1_name",
		"constraint_1_max_power_uw",
		"constraint_1_min_power_uw",
		"constraint_1_max_time_window_us",
		"constraint_1_min_time_window_us",
	};
	constexpr int n = sizeof(expected) / sizeof(expected[0]);
	struct powercap_zone *zone = full.get();
	KT_ASSERT_EQ(zone->zone_attr_count, n);
	for (int i = 0; i < n; i++) {
		KT_EXPECT_STREQ(zone->zone_dev_attrs[i]->name, expected[i]);
		KT_EXPECT(ktest_sysfs_has(zone->dev.kobj.sd, expected[i]));
	}
	KT_EXPECT(zone->zone_dev_attrs[n] == nullptr);
	KT_EXPECT(ktest_sysfs_has(zone->dev.kobj.sd, "enabled"));
	KT_EXPECT(ktest_sysfs_has(type.get()->dev.kobj.sd, "enabled"));
	KT_EXPECT_EQ(zone->const_id_cnt, 2);
	KT_EXPECT_EQ(zone->constraints[1].id, 1);
	KT_EXPECT(zone->constraints[1].power_zone == zone);
	struct {
		const char *file;
		umode_t mode;
	} const modes[] = {{"name", 0444}, {"energy_uj", 0644}, {"power_uw", 0444}, {"enabled", 0644},
			   {"constraint_1_power_limit_uw", 0644}, {"constraint_1_time_window_us", 0644},
			   {"constraint_1_name", 0444}, {"constraint_0_min_time_window_us", 0444}};
	for (const auto &m : modes)
		KT_EXPECT_EQ(file_mode(zone, m.file), m.mode);

	// A power reading alone and no constraints: the name and that file.
	TestZone small(type.get(), "small", nullptr, &power_only_ops, 0, &required_constraint_ops);
	KT_ASSERT(small.ok());
	KT_ASSERT_EQ(small.get()->zone_attr_count, 2);
	KT_EXPECT_STREQ(small.get()->zone_dev_attrs[0]->name, "name");
	KT_EXPECT_STREQ(small.get()->zone_dev_attrs[1]->name, "power_uw");
	KT_EXPECT(!ktest_sysfs_has(small.get()->dev.kobj.sd, "energy_uj"));

	// An energy reading without a reset is read-only; a constraint with
	// only the four required operations has only their two files.
	TestZone plain(type.get(), "plain", nullptr, &energy_no_reset_ops, 1, &required_constraint_ops);
	KT_ASSERT(plain.ok());
	KT_EXPECT_EQ(file_mode(plain.get(), "energy_uj"), 0444);
	KT_ASSERT_EQ(plain.get()->zone_attr_count, 4);
	KT_EXPECT_STREQ(plain.get()->zone_dev_attrs[2]->name, "constraint_0_power_limit_uw");
	KT_EXPECT_STREQ(plain.get()->zone_dev_attrs[3]->name, "constraint_0_time_window_us");
}

KTEST(powercap, files_read_the_driver_and_report_its_failures)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	TestType type("ktpc_read");
	KT_ASSERT(type.ok());
	meter = TestMeter{};
	TestZone zone(type.get(), "package-0", nullptr, &full_ops, 2);
	KT_ASSERT(zone.ok());
	meter.limit[1] = 15000000;
	meter.window[1] = 976;
	const char *dev = "ktpc_read:0";
	struct Case {
		const char *file;
		const char *text;  // when the driver answers
		long failed;	   // when it fails
	};
	const Case cases[] = {
		{"name", "package-0\n", 10},
		{"max_energy_range_uj", "1099511627776\n", -EINVAL},
		{"energy_uj", "1000\n", -EINVAL},
		{"power_uw", "2500\n", -EINVAL},
		{"max_power_range_uw", "90000000\n", -EINVAL},
		{"enabled", "1\n", 2},
		{"constraint_1_power_limit_uw", "15000000\n", -ENODATA},
		{"constraint_1_time_window_us", "976\n", -ENODATA},
		{"constraint_1_max_power_uw", "101\n", -ENODATA},
		{"constraint_1_min_power_uw", "11\n", -ENODATA},
		{"constraint_1_max_time_window_us", "2001\n", -ENODATA},
		{"constraint_0_min_time_window_us", "20\n", -ENODATA},
		{"constraint_0_name", "long_term\n", -ENODATA},
	};
	char buf[64];
	for (const Case &c : cases) {
		meter.fail = false;
		KT_EXPECT_EQ(read_file(dev, c.file, buf, sizeof(buf)), static_cast<long>(strlen(c.text)));
		KT_EXPECT_STREQ(buf, c.text);
		meter.fail = true;
		KT_EXPECT_EQ(read_file(dev, c.file, buf, sizeof(buf)), c.failed);
	}
	meter.fail = false;
	// A failing get_enable reads as disabled, not as an error.
	meter.fail = true;
	KT_EXPECT_EQ(read_file(dev, "enabled", buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "0\n");
	meter.fail = false;
	// A long constraint name keeps its first 29 characters, losing the
	// newline; one of 28 keeps it.
	meter.constraint_name = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
	KT_EXPECT_EQ(read_file(dev, "constraint_0_name", buf, sizeof(buf)), 29);
	KT_EXPECT_STREQ(buf, "0123456789abcdefghijklmnopqrs");
	meter.constraint_name = "0123456789abcdefghijklmnopqr";
	KT_EXPECT_EQ(read_file(dev, "constraint_0_name", buf, sizeof(buf)), 29);
	KT_EXPECT_STREQ(buf, "0123456789abcdefghijklmnopqr\n");
	// A value past the signed range reads as the format gives it.
	meter.energy = ~0ull;
	KT_EXPECT_EQ(read_file(dev, "energy_uj", buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "-1\n");
	// A control type without operations is enabled.
	KT_EXPECT_EQ(read_file("ktpc_read", "enabled", buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "1\n");
}

// A constraint file of a zone with more constraints, shown for one with
// fewer, names a constraint the zone does not have.
KTEST(powercap, constraint_number_past_the_zone_is_refused)
{
	TestType type("ktpc_range");
	KT_ASSERT(type.ok());
	meter = TestMeter{};
	TestZone wide(type.get(), "wide", nullptr, &full_ops, 3);
	TestZone narrow(type.get(), "narrow", nullptr, &full_ops, 1);
	KT_ASSERT(wide.ok() && narrow.ok());
	char buf[64];
	for (int i = 0; i < wide.get()->zone_attr_count; i++) {
		struct attribute *attr = wide.get()->zone_dev_attrs[i];
		if (strncmp(attr->name, "constraint_2_", 13))
			continue;
		auto *dattr = container_of(attr, struct device_attribute, attr);
		KT_EXPECT_EQ(dattr->show(&narrow.get()->dev, dattr, buf), -EINVAL);
		if (dattr->store)
			KT_EXPECT_EQ(dattr->store(&narrow.get()->dev, dattr, "5", 1), -EINVAL);
		KT_EXPECT(dattr->show(&wide.get()->dev, dattr, buf) > 0);
	}
}

KTEST(powercap, writes_reach_the_driver_and_bad_input_is_refused)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	struct powercap_control_type own = {};
	type_releases = 0;
	struct powercap_control_type *type = powercap_register_control_type(&own, "ktpc_write", &type_ops);
	KT_ASSERT(type == &own);
	meter = TestMeter{};
	{
		TestZone zone(type, "package-0", nullptr, &full_ops, 1);
		KT_ASSERT(zone.ok());
		TestZone plain(type, "dram", nullptr, &energy_no_reset_ops, 1, &required_constraint_ops);
		KT_ASSERT(plain.ok());
		const char *dev = "ktpc_write:0";

		// energy_uj: 0 resets, another number is accepted and ignored.
		KT_EXPECT_EQ(write_file(dev, "energy_uj", "5"), 1);
		KT_EXPECT_EQ(meter.resets, 0);
		KT_EXPECT_EQ(meter.energy, 1000u);
		KT_EXPECT_EQ(write_file(dev, "energy_uj", "0\n"), 2);
		KT_EXPECT_EQ(meter.resets, 1);
		KT_EXPECT_EQ(meter.energy, 0u);
		const char *const not_numbers[] = {"abc", "-1", " 1", "12x", "0x10"};
		for (const char *text : not_numbers) {
			KT_EXPECT_EQ(write_file(dev, "energy_uj", text), -EINVAL);
			KT_EXPECT_EQ(write_file(dev, "constraint_0_power_limit_uw", text), -EINVAL);
			KT_EXPECT_EQ(write_file(dev, "constraint_0_time_window_us", text), -EINVAL);
		}
		KT_EXPECT_EQ(meter.resets, 1);
		meter.fail = true;
		KT_EXPECT_EQ(write_file(dev, "energy_uj", "0"), -EINVAL);
		KT_EXPECT_EQ(write_file(dev, "constraint_0_power_limit_uw", "7"), -ENODATA);
		meter.fail = false;

		KT_EXPECT_EQ(write_file(dev, "constraint_0_power_limit_uw", "18446744073709551615\n"), 21);
		KT_EXPECT_EQ(meter.limit[0], ~0ull);
		KT_EXPECT_EQ(write_file(dev, "constraint_0_power_limit_uw", "18446744073709551616"), -EINVAL);
		KT_EXPECT_EQ(write_file(dev, "constraint_0_time_window_us", "28000"), 5);
		KT_EXPECT_EQ(meter.window[0], 28000u);

		// "enabled" reads a boolean by its first character.
		struct {
			const char *text;
			long result;
			bool mode;
		} const switches[] = {{"0", 1, false}, {"y", 1, true}, {"N\n", 2, false}, {"1", 1, true}};
		for (const auto &s : switches) {
			KT_EXPECT_EQ(write_file(dev, "enabled", s.text), s.result);
			KT_EXPECT_EQ(meter.enabled, s.mode);
		}
		const int enables = meter.enables;
		KT_EXPECT_EQ(write_file(dev, "enabled", "x"), -EINVAL);
		KT_EXPECT_EQ(meter.enables, enables);
		meter.fail = true;
		KT_EXPECT_EQ(write_file(dev, "enabled", "1"), -ENOSYS);
		meter.fail = false;
		// No set_enable: -ENOSYS; writing 0 to energy_uj without a reset
		// operation cannot be done (the file is read-only, so the open
		// is refused).
		KT_EXPECT_EQ(write_file("ktpc_write:1", "enabled", "1"), -ENOSYS);
		KT_EXPECT_EQ(write_file("ktpc_write:1", "energy_uj", "0"), -EACCES);
		auto *dattr = container_of(plain.get()->zone_dev_attrs[1], struct device_attribute, attr);
		KT_EXPECT(dattr->store == nullptr);

		// The control type's own switch.
		KT_EXPECT_EQ(write_file("ktpc_write", "enabled", "0"), 1);
		KT_EXPECT(!type_enabled);
		char buf[16];
		KT_EXPECT_EQ(read_file("ktpc_write", "enabled", buf, sizeof(buf)), 2);
		KT_EXPECT_STREQ(buf, "0\n");
		KT_EXPECT_EQ(write_file("ktpc_write", "enabled", "1"), 1);
		KT_EXPECT(type_enabled);

		// Zones left: the type stays, with its files, and says why.
		const unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(powercap_unregister_control_type(type), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "powercap ktpc_write: Zones of this type still not freed"), 1);
		KT_EXPECT_EQ(read_file(dev, "name", buf, sizeof(buf)), 10);
		KT_EXPECT_EQ(type_releases, 0);
	}
	// The driver's record: released through its operation, not freed;
	// unregistering it again finds it gone.
	KT_EXPECT_EQ(meter.releases, 2);
	KT_EXPECT_EQ(powercap_unregister_control_type(type), 0);
	KT_EXPECT_EQ(type_releases, 1);
	KT_EXPECT_EQ(powercap_unregister_control_type(type), -ENODEV);
	KT_EXPECT_EQ(powercap_unregister_control_type(nullptr), -EINVAL);
}

// Each refusal of registration, and that a refused zone takes no
// identifier.
KTEST(powercap, registration_refuses_bad_arguments)
{
	struct powercap_control_type own = {};
	const struct powercap_control_type_ops no_release = {type_set_enable, type_get_enable, nullptr};
	KT_EXPECT_EQ(PTR_ERR(powercap_register_control_type(nullptr, nullptr, nullptr)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(powercap_register_control_type(&own, "ktpc_bad_own", nullptr)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(powercap_register_control_type(&own, "ktpc_bad_own", &no_release)), -EINVAL);

	TestType type("ktpc_bad");
	KT_ASSERT(type.ok());

	const struct powercap_zone_ops nothing_to_read = {max_energy, nullptr, nullptr, max_power,
							  nullptr,    nullptr, nullptr, zone_release};
	const struct powercap_zone_constraint_ops no_window = {set_limit, get_limit, nullptr, get_window, nullptr,
							       nullptr,	  nullptr,   nullptr, nullptr};
	struct powercap_zone own_zone;
	struct powercap_control_type stranger = {};
	struct Case {
		struct powercap_zone *record;
		struct powercap_control_type *type;
		const char *name;
		const struct powercap_zone_ops *ops;
		int nr_constraints;
		const struct powercap_zone_constraint_ops *const_ops;
	};
	const Case cases[] = {
		{nullptr, type.get(), "z", &full_ops, 11, &full_constraint_ops},
		{nullptr, type.get(), "z", &full_ops, -1, &full_constraint_ops},
		{nullptr, type.get(), nullptr, &full_ops, 1, &full_constraint_ops},
		{nullptr, nullptr, "z", &full_ops, 1, &full_constraint_ops},
		{nullptr, &stranger, "z", &full_ops, 1, &full_constraint_ops},
		{nullptr, type.get(), "z", nullptr, 1, &full_constraint_ops},
		{nullptr, type.get(), "z", &nothing_to_read, 1, &full_constraint_ops},
		{&own_zone, type.get(), "z", &power_only_ops, 1, &full_constraint_ops},
		{nullptr, type.get(), "z", &full_ops, 1, nullptr},
		{nullptr, type.get(), "z", &full_ops, 0, &no_window},
		{&own_zone, type.get(), "z", &full_ops, 2, &no_window},
	};
	meter = TestMeter{};
	for (const Case &c : cases) {
		struct powercap_zone *zone =
			powercap_register_zone(c.record, c.type, c.name, nullptr, c.ops, c.nr_constraints, c.const_ops);
		KT_EXPECT_EQ(PTR_ERR(zone), -EINVAL);
	}
	KT_EXPECT_EQ(type.get()->nr_zones, 0);
	KT_EXPECT_EQ(meter.releases, 0);
	// Ten constraints are allowed; the zone is the type's first.
	TestZone ten(type.get(), "ten", nullptr, &full_ops, 10);
	KT_ASSERT(ten.ok());
	KT_EXPECT_STREQ(dev_name(&ten.get()->dev), "ktpc_bad:0");
	KT_EXPECT(ktest_sysfs_has(ten.get()->dev.kobj.sd, "constraint_9_min_time_window_us"));
	KT_EXPECT_EQ(powercap_unregister_zone(nullptr, ten.get()), -EINVAL);
	KT_EXPECT_EQ(powercap_unregister_zone(type.get(), nullptr), -EINVAL);
}

// A zone record the driver provides is zeroed, used and handed back
// through its release, which may free it.
KTEST(powercap, driver_record_is_released_through_its_operation)
{
	TestType type("ktpc_own");
	KT_ASSERT(type.ok());
	meter = TestMeter{};
	struct powercap_zone *record = static_cast<struct powercap_zone *>(kmalloc(sizeof(*record), GFP_KERNEL));
	KT_ASSERT(record != nullptr);
	memset(record, 0x5a, sizeof(*record));
	const struct powercap_zone_ops freeing_ops = {nullptr, energy, nullptr, nullptr, nullptr, nullptr, nullptr,
						      [](struct powercap_zone *zone) {
							      meter.releases++;
							      kfree(zone);
							      return 0;
						      }};
	struct powercap_zone *zone =
		powercap_register_zone(record, type.get(), "own", nullptr, &freeing_ops, 0, &required_constraint_ops);
	KT_ASSERT(zone == record);
	KT_EXPECT(!zone->allocated);
	KT_EXPECT(zone->private_data == nullptr);
	powercap_set_zone_data(zone, &meter);
	KT_EXPECT(powercap_get_zone_data(zone) == &meter);
	KT_EXPECT_EQ(powercap_unregister_zone(type.get(), zone), 0);
	KT_EXPECT_EQ(meter.releases, 1);
	KT_EXPECT_EQ(type.get()->nr_zones, 0);
}
