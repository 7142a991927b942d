// SPI devices enumerated from ACPI, over a namespace the test builds
// (QEMU's tables describe no SPI devices): a controller's companion with
// three children, one an SPI chip with a serial-bus connection and an
// interrupt, one without a connection speed (dropped), one not present
// (skipped).
#include <acpi/acnamesp.h>
#include <acpi/acnamesp_ktest.h>
#include <acpi/acpi_bus.h>
#include <asm/page.h>
#include <varno/device.h>
#include <varno/kobject.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/spi.h>
#include <varno/string.h>

namespace {

struct acpi_resource spi_connection(u16 cs, u32 speed, u8 phase, u8 polarity, u8 device_polarity)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_SERIAL_BUS);
	r.data.spi_serial_bus.type = ACPI_RESOURCE_SERIAL_TYPE_SPI;
	r.data.spi_serial_bus.device_selection = cs;
	r.data.spi_serial_bus.connection_speed = speed;
	r.data.spi_serial_bus.clock_phase = phase;
	r.data.spi_serial_bus.clock_polarity = polarity;
	r.data.spi_serial_bus.device_polarity = device_polarity;
	return r;
}

struct acpi_resource interrupt(u32 irq)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_EXTENDED_IRQ);
	r.data.extended_irq.interrupt_count = 1;
	r.data.extended_irq.interrupts[0] = irq;
	return r;
}

using acpi_ktest::crs;

// An ACPI device object for a node, attached to it as the scan would, as
// a child of parent (when given) with one hardware identifier.
struct ObjectFor {
	struct acpi_device adev;
	struct acpi_hardware_id hid;
	ObjectFor(struct acpi_namespace_node *node, struct acpi_device *parent, const char *id, bool present)
	{
		memset(&adev, 0, sizeof(adev));
		adev.handle = node;
		adev.parent = parent;
		adev.status.present = present;
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		INIT_LIST_HEAD(&adev.pnp.ids);
		INIT_LIST_HEAD(&adev.physical_node_list);
		mutex_init(&adev.physical_node_lock);
		device_initialize(&adev.dev);
		adev.dev.release = [](struct device *) {};
		dev_set_name(&adev.dev, "%.4s", node->name);
		hid.id = const_cast<char *>(id);
		list_add_tail(&hid.list, &adev.pnp.ids);
		if (parent)
			list_add_tail(&adev.node, &parent->children);
		acpi_attach_data(node, acpi_bus_data_handler, &adev);
	}
	~ObjectFor()
	{
		acpi_detach_data(adev.handle, acpi_bus_data_handler);
		list_del(&adev.node);
		put_device(&adev.dev);
	}
};

} // namespace

