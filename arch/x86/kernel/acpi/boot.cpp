// The ACPI tables that describe processors and interrupt controllers,
// read at start-up before the ACPI interpreter exists: the MADT, the FADT
// power-management timer, the HPET and BOOT tables; the "acpi" boot options;
// the map from ISA interrupts to global system interrupts (GSIs).
//
// Every MADT entry is checked against the table's end and its type's size
// before it is read; a bad MADT disables ACPI and leaves the MP table or
// the 8259 in charge.
#include <acpi/acpixf.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/early_ioremap.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/boot_flag.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
int acpi_disabled;
int acpi_pci_disabled;
int acpi_noirq;
int acpi_strict;
int acpi_lapic;
int acpi_ioapic;
int acpi_irq_model = ACPI_IRQ_MODEL_PIC;
u8 acpi_sci_flags;
int acpi_sci_override_gsi;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;
int acpi_disable_cmcff;
// "acpi=force": ACPI is used even where the quirk lists or the blacklist
// say the machine's tables are broken.
int acpi_force __initdata;
u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
u32 isa_irq_to_gsi[NR_LEGACY_IRQS] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
int sbf_port = -1;
struct resource *hpet_res;

// Owned by the PM timer clock source and the HPET driver.
extern u32 pmtmr_ioport;
extern unsigned long hpet_address;
extern u8 hpet_blockid;
extern int boot_hpet_force;
}


static int acpi_register_gsi_pic(void *dev, u32 gsi, int trigger, int polarity);
static int acpi_register_gsi_ioapic(void *dev, u32 gsi, int trigger, int polarity);
static int (*__acpi_register_gsi)(void *dev, u32 gsi, int trigger, int polarity) = acpi_register_gsi_pic;

// ---------------------------------------------------------------- mapping

extern "C" void *__init __acpi_map_table(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	return early_memremap(phys, size);
}

extern "C" void __init __acpi_unmap_table(void *map, unsigned long size)
{
	if (!map || !size)
		return;
	early_memunmap(map, size);
}

// ---------------------------------------------------------------- entries

namespace {

// Refuses a null entry, one running past the table's end, or one shorter
// than its record.
template <typename Entry>
Entry *checked_entry(struct acpi_subtable_header *header, unsigned long end)
{
	if (!header)
		return nullptr;
	unsigned long start = reinterpret_cast<unsigned long>(header);
	if (start + header->length > end || header->length < sizeof(Entry))
		return nullptr;
	return reinterpret_cast<Entry *>(header);
}

// The SCI's interrupt, or one no interrupt has when there is no FADT (an
// IRQ 0 override must not be taken for the SCI's).
constexpr u32 no_sci = ~0u;
u32 fadt_sci()
{
	if (!acpi_gbl_FADT_loaded())
		return no_sci;
	return acpi_gbl_FADT.sci_interrupt;
}

} // namespace

extern "C" int acpi_register_lapic(int id, u8 enabled)
{
	// An x2APIC identifier is 32 bits: one past INT_MAX arrives negative
	// and is as much too big as any other.
	if (id < 0 || id >= MAX_LOCAL_APIC) {
		printk(KERN_INFO "ACPI: skipped apicid that is too big\n");
		return -EINVAL;
	}
	if (!enabled) {
		++disabled_cpus;
		return -EINVAL;
	}
	int ver = 0;
	if (boot_cpu_physical_apicid != -1U)
		ver = apic_version[boot_cpu_physical_apicid];
	return generic_processor_info(id, ver);
}

static int __init acpi_parse_x2apic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *p = checked_entry<struct acpi_madt_local_x2apic>(header, end);
	if (!p)
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	u32 apic_id = p->local_apic_id;
	u8 enabled = p->lapic_flags & ACPI_MADT_ENABLED;
	// Identifiers above 255 need x2APIC mode, which this machine's
	// drivers refuse: such an entry is reported and skipped.
	if (!apic->apic_id_valid(static_cast<int>(apic_id)) && enabled) {
		printk(KERN_WARNING "ACPI: x2apic entry ignored\n");
		return 0;
	}
	acpi_register_lapic(static_cast<int>(apic_id), enabled);
	return 0;
}

