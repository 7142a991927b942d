// The GPIO ACPI binding over a namespace the test builds (QEMU's tables
// have no GPIO devices): a controller \_SB_.GPO0 with "_AEI" events and
// event methods, a consumer \_SB_.DEV0 whose "_CRS" lists GpioInt and
// GpioIo resources, a test chip on the controller with interrupts of the
// test's own, and firmware accesses to the GPIO operation region.
#include "gpiolib.h"
#include "ktest_gpio_chip.h"

#include <acpi/acnamesp.h>
#include <acpi/acnamesp_ktest.h>
#include <acpi/acpi_bus.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/hardirq.h>
#include <varno/ktest.h>
#include <varno/string.h>

namespace {

// What the controller's event methods saw.
int edge_1a_runs;
int evt_runs;
u64 evt_argument;

acpi_status run_e1a(struct acpi_namespace_node *, const struct acpi_object_list *, union acpi_object *)
{
	edge_1a_runs++;
	return AE_OK;
}

acpi_status run_evt(struct acpi_namespace_node *, const struct acpi_object_list *args, union acpi_object *)
{
	evt_runs++;
	evt_argument = args && args->count == 1 ? args->pointer[0].integer.value : ~0ULL;
	return AE_OK;
}

struct acpi_node_object named_object(const char *name)
{
	struct acpi_node_object o;
	memset(&o, 0, sizeof(o));
	memcpy(o.name, name, ACPI_NAME_SIZE);
	return o;
}

struct acpi_node_object method(const char *name, acpi_method_handler fn)
{
	struct acpi_node_object o = named_object(name);
	o.type = ACPI_TYPE_INTEGER;
	o.method = fn;
	return o;
}

struct acpi_node_object resources(const char *name, const struct acpi_resource *r, unsigned count)
{
	struct acpi_node_object o = named_object(name);
	o.type = ACPI_TYPE_BUFFER;
	o.resources = r;
	o.resource_count = count;
	return o;
}

struct acpi_resource gpio_resource(u8 type, const u16 *pins, u16 npins, const char *controller, u8 triggering = 0,
				   u8 polarity = 0, u8 io_restriction = 0, u8 pin_config = 0)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_GPIO);
	r.data.gpio.connection_type = type;
	r.data.gpio.pin_table = pins;
	r.data.gpio.pin_table_length = npins;
	r.data.gpio.resource_source.string_ptr = const_cast<char *>(controller);
	r.data.gpio.triggering = triggering;
	r.data.gpio.polarity = polarity;
	r.data.gpio.io_restriction = io_restriction;
	r.data.gpio.pin_config = pin_config;
	return r;
}

struct acpi_resource memory_resource()
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_FIXED_MEMORY32);
	r.data.fixed_memory32.address = 0xfed00000;
	r.data.fixed_memory32.address_length = 0x400;
	return r;
}

constexpr u16 pin_1a[] = {0x1a};
constexpr u16 pin_1b[] = {0x1b};
constexpr u16 pin_5[] = {5};
constexpr u16 pin_6[] = {6};
constexpr u16 pin_40[] = {40};
constexpr u16 region_in_pins[] = {1, 2, 3};
constexpr u16 region_out_pins[] = {8, 9};

// An ACPI device object for a node, attached to it as the scan would.
struct ObjectFor {
	struct acpi_device adev;
	explicit ObjectFor(struct acpi_namespace_node *node)
	{
		memset(&adev, 0, sizeof(adev));
		adev.handle = node;
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		INIT_LIST_HEAD(&adev.physical_node_list);
		mutex_init(&adev.physical_node_lock);
		device_initialize(&adev.dev);
		adev.dev.release = [](struct device *) {};
		dev_set_name(&adev.dev, "%.4s", node->name);
		acpi_attach_data(node, acpi_bus_data_handler, &adev);
	}
	~ObjectFor()
	{
		acpi_detach_data(adev.handle, acpi_bus_data_handler);
		put_device(&adev.dev);
	}
};

// A physical device with an ACPI companion.
struct CompanionDevice {
	struct device dev = {};
	CompanionDevice(const char *name, struct acpi_device *companion)
	{
		device_initialize(&dev);
		dev.release = [](struct device *) {};
		dev_set_name(&dev, "%s", name);
		dev.acpi_node = companion;
	}
	~CompanionDevice() { put_device(&dev); }
};

