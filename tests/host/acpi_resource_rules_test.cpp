// Resource templates to records and back, with the descriptor bytes
// written out; malformed templates refused without a read past them.
#include <acpi/aml_ktest.h>

#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "../../drivers/acpi/acpica/rsconvert_rules.h"

namespace {

using namespace acpi_rs_rules;

// A converted template in a buffer of its exact size.
struct Converted {
	acpi_status status;
	std::vector<u8> storage;
	const acpi_resource *records() const { return reinterpret_cast<const acpi_resource *>(storage.data()); }
	u32 count = 0;
};

Converted convert_template(const std::vector<u8> &aml)
{
	Converted c;
	Size size;
	c.status = measure(aml.data(), static_cast<u32>(aml.size()), &size);
	if (c.status != AE_OK)
		return c;
	// Exact size, so that ASan sees any write past it.
	c.storage.resize(size.total());
	c.status = convert(aml.data(), static_cast<u32>(aml.size()), size, c.storage.data());
	c.count = size.records;
	return c;
}

std::vector<u8> emit(void (*body)(aml::Builder &))
{
	u8 room[512];
	aml::Builder b(room, sizeof(room));
	body(b);
	b.rs_end_tag();
	return std::vector<u8>(room, room + b.length());
}

TEST(AcpiResourceRules, SerialPortTemplateBecomesIoAndIrq)
{
	// IO (Decode16, 0x3F8, 0x3F8, 0, 8) IRQNoFlags () { 4 } EndTag
	std::vector<u8> aml = {0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x00, 0x08, 0x22, 0x10, 0x00, 0x79, 0x00};
	Converted c = convert_template(aml);
	ASSERT_EQ(c.status, AE_OK);
	ASSERT_EQ(c.count, 2u);
	const acpi_resource *r = c.records();
	EXPECT_EQ(r[0].type, ACPI_RESOURCE_TYPE_IO);
	EXPECT_EQ(r[0].length, record_size);
	EXPECT_EQ(r[0].data.io.io_decode, ACPI_DECODE_16);
	EXPECT_EQ(r[0].data.io.minimum, 0x3f8);
	EXPECT_EQ(r[0].data.io.maximum, 0x3f8);
	EXPECT_EQ(r[0].data.io.address_length, 8);
	EXPECT_EQ(r[1].type, ACPI_RESOURCE_TYPE_IRQ);
	EXPECT_EQ(r[1].data.irq.interrupt_count, 1);
	EXPECT_EQ(r[1].data.irq.interrupts[0], 4);
	EXPECT_EQ(r[1].data.irq.triggering, 1); // edge
	EXPECT_EQ(r[1].data.irq.polarity, 0);
	EXPECT_EQ(r[2].type, ACPI_RESOURCE_TYPE_END_TAG);
}

TEST(AcpiResourceRules, MalformedTemplatesAreRefused)
{
	struct Case {
		const char *what;
		std::vector<u8> aml;
		acpi_status want;
	} cases[] = {
		{"no end tag", {0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x00, 0x08}, AE_AML_NO_RESOURCE_END_TAG},
		{"empty", {}, AE_AML_NO_RESOURCE_END_TAG},
		{"small descriptor past the end", {0x47, 0x01, 0xf8}, AE_AML_BAD_RESOURCE_LENGTH},
		{"large header cut", {0x86, 0x09}, AE_AML_BAD_RESOURCE_LENGTH},
		{"large length past the end", {0x86, 0xff, 0x00, 0x01, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
		{"IO of the wrong length", {0x46, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x00, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
		{"fixed memory of the wrong length", {0x86, 0x08, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0x79, 0x00},
		 AE_AML_BAD_RESOURCE_LENGTH},
		{"reserved small type", {0x10, 0x79, 0x00}, AE_AML_INVALID_RESOURCE_TYPE},
		{"reserved large type", {0x83, 0x00, 0x00, 0x79, 0x00}, AE_AML_INVALID_RESOURCE_TYPE},
		{"extended IRQ counting past its length", {0x89, 0x06, 0x00, 0x01, 0x02, 5, 0, 0, 0, 0x79, 0x00},
		 AE_AML_BAD_RESOURCE_LENGTH},
		{"extended IRQ with no interrupt", {0x89, 0x02, 0x00, 0x01, 0x00, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
		{"word address too short", {0x88, 0x05, 0x00, 1, 0, 0, 0, 0, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
		{"end tag of the wrong length", {0x7a, 0x00, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
		// A GPIO pin table offset beyond the descriptor.
		{"GPIO pin table outside",
		 {0x8c, 0x14, 0x00, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0, 0x17, 0, 0x17, 0, 0, 0, 0x79, 0x00},
		 AE_AML_BAD_RESOURCE_LENGTH},
		{"serial bus type data past its length",
		 {0x8e, 0x09, 0x00, 1, 0, 1, 2, 0, 0, 1, 0x20, 0x00, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
	};
	for (const Case &c : cases) {
		Size size;
		EXPECT_EQ(measure(c.aml.data(), static_cast<u32>(c.aml.size()), &size), c.want) << c.what;
	}
}

TEST(AcpiResourceRules, EveryDescriptorKindRoundTrips)
{
	const std::vector<u8> aml = emit([](aml::Builder &b) {
		b.rs_irq(0x0a00, 0, 1, 1);	  // IRQ (Level, ActiveLow, Shared) { 9, 11 }
		b.rs_irq_noflags(1u << 1);
		b.rs_dma(0x04, 1, true, 1);	  // DMA (TypeA, BusMaster, Transfer8_16) { 2 }
		b.rs_start_dependent(0, 1);
		b.rs_io(false, 0x378, 0x378, 8, 8);
		b.rs_start_dependent_nopri();
		b.rs_fixed_io(0x60, 1);
		b.rs_end_dependent();
		b.rs_fixed_dma(3, 5, 2);
		const u8 vendor[] = {1, 2, 3};
		b.rs_vendor_short(vendor, 3);
		b.rs_memory24(true, 0x0c00, 0x0cff, 1, 0x100);
		b.rs_memory32(false, 0xfec00000, 0xfec00fff, 4, 0x1000);
		b.rs_memory32_fixed(true, 0xfed00000, 0x400);
		b.rs_word_space(aml::rs::BusNumberRange, aml::rs::MinFixed | aml::rs::MaxFixed, 0, 0, 0, 0xff, 0, 0x100);
		b.rs_word_space(aml::rs::IoRange, aml::rs::MinFixed | aml::rs::MaxFixed, aml::rs::EntireRange, 0, 0x0d00,
				0xffff, 0, 0xf300, "\\_SB_.PCI0", 3);
		b.rs_dword_space(aml::rs::MemoryRange, aml::rs::MinFixed | aml::rs::MaxFixed,
				 aml::rs::ReadWrite | aml::rs::Cacheable, 0, 0x000a0000, 0x000bffff, 0, 0x20000);
		b.rs_qword_space(aml::rs::MemoryRange, aml::rs::MinFixed | aml::rs::MaxFixed,
				 aml::rs::ReadWrite | aml::rs::Prefetchable, 0, 0x100000000ull, 0x8ffffffffull, 0,
				 0x800000000ull);
		b.rs_extended_space(aml::rs::MemoryRange, aml::rs::Consumer, aml::rs::ReadWrite, 0, 0x1000, 0x1fff, 0,
				    0x1000, 0x8000000000000001ull);
		const u32 irqs[] = {16, 17, 18};
		b.rs_extended_irq(true, 0, 1, 1, irqs, 3, "\\_SB_.LNKA", 2, 1);
		b.rs_generic_register(1, 8, 0, 0xb2, 1);
		const u16 pins[] = {7, 9};
		b.rs_gpio(0, 1, 0x13, 1, 0, 50, pins, 2, "\\_SB.GPO0");
		b.rs_gpio(1, 1, 0x02, 2, 100, 0, pins, 1, "\\_SB.GPO0");
		b.rs_i2c(0x1c, 400000, false, "\\_SB.I2C0");
		b.rs_spi(1, 0x02, 8, 1, 0, 1000000, "\\_SB.SPI0");
		b.rs_uart(115200, 0x31, 64, 64, 0, 0xc0, "\\_SB.URT0");
		const u8 uuid[16] = {0xf9, 0xad, 0xe9, 0x69, 0x4f, 0x92, 0x5f, 0xab, 0xf6, 0x4a, 0x24, 0xd2, 0x01, 0x37, 0x0e, 0xad};
		const u8 data[4] = {0xaa, 0xbb, 0xcc, 0xdd};
		b.rs_vendor_long(2, uuid, data, 4);
	});
	Converted c = convert_template(aml);
	ASSERT_EQ(c.status, AE_OK);
	ASSERT_EQ(c.count, 26u);
	const acpi_resource *r = c.records();
	EXPECT_EQ(r[0].data.irq.interrupt_count, 2);
	EXPECT_EQ(r[0].data.irq.interrupts[1], 11);
	EXPECT_EQ(r[0].data.irq.triggering, 0);
	EXPECT_EQ(r[0].data.irq.polarity, 1);
	EXPECT_EQ(r[0].data.irq.shareable, 1);
	EXPECT_EQ(r[2].data.dma.channels[0], 2);
	EXPECT_EQ(r[2].data.dma.type, ACPI_TYPE_A);
	EXPECT_EQ(r[2].data.dma.bus_master, 1);
	EXPECT_EQ(r[5].data.start_dpf.compatibility_priority, ACPI_ACCEPTABLE_CONFIGURATION);
	EXPECT_EQ(r[9].data.vendor_typed.byte_length, 3);
	const auto &io_space = r[14].data.address16;
	EXPECT_EQ(io_space.resource_type, ACPI_IO_RANGE);
	EXPECT_EQ(io_space.info.io.range_type, 3);
	EXPECT_EQ(io_space.address_length, 0xf300);
	ASSERT_NE(io_space.resource_source.string_ptr, nullptr);
	EXPECT_STREQ(io_space.resource_source.string_ptr, "\\_SB_.PCI0");
	EXPECT_EQ(io_space.resource_source.index, 3);
	EXPECT_EQ(r[15].data.address32.info.mem.caching, 1);
	EXPECT_EQ(r[15].data.address32.info.mem.write_protect, ACPI_READ_WRITE_MEMORY);
	EXPECT_EQ(r[16].data.address64.minimum, 0x100000000ull);
	EXPECT_EQ(r[16].data.address64.info.mem.caching, 3);
	EXPECT_EQ(r[17].data.ext_address64.type_specific, 0x8000000000000001ull);
	const auto &x = r[18].data.extended_irq;
	EXPECT_EQ(x.interrupt_count, 3);
	EXPECT_EQ(x.interrupts[2], 18u);
	EXPECT_EQ(x.polarity, 1);
	EXPECT_EQ(x.wake_capable, 1);
	EXPECT_STREQ(x.resource_source.string_ptr, "\\_SB_.LNKA");
	EXPECT_EQ(r[19].data.generic_reg.address, 0xb2u);
	const auto &g = r[20].data.gpio;
	EXPECT_EQ(g.connection_type, ACPI_RESOURCE_GPIO_TYPE_INT);
	EXPECT_EQ(g.triggering, 1);
	EXPECT_EQ(g.polarity, 1);
	EXPECT_EQ(g.wake_capable, 1);
	EXPECT_EQ(g.debounce_timeout, 50);
	ASSERT_EQ(g.pin_table_length, 2);
	EXPECT_EQ(g.pin_table[1], 9);
	EXPECT_STREQ(g.resource_source.string_ptr, "\\_SB.GPO0");
	EXPECT_EQ(r[21].data.gpio.io_restriction, ACPI_IO_RESTRICT_OUTPUT);
	EXPECT_EQ(r[21].data.gpio.pin_config, 2);
	EXPECT_EQ(r[22].data.i2c_serial_bus.slave_address, 0x1c);
	EXPECT_EQ(r[22].data.i2c_serial_bus.connection_speed, 400000u);
	EXPECT_EQ(r[22].data.i2c_serial_bus.producer_consumer, ACPI_CONSUMER);
	EXPECT_EQ(r[23].data.spi_serial_bus.type, ACPI_RESOURCE_SERIAL_TYPE_SPI);
	EXPECT_EQ(r[23].data.spi_serial_bus.device_polarity, 1);
	EXPECT_EQ(r[23].data.spi_serial_bus.clock_phase, 1);
	EXPECT_EQ(r[23].data.spi_serial_bus.device_selection, 1);
	EXPECT_EQ(r[24].data.uart_serial_bus.default_baud_rate, 115200u);
	EXPECT_EQ(r[24].data.uart_serial_bus.data_bits, 3);
	EXPECT_EQ(r[24].data.uart_serial_bus.flow_control, 1);
	EXPECT_EQ(r[25].data.vendor_typed.byte_length, 21);
	EXPECT_EQ(r[25].data.vendor_typed.uuid_subtype, 2);
	EXPECT_EQ(r[25].data.vendor_typed.byte_data[3], 0xdd);

	// Back to AML: the same bytes.
	u32 needed = 0;
	EXPECT_EQ(encode(c.storage.data(), (c.count + 1) * record_size, nullptr, 0, &needed), AE_BUFFER_OVERFLOW);
	EXPECT_EQ(needed, aml.size());
	std::vector<u8> back(needed);
	ASSERT_EQ(encode(c.storage.data(), (c.count + 1) * record_size, back.data(), needed, &needed), AE_OK);
	EXPECT_EQ(back, aml);
}

// A path of 0xfffe characters.
char *long_source()
{
	static std::vector<char> path(0xffff, 'A');
	path.back() = '\0';
	return path.data();
}

TEST(AcpiResourceRules, EncodingRefusesWhatNoDescriptorHolds)
{
	struct Case {
		const char *what;
		void (*make)(acpi_resource &);
		acpi_status want;
	} cases[] = {
		{"IRQ above 15", [](acpi_resource &r) { r.type = ACPI_RESOURCE_TYPE_IRQ; r.data.irq.interrupt_count = 1; r.data.irq.interrupts[0] = 16; }, AE_AML_BAD_RESOURCE_VALUE},
		{"DMA channel above 7", [](acpi_resource &r) { r.type = ACPI_RESOURCE_TYPE_DMA; r.data.dma.channel_count = 1; r.data.dma.channels[0] = 8; }, AE_AML_BAD_RESOURCE_VALUE},
		{"extended IRQ with none", [](acpi_resource &r) { r.type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ; }, AE_AML_BAD_RESOURCE_VALUE},
		{"unknown type", [](acpi_resource &r) { r.type = 99; }, AE_AML_INVALID_RESOURCE_TYPE},
		// A resource source too long for a descriptor's 16-bit length.
		{"address with a long source", [](acpi_resource &r) { r.type = ACPI_RESOURCE_TYPE_ADDRESS64; r.data.address64.resource_source.string_ptr = long_source(); }, AE_AML_BAD_RESOURCE_VALUE},
		{"extended IRQ with a long source", [](acpi_resource &r) { r.type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ; r.data.extended_irq.interrupt_count = 1; r.data.extended_irq.resource_source.string_ptr = long_source(); }, AE_AML_BAD_RESOURCE_VALUE},
		{"I2C with a long source", [](acpi_resource &r) { r.type = ACPI_RESOURCE_TYPE_SERIAL_BUS; r.data.i2c_serial_bus.type = ACPI_RESOURCE_SERIAL_TYPE_I2C; r.data.i2c_serial_bus.resource_source.string_ptr = long_source(); }, AE_AML_BAD_RESOURCE_VALUE},
	};
	for (const Case &c : cases) {
		acpi_resource r = {};
		r.length = record_size;
		c.make(r);
		u32 needed;
		EXPECT_EQ(encode(reinterpret_cast<const u8 *>(&r), sizeof(r), nullptr, 0, &needed), c.want) << c.what;
	}
	// A record whose length runs past the buffer.
	acpi_resource r = {};
	r.type = ACPI_RESOURCE_TYPE_IO;
	r.length = 2 * record_size;
	u32 needed;
	EXPECT_EQ(encode(reinterpret_cast<const u8 *>(&r), sizeof(r), nullptr, 0, &needed), AE_AML_BAD_RESOURCE_LENGTH);
}

TEST(AcpiResourceRules, SetTemplateEncodesTheRecordsGivenBeforeTheEndTag)
{
	acpi_resource rec[3] = {};
	rec[0].type = ACPI_RESOURCE_TYPE_IRQ;
	rec[0].length = record_size;
	rec[0].data.irq.descriptor_length = 2;
	rec[0].data.irq.triggering = 1;
	rec[0].data.irq.interrupt_count = 1;
	rec[0].data.irq.interrupts[0] = 5;
	rec[1].type = ACPI_RESOURCE_TYPE_END_TAG;
	rec[1].length = record_size;
	rec[2].type = 99; // after the end tag: not read
	rec[2].length = record_size;
	u8 out[8];
	u32 needed = 0;
	ASSERT_EQ(encode(reinterpret_cast<const u8 *>(rec), sizeof(rec), out, sizeof(out), &needed), AE_OK);
	EXPECT_EQ(std::vector<u8>(out, out + needed), (std::vector<u8>{0x22, 0x20, 0x00, 0x79, 0x00}));
}

TEST(AcpiResourceRules, RoutingRecordsAreRoundedAndEnded)
{
	EXPECT_EQ(prt_record_length(0), 24u);
	EXPECT_EQ(prt_record_length(3), 24u);
	EXPECT_EQ(prt_record_length(4), 32u);
	EXPECT_EQ(prt_record_length(19), 40u);
	const PrtEntry entries[] = {
		{0x0001ffff, 0, "\\_SB_.PCI0.LNKA", 0},
		{0x0002ffff, 3, "", 17},
	};
	u32 needed = 0;
	EXPECT_EQ(write_prt(entries, 2, nullptr, 0, &needed), AE_BUFFER_OVERFLOW);
	ASSERT_EQ(needed, 40u + 24u + 8u);
	std::vector<u8> out(needed, 0xee);
	ASSERT_EQ(write_prt(entries, 2, out.data(), needed, &needed), AE_OK);
	auto *first = reinterpret_cast<const acpi_pci_routing_table *>(out.data());
	EXPECT_EQ(first->length, 40u);
	EXPECT_EQ(first->address, 0x0001ffffu);
	EXPECT_STREQ(first->source, "\\_SB_.PCI0.LNKA");
	auto *second = reinterpret_cast<const acpi_pci_routing_table *>(out.data() + 40);
	EXPECT_EQ(second->length, 24u);
	EXPECT_EQ(second->pin, 3u);
	EXPECT_EQ(second->source_index, 17u);
	EXPECT_EQ(second->source[0], '\0');
	EXPECT_EQ(*reinterpret_cast<const u32 *>(out.data() + 64), 0u);
}

} // namespace