static int __init acpi_parse_lapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *p = checked_entry<struct acpi_madt_local_apic>(header, end);
	if (!p)
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	acpi_register_lapic(p->id, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_sapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *p = checked_entry<struct acpi_madt_local_sapic>(header, end);
	if (!p)
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	acpi_register_lapic((p->id << 8) | p->eid, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_lapic_addr_ovr(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *p = checked_entry<struct acpi_madt_local_apic_override>(header, end);
	if (!p)
		return -EINVAL;
	acpi_lapic_addr = p->address;
	return 0;
}

// The xAPIC and x2APIC local NMI entries differ only in how the processor
// is named; the check on the wired input is the same.
template <typename Entry>
static int __init acpi_parse_local_nmi(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *p = checked_entry<Entry>(header, end);
	if (!p)
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	if (p->lint != 1)
		printk(KERN_WARNING "ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_x2apic_nmi(struct acpi_subtable_header *header, const unsigned long end)
{
	return acpi_parse_local_nmi<struct acpi_madt_local_x2apic_nmi>(header, end);
}

static int __init acpi_parse_lapic_nmi(struct acpi_subtable_header *header, const unsigned long end)
{
	return acpi_parse_local_nmi<struct acpi_madt_local_apic_nmi>(header, end);
}

static int __init acpi_parse_ioapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *p = checked_entry<struct acpi_madt_io_apic>(header, end);
	if (!p)
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	mp_register_ioapic(p->id, p->address, p->global_irq_base);
	return 0;
}

extern "C" void __init mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return;
	// The timer must stay edge-triggered, whatever the firmware says.
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;
	struct mpc_intsrc mp_irq;
	mp_irq.type = MP_INTSRC;
	mp_irq.irqtype = mp_INT;
	mp_irq.irqflag = static_cast<u16>((trigger << 2) | polarity);
	mp_irq.srcbus = 0;
	mp_irq.srcbusirq = bus_irq;
	mp_irq.dstapic = static_cast<u8>(mpc_ioapic_id(ioapic));
	mp_irq.dstirq = static_cast<u8>(pin);
	mp_save_irq(&mp_irq);
	if (bus_irq < NR_LEGACY_IRQS)
		isa_irq_to_gsi[bus_irq] = gsi;
}

static void __init acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	if (trigger == 0)
		trigger = 3; // level
	if (polarity == 0)
		polarity = 3; // active low
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;
	mp_override_legacy_irq(bus_irq, static_cast<u8>(polarity), static_cast<u8>(trigger), gsi);
	acpi_sci_override_gsi = static_cast<int>(gsi);
}

static int __init acpi_parse_int_src_ovr(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *p = checked_entry<struct acpi_madt_interrupt_override>(header, end);
	if (!p)
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	u16 polarity = p->inti_flags & ACPI_MADT_POLARITY_MASK;
	u16 trigger = (p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2;

	if (p->source_irq == fadt_sci()) {
		acpi_sci_ioapic_setup(p->source_irq, polarity, trigger, p->global_irq);
		return 0;
	}
	if (p->source_irq == 0) {
		if (acpi_skip_timer_override) {
			printk(KERN_WARNING "ACPI: BIOS IRQ0 override ignored.\n");
			return 0;
		}
		if (p->global_irq == 2 && acpi_fix_pin2_polarity && polarity) {
			p->inti_flags &= static_cast<u16>(~ACPI_MADT_POLARITY_MASK);
			polarity = 0;
			printk(KERN_WARNING "ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}
	// Overrides name ISA interrupts; anything above is not one.
	if (p->source_irq >= NR_LEGACY_IRQS)
		return 0;
	mp_override_legacy_irq(p->source_irq, static_cast<u8>(polarity), static_cast<u8>(trigger),
			       p->global_irq);
	return 0;
}

static int __init acpi_parse_nmi_src(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *p = checked_entry<struct acpi_madt_nmi_source>(header, end);
	if (!p)
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return 0;
}

// ---------------------------------------------------------------- GSIs

extern "C" void __init mp_config_acpi_legacy_irqs(void)
{
	__set_bit(0, mp_bus_not_pci);
	pr_debug("Bus #%d is ISA\n", 0);

	for (u8 i = 0; i < NR_LEGACY_IRQS; i++) {
		u32 gsi = isa_irq_to_gsi[i];
		int ioapic = mp_find_ioapic(gsi);
		if (ioapic < 0)
			continue;
		int pin = mp_find_ioapic_pin(ioapic, gsi);
		if (pin < 0)
			continue;
		int dstapic = mpc_ioapic_id(ioapic);
		bool used = false;
		for (int idx = 0; idx < mp_irq_entries; idx++) {
			struct mpc_intsrc *irq = &mp_irqs[idx];
			if ((irq->srcbus == 0 && irq->srcbusirq == i) ||
			    (irq->dstapic == dstapic && irq->dstirq == pin)) {
				used = true;
				break;
			}
		}
		if (used) {
			printk(KERN_DEBUG "ACPI: IRQ%d used by override.\n", i);
			continue;
		}
		struct mpc_intsrc mp_irq;
		mp_irq.type = MP_INTSRC;
		mp_irq.irqtype = mp_INT;
		mp_irq.irqflag = 0;
		mp_irq.srcbus = 0;
		mp_irq.srcbusirq = i;
		mp_irq.dstapic = static_cast<u8>(dstapic);
		mp_irq.dstirq = static_cast<u8>(pin);
		mp_save_irq(&mp_irq);
	}
}

static unsigned int gsi_to_irq(unsigned int gsi)
{
	for (unsigned int i = 0; i < NR_LEGACY_IRQS; i++)
		if (isa_irq_to_gsi[i] == gsi)
			return i;
	if (gsi >= NR_LEGACY_IRQS)
		return gsi;
	// A GSI in the legacy range that no ISA interrupt uses is moved above
	// all GSIs.
	return gsi_top + gsi;
}

static int mp_register_gsi(void *dev, u32 gsi, int trigger, int polarity)
{
	(void)dev;
	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
		return static_cast<int>(gsi);
	if (fadt_sci() == gsi)
		return static_cast<int>(gsi);
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		printk(KERN_WARNING "No IOAPIC for GSI %u\n", gsi);
		return static_cast<int>(gsi);
	}
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin > MP_MAX_IOAPIC_PIN) {
		printk(KERN_ERR "Invalid reference to IOAPIC pin %d-%d\n", mpc_ioapic_id(ioapic), pin);
		return static_cast<int>(gsi);
	}
	// No PCI devices yet: the MP-table update records come with them.
	struct io_apic_irq_attr attr;
	set_io_apic_irq_attr(&attr, ioapic, pin, trigger == ACPI_EDGE_SENSITIVE ? 0 : 1,
			     polarity == ACPI_ACTIVE_HIGH ? 0 : 1);
	if (io_apic_set_pci_routing(dev, static_cast<int>(gsi_to_irq(gsi)), &attr) < 0)
		return INT_MIN;
	return static_cast<int>(gsi);
}

static int acpi_register_gsi_pic(void *, u32 gsi, int trigger, int)
{
	// Level-triggered ISA lines are marked in the edge/level control
	// registers of the 8259 pair, by the one routine that keeps track of
	// them.
	if (trigger == ACPI_LEVEL_SENSITIVE)
		eisa_set_level_irq(gsi);
	return static_cast<int>(gsi);
}

static int acpi_register_gsi_ioapic(void *dev, u32 gsi, int trigger, int polarity)
{
	return mp_register_gsi(dev, gsi, trigger, polarity);
}

extern "C" {

int acpi_register_gsi(void *dev, u32 gsi, int trigger, int polarity)
{
	int irq = __acpi_register_gsi(dev, gsi, trigger, polarity);
	if (irq < 0)
		return irq;
	return static_cast<int>(gsi_to_irq(static_cast<unsigned int>(irq)));
}

void acpi_unregister_gsi(u32)
{
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp)
{
	*irqp = gsi_to_irq(gsi);
	if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC)
		setup_IO_APIC_irq_extra(gsi);
	return 0;
}

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
	if (isa_irq >= NR_LEGACY_IRQS)
		return -1;
	*gsi = isa_irq_to_gsi[isa_irq];
	return 0;
}

int acpi_register_ioapic(void *, u64, u32)
{
	return -EINVAL;
}

int acpi_unregister_ioapic(void *, u32)
{
	return -EINVAL;
}

void acpi_set_irq_model_pic(void)
{
	acpi_irq_model = ACPI_IRQ_MODEL_PIC;
	__acpi_register_gsi = acpi_register_gsi_pic;
	acpi_ioapic = 0;
}

void acpi_set_irq_model_ioapic(void)
{
	acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
	__acpi_register_gsi = acpi_register_gsi_ioapic;
	acpi_ioapic = 1;
}

// The firmware's global lock word: bit 0 pending, bit 1 owned.
int __acpi_acquire_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;
	do {
		val = (old & ~3u) + 2 + ((old >> 1) & 1);
	} while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return val < 3 ? -1 : 0;
}

int __acpi_release_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;
	do {
		val = old & ~3u;
	} while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return old & 1;
}