// Interrupts of the test's own for the chip's lines, with a flow that
// masks a one-shot line until its thread ran.
struct TestInterrupts {
	unsigned base = 0;
	unsigned count;
	explicit TestInterrupts(unsigned n) : count(n)
	{
		const int irq = irq_alloc_descs(-1, 0, n, 0);
		if (irq <= 0)
			return;
		base = static_cast<unsigned>(irq);
		for (unsigned i = 0; i < n; i++)
			irq_set_chip_and_handler(base + i, &dummy_irq_chip, handle_level_irq);
	}
	~TestInterrupts()
	{
		if (base)
			irq_free_descs(base, count);
	}
	void fire(unsigned offset) const
	{
		{
			IrqSaveGuard irqs_off;
			irq_enter();
			generic_handle_irq(base + offset);
			irq_exit();
		}
		synchronize_irq(base + offset); // the event's thread has run
	}
};

// The namespace \_SB_.GPO0 and \_SB_.DEV0 with the objects of a test.
struct TestNamespace {
	struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_namespace_node sb = {{'_', 'S', 'B', '_'}, &root, nullptr, 0};
	struct acpi_namespace_node gpo = {{'G', 'P', 'O', '0'}, &sb, nullptr, 0};
	struct acpi_namespace_node dev = {{'D', 'E', 'V', '0'}, &sb, nullptr, 0};
	TestNamespace(const struct acpi_node_object *gpo_objects, unsigned ngpo, const struct acpi_node_object *dev_objects,
		      unsigned ndev)
	{
		gpo.objects = gpo_objects;
		gpo.object_count = ngpo;
		dev.objects = dev_objects;
		dev.object_count = ndev;
		acpi_ns_publish_node(&gpo);
	}
	~TestNamespace() { acpi_ns_withdraw_node(&gpo); }
};

} // namespace

KTEST(gpio_acpi, a_consumers_nth_gpio_resource_is_its_nth_line)
{
	const struct acpi_resource crs[] = {
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_INT, pin_5, 1, "\\_SB.GPO0", 1, 1),
		memory_resource(),
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_IO, pin_6, 1, "\\_SB_.GPO0"),
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_IO, pin_6, 1, "\\_SB.NONE"),
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_IO, pin_40, 1, "\\_SB.GPO0"),
	};
	const struct acpi_node_object dev_objects[] = {resources("_CRS", crs, 5)};
	TestNamespace ns(nullptr, 0, dev_objects, 1);
	ObjectFor controller(&ns.gpo), consumer(&ns.dev);
	CompanionDevice ctl_dev("kt-acpi-ctl", &controller.adev);
	AddedChip t("kt-acpi-lookup", 0, 16);
	t.chip.dev = &ctl_dev.dev;
	KT_ASSERT_EQ(t.added, 0);
	KT_EXPECT(acpi_gpiochip_find(&t.chip, &ns.gpo));
	KT_EXPECT(!acpi_gpiochip_find(&t.chip, &ns.dev));
	CompanionDevice user("kt-acpi-user", &consumer.adev);

	struct acpi_gpio_info info = {};
	struct gpio_desc *d = acpi_get_gpiod_by_index(&user.dev, 1, &info);
	KT_EXPECT(d == t.desc(6));
	KT_EXPECT(!info.gpioint && !info.active_low);
	d = acpi_get_gpiod_by_index(&user.dev, 0, &info);
	KT_EXPECT(d == t.desc(5));
	KT_EXPECT(info.gpioint && info.active_low);
	KT_EXPECT_EQ(PTR_ERR(acpi_get_gpiod_by_index(&user.dev, 2, &info)), -ENODEV);
	KT_EXPECT_EQ(PTR_ERR(acpi_get_gpiod_by_index(&user.dev, 3, &info)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(acpi_get_gpiod_by_index(&user.dev, 4, &info)), -ENOENT);
	KT_EXPECT_EQ(PTR_ERR(acpi_get_gpiod_by_index(nullptr, 0, &info)), -EINVAL);
	CompanionDevice plain("kt-acpi-plain", nullptr);
	KT_EXPECT_EQ(PTR_ERR(acpi_get_gpiod_by_index(&plain.dev, 0, &info)), -ENODEV);

	// The consumer's lookup goes through its resources: a GpioInt that is
	// active low makes the line active low.
	struct gpio_desc *irq_line = gpiod_get_index(&user.dev, "irq", 0);
	KT_ASSERT(!IS_ERR(irq_line));
	KT_EXPECT(irq_line == t.desc(5));
	KT_EXPECT(gpiod_is_active_low(irq_line));
	gpiod_put(irq_line);
	KT_EXPECT_EQ(PTR_ERR(gpiod_get_index(&user.dev, "x", 2)), -ENODEV);
	KT_EXPECT(gpiod_get_index_optional(&user.dev, "x", 4) == nullptr);
	t.chip.dev = nullptr;
}

