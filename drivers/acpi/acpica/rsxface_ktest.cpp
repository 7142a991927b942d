// The kit's resource interface over definition blocks the tests build
// and over QEMU's own devices: templates walked and handed out as
// records, records written back through "_SRS", the _PRT as routing
// records, connection descriptors, and malformed templates refused.
#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <acpi/aml_ktest_block.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

using aml::Arg;

using aml::integer_of;
using aml::TestBlock;

// Frees a kit-allocated result at the end of the scope.
struct Allocated {
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	~Allocated() { kfree(buffer.pointer); }
};

// What a walk saw: the types in order and a copy of each record.
struct Seen {
	u32 count;
	struct acpi_resource records[12];
};

u32 remember(struct acpi_resource *r, void *context)
{
	auto *seen = static_cast<Seen *>(context);
	if (seen->count < 12)
		seen->records[seen->count] = *r;
	seen->count++;
	return AE_OK;
}

// \KRS0: a device with every common descriptor in its _CRS, dependent
// sets in _PRS, an _SRS that keeps what it was given, and a _PRT; \KRS1
// and \KRS2 with broken templates.
void build_devices(aml::Builder &b)
{
	b.table("SSDT", "KTRESRC");
	b.device("\\KRS0", [&] {
		b.name("_HID", aml::EisaId{"PNP0C02"});
		b.name_resources("_CRS", [&] {
			b.rs_io(true, 0x3f8, 0x3f8, 0, 8);
			b.rs_irq_noflags(1u << 4);
			b.rs_memory32_fixed(true, 0xfed00000, 0x400);
			b.rs_dword_space(aml::rs::MemoryRange, aml::rs::MinFixed | aml::rs::MaxFixed,
					 aml::rs::ReadWrite | aml::rs::Cacheable, 0, 0xe0000000, 0xefffffff, 0,
					 0x10000000);
			const u32 irqs[] = {20, 21, 22};
			b.rs_extended_irq(true, 0, 1, 1, irqs, 3, "\\KRS0.LNKA", 1);
			const u16 pins[] = {4};
			b.rs_gpio(0, 1, 0x01, 0, 0, 0, pins, 1, "\\_SB.GPO0");
		});
		b.name_resources("_PRS", [&] {
			b.rs_start_dependent(0, 0);
			b.rs_irq(0x0018, 0, 1, 1);
			b.rs_start_dependent_nopri();
			b.rs_irq_noflags(1u << 5);
			b.rs_end_dependent();
		});
		b.name("SRSL", 0);
		b.name("SRSD", 0);
		b.method("_SRS", 1, true, [&] {
			b.store([&] { b.size_of(Arg{0}); }, "SRSL");
			b.create_dword_field(Arg{0}, 0, "SRDW");
			b.store("SRDW", "SRSD");
		});
		b.name_package("_PRT", [&] {
			b.prt_entry(0x0001ffff, 0, "LNKA", 0);
			b.prt_entry(0x0002ffff, 3, nullptr, 17);
		});
		b.device("LNKA", [&] { b.name("_HID", aml::EisaId{"PNP0C0F"}); });
	});
	b.device("\\KRS1", [&] {
		// IO without its end tag.
		const u8 no_end[] = {0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x00, 0x08};
		b.name("_CRS", [&] { b.buffer(no_end, sizeof(no_end)); });
		// A fixed-memory descriptor whose length runs past the buffer.
		const u8 too_long[] = {0x86, 0xff, 0x00, 0x01, 0x79, 0x00};
		b.name("_PRS", [&] { b.buffer(too_long, sizeof(too_long)); });
		// Not a buffer at all.
		b.name("_AEI", 5);
		// A routing entry with three elements.
		b.name_package("_PRT", [&] { b.package([&] { b.integer(0x0001ffff); b.integer(0); b.integer(0); }); });
	});
}

