// The PnP ACPI protocol's resource work: "_CRS" into the resource list,
// "_PRS" into the option list, and the resource list back into the
// template "_SRS" takes.
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/irqdesc.h>
#include <varno/isa_dma.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "pnpacpi.h"

namespace {

struct acpi_device *pnp_acpi_device(struct pnp_dev *dev)
{
	return static_cast<struct acpi_device *>(dev->data);
}

// The identity of the vendor descriptor that gives a CSR memory range.
constexpr u8 hp_ccsr_subtype = 2;
constexpr u8 hp_ccsr_uuid[16] = {0xf9, 0xad, 0xe9, 0x69, 0x4f, 0x92, 0x5f, 0xab,
				 0xf6, 0x4a, 0x24, 0xd2, 0x01, 0x37, 0x0e, 0xad};

u8 dma_flags(struct pnp_dev *dev, int type, int bus_master, int transfer)
{
	u8 flags = 0;
	if (bus_master)
		flags |= PNP_DMA_MASTER;
	switch (type) {
	case ACPI_COMPATIBILITY:
		break;
	case ACPI_TYPE_A:
		flags |= 0x40;
		break;
	case ACPI_TYPE_B:
		flags |= 0x80;
		break;
	case ACPI_TYPE_F:
		flags |= 0xc0;
		break;
	default:
		dev_err(&dev->dev, "invalid DMA type %d\n", type);
		break;
	}
	switch (transfer) {
	case ACPI_TRANSFER_8:
		break;
	case ACPI_TRANSFER_8_16:
		flags |= 0x01;
		break;
	case ACPI_TRANSFER_16:
		flags |= 0x02;
		break;
	default:
		dev_err(&dev->dev, "invalid DMA transfer type %d\n", transfer);
		flags |= 0x01;
		break;
	}
	return flags;
}

void pnpacpi_add_irqresource(struct pnp_dev *dev, struct resource *r)
{
	// The x86 interrupt router keeps no ISA penalties yet: an IRQ in use
	// is not reported to it.
	pnp_add_resource(dev, r);
}

void pnpacpi_parse_allocated_vendor(struct pnp_dev *dev, const acpi_resource_vendor_typed &vendor)
{
	if (vendor.uuid_subtype != hp_ccsr_subtype || memcmp(vendor.uuid, hp_ccsr_uuid, sizeof(hp_ccsr_uuid)))
		return;
	if (vendor.byte_length != 16 + 17) {
		dev_err(&dev->dev, "wrong vendor descriptor size; expected %d, found %d bytes\n", 16,
			vendor.byte_length - 17);
		return;
	}
	u64 start, length;
	memcpy(&start, vendor.byte_data, sizeof(start));
	memcpy(&length, vendor.byte_data + 8, sizeof(length));
	pnp_add_mem_resource(dev, start, start + length - 1, 0);
}

acpi_status pnpacpi_allocated_resource(struct acpi_resource *res, void *data)
{
	auto *dev = static_cast<struct pnp_dev *>(data);
	struct resource r = {};
	if (acpi_dev_resource_address_space(res, &r) || acpi_dev_resource_ext_address_space(res, &r)) {
		pnp_add_resource(dev, &r);
		return AE_OK;
	}
	r.flags = 0;
	if (acpi_dev_resource_interrupt(res, 0, &r)) {
		pnpacpi_add_irqresource(dev, &r);
		for (int i = 1; acpi_dev_resource_interrupt(res, i, &r); i++)
			pnpacpi_add_irqresource(dev, &r);
		if (res->type == ACPI_RESOURCE_TYPE_IRQ ? res->data.irq.interrupt_count > 1
							 : res->data.extended_irq.interrupt_count > 1) {
			if (dev->capabilities & PNP_CAP_WRITE) {
				dev_warn(&dev->dev, "multiple interrupts in _CRS descriptor; configuration can't be changed\n");
				dev->capabilities &= ~PNP_CAP_WRITE;
			}
		}
		return AE_OK;
	}
	if (r.flags & RESF_DISABLED) {
		// An interrupt descriptor without interrupts.
		pnp_add_irq_resource(dev, 0, static_cast<int>(RESF_DISABLED));
		return AE_OK;
	}
	if (acpi_dev_resource_memory(res, &r) || acpi_dev_resource_io(res, &r)) {
		pnp_add_resource(dev, &r);
		return AE_OK;
	}
	switch (res->type) {
	case ACPI_RESOURCE_TYPE_DMA: {
		const acpi_resource_dma &dma = res->data.dma;
		int flags;
		int channel;
		if (dma.channel_count == 0 || dma.channels[0] == 255) {
			channel = 0;
			flags = static_cast<int>(RESF_DISABLED);
		} else {
			channel = dma.channels[0];
			flags = dma_flags(dev, dma.type, dma.bus_master, dma.transfer);
		}
		pnp_add_dma_resource(dev, channel, flags);
		break;
	}
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG:
	case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
		break;
	case ACPI_RESOURCE_TYPE_VENDOR:
		pnpacpi_parse_allocated_vendor(dev, res->data.vendor_typed);
		break;
	// Descriptors of these kinds that the converters refused (all zero)
	// carry nothing.
	case ACPI_RESOURCE_TYPE_IO:
	case ACPI_RESOURCE_TYPE_FIXED_IO:
	case ACPI_RESOURCE_TYPE_MEMORY24:
	case ACPI_RESOURCE_TYPE_MEMORY32:
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
		break;
	default:
		dev_warn(&dev->dev, "unknown resource type %d in _CRS\n", res->type);
		return AE_ERROR;
	}
	return AE_OK;
}

// The walk of "_PRS" carries the device and the flags of the options it
// registers: 0 (independent) until a start-dependent descriptor.
struct option_walk {
	struct pnp_dev *dev;
	unsigned int option_flags;
};

void pnpacpi_parse_irq_option(struct pnp_dev *dev, unsigned int option_flags, const acpi_resource_irq &p)
{
	pnp_irq_mask_t map{};
	for (unsigned i = 0; i < p.interrupt_count && i < ACPI_IRQ_MAX_INTERRUPTS; i++)
		if (p.interrupts[i])
			pnp_irq_mask_set(map, p.interrupts[i]);
	const unsigned char flags = static_cast<unsigned char>(acpi_dev_irq_flags(p.triggering, p.polarity, p.shareable));
	pnp_register_irq_resource(dev, option_flags, &map, flags);
}

void pnpacpi_parse_ext_irq_option(struct pnp_dev *dev, unsigned int option_flags, const acpi_resource_extended_irq &p)
{
	pnp_irq_mask_t map{};
	for (unsigned i = 0; i < p.interrupt_count && i < ACPI_EXTENDED_IRQ_MAX_INTERRUPTS; i++) {
		if (!p.interrupts[i])
			continue;
		if (p.interrupts[i] < 256)
			pnp_irq_mask_set(map, p.interrupts[i]);
		else
			dev_err(&dev->dev, "ignoring IRQ %d option (too large for %d entry bitmap)\n", p.interrupts[i], 256);
	}
	const unsigned char flags = static_cast<unsigned char>(acpi_dev_irq_flags(p.triggering, p.polarity, p.shareable));
	pnp_register_irq_resource(dev, option_flags, &map, flags);
}

void pnpacpi_parse_address_option(struct pnp_dev *dev, unsigned int option_flags, struct acpi_resource *r)
{
	acpi_resource_address64 p;
	if (r->type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64) {
		p = r->data.ext_address64.address;
	} else if (ACPI_FAILURE(acpi_resource_to_address64(r, &p))) {
		dev_warn(&dev->dev, "can't convert resource type %d\n", r->type);
		return;
	}
	if (p.address_length == 0)
		return;
	if (p.resource_type == ACPI_MEMORY_RANGE) {
		const unsigned char flags = p.info.mem.write_protect == ACPI_READ_WRITE_MEMORY ? PNP_MEM_WRITEABLE : 0;
		pnp_register_mem_resource(dev, option_flags, p.minimum, p.minimum, 0, p.address_length, flags);
	} else if (p.resource_type == ACPI_IO_RANGE) {
		pnp_register_port_resource(dev, option_flags, p.minimum, p.minimum, 0, p.address_length, PNP_PORT_FIXED);
	}
}

acpi_status pnpacpi_option_resource(struct acpi_resource *res, void *data)
{
	auto *walk = static_cast<option_walk *>(data);
	struct pnp_dev *dev = walk->dev;
	switch (res->type) {
	case ACPI_RESOURCE_TYPE_IRQ:
		pnpacpi_parse_irq_option(dev, walk->option_flags, res->data.irq);
		break;
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		pnpacpi_parse_ext_irq_option(dev, walk->option_flags, res->data.extended_irq);
		break;
	case ACPI_RESOURCE_TYPE_DMA: {
		const acpi_resource_dma &p = res->data.dma;
		unsigned char map = 0;
		for (unsigned i = 0; i < p.channel_count && i < 8; i++)
			map |= static_cast<unsigned char>(1u << (p.channels[i] & 0x1f));
		pnp_register_dma_resource(dev, walk->option_flags, map, dma_flags(dev, p.type, p.bus_master, p.transfer));
		break;
	}
	case ACPI_RESOURCE_TYPE_START_DEPENDENT: {
		unsigned int priority;
		switch (res->data.start_dpf.compatibility_priority) {
		case ACPI_GOOD_CONFIGURATION:
			priority = pnp_rules::PRIORITY_PREFERRED;
			break;
		case ACPI_ACCEPTABLE_CONFIGURATION:
			priority = pnp_rules::PRIORITY_ACCEPTABLE;
			break;
		case ACPI_SUB_OPTIMAL_CONFIGURATION:
			priority = pnp_rules::PRIORITY_FUNCTIONAL;
			break;
		default:
			priority = pnp_rules::PRIORITY_INVALID;
			dev_warn(&dev->dev, "invalid dependent option priority %d clipped to %d\n", 4095, 4095);
			break;
		}
		walk->option_flags = pnp_rules::dependent_option_flags(dev->num_dependent_sets, priority);
		dev->num_dependent_sets++;
		break;
	}
	case ACPI_RESOURCE_TYPE_END_DEPENDENT:
		walk->option_flags = 0;
		break;
	case ACPI_RESOURCE_TYPE_IO: {
		const acpi_resource_io &io = res->data.io;
		if (io.address_length)
			pnp_register_port_resource(dev, walk->option_flags, io.minimum, io.maximum, io.alignment,
						   io.address_length,
						   io.io_decode == ACPI_DECODE_16 ? PNP_PORT_16BIT : 0);
		break;
	}
	case ACPI_RESOURCE_TYPE_FIXED_IO: {
		const acpi_resource_fixed_io &io = res->data.fixed_io;
		if (io.address_length)
			pnp_register_port_resource(dev, walk->option_flags, io.address, io.address, 0, io.address_length,
						   PNP_PORT_FIXED);
		break;
	}
	case ACPI_RESOURCE_TYPE_MEMORY24: {
		const acpi_resource_memory24 &m = res->data.memory24;
		if (m.address_length)
			pnp_register_mem_resource(dev, walk->option_flags, m.minimum, m.maximum, m.alignment,
						  m.address_length,
						  m.write_protect == ACPI_READ_WRITE_MEMORY ? PNP_MEM_WRITEABLE : 0);
		break;
	}
	case ACPI_RESOURCE_TYPE_MEMORY32: {
		const acpi_resource_memory32 &m = res->data.memory32;
		if (m.address_length)
			pnp_register_mem_resource(dev, walk->option_flags, m.minimum, m.maximum, m.alignment,
						  m.address_length,
						  m.write_protect == ACPI_READ_WRITE_MEMORY ? PNP_MEM_WRITEABLE : 0);
		break;
	}
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
		const acpi_resource_fixed_memory32 &m = res->data.fixed_memory32;
		if (m.address_length)
			pnp_register_mem_resource(dev, walk->option_flags, m.address, m.address, 0, m.address_length,
						  m.write_protect == ACPI_READ_WRITE_MEMORY ? PNP_MEM_WRITEABLE : 0);
		break;
	}
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
		pnpacpi_parse_address_option(dev, walk->option_flags, res);
		break;
	case ACPI_RESOURCE_TYPE_VENDOR:
	case ACPI_RESOURCE_TYPE_END_TAG:
	case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
		break;
	default:
		dev_warn(&dev->dev, "unknown resource type %d in _PRS\n", res->type);
		return AE_ERROR;
	}
	return AE_OK;
}