void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

} // extern "C"

// The SCI's trigger in the edge/level control registers, in PIC mode.
extern "C" void __init acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	unsigned int old = inb(0x4d0) | (inb(0x4d1) << 8);
	unsigned int mask = 1u << irq;
	unsigned int nw = acpi_noirq ? old : 0;
	switch (trigger) {
	case 1: // edge
		nw &= ~mask;
		break;
	case 3: // level
		nw |= mask;
		break;
	}
	if (old == nw)
		return;
	printk(KERN_INFO "ACPI: setting ELCR to %04x (from %04x)\n", nw, old);
	outb(static_cast<u8>(nw), 0x4d0);
	outb(static_cast<u8>(nw >> 8), 0x4d1);
}

// ---------------------------------------------------------------- tables

static int __init acpi_parse_sbf(struct acpi_table_header *table)
{
	// A table too short for its index is as good as none, and said so:
	// the table walk reports only a missing one. The reserved bytes after
	// the index need not be there.
	if (table->length < __builtin_offsetof(struct acpi_table_boot, cmos_index) + 1) {
		printk(KERN_WARNING "ACPI: Unable to map SBF\n");
		return -EINVAL;
	}
	sbf_port = reinterpret_cast<struct acpi_table_boot *>(table)->cmos_index;
	return 0;
}

