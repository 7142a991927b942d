// Conversion of the kit's resource records into the kernel's resources:
// memory, I/O, address-space and interrupt descriptors, with the flags
// every consumer of "_CRS" reads.
#include <acpi/acpi_bus.h>
#include <asm/io_apic.h>
#include <varno/acpi.h>
#include <varno/export.h>
#include <varno/ioport.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

// Bit 0 of a memory resource: writeable; of an I/O resource: 16-bit
// address decoding.
constexpr unsigned long RES_MEM_WRITEABLE = 0x01;
constexpr unsigned long RES_IO_16BIT = 0x01;
constexpr unsigned long RES_IRQ_HIGHEDGE = 0x01, RES_IRQ_LOWEDGE = 0x02, RES_IRQ_HIGHLEVEL = 0x04,
			RES_IRQ_LOWLEVEL = 0x08, RES_IRQ_SHAREABLE = 0x10;

void acpi_dev_memresource_flags(struct resource *res, u64 len, u8 write_protect)
{
	res->flags = RESF_MEM;
	if (len == 0)
		res->flags |= RESF_DISABLED;
	if (write_protect == ACPI_READ_WRITE_MEMORY)
		res->flags |= RES_MEM_WRITEABLE;
}

void acpi_dev_get_memresource(struct resource *res, u64 start, u64 len, u8 write_protect)
{
	res->start = start;
	res->end = start + len - 1;
	acpi_dev_memresource_flags(res, len, write_protect);
}

void acpi_dev_ioresource_flags(struct resource *res, u8 io_decode)
{
	res->flags = RESF_IO;
	if (res->end < res->start || res->end >= 0x10003)
		res->flags |= RESF_DISABLED;
	if (io_decode == ACPI_DECODE_16)
		res->flags |= RES_IO_16BIT;
}

void acpi_dev_get_ioresource(struct resource *res, u64 start, u64 len, u8 io_decode)
{
	res->start = start;
	res->end = start + len - 1;
	acpi_dev_ioresource_flags(res, io_decode);
}

bool acpi_decode_space(struct resource *res, const acpi_resource_address64 &addr)
{
	res->start = addr.minimum;
	res->end = addr.maximum;
	const u64 len = addr.maximum - addr.minimum + 1;
	switch (addr.resource_type) {
	case ACPI_MEMORY_RANGE:
		acpi_dev_memresource_flags(res, len, addr.info.mem.write_protect);
		break;
	case ACPI_IO_RANGE:
		acpi_dev_ioresource_flags(res, addr.granularity == 0xfff ? ACPI_DECODE_10 : ACPI_DECODE_16);
		break;
	case ACPI_BUS_NUMBER_RANGE:
		res->flags = RESF_BUS;
		return true;
	default:
		res->flags = 0;
		return true;
	}
	if (addr.producer_consumer == ACPI_PRODUCER)
		res->flags |= RESF_WINDOW;
	return true;
}

void acpi_dev_irqresource_disabled(struct resource *res, u32 gsi)
{
	res->start = gsi;
	res->end = gsi;
	res->flags = RESF_IRQ | RESF_DISABLED;
}

void acpi_dev_get_irqresource(struct resource *res, u32 gsi, u8 triggering, u8 polarity, u8 shareable, bool legacy)
{
	// GSIs 0 and 2 are never a device's on this platform.
	if (gsi == 0 || gsi == 2) {
		acpi_dev_irqresource_disabled(res, gsi);
		return;
	}
	int trig, pol;
	if (legacy && !acpi_get_override_irq(gsi, &trig, &pol)) {
		const u8 t = trig ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE;
		const u8 p = pol ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
		if (triggering != t || polarity != p) {
			pr_warn("ACPI: IRQ %d override to %s, %s\n", gsi, t == ACPI_LEVEL_SENSITIVE ? "level" : "edge",
				p == ACPI_ACTIVE_LOW ? "low" : "high");
			triggering = t;
			polarity = p;
		}
	}
	res->flags = acpi_dev_irq_flags(triggering, polarity, shareable);
	const int irq = acpi_register_gsi(nullptr, gsi, triggering, polarity);
	if (irq >= 0) {
		res->start = static_cast<resource_size_t>(irq);
		res->end = static_cast<resource_size_t>(irq);
	} else {
		acpi_dev_irqresource_disabled(res, gsi);
	}
}

} // namespace