// The descriptor kinds "_SRS" can be given.
bool pnpacpi_supported_resource(const struct acpi_resource *res)
{
	switch (res->type) {
	case ACPI_RESOURCE_TYPE_IRQ:
	case ACPI_RESOURCE_TYPE_DMA:
	case ACPI_RESOURCE_TYPE_IO:
	case ACPI_RESOURCE_TYPE_FIXED_IO:
	case ACPI_RESOURCE_TYPE_MEMORY24:
	case ACPI_RESOURCE_TYPE_MEMORY32:
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		return true;
	default:
		return false;
	}
}

acpi_status pnpacpi_count_resources(struct acpi_resource *res, void *data)
{
	if (pnpacpi_supported_resource(res))
		(*static_cast<int *>(data))++;
	return AE_OK;
}

// The second walk over "_CRS" writes at most the records the first one
// counted: a "_CRS" that grew in between ends the walk instead of running
// past the buffer.
struct template_fill {
	struct acpi_resource *next;
	int room;
};

acpi_status pnpacpi_type_resources(struct acpi_resource *res, void *data)
{
	auto *fill = static_cast<template_fill *>(data);
	if (pnpacpi_supported_resource(res)) {
		if (fill->room-- <= 0)
			return AE_ERROR;
		fill->next->type = res->type;
		fill->next->length = sizeof(struct acpi_resource);
		if (res->type == ACPI_RESOURCE_TYPE_IRQ)
			fill->next->data.irq.descriptor_length = res->data.irq.descriptor_length;
		fill->next++;
	}
	return AE_OK;
}