KTEST(gpio_acpi, controller_events_run_their_methods_on_each_interrupt)
{
	const struct acpi_resource aei[] = {
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_INT, pin_1a, 1, "\\_SB.GPO0", 1, 0),
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_IO, pin_5, 1, "\\_SB.GPO0"),
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_INT, pin_1b, 1, "\\_SB.GPO0", 0, 1),
	};
	const struct acpi_node_object gpo_objects[] = {resources("_AEI", aei, 3), method("_E1A", run_e1a),
						       method("_EVT", run_evt)};
	TestNamespace ns(gpo_objects, 3, nullptr, 0);
	ObjectFor controller(&ns.gpo);
	CompanionDevice ctl_dev("kt-acpi-events", &controller.adev);
	TestInterrupts irqs(32);
	KT_ASSERT(irqs.base);
	edge_1a_runs = evt_runs = 0;
	evt_argument = 0;
	{
		TestChip t("kt-acpi-events", 32, 32);
		t.chip.dev = &ctl_dev.dev;
		t.irq_base = static_cast<int>(irqs.base);
		KT_ASSERT_EQ(gpiochip_add(&t.chip), 0);
		KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 0x1a), "ACPI:Event");
		KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 0x1b), "ACPI:Event");
		KT_EXPECT(gpiochip_is_requested(&t.chip, 5) == nullptr); // not an interrupt
		KT_EXPECT(gpio_flag_test(t.desc(0x1a), GpioFlag::used_as_irq));
		KT_EXPECT(!t.output[0x1a]);

		// Edge, active high: one-shot and rising; level, active low:
		// one-shot and low level.
		struct irq_desc *edge = irq_to_desc(irqs.base + 0x1a);
		struct irq_desc *level = irq_to_desc(irqs.base + 0x1b);
		KT_ASSERT(edge->action && level->action);
		KT_EXPECT_EQ(edge->action->flags & 0xffffUL, static_cast<unsigned long>(IRQH_ONESHOT | IRQH_TRIGGER_RISING));
		KT_EXPECT_EQ(level->action->flags & 0xffffUL, static_cast<unsigned long>(IRQH_ONESHOT | IRQH_TRIGGER_LOW));
		KT_EXPECT_STREQ(edge->action->name, "ACPI:Event");

		irqs.fire(0x1a);
		KT_EXPECT_EQ(edge_1a_runs, 1);
		KT_EXPECT_EQ(evt_runs, 0);
		irqs.fire(0x1a);
		KT_EXPECT_EQ(edge_1a_runs, 2);
		// No "_L1B": "_EVT" runs with the pin.
		irqs.fire(0x1b);
		KT_EXPECT_EQ(evt_runs, 1);
		KT_EXPECT_EQ(evt_argument, 0x1bULL);

		KT_EXPECT_EQ(gpiochip_remove(&t.chip), 0);
		KT_EXPECT(edge->action == nullptr && level->action == nullptr);
		KT_EXPECT(!gpio_flag_test(&gpio_to_desc(32)[0x1a], GpioFlag::used_as_irq));
	}
}

KTEST(gpio_acpi, an_event_without_its_method_or_evt_stops_the_walk)
{
	const struct acpi_resource aei[] = {
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_INT, pin_1b, 1, "\\_SB.GPO0", 0, 0),
		gpio_resource(ACPI_RESOURCE_GPIO_TYPE_INT, pin_1a, 1, "\\_SB.GPO0", 1, 0),
	};
	const struct acpi_node_object gpo_objects[] = {resources("_AEI", aei, 2), method("_E1A", run_e1a)};
	TestNamespace ns(gpo_objects, 2, nullptr, 0);
	ObjectFor controller(&ns.gpo);
	CompanionDevice ctl_dev("kt-acpi-noevt", &controller.adev);
	TestInterrupts irqs(32);
	KT_ASSERT(irqs.base);
	{
		TestChip t("kt-acpi-noevt", 64, 32);
		t.chip.dev = &ctl_dev.dev;
		t.irq_base = static_cast<int>(irqs.base);
		KT_ASSERT_EQ(gpiochip_add(&t.chip), 0);
		// The level event on 0x1B has neither "_L1B" nor "_EVT": the walk
		// ends there and the later edge event is not set up either.
		KT_EXPECT(gpiochip_is_requested(&t.chip, 0x1b) == nullptr);
		KT_EXPECT(gpiochip_is_requested(&t.chip, 0x1a) == nullptr);
		KT_EXPECT(irq_to_desc(irqs.base + 0x1a)->action == nullptr);
		KT_EXPECT_EQ(gpiochip_remove(&t.chip), 0);
	}
	{
		// A line that cannot be an interrupt is given back whole.
		const struct acpi_resource edge_only[] = {aei[1]};
		const struct acpi_node_object objects[] = {resources("_AEI", edge_only, 1), method("_E1A", run_e1a)};
		ns.gpo.objects = objects;
		ns.gpo.object_count = 2;
		TestChip t("kt-acpi-noirq", 64, 32);
		t.chip.dev = &ctl_dev.dev;
		KT_ASSERT_EQ(gpiochip_add(&t.chip), 0);
		KT_EXPECT(gpiochip_is_requested(&t.chip, 0x1a) == nullptr);
		KT_EXPECT(!gpio_flag_test(t.desc(0x1a), GpioFlag::used_as_irq));
		KT_EXPECT_EQ(gpiochip_remove(&t.chip), 0);
	}
}

