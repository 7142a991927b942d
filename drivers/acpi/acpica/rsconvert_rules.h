// Resource templates: the AML descriptors of a "_CRS", "_PRS" or "_AEI"
// buffer to records of struct acpi_resource and back, and the _PRT's
// routing records. Pure and bounded: every length a descriptor gives is
// checked against the buffer before a byte of it is read, and a template
// with no end tag is refused. Called by rsxface.cpp; host-tested.
//
// A converted template is one buffer: the records, each sizeof(struct
// acpi_resource) bytes, the last an end tag; then the strings and pin
// tables the records point to.
#pragma once

#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>
#include <acpi/actbl.h>

namespace acpi_rs_rules {

constexpr u32 record_size = sizeof(struct acpi_resource);

// Small descriptor item names (bits 6-3 of the tag).
enum class Small : u8 {
	Irq = 0x04,
	Dma = 0x05,
	StartDependent = 0x06,
	EndDependent = 0x07,
	Io = 0x08,
	FixedIo = 0x09,
	FixedDma = 0x0a,
	Vendor = 0x0e,
	EndTag = 0x0f,
};
// Large descriptor tags.
enum class Large : u8 {
	Memory24 = 0x81,
	GenericRegister = 0x82,
	Vendor = 0x84,
	Memory32 = 0x85,
	FixedMemory32 = 0x86,
	DWordAddress = 0x87,
	WordAddress = 0x88,
	ExtendedIrq = 0x89,
	QWordAddress = 0x8a,
	ExtendedAddress = 0x8b,
	Gpio = 0x8c,
	SerialBus = 0x8e,
};

inline u16 get16(const u8 *p)
{
	return static_cast<u16>(p[0] | p[1] << 8);
}
inline u32 get32(const u8 *p)
{
	return static_cast<u32>(get16(p)) | static_cast<u32>(get16(p + 2)) << 16;
}
inline u64 get64(const u8 *p)
{
	return static_cast<u64>(get32(p)) | static_cast<u64>(get32(p + 4)) << 32;
}

// One descriptor of a template: where it starts and its whole length
// (tag and length bytes included).
struct Descriptor {
	const u8 *bytes;
	u32 length;
	bool large;
	u8 item; // small: the item name; large: the tag
	// The descriptor's data, after its tag (and length).
	const u8 *data() const { return bytes + (large ? 3 : 1); }
	u32 data_length() const { return length - (large ? 3 : 1); }
};

// Calls f(Descriptor) for each descriptor before the end tag. A header
// or length that runs past the buffer is AE_AML_BAD_RESOURCE_LENGTH, a
// buffer without an end tag AE_AML_NO_RESOURCE_END_TAG; f's failure ends
// the walk with it.
template <typename F>
acpi_status for_each_descriptor(const u8 *aml, u32 length, F &&f)
{
	u32 at = 0;
	while (at < length) {
		const u8 tag = aml[at];
		Descriptor d;
		d.bytes = aml + at;
		if (tag & 0x80) {
			if (length - at < 3)
				return AE_AML_BAD_RESOURCE_LENGTH;
			d.large = true;
			d.item = tag;
			d.length = 3u + get16(aml + at + 1);
		} else {
			d.large = false;
			d.item = static_cast<u8>((tag >> 3) & 0x0f);
			d.length = 1u + (tag & 0x07);
		}
		if (d.length > length - at)
			return AE_AML_BAD_RESOURCE_LENGTH;
		if (!d.large && d.item == static_cast<u8>(Small::EndTag)) {
			if (d.length != 2)
				return AE_AML_BAD_RESOURCE_LENGTH;
			return AE_OK;
		}
		if (acpi_status status = f(d); status != AE_OK)
			return status;
		at += d.length;
	}
	return AE_AML_NO_RESOURCE_END_TAG;
}

// Room for the strings and tables records point to. With no base it only
// counts what would be taken.
class Arena {
public:
	Arena(u8 *base, u32 capacity) : base_(base), cap_(capacity) {}
	// n bytes aligned to align; null when counting or when out of room.
	void *take(u32 n, u32 align)
	{
		u32 at = (used_ + align - 1) & ~(align - 1);
		if (at < used_ || n > 0xffffffffu - at) {
			overflow_ = true;
			return nullptr;
		}
		used_ = at + n;
		if (!base_)
			return nullptr;
		if (used_ > cap_) {
			overflow_ = true;
			return nullptr;
		}
		return base_ + at;
	}
	u32 used() const { return used_; }
	bool overflowed() const { return overflow_; }
	bool counting() const { return base_ == nullptr; }

private:
	u8 *base_;
	u32 cap_;
	u32 used_ = 0;
	bool overflow_ = false;
};

// A resource source: an index byte then a NUL-terminated path, both
// optional, in [p, end). The path is copied into the arena with its NUL
// (a path the firmware forgot to end is ended at the descriptor's end).
inline void decode_source(const u8 *p, const u8 *end, bool with_index, struct acpi_resource_source *out, Arena &arena)
{
	if (out)
		*out = {};
	if (with_index) {
		if (p >= end)
			return;
		if (out)
			out->index = *p;
		++p;
	}
	if (p >= end)
		return;
	u32 n = 0;
	while (p + n < end && p[n])
		++n;
	if (n == 0)
		return;
	auto *text = static_cast<char *>(arena.take(n + 1, 1));
	if (text) {
		for (u32 i = 0; i < n; ++i)
			text[i] = static_cast<char>(p[i]);
		text[n] = '\0';
	}
	if (out) {
		out->string_length = static_cast<u16>(n + 1 > 0xffff ? 0xffff : n + 1);
		out->string_ptr = text;
	}
}

// The general and type-specific flags of an address-space descriptor.
template <typename Word>
void decode_address_flags(const u8 *data, acpi_resource_address_form<Word> &a)
{
	a.resource_type = data[0];
	const u8 general = data[1];
	a.producer_consumer = general & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
	a.decode = (general >> 1) & 1;
	a.min_address_fixed = (general >> 2) & 1;
	a.max_address_fixed = (general >> 3) & 1;
	const u8 specific = data[2];
	a.info = {};
	if (a.resource_type == ACPI_MEMORY_RANGE) {
		a.info.mem.write_protect = specific & 1;
		a.info.mem.caching = (specific >> 1) & 3;
		a.info.mem.range_type = (specific >> 3) & 3;
		a.info.mem.translation = (specific >> 5) & 1;
	} else if (a.resource_type == ACPI_IO_RANGE) {
		a.info.io.range_type = specific & 3;
		a.info.io.translation = (specific >> 4) & 1;
		a.info.io.translation_type = (specific >> 5) & 1;
	} else {
		a.info.type_specific[0] = specific;
	}
}

template <typename Word>
u8 encode_address_general(const acpi_resource_address_form<Word> &a)
{
	return static_cast<u8>((a.producer_consumer == ACPI_CONSUMER ? 1 : 0) | (a.decode & 1) << 1 |
			       (a.min_address_fixed & 1) << 2 | (a.max_address_fixed & 1) << 3);
}

template <typename Word>
u8 encode_address_specific(const acpi_resource_address_form<Word> &a)
{
	if (a.resource_type == ACPI_MEMORY_RANGE)
		return static_cast<u8>((a.info.mem.write_protect & 1) | (a.info.mem.caching & 3) << 1 |
				       (a.info.mem.range_type & 3) << 3 | (a.info.mem.translation & 1) << 5);
	if (a.resource_type == ACPI_IO_RANGE)
		return static_cast<u8>((a.info.io.range_type & 3) | (a.info.io.translation & 1) << 4 |
				       (a.info.io.translation_type & 1) << 5);
	return a.info.type_specific[0];
}

template <typename Word>
Word get_word(const u8 *p)
{
	if constexpr (sizeof(Word) == 2)
		return get16(p);
	else if constexpr (sizeof(Word) == 4)
		return get32(p);
	else
		return get64(p);
}

// Word/DWord/QWord address spaces: flags, five numbers, an optional
// resource source.
template <typename Word>
acpi_status decode_address(const Descriptor &d, acpi_resource_address_form<Word> *a, Arena &arena)
{
	constexpr u32 fixed = 3 + 5 * sizeof(Word);
	if (d.data_length() < fixed)
		return AE_AML_BAD_RESOURCE_LENGTH;
	const u8 *p = d.data();
	acpi_resource_address_form<Word> tmp = {};
	decode_address_flags(p, tmp);
	tmp.granularity = get_word<Word>(p + 3);
	tmp.minimum = get_word<Word>(p + 3 + sizeof(Word));
	tmp.maximum = get_word<Word>(p + 3 + 2 * sizeof(Word));
	tmp.translation_offset = get_word<Word>(p + 3 + 3 * sizeof(Word));
	tmp.address_length = get_word<Word>(p + 3 + 4 * sizeof(Word));
	decode_source(p + fixed, d.bytes + d.length, true, a ? &tmp.resource_source : nullptr, arena);
	if (a)
		*a = tmp;
	return AE_OK;
}

// Long vendor data: a sub-type, a 16-byte identity, the data (of which
// the first bytes are kept).
inline acpi_status decode_vendor_long(const Descriptor &d, struct acpi_resource &r)
{
	const u8 *p = d.data();
	const u32 n = d.data_length();
	r.type = ACPI_RESOURCE_TYPE_VENDOR;
	auto &v = r.data.vendor_typed;
	if (n < 8)
		return AE_AML_BAD_RESOURCE_LENGTH;
	v.byte_length = static_cast<u16>(n);
	v.uuid_subtype = p[0];
	for (u32 i = 0; i < 16 && 1 + i < n; ++i)
		v.uuid[i] = p[1 + i];
	for (u32 i = 0; i < ACPI_VENDOR_DATA_KEPT && 17 + i < n; ++i)
		v.byte_data[i] = p[17 + i];
	return AE_OK;
}

inline acpi_status decode_extended_address(const Descriptor &d, struct acpi_resource &r)
{
	const u8 *p = d.data();
	const u32 n = d.data_length();
	if (n < 53)
		return AE_AML_BAD_RESOURCE_LENGTH;
	r.type = ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64;
	auto &a = r.data.ext_address64.address;
	decode_address_flags(p, a);
	// p[3] is the descriptor's revision, p[4] reserved.
	a.granularity = get64(p + 5);
	a.minimum = get64(p + 13);
	a.maximum = get64(p + 21);
	a.translation_offset = get64(p + 29);
	a.address_length = get64(p + 37);
	r.data.ext_address64.type_specific = get64(p + 45);
	return AE_OK;
}

inline acpi_status decode_extended_irq(const Descriptor &d, struct acpi_resource &r, Arena &arena)
{
	const u8 *p = d.data();
	const u32 n = d.data_length();
	const u8 *end = d.bytes + d.length;
	if (n < 2)
		return AE_AML_BAD_RESOURCE_LENGTH;
	const u32 count = p[1];
	if (count == 0 || 2 + 4 * count > n)
		return AE_AML_BAD_RESOURCE_LENGTH;
	r.type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
	auto &x = r.data.extended_irq;
	x.producer_consumer = p[0] & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
	x.triggering = (p[0] >> 1) & 1;
	x.polarity = (p[0] >> 2) & 1;
	x.shareable = (p[0] >> 3) & 1;
	x.wake_capable = (p[0] >> 4) & 1;
	// The record keeps the first interrupts a long list gives.
	x.interrupt_count = static_cast<u8>(count < ACPI_EXTENDED_IRQ_MAX_INTERRUPTS
						    ? count
						    : ACPI_EXTENDED_IRQ_MAX_INTERRUPTS);
	for (u32 i = 0; i < x.interrupt_count; ++i)
		x.interrupts[i] = get32(p + 2 + 4 * i);
	decode_source(p + 2 + 4 * count, end, true, &x.resource_source, arena);
	return AE_OK;
}

inline acpi_status decode_gpio(const Descriptor &d, struct acpi_resource &r, Arena &arena)
{
	const u8 *p = d.data();
	const u32 n = d.data_length();
	const u8 *end = d.bytes + d.length;
	// Fixed part: revision .. vendor length, 20 bytes.
	if (n < 20)
		return AE_AML_BAD_RESOURCE_LENGTH;
	const u16 pin_offset = get16(p + 11);
	const u16 source_offset = get16(p + 14);
	const u16 vendor_offset = get16(p + 16);
	const u16 vendor_length = get16(p + 18);
	// Offsets count from the tag; each part lies inside the
	// descriptor and after the one before it.
	if (pin_offset < 23 || source_offset < pin_offset || source_offset > d.length ||
	    ((source_offset - pin_offset) & 1))
		return AE_AML_BAD_RESOURCE_LENGTH;
	if (vendor_length && (vendor_offset < source_offset || vendor_offset > d.length ||
			      vendor_length > d.length - vendor_offset))
		return AE_AML_BAD_RESOURCE_LENGTH;
	r.type = ACPI_RESOURCE_TYPE_GPIO;
	auto &g = r.data.gpio;
	g.connection_type = p[1];
	const u16 general = get16(p + 2);
	const u16 flags = get16(p + 4);
	g.producer_consumer = general & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
	if (g.connection_type == ACPI_RESOURCE_GPIO_TYPE_INT) {
		g.triggering = flags & 1;
		g.polarity = (flags >> 1) & 3;
		g.wake_capable = (flags >> 4) & 1;
	} else {
		g.io_restriction = flags & 3;
	}
	g.shareable = (flags >> 3) & 1;
	g.pin_config = p[6];
	g.drive_strength = get16(p + 7);
	g.debounce_timeout = get16(p + 9);
	g.pin_table_length = static_cast<u16>((source_offset - pin_offset) / 2);
	auto *pins = static_cast<u16 *>(arena.take(2u * g.pin_table_length, 2));
	if (pins)
		for (u32 i = 0; i < g.pin_table_length; ++i)
			pins[i] = get16(d.bytes + pin_offset + 2 * i);
	g.pin_table = pins;
	const u8 *source_end = vendor_length ? d.bytes + vendor_offset : end;
	decode_source(d.bytes + source_offset, source_end, false, &g.resource_source, arena);
	g.resource_source.index = p[13];
	if (vendor_length) {
		auto *vendor = static_cast<u8 *>(arena.take(vendor_length, 1));
		if (vendor)
			for (u32 i = 0; i < vendor_length; ++i)
				vendor[i] = d.bytes[vendor_offset + i];
		g.vendor_length = vendor_length;
		g.vendor_data = vendor;
	}
	return AE_OK;
}

inline acpi_status decode_serial_bus(const Descriptor &d, struct acpi_resource &r, Arena &arena)
{
	const u8 *p = d.data();
	const u32 n = d.data_length();
	const u8 *end = d.bytes + d.length;
	// revision, source index, type, general flags, type flags (2),
	// type revision, type data length (2): 9 bytes.
	if (n < 9)
		return AE_AML_BAD_RESOURCE_LENGTH;
	const u16 type_length = get16(p + 7);
	if (9u + type_length > n)
		return AE_AML_BAD_RESOURCE_LENGTH;
	const u8 bus = p[2];
	const u8 general = p[3];
	const u16 type_flags = get16(p + 4);
	const u8 *t = p + 9;
	const u8 *source = t + type_length;
	const u8 producer_consumer = general & 2 ? ACPI_CONSUMER : ACPI_PRODUCER;
	const u8 slave_mode = general & 1;
	r.type = ACPI_RESOURCE_TYPE_SERIAL_BUS;
	if (bus == ACPI_RESOURCE_SERIAL_TYPE_I2C) {
		if (type_length < 6)
			return AE_AML_BAD_RESOURCE_LENGTH;
		auto &s = r.data.i2c_serial_bus;
		s.type = bus;
		s.producer_consumer = producer_consumer;
		s.slave_mode = slave_mode;
		s.access_mode = type_flags & 1;
		s.connection_speed = get32(t);
		s.slave_address = get16(t + 4);
		decode_source(source, end, false, &s.resource_source, arena);
		s.resource_source.index = p[1];
	} else if (bus == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
		if (type_length < 9)
			return AE_AML_BAD_RESOURCE_LENGTH;
		auto &s = r.data.spi_serial_bus;
		s.type = bus;
		s.producer_consumer = producer_consumer;
		s.slave_mode = slave_mode;
		s.wire_mode = type_flags & 1;
		s.device_polarity = (type_flags >> 1) & 1;
		s.connection_speed = get32(t);
		s.data_bit_length = t[4];
		s.clock_phase = t[5];
		s.clock_polarity = t[6];
		s.device_selection = get16(t + 7);
		decode_source(source, end, false, &s.resource_source, arena);
		s.resource_source.index = p[1];
	} else if (bus == ACPI_RESOURCE_SERIAL_TYPE_UART) {
		if (type_length < 10)
			return AE_AML_BAD_RESOURCE_LENGTH;
		auto &s = r.data.uart_serial_bus;
		s.type = bus;
		s.producer_consumer = producer_consumer;
		s.slave_mode = slave_mode;
		s.flow_control = type_flags & 3;
		s.stop_bits = (type_flags >> 2) & 3;
		s.data_bits = (type_flags >> 4) & 7;
		s.endian = (type_flags >> 7) & 1;
		s.default_baud_rate = get32(t);
		s.rx_fifo_size = get16(t + 4);
		s.tx_fifo_size = get16(t + 6);
		s.parity = t[8];
		s.lines_enabled = t[9];
		decode_source(source, end, false, &s.resource_source, arena);
		s.resource_source.index = p[1];
	} else {
		// A bus kind this kit does not know: the record says which.
		r.data.common_serial_bus.type = bus;
	}
	return AE_OK;
}

// The small descriptors.
inline acpi_status decode_small(const Descriptor &d, struct acpi_resource &r)
{
	const u8 *p = d.data();
	const u32 n = d.data_length();
	switch (static_cast<Small>(d.item)) {
	case Small::Irq: {
		if (n != 2 && n != 3)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_IRQ;
		auto &irq = r.data.irq;
		irq.descriptor_length = static_cast<u8>(n);
		const u16 mask = get16(p);
		for (u8 i = 0; i < 16; ++i)
			if (mask & (1u << i))
				irq.interrupts[irq.interrupt_count++] = i;
		// Without the flags byte: edge, active high, exclusive.
		const u8 flags = n == 3 ? p[2] : 0x01;
		irq.triggering = flags & 1;
		irq.polarity = (flags >> 3) & 1;
		irq.shareable = (flags >> 4) & 1;
		irq.wake_capable = (flags >> 5) & 1;
		break;
	}
	case Small::Dma: {
		if (n != 2)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_DMA;
		auto &dma = r.data.dma;
		for (u8 i = 0; i < 8; ++i)
			if (p[0] & (1u << i))
				dma.channels[dma.channel_count++] = i;
		dma.transfer = p[1] & 3;
		dma.bus_master = (p[1] >> 2) & 1;
		dma.type = (p[1] >> 5) & 3;
		break;
	}
	case Small::StartDependent:
		if (n > 1)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_START_DEPENDENT;
		r.data.start_dpf.descriptor_length = static_cast<u8>(n);
		// Without a priority byte the set is acceptable on both counts.
		r.data.start_dpf.compatibility_priority = n ? p[0] & 3 : ACPI_ACCEPTABLE_CONFIGURATION;
		r.data.start_dpf.performance_robustness = n ? (p[0] >> 2) & 3 : ACPI_ACCEPTABLE_CONFIGURATION;
		break;
	case Small::EndDependent:
		if (n != 0)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_END_DEPENDENT;
		break;
	case Small::Io:
		if (n != 7)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_IO;
		r.data.io.io_decode = p[0] & 1;
		r.data.io.minimum = get16(p + 1);
		r.data.io.maximum = get16(p + 3);
		r.data.io.alignment = p[5];
		r.data.io.address_length = p[6];
		break;
	case Small::FixedIo:
		if (n != 3)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_FIXED_IO;
		r.data.fixed_io.address = get16(p) & 0x3ff;
		r.data.fixed_io.address_length = p[2];
		break;
	case Small::FixedDma:
		if (n != 5)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_FIXED_DMA;
		r.data.fixed_dma.request_lines = get16(p);
		r.data.fixed_dma.channels = get16(p + 2);
		r.data.fixed_dma.width = p[4];
		break;
	case Small::Vendor: {
		if (n == 0)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_VENDOR;
		auto &v = r.data.vendor_typed;
		v.byte_length = static_cast<u16>(n);
		for (u32 i = 0; i < n; ++i)
			v.byte_data[i] = p[i];
		break;
	}
	default:
		return AE_AML_INVALID_RESOURCE_TYPE;
	}
	return AE_OK;
}

// The large descriptors; the address spaces, GPIO and serial buses
// carry resource sources and tables into the arena.
inline acpi_status decode_large(const Descriptor &d, struct acpi_resource &r, Arena &arena)
{
	const u8 *p = d.data();
	const u32 n = d.data_length();
	switch (static_cast<Large>(d.item)) {
	case Large::Memory24:
		if (n != 9)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_MEMORY24;
		r.data.memory24.write_protect = p[0] & 1;
		r.data.memory24.minimum = get16(p + 1);
		r.data.memory24.maximum = get16(p + 3);
		r.data.memory24.alignment = get16(p + 5);
		r.data.memory24.address_length = get16(p + 7);
		break;
	case Large::GenericRegister:
		if (n != 12)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER;
		r.data.generic_reg.space_id = p[0];
		r.data.generic_reg.bit_width = p[1];
		r.data.generic_reg.bit_offset = p[2];
		r.data.generic_reg.access_size = p[3];
		r.data.generic_reg.address = get64(p + 4);
		break;
	case Large::Vendor:
		return decode_vendor_long(d, r);
	case Large::Memory32:
		if (n != 17)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_MEMORY32;
		r.data.memory32.write_protect = p[0] & 1;
		r.data.memory32.minimum = get32(p + 1);
		r.data.memory32.maximum = get32(p + 5);
		r.data.memory32.alignment = get32(p + 9);
		r.data.memory32.address_length = get32(p + 13);
		break;
	case Large::FixedMemory32:
		if (n != 9)
			return AE_AML_BAD_RESOURCE_LENGTH;
		r.type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
		r.data.fixed_memory32.write_protect = p[0] & 1;
		r.data.fixed_memory32.address = get32(p + 1);
		r.data.fixed_memory32.address_length = get32(p + 5);
		break;
	case Large::WordAddress:
		r.type = ACPI_RESOURCE_TYPE_ADDRESS16;
		if (acpi_status s = decode_address<u16>(d, &r.data.address16, arena); s != AE_OK)
			return s;
		break;
	case Large::DWordAddress:
		r.type = ACPI_RESOURCE_TYPE_ADDRESS32;
		if (acpi_status s = decode_address<u32>(d, &r.data.address32, arena); s != AE_OK)
			return s;
		break;
	case Large::QWordAddress:
		r.type = ACPI_RESOURCE_TYPE_ADDRESS64;
		if (acpi_status s = decode_address<u64>(d, &r.data.address64, arena); s != AE_OK)
			return s;
		break;
	case Large::ExtendedAddress:
		return decode_extended_address(d, r);
	case Large::ExtendedIrq:
		return decode_extended_irq(d, r, arena);
	case Large::Gpio:
		return decode_gpio(d, r, arena);
	case Large::SerialBus:
		return decode_serial_bus(d, r, arena);
	default:
		return AE_AML_INVALID_RESOURCE_TYPE;
	}
	return AE_OK;
}

// Converts one descriptor into *r (or, with r null, only checks it and
// counts its arena bytes).
inline acpi_status decode_descriptor(const Descriptor &d, struct acpi_resource *r, Arena &arena)
{
	struct acpi_resource tmp = {};
	tmp.length = record_size;
	const acpi_status status = d.large ? decode_large(d, tmp, arena) : decode_small(d, tmp);
	if (status != AE_OK)
		return status;
	if (r)
		*r = tmp;
	return AE_OK;
}

// The bytes a converted template takes: the records (one more for the
// end tag) and the arena after them.
struct Size {
	u32 records;
	u32 arena;
	u32 total() const { return (records + 1) * record_size + arena; }
};

// Checks a template and measures its conversion.
inline acpi_status measure(const u8 *aml, u32 length, Size *out)
{
	Size size = {0, 0};
	Arena arena(nullptr, 0);
	acpi_status status = for_each_descriptor(aml, length, [&](const Descriptor &d) {
		++size.records;
		return decode_descriptor(d, nullptr, arena);
	});
	if (status != AE_OK)
		return status;
	if (arena.overflowed() || size.records > (0x7fffffffu / record_size) - 2)
		return AE_AML_BAD_RESOURCE_LENGTH;
	size.arena = arena.used();
	*out = size;
	return AE_OK;
}

// Converts a template measured as size into out (size.total() bytes,
// aligned for the records).
inline acpi_status convert(const u8 *aml, u32 length, const Size &size, u8 *out)
{
	auto *records = reinterpret_cast<struct acpi_resource *>(out);
	const u32 records_bytes = (size.records + 1) * record_size;
	Arena arena(out + records_bytes, size.arena);
	u32 i = 0;
	acpi_status status = for_each_descriptor(aml, length, [&](const Descriptor &d) {
		if (i >= size.records)
			return AE_AML_BAD_RESOURCE_LENGTH;
		return decode_descriptor(d, &records[i++], arena);
	});
	if (status != AE_OK)
		return status;
	if (arena.overflowed() || i != size.records)
		return AE_AML_BAD_RESOURCE_LENGTH;
	records[i] = {};
	records[i].type = ACPI_RESOURCE_TYPE_END_TAG;
	records[i].length = record_size;
	return AE_OK;
}

// ---- Records to AML ----

// Appends bytes up to its capacity; with no buffer it only counts.
class Writer {
public:
	Writer(u8 *out, u32 capacity) : out_(out), cap_(capacity) {}
	void byte(u8 v)
	{
		if (out_ && len_ < cap_)
			out_[len_] = v;
		else if (out_)
			overflow_ = true;
		++len_;
	}
	void word(u16 v)
	{
		byte(static_cast<u8>(v));
		byte(static_cast<u8>(v >> 8));
	}
	void dword(u32 v)
	{
		word(static_cast<u16>(v));
		word(static_cast<u16>(v >> 16));
	}
	void qword(u64 v)
	{
		dword(static_cast<u32>(v));
		dword(static_cast<u32>(v >> 32));
	}
	template <typename Word>
	void put(Word v)
	{
		if constexpr (sizeof(Word) == 2)
			word(v);
		else if constexpr (sizeof(Word) == 4)
			dword(v);
		else
			qword(v);
	}
	// Fills in a large descriptor's length once its body is written; a
	// body past the 16-bit length field makes the record unholdable.
	void patch_length(u32 tag_at)
	{
		const u32 n = len_ - tag_at - 3;
		if (n > 0xffff)
			too_long_ = true;
		if (out_ && tag_at + 2 < cap_) {
			out_[tag_at + 1] = static_cast<u8>(n);
			out_[tag_at + 2] = static_cast<u8>(n >> 8);
		}
	}
	u32 length() const { return len_; }
	bool overflowed() const { return overflow_; }
	bool too_long() const { return too_long_; }

private:
	u8 *out_;
	u32 cap_;
	u32 len_ = 0;
	bool overflow_ = false;
	bool too_long_ = false;
};

inline u32 string_length(const char *s, u32 limit)
{
	u32 n = 0;
	while (s && n < limit && s[n])
		++n;
	return n;
}

inline void encode_source(Writer &w, const struct acpi_resource_source &s, bool with_index)
{
	const u32 n = string_length(s.string_ptr, s.string_length ? s.string_length : 0xffff);
	if (!n)
		return;
	if (with_index)
		w.byte(s.index);
	for (u32 i = 0; i < n; ++i)
		w.byte(static_cast<u8>(s.string_ptr[i]));
	w.byte(0);
}

template <typename Word>
void encode_address(Writer &w, u8 tag, const acpi_resource_address_form<Word> &a)
{
	const u32 at = w.length();
	w.byte(tag);
	w.word(0);
	w.byte(a.resource_type);
	w.byte(encode_address_general(a));
	w.byte(encode_address_specific(a));
	w.put<Word>(a.granularity);
	w.put<Word>(a.minimum);
	w.put<Word>(a.maximum);
	w.put<Word>(a.translation_offset);
	w.put<Word>(a.address_length);
	encode_source(w, a.resource_source, true);
	w.patch_length(at);
}

// One record as its descriptor. AE_AML_INVALID_RESOURCE_TYPE for a type
inline acpi_status encode_irq(Writer &w, const struct acpi_resource &r)
{
	const auto &irq = r.data.irq;
	u16 mask = 0;
	for (u32 i = 0; i < irq.interrupt_count && i < ACPI_IRQ_MAX_INTERRUPTS; ++i) {
		if (irq.interrupts[i] > 15)
			return AE_AML_BAD_RESOURCE_VALUE;
		mask = static_cast<u16>(mask | 1u << irq.interrupts[i]);
	}
	const u8 flags = static_cast<u8>((irq.triggering & 1) | (irq.polarity & 1) << 3 |
					 (irq.shareable & 1) << 4 | (irq.wake_capable & 1) << 5);
	// The short form means edge, active high, exclusive.
	const bool short_form = irq.descriptor_length == 2 && flags == 0x01;
	w.byte(short_form ? 0x22 : 0x23);
	w.word(mask);
	if (!short_form)
		w.byte(flags);
	return AE_OK;
}

inline acpi_status encode_dma(Writer &w, const struct acpi_resource &r)
{
	const auto &dma = r.data.dma;
	u8 mask = 0;
	for (u32 i = 0; i < dma.channel_count && i < 8; ++i) {
		if (dma.channels[i] > 7)
			return AE_AML_BAD_RESOURCE_VALUE;
		mask = static_cast<u8>(mask | 1u << dma.channels[i]);
	}
	w.byte(0x2a);
	w.byte(mask);
	w.byte(static_cast<u8>((dma.transfer & 3) | (dma.bus_master & 1) << 2 | (dma.type & 3) << 5));
	return AE_OK;
}

// Short vendor data up to seven bytes, the long form beyond.
inline acpi_status encode_vendor(Writer &w, const struct acpi_resource &r)
{
	const auto &v = r.data.vendor_typed;
	if (v.byte_length == 0)
		return AE_AML_BAD_RESOURCE_VALUE;
	if (v.byte_length <= 7) {
		w.byte(static_cast<u8>(0x70 | v.byte_length));
		for (u32 i = 0; i < v.byte_length; ++i)
			w.byte(v.byte_data[i]);
		return AE_OK;
	}
	// Only the kept data can be written back.
	if (v.byte_length < 17 || v.byte_length > 17 + ACPI_VENDOR_DATA_KEPT)
		return AE_AML_BAD_RESOURCE_VALUE;
	w.byte(0x84);
	w.word(v.byte_length);
	w.byte(v.uuid_subtype);
	for (u8 b : v.uuid)
		w.byte(b);
	for (u32 i = 0; i + 17 < v.byte_length; ++i)
		w.byte(v.byte_data[i]);
	return AE_OK;
}

inline acpi_status encode_extended_irq(Writer &w, const struct acpi_resource &r)
{
	const auto &x = r.data.extended_irq;
	if (x.interrupt_count == 0 || x.interrupt_count > ACPI_EXTENDED_IRQ_MAX_INTERRUPTS)
		return AE_AML_BAD_RESOURCE_VALUE;
	const u32 at = w.length();
	w.byte(0x89);
	w.word(0);
	w.byte(static_cast<u8>((x.producer_consumer == ACPI_CONSUMER ? 1 : 0) | (x.triggering & 1) << 1 |
			       (x.polarity & 1) << 2 | (x.shareable & 1) << 3 | (x.wake_capable & 1) << 4));
	w.byte(x.interrupt_count);
	for (u32 i = 0; i < x.interrupt_count; ++i)
		w.dword(x.interrupts[i]);
	encode_source(w, x.resource_source, true);
	w.patch_length(at);
	return AE_OK;
}

inline acpi_status encode_gpio(Writer &w, const struct acpi_resource &r)
{
	const auto &g = r.data.gpio;
	if (g.pin_table_length && !g.pin_table)
		return AE_AML_BAD_RESOURCE_VALUE;
	const u32 source_len = string_length(g.resource_source.string_ptr, 0xffff);
	const u32 pin_offset = 23;
	const u32 source_offset = pin_offset + 2u * g.pin_table_length;
	const u32 vendor_offset = source_offset + (source_len ? source_len + 1 : 0);
	const u32 total = vendor_offset + (g.vendor_data ? g.vendor_length : 0);
	if (total > 0xffff)
		return AE_AML_BAD_RESOURCE_VALUE;
	const u16 flags = g.connection_type == ACPI_RESOURCE_GPIO_TYPE_INT
				  ? static_cast<u16>((g.triggering & 1) | (g.polarity & 3) << 1 |
						     (g.shareable & 1) << 3 | (g.wake_capable & 1) << 4)
				  : static_cast<u16>((g.io_restriction & 3) | (g.shareable & 1) << 3);
	w.byte(0x8c);
	w.word(static_cast<u16>(total - 3));
	w.byte(1); // revision
	w.byte(g.connection_type);
	w.word(g.producer_consumer == ACPI_CONSUMER ? 1 : 0);
	w.word(flags);
	w.byte(g.pin_config);
	w.word(g.drive_strength);
	w.word(g.debounce_timeout);
	w.word(static_cast<u16>(pin_offset));
	w.byte(g.resource_source.index);
	w.word(static_cast<u16>(source_offset));
	w.word(static_cast<u16>(vendor_offset));
	w.word(g.vendor_data ? g.vendor_length : 0);
	for (u32 i = 0; i < g.pin_table_length; ++i)
		w.word(g.pin_table[i]);
	if (source_len) {
		for (u32 i = 0; i < source_len; ++i)
			w.byte(static_cast<u8>(g.resource_source.string_ptr[i]));
		w.byte(0);
	}
	if (g.vendor_data)
		for (u32 i = 0; i < g.vendor_length; ++i)
			w.byte(g.vendor_data[i]);
	return AE_OK;
}

// I2C, SPI and UART: the common head, then the bus's own fields.
inline acpi_status encode_serial_bus(Writer &w, const struct acpi_resource &r)
{
	const u8 bus = r.data.common_serial_bus.type;
	const u32 at = w.length();
	auto head = [&](u8 producer_consumer, u8 slave_mode, u8 index, u16 type_flags, u16 type_length) {
		w.byte(0x8e);
		w.word(0);
		w.byte(1); // revision
		w.byte(index);
		w.byte(bus);
		w.byte(static_cast<u8>((slave_mode & 1) | (producer_consumer == ACPI_CONSUMER ? 2 : 0)));
		w.word(type_flags);
		w.byte(1); // type revision
		w.word(type_length);
	};
	if (bus == ACPI_RESOURCE_SERIAL_TYPE_I2C) {
		const auto &s = r.data.i2c_serial_bus;
		head(s.producer_consumer, s.slave_mode, s.resource_source.index, s.access_mode & 1, 6);
		w.dword(s.connection_speed);
		w.word(s.slave_address);
		encode_source(w, s.resource_source, false);
	} else if (bus == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
		const auto &s = r.data.spi_serial_bus;
		head(s.producer_consumer, s.slave_mode, s.resource_source.index,
		     static_cast<u16>((s.wire_mode & 1) | (s.device_polarity & 1) << 1), 9);
		w.dword(s.connection_speed);
		w.byte(s.data_bit_length);
		w.byte(s.clock_phase);
		w.byte(s.clock_polarity);
		w.word(s.device_selection);
		encode_source(w, s.resource_source, false);
	} else if (bus == ACPI_RESOURCE_SERIAL_TYPE_UART) {
		const auto &s = r.data.uart_serial_bus;
		head(s.producer_consumer, s.slave_mode, s.resource_source.index,
		     static_cast<u16>((s.flow_control & 3) | (s.stop_bits & 3) << 2 | (s.data_bits & 7) << 4 |
				      (s.endian & 1) << 7),
		     10);
		w.dword(s.default_baud_rate);
		w.word(s.rx_fifo_size);
		w.word(s.tx_fifo_size);
		w.byte(s.parity);
		w.byte(s.lines_enabled);
		encode_source(w, s.resource_source, false);
	} else {
		return AE_AML_BAD_RESOURCE_VALUE;
	}
	w.patch_length(at);
	return AE_OK;
}

// with no descriptor, AE_AML_BAD_RESOURCE_VALUE for values the descriptor
// cannot hold.
inline acpi_status encode_record(Writer &w, const struct acpi_resource &r)
{
	switch (r.type) {
	case ACPI_RESOURCE_TYPE_IRQ:
		return encode_irq(w, r);
	case ACPI_RESOURCE_TYPE_DMA:
		return encode_dma(w, r);
	case ACPI_RESOURCE_TYPE_START_DEPENDENT: {
		const auto &s = r.data.start_dpf;
		if (s.descriptor_length == 0) {
			w.byte(0x30);
		} else {
			w.byte(0x31);
			w.byte(static_cast<u8>((s.compatibility_priority & 3) | (s.performance_robustness & 3) << 2));
		}
		return AE_OK;
	}
	case ACPI_RESOURCE_TYPE_END_DEPENDENT:
		w.byte(0x38);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_IO:
		w.byte(0x47);
		w.byte(r.data.io.io_decode & 1);
		w.word(r.data.io.minimum);
		w.word(r.data.io.maximum);
		w.byte(r.data.io.alignment);
		w.byte(r.data.io.address_length);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_FIXED_IO:
		if (r.data.fixed_io.address > 0x3ff)
			return AE_AML_BAD_RESOURCE_VALUE;
		w.byte(0x4b);
		w.word(r.data.fixed_io.address);
		w.byte(r.data.fixed_io.address_length);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_FIXED_DMA:
		w.byte(0x55);
		w.word(r.data.fixed_dma.request_lines);
		w.word(r.data.fixed_dma.channels);
		w.byte(r.data.fixed_dma.width);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_VENDOR:
		return encode_vendor(w, r);
	case ACPI_RESOURCE_TYPE_MEMORY24:
		w.byte(0x81);
		w.word(9);
		w.byte(r.data.memory24.write_protect & 1);
		w.word(r.data.memory24.minimum);
		w.word(r.data.memory24.maximum);
		w.word(r.data.memory24.alignment);
		w.word(r.data.memory24.address_length);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_MEMORY32:
		w.byte(0x85);
		w.word(17);
		w.byte(r.data.memory32.write_protect & 1);
		w.dword(r.data.memory32.minimum);
		w.dword(r.data.memory32.maximum);
		w.dword(r.data.memory32.alignment);
		w.dword(r.data.memory32.address_length);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
		w.byte(0x86);
		w.word(9);
		w.byte(r.data.fixed_memory32.write_protect & 1);
		w.dword(r.data.fixed_memory32.address);
		w.dword(r.data.fixed_memory32.address_length);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_ADDRESS16:
		encode_address(w, 0x88, r.data.address16);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_ADDRESS32:
		encode_address(w, 0x87, r.data.address32);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_ADDRESS64:
		encode_address(w, 0x8a, r.data.address64);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64: {
		const auto &a = r.data.ext_address64.address;
		w.byte(0x8b);
		w.word(53);
		w.byte(a.resource_type);
		w.byte(encode_address_general(a));
		w.byte(encode_address_specific(a));
		w.byte(1); // revision
		w.byte(0);
		w.qword(a.granularity);
		w.qword(a.minimum);
		w.qword(a.maximum);
		w.qword(a.translation_offset);
		w.qword(a.address_length);
		w.qword(r.data.ext_address64.type_specific);
		return AE_OK;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		return encode_extended_irq(w, r);
	case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
		w.byte(0x82);
		w.word(12);
		w.byte(r.data.generic_reg.space_id);
		w.byte(r.data.generic_reg.bit_width);
		w.byte(r.data.generic_reg.bit_offset);
		w.byte(r.data.generic_reg.access_size);
		w.qword(r.data.generic_reg.address);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_GPIO:
		return encode_gpio(w, r);
	case ACPI_RESOURCE_TYPE_SERIAL_BUS:
		return encode_serial_bus(w, r);
	default:
		return AE_AML_INVALID_RESOURCE_TYPE;
	}
}

// Records (each `length` bytes, up to an end tag or the buffer's end) as
// an AML template ended by an end tag. With out null or too small it
// reports the length needed: AE_BUFFER_OVERFLOW and *needed.
inline acpi_status encode(const u8 *records, u32 length, u8 *out, u32 capacity, u32 *needed)
{
	Writer w(out, capacity);
	constexpr u32 head = 8; // type and length
	u32 at = 0;
	while (at < length) {
		if (length - at < head)
			return AE_AML_BAD_RESOURCE_LENGTH;
		struct acpi_resource r = {};
		const u32 type = get32(records + at);
		const u32 rlen = get32(records + at + 4);
		if (rlen < head || rlen > length - at)
			return AE_AML_BAD_RESOURCE_LENGTH;
		if (type == ACPI_RESOURCE_TYPE_END_TAG)
			break;
		// A shorter record (from an older caller) is read as far as it goes.
		__builtin_memcpy(&r, records + at, rlen < record_size ? rlen : record_size);
		if (acpi_status status = encode_record(w, r); status != AE_OK)
			return status;
		if (w.too_long())
			return AE_AML_BAD_RESOURCE_VALUE;
		at += rlen;
	}
	w.byte(0x79);
	w.byte(0);
	*needed = w.length();
	if (!out || w.overflowed() || w.length() > capacity)
		return AE_BUFFER_OVERFLOW;
	return AE_OK;
}

// ---- Interrupt routing ----

// One _PRT entry after its package was checked.
struct PrtEntry {
	u64 address;
	u32 pin;
	const char *source; // "" for a global interrupt
	u32 source_index;
};

// A routing record's length for a source of n characters: the record up
// to the name, the name and its NUL, rounded up to 8.
constexpr u32 prt_record_length(u32 n)
{
	const u32 bare = __builtin_offsetof(struct acpi_pci_routing_table, source) + n + 1;
	const u32 rounded = (bare + 7) & ~7u;
	return rounded < sizeof(struct acpi_pci_routing_table) ? sizeof(struct acpi_pci_routing_table) : rounded;
}
// The zero record that ends the list.
constexpr u32 prt_end_length = 8;

// Writes entries as routing records into out (capacity bytes), or only
// measures them (*needed) when out is null or too small.
inline acpi_status write_prt(const PrtEntry *entries, u32 count, u8 *out, u32 capacity, u32 *needed)
{
	u64 total = prt_end_length;
	for (u32 i = 0; i < count; ++i)
		total += prt_record_length(string_length(entries[i].source, 0xffff));
	if (total > 0xffffffffu)
		return AE_NO_MEMORY;
	*needed = static_cast<u32>(total);
	if (!out || capacity < total)
		return AE_BUFFER_OVERFLOW;
	u32 at = 0;
	for (u32 i = 0; i < count; ++i) {
		const u32 n = string_length(entries[i].source, 0xffff);
		const u32 len = prt_record_length(n);
		for (u32 k = 0; k < len; ++k)
			out[at + k] = 0;
		auto *rec = reinterpret_cast<struct acpi_pci_routing_table *>(out + at);
		rec->length = len;
		rec->pin = entries[i].pin;
		rec->address = entries[i].address;
		rec->source_index = entries[i].source_index;
		for (u32 k = 0; k < n; ++k)
			out[at + __builtin_offsetof(struct acpi_pci_routing_table, source) + k] =
				static_cast<u8>(entries[i].source[k]);
		at += len;
	}
	for (u32 k = 0; k < prt_end_length; ++k)
		out[at + k] = 0;
	return AE_OK;
}

} // namespace acpi_rs_rules