void encode_irq_mode(struct pnp_dev *dev, struct resource *p, u8 *triggering, u8 *polarity, u8 *shareable)
{
	switch (p->flags & (PNP_IRQ_HIGHEDGE | PNP_IRQ_LOWEDGE | PNP_IRQ_HIGHLEVEL | PNP_IRQ_LOWLEVEL)) {
	case PNP_IRQ_HIGHEDGE:
		*triggering = ACPI_EDGE_SENSITIVE;
		*polarity = ACPI_ACTIVE_HIGH;
		break;
	case PNP_IRQ_LOWEDGE:
		*triggering = ACPI_EDGE_SENSITIVE;
		*polarity = ACPI_ACTIVE_LOW;
		break;
	case PNP_IRQ_HIGHLEVEL:
		*triggering = ACPI_LEVEL_SENSITIVE;
		*polarity = ACPI_ACTIVE_HIGH;
		break;
	case PNP_IRQ_LOWLEVEL:
		*triggering = ACPI_LEVEL_SENSITIVE;
		*polarity = ACPI_ACTIVE_LOW;
		break;
	default:
		dev_err(&dev->dev, "can't encode invalid IRQ mode %#x\n", static_cast<unsigned>(p->flags));
		*triggering = ACPI_EDGE_SENSITIVE;
		*polarity = ACPI_ACTIVE_HIGH;
		break;
	}
	*shareable = (p->flags & PNP_IRQ_SHAREABLE) ? ACPI_SHARED : ACPI_EXCLUSIVE;
}

