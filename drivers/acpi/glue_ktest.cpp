// Companions of physical devices: the physical-node ids and their links,
// the choice among children sharing an address, and the device model's
// hooks, on definition blocks of the tests' own.
#include "acpi_ktest_tables.h"

#include <acpi/acpi_bus.h>
#include <acpi/aml_ktest.h>
#include <initializer_list>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>

namespace {

namespace t = acpi_ktest_tables;

int released;
void count_release(struct device *) { released++; }

// A registered device of no bus and no companion; unregistered at the
// end of the scope (before the test's frame goes).
class PhysicalDevice {
public:
	explicit PhysicalDevice(const char *name)
	{
		device_initialize(&dev);
		dev.init_name = name;
		dev.release = count_release;
		added_ = device_add(&dev) == 0;
	}
	~PhysicalDevice()
	{
		if (added_)
			device_del(&dev);
		put_device(&dev);
	}
	PhysicalDevice(const PhysicalDevice &) = delete;
	PhysicalDevice &operator=(const PhysicalDevice &) = delete;
	bool added() const { return added_; }
	struct device dev = {};

private:
	bool added_ = false;
};

bool has_node_id(struct acpi_device *adev, struct device *dev, unsigned int id)
{
	MutexGuard guard(adev->physical_node_lock);
	struct acpi_device_physical_node *pn;
	list_for_each_entry(pn, &adev->physical_node_list, node)
		if (pn->dev == dev)
			return pn->node_id == id;
	return false;
}

} // namespace

// Three devices bound to one object get physical_node, physical_node1 and
// physical_node2; after the second goes, a fourth takes id 1.
KTEST(acpi_glue, physical_node_ids_and_links)
{
	u8 room[256];
	aml::Builder b(room, sizeof(room));
	released = 0;
	b.table("SSDT", "GLUEIDS");
	b.scope("\\_SB_", [&] { b.device("GLD0", [&] { b.name("_UID", 1); }); });
	KT_ASSERT(t::load(b));
	struct acpi_device *adev = t::scan("\\_SB_.GLD0");
	KT_ASSERT(adev != nullptr);
	{
		PhysicalDevice d0("ktglue0"), d1("ktglue1"), d2("ktglue2"), d3("ktglue3");
		KT_ASSERT(d0.added() && d1.added() && d2.added() && d3.added());
		for (struct device *dev : {&d0.dev, &d1.dev, &d2.dev})
			KT_ASSERT_EQ(acpi_bind_one(dev, adev), 0);
		KT_EXPECT_EQ(adev->physical_node_count, 3u);
		for (const char *link : {"physical_node", "physical_node1", "physical_node2"})
			KT_EXPECT(ktest_sysfs_has(adev->dev.kobj.sd, link));
		KT_EXPECT(ktest_sysfs_has(d1.dev.kobj.sd, "firmware_node"));
		KT_EXPECT(ACPI_COMPANION(&d1.dev) == adev);

		// Binding again to the same object is no error; to another
		// object with a companion set is refused.
		KT_EXPECT_EQ(acpi_bind_one(&d0.dev, nullptr), 0);
		KT_EXPECT_EQ(acpi_bind_one(&d0.dev, adev), -EINVAL);

		KT_ASSERT_EQ(acpi_unbind_one(&d1.dev), 0);
		KT_EXPECT(ACPI_COMPANION(&d1.dev) == nullptr);
		KT_EXPECT(!ktest_sysfs_has(adev->dev.kobj.sd, "physical_node1"));
		KT_EXPECT(!ktest_sysfs_has(d1.dev.kobj.sd, "firmware_node"));
		KT_ASSERT_EQ(acpi_bind_one(&d3.dev, adev), 0);
		KT_EXPECT(has_node_id(adev, &d3.dev, 1));
		KT_EXPECT(ktest_sysfs_has(adev->dev.kobj.sd, "physical_node1"));
		KT_EXPECT_EQ(acpi_bind_one(&d1.dev, nullptr), -EINVAL); // no companion at all

		for (struct device *dev : {&d0.dev, &d2.dev, &d3.dev})
			KT_EXPECT_EQ(acpi_unbind_one(dev), 0);
		KT_EXPECT_EQ(adev->physical_node_count, 0u);
	}
	KT_EXPECT_EQ(released, 4);
}

// Children sharing one "_ADR": "_STA" and children decide.
KTEST(acpi_glue, child_choice_among_equal_addresses)
{
	u8 room[1024];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "GLUEADR");
	b.scope("\\_SB_", [&] {
		b.device("GLP0", [&] {
			// 1: the first has _STA 0, the second none: the second.
			b.device("CA00", [&] {
				b.name("_ADR", 1);
				b.method("_STA", 0, false, [&] { b.ret(0); });
			});
			b.device("CA01", [&] { b.name("_ADR", 1); });
			// 2: neither has _STA: the first.
			b.device("CB00", [&] { b.name("_ADR", 2); });
			b.device("CB01", [&] { b.name("_ADR", 2); });
			// 3: with children wanted, an enabled leaf loses to a
			// parent without _STA.
			b.device("CC00", [&] {
				b.name("_ADR", 3);
				b.method("_STA", 0, false, [&] { b.ret(0x0f); });
			});
			b.device("CC01", [&] {
				b.name("_ADR", 3);
				b.device("CC02", [&] { b.name("_ADR", 0); });
			});
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *parent = t::scan("\\_SB_.GLP0");
	KT_ASSERT(parent != nullptr);
	struct acpi_device *want1 = nullptr, *want2 = nullptr, *want3 = nullptr;
	acpi_bus_get_device(t::handle_of("\\_SB_.GLP0.CA01"), &want1);
	acpi_bus_get_device(t::handle_of("\\_SB_.GLP0.CB00"), &want2);
	acpi_bus_get_device(t::handle_of("\\_SB_.GLP0.CC01"), &want3);
	KT_ASSERT(want1 && want2 && want3);
	KT_EXPECT(acpi_find_child_device(parent, 1, false) == want1);
	KT_EXPECT(acpi_find_child_device(parent, 2, false) == want2);
	KT_EXPECT(acpi_find_child_device(parent, 3, true) == want3);
	KT_EXPECT(acpi_find_child_device(parent, 9, false) == nullptr);
	KT_EXPECT(acpi_find_child_device(nullptr, 1, false) == nullptr);
}

// A device whose creator set its companion binds through the device
// model's hook even when no bus type knows it, and unbinds through the
// other hook.
KTEST(acpi_glue, preset_companion_binds_without_a_bus_type)
{
	u8 room[256];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "GLUESET");
	b.scope("\\_SB_", [&] { b.device("GLS0", [&] { b.name("_UID", 2); }); });
	KT_ASSERT(t::load(b));
	struct acpi_device *adev = t::scan("\\_SB_.GLS0");
	KT_ASSERT(adev != nullptr);
	PhysicalDevice d("ktglueset");
	KT_ASSERT(d.added());
	KT_EXPECT_EQ(acpi_platform_notify(&d.dev), -EINVAL); // nothing to bind to
	d.dev.acpi_node = adev;
	KT_EXPECT_EQ(acpi_platform_notify(&d.dev), 0);
	KT_EXPECT_EQ(adev->physical_node_count, 1u);
	KT_EXPECT(ktest_sysfs_has(d.dev.kobj.sd, "firmware_node"));
	KT_EXPECT_EQ(acpi_platform_notify_remove(&d.dev), 0);
	KT_EXPECT_EQ(adev->physical_node_count, 0u);
	KT_EXPECT(ACPI_COMPANION(&d.dev) == nullptr);
}
