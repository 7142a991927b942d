// Resources from "_CRS": QEMU's own serial port and keyboard controller
// as the firmware describes them, and a template of the test's own with
// the descriptors whose edges matter.
#include "acpi_ktest_tables.h"

#include <acpi/acpi_bus.h>
#include <acpi/aml_ktest.h>
#include <asm/io_apic.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/list.h>

namespace {

namespace t = acpi_ktest_tables;

constexpr unsigned long IO_16BIT = 0x01, MEM_WRITEABLE = 0x01, IRQ_HIGHEDGE = 0x01, IRQ_HIGHLEVEL = 0x04;

struct found_device {
	const char *hid;
	acpi_handle handle;
};

acpi_status remember_first(acpi_handle handle, u32, void *context, void **)
{
	static_cast<struct found_device *>(context)->handle = handle;
	return AE_CTRL_TERMINATE;
}

// The device object of the first present node with the id, or null.
struct acpi_device *firmware_device(const char *hid)
{
	struct found_device found = {hid, nullptr};
	acpi_get_devices(hid, remember_first, &found, nullptr);
	struct acpi_device *adev = nullptr;
	if (!found.handle || acpi_bus_get_device(found.handle, &adev))
		return nullptr;
	return adev;
}

// The collected list, freed at the end of the scope.
class ResourceList {
public:
	ResourceList() { INIT_LIST_HEAD(&list_); }
	~ResourceList() { acpi_dev_free_resource_list(&list_); }
	ResourceList(const ResourceList &) = delete;
	ResourceList &operator=(const ResourceList &) = delete;
	struct list_head *list() { return &list_; }
	const struct resource *at(int n)
	{
		struct resource_list_entry *e;
		list_for_each_entry(e, &list_, node)
			if (n-- == 0)
				return &e->res;
		return nullptr;
	}

private:
	struct list_head list_;
};

struct expected_resource {
	resource_size_t start, end;
	unsigned long flags;
};

bool matches(const struct resource *res, const expected_resource &want)
{
	return res && res->start == want.start && res->end == want.end && res->flags == want.flags;
}

int skip_all(struct acpi_resource *, void *) { return 1; }

// Takes the first descriptor and stops the walk at the second.
int stop_at_second(struct acpi_resource *, void *data)
{
	int *seen = static_cast<int *>(data);
	return (*seen)++ ? -EINVAL : 0;
}

} // namespace

// QEMU's COM1 (PNP0501): IO (Decode16, 0x3F8, 0x3F8, 0, 8) and
// IRQNoFlags () {4}; its keyboard controller (PNP0303): the ports 0x60 and
// 0x64 and IRQ 1.
KTEST(acpi_resources, firmware_serial_port_and_keyboard)
{
	struct acpi_device *com = firmware_device("PNP0501");
	if (!com)
		KT_SKIP("the firmware describes no serial port");
	ResourceList serial;
	KT_ASSERT_EQ(acpi_dev_get_resources(com, serial.list(), nullptr, nullptr), 2);
	KT_EXPECT(matches(serial.at(0), {0x3f8, 0x3ff, RESF_IO | IO_16BIT}));
	KT_EXPECT(matches(serial.at(1), {4, 4, RESF_IRQ | IRQ_HIGHEDGE}));

	struct acpi_device *kbd = firmware_device("PNP0303");
	KT_ASSERT(kbd != nullptr);
	ResourceList keyboard;
	KT_ASSERT_EQ(acpi_dev_get_resources(kbd, keyboard.list(), nullptr, nullptr), 3);
	KT_EXPECT(matches(keyboard.at(0), {0x60, 0x60, RESF_IO | IO_16BIT}));
	KT_EXPECT(matches(keyboard.at(1), {0x64, 0x64, RESF_IO | IO_16BIT}));
	KT_EXPECT(matches(keyboard.at(2), {1, 1, RESF_IRQ | IRQ_HIGHEDGE}));

	// A list that is not empty is refused; a pre-processor that keeps
	// every descriptor off yields nothing.
	KT_EXPECT_EQ(acpi_dev_get_resources(kbd, keyboard.list(), nullptr, nullptr), -EINVAL);
	ResourceList none;
	KT_EXPECT_EQ(acpi_dev_get_resources(kbd, none.list(), skip_all, nullptr), 0);
	KT_EXPECT(list_empty(none.list()));

	// A pre-processor's negative answer ends the walk early: the entries
	// gathered so far stay and their number is the result.
	ResourceList first;
	int seen = 0;
	KT_EXPECT_EQ(acpi_dev_get_resources(kbd, first.list(), stop_at_second, &seen), 1);
	KT_EXPECT_EQ(seen, 2);
	KT_EXPECT(matches(first.at(0), {0x60, 0x60, RESF_IO | IO_16BIT}));
	KT_EXPECT(first.at(1) == nullptr);
}