// Whether a resource's numbers fit the descriptor field they are encoded
// into. A value that does not fit is refused rather than truncated: the
// device would otherwise be programmed with a different number than the
// one the resource list shows.
template <typename Field>
constexpr bool fits_field(resource_size_t value)
{
	return value <= static_cast<resource_size_t>(static_cast<Field>(~Field{0}));
}

template <typename Field>
constexpr bool range_fits_fields(const struct resource *p)
{
	return p->end >= p->start && fits_field<Field>(p->start) && fits_field<Field>(p->end);
}

// A range's length, when it fits a length field of that type.
template <typename Field>
constexpr bool length_fits_field(const struct resource *p)
{
	return p->end >= p->start && p->end - p->start < static_cast<resource_size_t>(static_cast<Field>(~Field{0}));
}

// A legacy IRQ descriptor is a 16-bit mask: IRQs 0-15 only.
constexpr resource_size_t LEGACY_IRQ_LIMIT = NR_IRQS_LEGACY;

int pnpacpi_encode_irq(struct pnp_dev *dev, acpi_resource_irq &irq, struct resource *p)
{
	if (!pnp_resource_enabled(p)) {
		irq.interrupt_count = 0;
		return 0;
	}
	if (p->start >= LEGACY_IRQ_LIMIT)
		return -EINVAL;
	encode_irq_mode(dev, p, &irq.triggering, &irq.polarity, &irq.shareable);
	irq.interrupt_count = 1;
	irq.interrupts[0] = static_cast<u8>(p->start);
	return 0;
}

int pnpacpi_encode_ext_irq(struct pnp_dev *dev, acpi_resource_extended_irq &irq, struct resource *p)
{
	if (!pnp_resource_enabled(p)) {
		irq.interrupt_count = 0;
		return 0;
	}
	if (!fits_field<u32>(p->start))
		return -EINVAL;
	encode_irq_mode(dev, p, &irq.triggering, &irq.polarity, &irq.shareable);
	irq.producer_consumer = ACPI_CONSUMER;
	irq.interrupt_count = 1;
	irq.interrupts[0] = static_cast<u32>(p->start);
	return 0;
}