static int __init acpi_parse_fadt(struct acpi_table_header *)
{
	// The canonical copy has the extended blocks filled in.
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	if (f.header.revision >= 3) {
		if (f.xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
			return 0;
		pmtmr_ioport = static_cast<u32>(f.xpm_timer_block.address);
		if (!pmtmr_ioport)
			pmtmr_ioport = f.pm_timer_block;
	} else {
		pmtmr_ioport = f.pm_timer_block;
	}
	if (pmtmr_ioport)
		printk(KERN_INFO "ACPI: PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

static int __init acpi_parse_hpet(struct acpi_table_header *table)
{
	if (table->length < sizeof(struct acpi_table_hpet)) {
		printk(KERN_WARNING "ACPI: Unable to map HPET\n");
		return -ENODEV;
	}
	auto *hpet_tbl = reinterpret_cast<struct acpi_table_hpet *>(table);
	if (hpet_tbl->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		printk(KERN_WARNING "ACPI: HPET timers must be located in memory.\n");
		return -1;
	}
	hpet_address = static_cast<unsigned long>(hpet_tbl->address.address);
	hpet_blockid = hpet_tbl->sequence;
	if (!hpet_address) {
		printk(KERN_WARNING "ACPI: HPET id: %#x base: %#lx is invalid\n", hpet_tbl->id,
		       hpet_address);
		return 0;
	}
	if (hpet_address == 0xfed0000000000000UL) {
		if (!boot_hpet_force) {
			printk(KERN_WARNING "ACPI: HPET id: %#x base: 0xfed0000000000000 is bogus\n "
					    "try hpet=force on the kernel command line to fix it up to 0xfed00000.\n",
			       hpet_tbl->id);
			hpet_address = 0;
			return 0;
		}
		printk(KERN_WARNING "ACPI: HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n",
		       hpet_tbl->id);
		hpet_address >>= 32;
	}
	printk(KERN_INFO "ACPI: HPET id: %#x base: %#lx\n", hpet_tbl->id, hpet_address);

	constexpr size_t name_len = 9;
	auto *res = static_cast<struct resource *>(
		memblock_virt_alloc(sizeof(struct resource) + name_len, 0));
	char *name = reinterpret_cast<char *>(res + 1);
	snprintf(name, name_len, "HPET %u", hpet_tbl->sequence);
	res->name = name;
	res->flags = RESF_MEM | RESF_BUSY;
	res->start = hpet_address;
	res->end = hpet_address + 1024 - 1;
	hpet_res = res;
	return 0;
}

extern "C" int __init hpet_insert_resource(void)
{
	if (!hpet_res)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

static int __init acpi_parse_madt(struct acpi_table_header *table)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -EINVAL;
	auto *madt = reinterpret_cast<struct acpi_table_madt *>(table);
	if (!madt || table->length < sizeof(*madt)) {
		printk(KERN_WARNING "ACPI: Unable to map MADT\n");
		return -ENODEV;
	}
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		printk(KERN_DEBUG "ACPI: Local APIC address 0x%08x\n", madt->address);
	}
	char oem[7], oem_table[9];
	memcpy(oem, madt->header.oem_id, 6);
	oem[6] = '\0';
	memcpy(oem_table, madt->header.oem_table_id, 8);
	oem_table[8] = '\0';
	default_acpi_madt_oem_check(oem, oem_table);
	return 0;
}

// Local-APIC address overrides, then registration of the address.
static int __init early_acpi_parse_madt_lapic_addr_ovr(void)
{
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing LAPIC address override entry\n");
		return count;
	}
	register_lapic_address(static_cast<unsigned long>(acpi_lapic_addr));
	return count;
}

static int __init acpi_parse_madt_lapic_entries(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	int count = early_acpi_parse_madt_lapic_addr_ovr();
	if (count < 0)
		return count;

	// Counts: the walks are asked with a limit so that they report how
	// many entries of the type exist.
	int sapic = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, MAX_LOCAL_APIC);
	int x2 = 0, lapic = 0;
	if (sapic == 0)
		x2 = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic, MAX_LOCAL_APIC);
	if (sapic >= 0 && x2 >= 0)
		lapic = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, MAX_LOCAL_APIC);
	int failed = sapic < 0 ? sapic : (x2 < 0 ? x2 : (lapic < 0 ? lapic : 0));
	if (!failed && !sapic && !x2 && !lapic) {
		printk(KERN_ERR "ACPI: No LAPIC entries present\n");
		return -ENODEV;
	}
	if (failed) {
		printk(KERN_ERR "ACPI: Error parsing LAPIC entry\n");
		return failed;
	}
	int nmi_x2 = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	int nmi = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (nmi_x2 < 0 || nmi < 0) {
		printk(KERN_ERR "ACPI: Error parsing LAPIC NMI entry\n");
		return nmi_x2 < 0 ? nmi_x2 : nmi;
	}
	return 0;
}