KTEST(acpi_kit_resources, current_resources_are_walked_as_records)
{
	TestBlock t("\\KRS0");
	build_devices(t.b());
	KT_ASSERT_EQ(t.load(), AE_OK);
	acpi_handle dev = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KRS0", &dev), AE_OK);

	Seen seen = {};
	KT_ASSERT_EQ(acpi_walk_resources(dev, "_CRS", remember, &seen), AE_OK);
	KT_ASSERT_EQ(seen.count, 6u);
	const struct acpi_resource *r = seen.records;
	KT_EXPECT_EQ(r[0].type, ACPI_RESOURCE_TYPE_IO);
	KT_EXPECT_EQ(r[0].data.io.minimum, 0x3f8);
	KT_EXPECT_EQ(r[0].data.io.address_length, 8);
	KT_EXPECT_EQ(r[1].type, ACPI_RESOURCE_TYPE_IRQ);
	KT_EXPECT_EQ(r[1].data.irq.interrupts[0], 4);
	KT_EXPECT_EQ(r[1].data.irq.triggering, 1);
	KT_EXPECT_EQ(r[2].type, ACPI_RESOURCE_TYPE_FIXED_MEMORY32);
	KT_EXPECT_EQ(r[2].data.fixed_memory32.address, 0xfed00000u);
	KT_EXPECT_EQ(r[3].type, ACPI_RESOURCE_TYPE_ADDRESS32);
	acpi_resource_address64 wide;
	KT_ASSERT_EQ(acpi_resource_to_address64(&seen.records[3], &wide), AE_OK);
	KT_EXPECT_EQ(wide.minimum, 0xe0000000ull);
	KT_EXPECT_EQ(wide.address_length, 0x10000000ull);
	KT_EXPECT_EQ(wide.info.mem.caching, 1);
	KT_EXPECT_EQ(acpi_resource_to_address64(&seen.records[0], &wide), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(r[4].type, ACPI_RESOURCE_TYPE_EXTENDED_IRQ);
	KT_EXPECT_EQ(r[4].data.extended_irq.interrupt_count, 3);
	KT_EXPECT_EQ(r[4].data.extended_irq.interrupts[2], 22u);
	KT_EXPECT_EQ(r[4].data.extended_irq.polarity, 1);
	KT_EXPECT_EQ(r[5].type, ACPI_RESOURCE_TYPE_GPIO);
	KT_EXPECT_EQ(r[5].data.gpio.pin_table_length, 1);
	// The strings a walk's records point to live until the walk returns:
	// checked here through the buffer form, which keeps them.
	Allocated crs;
	KT_ASSERT_EQ(acpi_get_current_resources(dev, &crs.buffer), AE_OK);
	const auto *records = static_cast<const struct acpi_resource *>(crs.buffer.pointer);
	KT_EXPECT_STREQ(records[4].data.extended_irq.resource_source.string_ptr, "\\KRS0.LNKA");
	KT_EXPECT_STREQ(records[5].data.gpio.resource_source.string_ptr, "\\_SB.GPO0");
	KT_EXPECT_EQ(records[5].data.gpio.pin_table[0], 4);
	KT_EXPECT_EQ(records[6].type, ACPI_RESOURCE_TYPE_END_TAG);

	// A caller's buffer too small is told the length it needs.
	struct acpi_resource small[2];
	struct acpi_buffer fixed = {sizeof(small), small};
	KT_EXPECT_EQ(acpi_get_current_resources(dev, &fixed), AE_BUFFER_OVERFLOW);
	KT_EXPECT_EQ(fixed.length, crs.buffer.length);
}

KTEST(acpi_kit_resources, possible_resources_keep_their_dependent_sets)
{
	TestBlock t("\\KRS0");
	build_devices(t.b());
	KT_ASSERT_EQ(t.load(), AE_OK);
	acpi_handle dev = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KRS0", &dev), AE_OK);
	Allocated prs;
	KT_ASSERT_EQ(acpi_get_possible_resources(dev, &prs.buffer), AE_OK);
	Seen seen = {};
	KT_ASSERT_EQ(acpi_walk_resource_buffer(&prs.buffer, remember, &seen), AE_OK);
	KT_ASSERT_EQ(seen.count, 5u);
	KT_EXPECT_EQ(seen.records[0].type, ACPI_RESOURCE_TYPE_START_DEPENDENT);
	KT_EXPECT_EQ(seen.records[0].data.start_dpf.descriptor_length, 1);
	KT_EXPECT_EQ(seen.records[1].data.irq.interrupt_count, 2);
	KT_EXPECT_EQ(seen.records[1].data.irq.shareable, 1);
	KT_EXPECT_EQ(seen.records[2].data.start_dpf.compatibility_priority, ACPI_ACCEPTABLE_CONFIGURATION);
	KT_EXPECT_EQ(seen.records[4].type, ACPI_RESOURCE_TYPE_END_DEPENDENT);
}

KTEST(acpi_kit_resources, records_reach_srs_as_a_template)
{
	TestBlock t("\\KRS0");
	build_devices(t.b());
	KT_ASSERT_EQ(t.load(), AE_OK);
	acpi_handle dev = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KRS0", &dev), AE_OK);
	// One IRQ (5, edge, high, exclusive) and the end tag, as the link
	// and PnP code hand them over.
	struct acpi_resource records[2];
	memset(records, 0, sizeof(records));
	records[0].type = ACPI_RESOURCE_TYPE_IRQ;
	records[0].length = sizeof(records[0]);
	records[0].data.irq.descriptor_length = 2;
	records[0].data.irq.triggering = 1;
	records[0].data.irq.interrupt_count = 1;
	records[0].data.irq.interrupts[0] = 5;
	records[1].type = ACPI_RESOURCE_TYPE_END_TAG;
	records[1].length = sizeof(records[1]);
	struct acpi_buffer in = {sizeof(records) + 1, records};
	KT_ASSERT_EQ(acpi_set_current_resources(dev, &in), AE_OK);
	// IRQNoFlags () {5}, EndTag: 22 20 00 79 00.
	KT_EXPECT_EQ(integer_of("\\KRS0.SRSL"), 5u);
	KT_EXPECT_EQ(integer_of("\\KRS0.SRSD"), 0x79002022u);

	// A record the template cannot hold is refused before _SRS runs.
	records[0].data.irq.interrupts[0] = 16;
	KT_EXPECT_EQ(acpi_set_current_resources(dev, &in), AE_AML_BAD_RESOURCE_VALUE);
	KT_EXPECT_EQ(integer_of("\\KRS0.SRSL"), 5u);
	KT_EXPECT_EQ(acpi_set_current_resources(dev, nullptr), AE_BAD_PARAMETER);
}

KTEST(acpi_kit_resources, routing_table_becomes_records)
{
	TestBlock t("\\KRS0");
	build_devices(t.b());
	KT_ASSERT_EQ(t.load(), AE_OK);
	acpi_handle dev = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KRS0", &dev), AE_OK);
	Allocated prt;
	KT_ASSERT_EQ(acpi_get_irq_routing_table(dev, &prt.buffer), AE_OK);
	const auto *bytes = static_cast<const u8 *>(prt.buffer.pointer);
	const auto *first = reinterpret_cast<const struct acpi_pci_routing_table *>(bytes);
	KT_EXPECT_EQ(first->address, 0x0001ffffull);
	KT_EXPECT_EQ(first->pin, 0u);
	KT_EXPECT_STREQ(first->source, "\\KRS0.LNKA");
	KT_ASSERT(first->length >= sizeof(*first) && first->length % 8 == 0);
	const auto *second = reinterpret_cast<const struct acpi_pci_routing_table *>(bytes + first->length);
	KT_EXPECT_EQ(second->pin, 3u);
	KT_EXPECT_EQ(second->source_index, 17u);
	KT_EXPECT_EQ(second->source[0], '\0');
	const auto *end = reinterpret_cast<const u32 *>(bytes + first->length + second->length);
	KT_EXPECT_EQ(*end, 0u);
	KT_EXPECT_EQ(first->length + second->length + 8, prt.buffer.length);
}

KTEST(acpi_kit_resources, malformed_templates_are_refused)
{
	TestBlock t("\\KRS0");
	build_devices(t.b());
	KT_ASSERT_EQ(t.load(), AE_OK);
	acpi_handle dev = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KRS1", &dev), AE_OK);
	Seen seen = {};
	KT_EXPECT_EQ(acpi_walk_resources(dev, "_CRS", remember, &seen), AE_AML_NO_RESOURCE_END_TAG);
	KT_EXPECT_EQ(acpi_walk_resources(dev, "_PRS", remember, &seen), AE_AML_BAD_RESOURCE_LENGTH);
	KT_EXPECT_EQ(acpi_walk_resources(dev, "_AEI", remember, &seen), AE_TYPE);
	KT_EXPECT_EQ(seen.count, 0u);
	KT_EXPECT_EQ(acpi_walk_resources(dev, "_STA", remember, &seen), AE_BAD_PARAMETER);
	Allocated prt;
	KT_EXPECT_EQ(acpi_get_irq_routing_table(dev, &prt.buffer), AE_AML_OPERAND_VALUE);
	acpi_handle other = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KRS0.LNKA", &other), AE_OK);
	KT_EXPECT_EQ(acpi_walk_resources(other, "_CRS", remember, &seen), AE_NOT_FOUND);
}

KTEST(acpi_kit_resources, connection_descriptor_becomes_one_record)
{
	u8 room[64];
	aml::Builder b(room, sizeof(room));
	const u16 pins[] = {3, 5};
	b.rs_gpio(1, 1, 0x01, 1, 0, 0, pins, 2, "\\_SB.GPO0");
	struct acpi_resource *r = nullptr;
	KT_ASSERT_EQ(acpi_buffer_to_resource(room, static_cast<u16>(b.length()), &r), AE_OK);
	KT_EXPECT_EQ(r->type, ACPI_RESOURCE_TYPE_GPIO);
	KT_EXPECT_EQ(r->data.gpio.io_restriction, ACPI_IO_RESTRICT_INPUT);
	KT_EXPECT_EQ(r->data.gpio.pin_table_length, 2);
	KT_EXPECT_EQ(r->data.gpio.pin_table[1], 5);
	KT_EXPECT_STREQ(r->data.gpio.resource_source.string_ptr, "\\_SB.GPO0");
	kfree(r);
	// Cut short: its pin table lies past the end.
	KT_EXPECT_EQ(acpi_buffer_to_resource(room, 24, &r), AE_AML_BAD_RESOURCE_LENGTH);
	KT_EXPECT_EQ(acpi_buffer_to_resource(room, 0, &r), AE_BAD_PARAMETER);
}

// QEMU's serial port and its interrupt link, both machines.
KTEST(acpi_kit_resources, qemu_devices_give_their_resources)
{
	acpi_handle com1 = nullptr;
	acpi_get_devices("PNP0501",
			 [](acpi_handle found, u32, void *context, void **) -> acpi_status {
				 *static_cast<acpi_handle *>(context) = found;
				 return AE_CTRL_TERMINATE;
			 },
			 &com1, nullptr);
	if (!com1)
		KT_SKIP("no serial port in the firmware's namespace");
	Seen seen = {};
	KT_ASSERT_EQ(acpi_walk_resources(com1, "_CRS", remember, &seen), AE_OK);
	bool io = false, irq = false;
	for (u32 i = 0; i < seen.count && i < 12; i++) {
		io |= seen.records[i].type == ACPI_RESOURCE_TYPE_IO && seen.records[i].data.io.minimum == 0x3f8;
		irq |= seen.records[i].type == ACPI_RESOURCE_TYPE_IRQ && seen.records[i].data.irq.interrupts[0] == 4;
	}
	KT_EXPECT(io);
	KT_EXPECT(irq);
	acpi_handle bridge = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0", &bridge), AE_OK);
	Allocated prt;
	KT_ASSERT_EQ(acpi_get_irq_routing_table(bridge, &prt.buffer), AE_OK);
	const auto *rec = static_cast<const struct acpi_pci_routing_table *>(prt.buffer.pointer);
	KT_EXPECT(rec->length >= sizeof(*rec));
	KT_EXPECT_EQ(rec->address & 0xffff, 0xffffull);
	KT_EXPECT(rec->source[0] == '\\' || rec->source[0] == '\0');
}

} // namespace