int pnpacpi_encode_dma(acpi_resource_dma &dma, struct resource *p)
{
	if (!pnp_resource_enabled(p)) {
		dma.channel_count = 0;
		return 0;
	}
	// A DMA descriptor's channel mask has eight bits.
	if (p->start >= MAX_DMA_CHANNELS)
		return -EINVAL;
	switch (p->flags & PNP_DMA_SPEED_MASK) {
	case 0x40:
		dma.type = ACPI_TYPE_A;
		break;
	case 0x80:
		dma.type = ACPI_TYPE_B;
		break;
	case 0xc0:
		dma.type = ACPI_TYPE_F;
		break;
	default:
		dma.type = ACPI_COMPATIBILITY;
		break;
	}
	switch (p->flags & PNP_DMA_TYPE_MASK) {
	case 0:
		dma.transfer = ACPI_TRANSFER_8;
		break;
	case 1:
		dma.transfer = ACPI_TRANSFER_8_16;
		break;
	default:
		dma.transfer = ACPI_TRANSFER_16;
		break;
	}
	dma.bus_master = (p->flags & PNP_DMA_MASTER) ? ACPI_BUS_MASTER : ACPI_NOT_BUS_MASTER;
	dma.channel_count = 1;
	dma.channels[0] = static_cast<u8>(p->start);
	return 0;
}

int pnpacpi_encode_io(acpi_resource_io &io, struct resource *p)
{
	if (!pnp_resource_enabled(p)) {
		io.minimum = 0;
		io.address_length = 0;
		return 0;
	}
	if (!range_fits_fields<decltype(io.minimum)>(p) || !length_fits_field<decltype(io.address_length)>(p))
		return -EINVAL;
	io.io_decode = (p->flags & PNP_PORT_16BIT) ? ACPI_DECODE_16 : ACPI_DECODE_10;
	io.minimum = static_cast<u16>(p->start);
	io.maximum = static_cast<u16>(p->end);
	io.alignment = 0;
	io.address_length = static_cast<u8>(p->end - p->start + 1);
	return 0;
}

int pnpacpi_encode_fixed_io(acpi_resource_fixed_io &io, struct resource *p)
{
	if (!pnp_resource_enabled(p)) {
		io.address = 0;
		io.address_length = 0;
		return 0;
	}
	if (!range_fits_fields<decltype(io.address)>(p) || !length_fits_field<decltype(io.address_length)>(p))
		return -EINVAL;
	io.address = static_cast<u16>(p->start);
	io.address_length = static_cast<u8>(p->end - p->start + 1);
	return 0;
}

template <typename Memory>
int pnpacpi_encode_mem(Memory &m, struct resource *p)
{
	using Word = decltype(m.minimum);
	if (!pnp_resource_enabled(p)) {
		m.minimum = 0;
		m.address_length = 0;
		return 0;
	}
	if (!range_fits_fields<Word>(p) || !length_fits_field<Word>(p))
		return -EINVAL;
	m.write_protect = (p->flags & PNP_MEM_WRITEABLE) ? ACPI_READ_WRITE_MEMORY : ACPI_READ_ONLY_MEMORY;
	m.minimum = static_cast<Word>(p->start);
	m.maximum = static_cast<Word>(p->end);
	m.alignment = 0;
	m.address_length = static_cast<Word>(p->end - p->start + 1);
	return 0;
}

int pnpacpi_encode_fixed_mem32(acpi_resource_fixed_memory32 &m, struct resource *p)
{
	if (!pnp_resource_enabled(p)) {
		m.address = 0;
		m.address_length = 0;
		return 0;
	}
	if (!range_fits_fields<decltype(m.address)>(p) || !length_fits_field<decltype(m.address_length)>(p))
		return -EINVAL;
	m.write_protect = (p->flags & PNP_MEM_WRITEABLE) ? ACPI_READ_WRITE_MEMORY : ACPI_READ_ONLY_MEMORY;
	m.address = static_cast<u32>(p->start);
	m.address_length = static_cast<u32>(p->end - p->start + 1);
	return 0;
}

} // namespace

extern "C" int pnpacpi_parse_allocated_resource(struct pnp_dev *dev)
{
	acpi_handle handle = pnp_acpi_device(dev)->handle;
	pnp_init_resources(dev);
	const acpi_status status = acpi_walk_resources(handle, "_CRS", pnpacpi_allocated_resource, dev);
	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND)
			dev_err(&dev->dev, "can't evaluate _CRS: %d\n", status);
		return -EPERM;
	}
	return 0;
}