KTEST(spi_acpi, chips_below_the_controller_become_spi_devices)
{
	struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_namespace_node ctrl_node = {{'S', 'P', 'I', '1'}, &root, nullptr, 0};
	const struct acpi_resource chip_res[] = {spi_connection(1, 4000000, 1, 1, 0), interrupt(9)};
	const struct acpi_resource slow_res[] = {spi_connection(0, 0, 0, 0, 0)};
	const struct acpi_node_object chip_objs[] = {crs(chip_res, 2)};
	const struct acpi_node_object slow_objs[] = {crs(slow_res, 1)};
	struct acpi_namespace_node chip_node = {{'C', 'H', 'P', '0'}, &ctrl_node, chip_objs, 1};
	struct acpi_namespace_node slow_node = {{'S', 'L', 'W', '0'}, &ctrl_node, slow_objs, 1};
	struct acpi_namespace_node gone_node = {{'G', 'O', 'N', '0'}, &ctrl_node, chip_objs, 1};

	ObjectFor ctrl(&ctrl_node, nullptr, "KTST0001", true);
	ObjectFor chip(&chip_node, &ctrl.adev, "KTST1001", true);
	ObjectFor slow(&slow_node, &ctrl.adev, "KTST1002", true);
	ObjectFor gone(&gone_node, &ctrl.adev, "KTST1003", false);

	struct device parent = {};
	device_initialize(&parent);
	parent.release = [](struct device *) {};
	dev_set_name(&parent, "ktest_spi_acpi_ctrl");
	parent.acpi_node = &ctrl.adev;
	KT_ASSERT_EQ(device_add(&parent), 0);

	struct spi_master *master = spi_alloc_master(&parent, 0);
	KT_ASSERT(master != nullptr);
	master->bus_num = 720;
	master->num_chipselect = 2;
	master->mode_bits = SPI_CPOL | SPI_CPHA;
	master->transfer_one = [](struct spi_master *, struct spi_device *, struct spi_transfer *) { return 0; };
	KT_ASSERT_EQ(spi_register_master(master), 0);

	struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, "spi-CHP0");
	KT_ASSERT(dev != nullptr);
	struct spi_device *spi = to_spi_device(dev);
	KT_EXPECT_EQ(spi->chip_select, 1);
	KT_EXPECT_EQ(spi->max_speed_hz, 4000000U);
	KT_EXPECT_EQ(spi->mode, SPI_CPHA | SPI_CPOL);
	KT_EXPECT_STREQ(spi->modalias, "KTST1001");
	KT_EXPECT(spi->irq > 0);
	KT_EXPECT(ACPI_COMPANION(&spi->dev) == &chip.adev);
	KT_EXPECT(chip.adev.power.flags.ignore_parent);
	KT_EXPECT(!slow.adev.power.flags.ignore_parent);

	// The companion names the device: modalias file, uevent and matching.
	struct device_attribute *modalias =
		container_of(spi_bus_type.dev_groups[0]->attrs[0], struct device_attribute, attr);
	KT_ASSERT_STREQ(modalias->attr.name, "modalias");
	static char text[PAGE_SIZE];
	KT_EXPECT_EQ(modalias->show(dev, modalias, text), static_cast<ssize_t>(strlen("acpi:KTST1001:")));
	KT_EXPECT_STREQ(text, "acpi:KTST1001:");
	static struct kobj_uevent_env env;
	memset(&env, 0, sizeof(env));
	KT_EXPECT_EQ(spi_bus_type.uevent(dev, &env), 0);
	KT_ASSERT_EQ(env.envp_idx, 1);
	KT_EXPECT_STREQ(env.envp[0], "MODALIAS=acpi:KTST1001:");
	static const struct acpi_device_id ids[] = {{"KTST9999", 0}, {"KTST1001", 1}, {"", 0}};
	static const struct acpi_device_id other_ids[] = {{"KTST9999", 0}, {"", 0}};
	struct spi_driver drv = {};
	drv.driver.name = "ktest-acpi-spi";
	drv.driver.acpi_match_table = ids;
	KT_EXPECT_EQ(spi_bus_type.match(dev, &drv.driver), 1);
	KT_EXPECT(acpi_match_device(ids, dev) == &ids[1]);
	drv.driver.acpi_match_table = other_ids;
	KT_EXPECT_EQ(spi_bus_type.match(dev, &drv.driver), 0);
	// An object no longer present matches no driver.
	chip.adev.status.present = 0;
	KT_EXPECT(acpi_match_device(ids, dev) == nullptr);
	chip.adev.status.present = 1;

	// A driver holds the chip in its ACPI power domain: powered on (D0)
	// for probe and while bound, off (D3cold) after remove and after a
	// probe that fails.
	chip.adev.flags.power_manageable = 1;
	chip.adev.power.state = ACPI_STATE_D3_COLD;
	static int state_at_probe;
	static int probe_result;
	drv.driver.acpi_match_table = ids;
	drv.probe = [](struct spi_device *s) {
		state_at_probe = ACPI_COMPANION(&s->dev)->power.state;
		return probe_result;
	};
	drv.remove = [](struct spi_device *) { return 0; };
	struct { int probe_result; int bound; } bindings[] = {{0, 1}, {-ENODEV, 0}};
	for (const auto &b : bindings) {
		state_at_probe = -1;
		probe_result = b.probe_result;
		KT_ASSERT_EQ(spi_register_driver(&drv), 0);
		KT_EXPECT_EQ(state_at_probe, ACPI_STATE_D0);
		KT_EXPECT_EQ(dev->driver != nullptr, b.bound != 0);
		KT_EXPECT_EQ(chip.adev.power.state, b.bound ? ACPI_STATE_D0 : ACPI_STATE_D3_COLD);
		spi_unregister_driver(&drv);
		KT_EXPECT_EQ(chip.adev.power.state, ACPI_STATE_D3_COLD);
	}
	put_device(dev);
	// No speed: dropped; not present: skipped.
	KT_EXPECT(bus_find_device_by_name(&spi_bus_type, nullptr, "spi-SLW0") == nullptr);
	KT_EXPECT(bus_find_device_by_name(&spi_bus_type, nullptr, "spi-GON0") == nullptr);

	spi_unregister_master(master);
	device_del(&parent);
	put_device(&parent);
}