extern "C" bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res)
{
	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_MEMORY24: {
		const acpi_resource_memory24 &m = ares->data.memory24;
		if (!m.minimum && !m.address_length)
			return false;
		acpi_dev_get_memresource(res, m.minimum, m.address_length, m.write_protect);
		return true;
	}
	case ACPI_RESOURCE_TYPE_MEMORY32: {
		const acpi_resource_memory32 &m = ares->data.memory32;
		if (!m.minimum && !m.address_length)
			return false;
		acpi_dev_get_memresource(res, m.minimum, m.address_length, m.write_protect);
		return true;
	}
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
		const acpi_resource_fixed_memory32 &m = ares->data.fixed_memory32;
		if (!m.address && !m.address_length)
			return false;
		acpi_dev_get_memresource(res, m.address, m.address_length, m.write_protect);
		return true;
	}
	default:
		return false;
	}
}
EXPORT_SYMBOL_GPL(acpi_dev_resource_memory);

extern "C" bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res)
{
	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_IO: {
		const acpi_resource_io &io = ares->data.io;
		if (!io.minimum && !io.address_length)
			return false;
		acpi_dev_get_ioresource(res, io.minimum, io.address_length, io.io_decode);
		return true;
	}
	case ACPI_RESOURCE_TYPE_FIXED_IO: {
		const acpi_resource_fixed_io &io = ares->data.fixed_io;
		if (!io.address && !io.address_length)
			return false;
		acpi_dev_get_ioresource(res, io.address, io.address_length, ACPI_DECODE_10);
		return true;
	}
	default:
		return false;
	}
}
EXPORT_SYMBOL_GPL(acpi_dev_resource_io);

extern "C" bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource *res)
{
	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64:
		break;
	default:
		return false;
	}
	acpi_resource_address64 addr;
	if (ACPI_FAILURE(acpi_resource_to_address64(ares, &addr)))
		return true;
	return acpi_decode_space(res, addr);
}
EXPORT_SYMBOL_GPL(acpi_dev_resource_address_space);

extern "C" bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource *res)
{
	if (ares->type != ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64)
		return false;
	return acpi_decode_space(res, ares->data.ext_address64.address);
}
EXPORT_SYMBOL_GPL(acpi_dev_resource_ext_address_space);

extern "C" unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable)
{
	unsigned long flags;
	if (triggering == ACPI_LEVEL_SENSITIVE)
		flags = polarity == ACPI_ACTIVE_LOW ? RES_IRQ_LOWLEVEL : RES_IRQ_HIGHLEVEL;
	else
		flags = polarity == ACPI_ACTIVE_LOW ? RES_IRQ_LOWEDGE : RES_IRQ_HIGHEDGE;
	if (shareable == ACPI_SHARED)
		flags |= RES_IRQ_SHAREABLE;
	return flags | RESF_IRQ;
}
EXPORT_SYMBOL_GPL(acpi_dev_irq_flags);

extern "C" bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res)
{
	switch (ares->type) {
	case ACPI_RESOURCE_TYPE_IRQ: {
		const acpi_resource_irq &irq = ares->data.irq;
		if (index < 0 || index >= irq.interrupt_count || index >= static_cast<int>(ACPI_IRQ_MAX_INTERRUPTS)) {
			acpi_dev_irqresource_disabled(res, 0);
			return false;
		}
		acpi_dev_get_irqresource(res, irq.interrupts[index], irq.triggering, irq.polarity, irq.shareable, true);
		return true;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		const acpi_resource_extended_irq &ext = ares->data.extended_irq;
		if (index < 0 || index >= ext.interrupt_count ||
		    index >= static_cast<int>(ACPI_EXTENDED_IRQ_MAX_INTERRUPTS)) {
			acpi_dev_irqresource_disabled(res, 0);
			return false;
		}
		acpi_dev_get_irqresource(res, ext.interrupts[index], ext.triggering, ext.polarity, ext.shareable, false);
		return true;
	}
	default:
		return false;
	}
}
EXPORT_SYMBOL_GPL(acpi_dev_resource_interrupt);