extern "C" int pnpacpi_parse_resource_option_data(struct pnp_dev *dev)
{
	acpi_handle handle = pnp_acpi_device(dev)->handle;
	option_walk walk = {dev, 0};
	const acpi_status status = acpi_walk_resources(handle, "_PRS", pnpacpi_option_resource, &walk);
	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND)
			dev_err(&dev->dev, "can't evaluate _PRS: %d\n", status);
		return -EPERM;
	}
	return 0;
}

extern "C" int pnpacpi_build_resource_template(struct pnp_dev *dev, struct acpi_buffer *buffer)
{
	acpi_handle handle = pnp_acpi_device(dev)->handle;
	int res_cnt = 0;
	acpi_status status = acpi_walk_resources(handle, "_CRS", pnpacpi_count_resources, &res_cnt);
	if (ACPI_FAILURE(status)) {
		dev_err(&dev->dev, "can't evaluate _CRS: %d\n", status);
		return -EINVAL;
	}
	if (!res_cnt)
		return -EINVAL;
	buffer->length = sizeof(struct acpi_resource) * (static_cast<acpi_size>(res_cnt) + 1) + 1;
	buffer->pointer = kzalloc(buffer->length, GFP_KERNEL);
	if (!buffer->pointer)
		return -ENOMEM;
	template_fill fill = {static_cast<struct acpi_resource *>(buffer->pointer), res_cnt};
	status = acpi_walk_resources(handle, "_CRS", pnpacpi_type_resources, &fill);
	if (ACPI_FAILURE(status)) {
		kfree(buffer->pointer);
		buffer->pointer = nullptr;
		dev_err(&dev->dev, "can't evaluate _CRS: %d\n", status);
		return -EINVAL;
	}
	// At most res_cnt records were written: the end tag has its room.
	fill.next->type = ACPI_RESOURCE_TYPE_END_TAG;
	fill.next->length = sizeof(struct acpi_resource);
	return 0;
}

extern "C" int pnpacpi_encode_resources(struct pnp_dev *dev, struct acpi_buffer *buffer)
{
	auto *resource = static_cast<struct acpi_resource *>(buffer->pointer);
	// Never past the records the buffer holds, whatever their tags say.
	const acpi_size records = buffer->length / sizeof(struct acpi_resource);
	unsigned int port = 0, irq = 0, dma = 0, mem = 0;
	for (acpi_size i = 0; i < records && resource->type != ACPI_RESOURCE_TYPE_END_TAG; i++, resource++) {
		int error = 0;
		switch (resource->type) {
		case ACPI_RESOURCE_TYPE_IRQ:
			error = pnpacpi_encode_irq(dev, resource->data.irq, pnp_get_resource(dev, RESF_IRQ, irq++));
			break;
		case ACPI_RESOURCE_TYPE_DMA:
			error = pnpacpi_encode_dma(resource->data.dma, pnp_get_resource(dev, RESF_DMA, dma++));
			break;
		case ACPI_RESOURCE_TYPE_IO:
			error = pnpacpi_encode_io(resource->data.io, pnp_get_resource(dev, RESF_IO, port++));
			break;
		case ACPI_RESOURCE_TYPE_FIXED_IO:
			error = pnpacpi_encode_fixed_io(resource->data.fixed_io, pnp_get_resource(dev, RESF_IO, port++));
			break;
		case ACPI_RESOURCE_TYPE_MEMORY24:
			error = pnpacpi_encode_mem(resource->data.memory24, pnp_get_resource(dev, RESF_MEM, mem++));
			break;
		case ACPI_RESOURCE_TYPE_MEMORY32:
			error = pnpacpi_encode_mem(resource->data.memory32, pnp_get_resource(dev, RESF_MEM, mem++));
			break;
		case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
			error = pnpacpi_encode_fixed_mem32(resource->data.fixed_memory32, pnp_get_resource(dev, RESF_MEM, mem++));
			break;
		case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
			error = pnpacpi_encode_ext_irq(dev, resource->data.extended_irq, pnp_get_resource(dev, RESF_IRQ, irq++));
			break;
		default:
			dev_warn(&dev->dev, "can't encode unknown resource type %d\n", resource->type);
			return -EINVAL;
		}
		// A resource the descriptor cannot carry fails the whole
		// activation: nothing is handed to "_SRS".
		if (error)
			return error;
	}
	return 0;
}