// The edges of each conversion, on a template of the test's own.
KTEST(acpi_resources, descriptor_edges)
{
	u8 room[768];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "RESEDGE");
	b.scope("\\_SB_", [&] {
		b.device("RSE0", [&] {
			b.name_resources("_CRS", [&] {
				b.rs_fixed_io(0x60, 1);
				b.rs_io(true, 0xffff, 0xffff, 0, 4);
				b.rs_io(true, 0xffff, 0xffff, 0, 5);
				b.rs_io(true, 0x100, 0x100, 0, 0);
				b.rs_memory32_fixed(true, 0xfed40000, 0x400);
				b.rs_irq_noflags((1u << 3) | (1u << 4) | (1u << 2));
				b.rs_qword_space(aml::rs::BusNumberRange, aml::rs::MinFixed | aml::rs::MaxFixed, 0, 0, 0,
						 0xff, 0, 0x100);
				b.rs_dma(1u << 2, 0, false, 0);
			});
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *adev = t::scan("\\_SB_.RSE0");
	KT_ASSERT(adev != nullptr);
	ResourceList res;
	KT_ASSERT_EQ(acpi_dev_get_resources(adev, res.list(), nullptr, nullptr), 9);
	const expected_resource want[] = {
		{0x60, 0x60, RESF_IO},			    // fixed I/O: 10-bit decoding
		{0xffff, 0x10002, RESF_IO | IO_16BIT},	    // still within reach
		{0xffff, 0x10003, RESF_IO | IO_16BIT | RESF_DISABLED},
		{0x100, 0xff, RESF_IO | IO_16BIT | RESF_DISABLED}, // no length: keeps its decoding
		{0xfed40000, 0xfed403ff, RESF_MEM | MEM_WRITEABLE},
	};
	for (int i = 0; i < 5; i++)
		KT_EXPECT(matches(res.at(i), want[i]));
	// The interrupts in the descriptor's order; GSI 2 is never a device's.
	int disabled = 0, enabled = 0;
	for (int i = 5; i < 8; i++) {
		const struct resource *r = res.at(i);
		KT_ASSERT(r != nullptr);
		KT_EXPECT(r->flags & RESF_IRQ);
		if (r->flags & RESF_DISABLED) {
			KT_EXPECT_EQ(r->start, 2u);
			disabled++;
		} else {
			enabled++;
		}
	}
	KT_EXPECT_EQ(disabled, 1);
	KT_EXPECT_EQ(enabled, 2);
	// A producer bus range: bus numbers only, no window; DMA is not
	// converted.
	KT_EXPECT(matches(res.at(8), {0, 0xff, RESF_BUS}));
}

// A legacy IRQ descriptor for a GSI the MADT overrides takes the
// override's trigger and polarity, and says so.
KTEST(acpi_resources, legacy_irq_takes_the_madt_override)
{
	int trigger = 0, polarity = 0;
	if (acpi_get_override_irq(9, &trigger, &polarity))
		KT_SKIP("the MADT has no override for GSI 9");
	if (!trigger || polarity)
		KT_SKIP("GSI 9's override is not level, active high");
	struct acpi_resource ares = {};
	ares.type = ACPI_RESOURCE_TYPE_IRQ;
	ares.data.irq.triggering = ACPI_EDGE_SENSITIVE;
	ares.data.irq.polarity = ACPI_ACTIVE_HIGH;
	ares.data.irq.interrupt_count = 1;
	ares.data.irq.interrupts[0] = 9;
	const int before = ktest_log_count("ACPI: IRQ 9 override to level, high");
	struct resource r = {};
	KT_ASSERT(acpi_dev_resource_interrupt(&ares, 0, &r));
	KT_EXPECT_EQ(ktest_log_count("ACPI: IRQ 9 override to level, high"), before + 1);
	KT_EXPECT_EQ(r.flags, RESF_IRQ | IRQ_HIGHLEVEL);
	KT_EXPECT_EQ(r.start, 9u);
	// Beyond the descriptor's count: interrupt 0, disabled, not converted.
	struct resource past = {};
	KT_EXPECT(!acpi_dev_resource_interrupt(&ares, 1, &past));
	KT_EXPECT_EQ(past.flags, RESF_IRQ | RESF_DISABLED);
}