static int __init acpi_parse_madt_ioapic_entries(void)
{
	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	if (skip_ioapic_setup) {
		printk(KERN_INFO "ACPI: Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		printk(KERN_ERR "ACPI: No IOAPIC entries present\n");
		return -ENODEV;
	} else if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing IOAPIC entry\n");
		return count;
	}
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr,
				      NR_LEGACY_IRQS * 16);
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing interrupt source overrides entry\n");
		return count;
	}
	// An SCI no override named is level, active low on its own GSI, above
	// the ISA range too: without the record its pin is never programmed,
	// as GSI registration leaves the SCI to this set-up. A bus interrupt
	// is one byte, so an SCI beyond that cannot be described here.
	if (acpi_sci_override_gsi < 0 && fadt_sci() <= 0xff)
		acpi_sci_ioapic_setup(static_cast<u8>(fadt_sci()), 0, 0, fadt_sci());

	mp_config_acpi_legacy_irqs();

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, NR_LEGACY_IRQS * 16);
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

static void __init early_acpi_process_madt(void)
{
	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) && boot_cpu_has(X86_FEATURE_APIC)) {
		int error = early_acpi_parse_madt_lapic_addr_ovr();
		if (!error) {
			acpi_lapic = 1;
			smp_found_config = 1;
		}
		if (error == -EINVAL) {
			printk(KERN_ERR "ACPI: Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
	}
}

static void __init acpi_process_madt(void)
{
	int error;
	if (!(error = acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt))) {
		error = acpi_parse_madt_lapic_entries();
		if (!error) {
			acpi_lapic = 1;
			error = acpi_parse_madt_ioapic_entries();
			if (!error) {
				acpi_set_irq_model_ioapic();
				smp_found_config = 1;
			}
		}
		if (error == -EINVAL) {
			printk(KERN_ERR "ACPI: Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
	} else if (smp_found_config) {
		// No MADT: the MP table cannot be trusted alongside ACPI.
		printk(KERN_WARNING "ACPI: No APIC-table, disabling MPS\n");
		smp_found_config = 0;
	}
	if (acpi_lapic && acpi_ioapic)
		printk(KERN_INFO "Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		printk(KERN_INFO "Using ACPI for processor (LAPIC) configuration information\n");
}

// ---------------------------------------------------------------- quirks

namespace {

// Machines whose firmware tables are known to mislead: the early list is
// matched before the tables are read and gives way to "acpi=force"; the
// late one only drops the timer override.
int __init dmi_disable_acpi(const struct dmi_system_id *d)
{
	if (acpi_force) {
		printk(KERN_NOTICE "Warning: DMI blacklist says broken, but acpi forced\n");
		return 0;
	}
	printk(KERN_NOTICE "%s detected: acpi off\n", d->ident);
	disable_acpi();
	return 0;
}

int __init disable_acpi_irq(const struct dmi_system_id *d)
{
	if (acpi_force)
		return 0;
	printk(KERN_NOTICE "%s detected: force use of acpi=noirq\n", d->ident);
	acpi_noirq = 1;
	return 0;
}

int __init disable_acpi_pci(const struct dmi_system_id *d)
{
	if (acpi_force)
		return 0;
	printk(KERN_NOTICE "%s detected: force use of pci=noacpi\n", d->ident);
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
	return 0;
}

int __init dmi_ignore_irq0_timer_override(const struct dmi_system_id *d)
{
	if (acpi_skip_timer_override)
		return 0;
	printk(KERN_NOTICE "%s detected: Ignoring BIOS IRQ0 override\n", d->ident);
	acpi_skip_timer_override = 1;
	return 0;
}

const struct dmi_system_id acpi_dmi_table[] __initconst = {
	{dmi_disable_acpi, "IBM Thinkpad", {dmi_match_entry(DMI_BOARD_VENDOR, "IBM"), dmi_match_entry(DMI_BOARD_NAME, "2629H1G")}, nullptr},
	{disable_acpi_irq, "ASUS A7V", {dmi_match_entry(DMI_BOARD_VENDOR, "ASUSTeK Computer INC"), dmi_match_entry(DMI_BOARD_NAME, "<A7V>"), dmi_match_entry(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007")}, nullptr},
	{disable_acpi_irq, "IBM Thinkpad 600 Series 2645", {dmi_match_entry(DMI_BOARD_VENDOR, "IBM"), dmi_match_entry(DMI_BOARD_NAME, "2645")}, nullptr},
	{disable_acpi_irq, "IBM Thinkpad 600 Series 2646", {dmi_match_entry(DMI_BOARD_VENDOR, "IBM"), dmi_match_entry(DMI_BOARD_NAME, "2646")}, nullptr},
	{disable_acpi_pci, "ASUS PR-DLS", {dmi_match_entry(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), dmi_match_entry(DMI_BOARD_NAME, "PR-DLS"), dmi_match_entry(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"), dmi_match_entry(DMI_BIOS_DATE, "03/21/2003")}, nullptr},
	{disable_acpi_pci, "Acer TravelMate 36x Laptop", {dmi_match_entry(DMI_SYS_VENDOR, "Acer"), dmi_match_entry(DMI_PRODUCT_NAME, "TravelMate 360")}, nullptr},
	{},
};

const struct dmi_system_id acpi_dmi_table_late[] __initconst = {
	{dmi_ignore_irq0_timer_override, "HP nx6115 laptop", {dmi_match_entry(DMI_SYS_VENDOR, "Hewlett-Packard"), dmi_match_entry(DMI_PRODUCT_NAME, "HP Compaq nx6115")}, nullptr},
	{dmi_ignore_irq0_timer_override, "HP NX6125 laptop", {dmi_match_entry(DMI_SYS_VENDOR, "Hewlett-Packard"), dmi_match_entry(DMI_PRODUCT_NAME, "HP Compaq nx6125")}, nullptr},
	{dmi_ignore_irq0_timer_override, "HP NX6325 laptop", {dmi_match_entry(DMI_SYS_VENDOR, "Hewlett-Packard"), dmi_match_entry(DMI_PRODUCT_NAME, "HP Compaq nx6325")}, nullptr},
	{dmi_ignore_irq0_timer_override, "HP 6715b laptop", {dmi_match_entry(DMI_SYS_VENDOR, "Hewlett-Packard"), dmi_match_entry(DMI_PRODUCT_NAME, "HP Compaq 6715b")}, nullptr},
	{dmi_ignore_irq0_timer_override, "FUJITSU SIEMENS", {dmi_match_entry(DMI_SYS_VENDOR, "FUJITSU SIEMENS"), dmi_match_entry(DMI_PRODUCT_NAME, "AMILO PRO V2030")}, nullptr},
	{},
};

} // namespace

// ---------------------------------------------------------------- start-up

extern "C" {

void __init acpi_boot_table_init(void)
{
	dmi_check_system(acpi_dmi_table);
	if (acpi_disabled)
		return;
	if (acpi_table_init()) {
		disable_acpi();
		return;
	}
	if (acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf))
		printk(KERN_WARNING "ACPI: Unable to map SBF\n");
	if (acpi_blacklisted()) {
		if (acpi_force) {
			printk(KERN_WARNING "ACPI: acpi=force override\n");
		} else {
			printk(KERN_WARNING "ACPI: Disabling ACPI support\n");
			disable_acpi();
		}
	}
}

int __init early_acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;
	early_acpi_process_madt();
	return 0;
}

int __init acpi_boot_init(void)
{
	dmi_check_system(acpi_dmi_table_late);
	if (acpi_disabled)
		return 1;
	acpi_sci_override_gsi = -1;
	if (acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf))
		printk(KERN_WARNING "ACPI: Unable to map SBF\n");
	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);
	acpi_process_madt();
	acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
	// The ACPI PCI set-up joins the PCI group here once PCI exists.
	return 0;
}

int __init acpi_mps_check(void)
{
	return 0;
}

} // extern "C"

// ---------------------------------------------------------------- options

static int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (strcmp(arg, "off") == 0) {
		disable_acpi();
	} else if (strcmp(arg, "force") == 0) {
		acpi_force = 1;
		acpi_disabled = 0;
	} else if (strcmp(arg, "strict") == 0) {
		acpi_strict = 1;
	} else if (strcmp(arg, "rsdt") == 0) {
		acpi_gbl_do_not_use_xsdt = true;
	} else if (strcmp(arg, "noirq") == 0) {
		acpi_noirq = 1;
	} else if (strcmp(arg, "copy_dsdt") == 0) {
		// Taken by the interpreter once it exists.
	} else if (strcmp(arg, "nocmcff") == 0) {
		acpi_disable_cmcff = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

static int __init parse_pci(char *arg)
{
	if (arg && strcmp(arg, "noacpi") == 0) {
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}
early_param("pci", parse_pci);

early_boot_flag("acpi_skip_timer_override", acpi_skip_timer_override, 1);

early_boot_flag("acpi_use_timer_override", acpi_use_timer_override, 1);

static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (strcmp(s, "edge") == 0)
		acpi_sci_flags = static_cast<u8>((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (1 << 2));
	else if (strcmp(s, "level") == 0)
		acpi_sci_flags = static_cast<u8>((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (3 << 2));
	else if (strcmp(s, "high") == 0)
		acpi_sci_flags = static_cast<u8>((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 1);
	else if (strcmp(s, "low") == 0)
		acpi_sci_flags = static_cast<u8>((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 3);
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);