KTEST(gpio_acpi, firmware_reads_and_writes_lines_through_the_operation_region)
{
	const struct acpi_node_object gpo_objects[] = {named_object("_HID")};
	TestNamespace ns(gpo_objects, 0, nullptr, 0);
	ObjectFor controller(&ns.gpo);
	CompanionDevice ctl_dev("kt-acpi-region", &controller.adev);
	TestChip t("kt-acpi-region", 96, 16);
	t.chip.dev = &ctl_dev.dev;
	KT_ASSERT_EQ(gpiochip_add(&t.chip), 0);

	struct acpi_resource input = gpio_resource(ACPI_RESOURCE_GPIO_TYPE_IO, region_in_pins, 3, "\\_SB.GPO0", 0, 0,
						   ACPI_IO_RESTRICT_INPUT);
	struct acpi_resource output = gpio_resource(ACPI_RESOURCE_GPIO_TYPE_IO, region_out_pins, 2, "\\_SB.GPO0", 0, 0,
						    ACPI_IO_RESTRICT_OUTPUT, ACPI_PIN_CONFIG_PULLUP);
	struct acpi_resource not_gpio = memory_resource();
	auto access = [&](struct acpi_resource *conn, u32 function, u64 address, u32 bits, u64 *value) {
		return acpi_ev_address_space_dispatch(&ns.gpo, ACPI_ADR_SPACE_GPIO, function, address, bits, value,
						      reinterpret_cast<u8 *>(conn), sizeof(*conn));
	};

	t.external[1] = 1;
	t.external[2] = 0;
	t.external[3] = 1;
	u64 value = 0;
	KT_EXPECT_EQ(access(&input, ACPI_READ, 0, 3, &value), AE_OK);
	KT_EXPECT_EQ(value, 0b101ULL);
	KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 2), "ACPI:OpRegion");
	KT_EXPECT(!t.output[1] && !t.output[2] && !t.output[3]);
	// A narrower access at an address starts at that table index.
	value = 0;
	KT_EXPECT_EQ(access(&input, ACPI_READ, 2, 1, &value), AE_OK);
	KT_EXPECT_EQ(value, 0b100ULL);
	// Firmware may not write an input-only connection.
	value = 0b111;
	KT_EXPECT_EQ(access(&input, ACPI_WRITE, 0, 3, &value), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(access(&not_gpio, ACPI_READ, 0, 1, &value), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_ev_address_space_dispatch(&ns.gpo, ACPI_ADR_SPACE_GPIO, ACPI_READ, 0, 1, &value,
						    reinterpret_cast<u8 *>(&input), 3),
		     AE_AML_BAD_RESOURCE_LENGTH);

	// An output-only connection starts at the pull-up level.
	value = 0b10;
	KT_EXPECT_EQ(access(&output, ACPI_WRITE, 0, 2, &value), AE_OK);
	KT_EXPECT(t.output[8] && t.output[9]);
	KT_EXPECT_EQ(t.driven[8], 0);
	KT_EXPECT_EQ(t.driven[9], 1);
	KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 9), "ACPI:OpRegion");

	// Removal gives the region's lines back and the region goes.
	KT_EXPECT_EQ(gpiochip_remove(&t.chip), 0);
	KT_EXPECT_EQ(access(&input, ACPI_READ, 0, 3, &value), AE_NOT_EXIST);
	KT_EXPECT(!gpio_flag_test(&gpio_to_desc(96)[9], GpioFlag::requested));
}
