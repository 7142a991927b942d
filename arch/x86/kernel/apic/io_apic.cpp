// IO-APICs: registration from the firmware tables, their register
// windows, the interrupt-source table, routing of pins to interrupts and
// vectors, the boot-time set-up with its timer check, and the interrupt
// chips of IO-APIC and local-APIC (virtual wire) interrupts.
//
// Lock order: an interrupt descriptor's lock, then ioapic_lock, then
// vector_lock; ioapic_lock before i8259A_lock.
#include <asm/apic.h>
#include <asm/fixmap.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irq_remapping.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/rtc.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/acpi_pmtmr.h>
#include <varno/bitops.h>
#include <varno/boot_flag.h>
#include <varno/boot_phases.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/msi.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>

// Serialises every window access (the index/data pair must not be
// interleaved) and the pin lists; interrupts saved.
static DEFINE_RAW_SPINLOCK(ioapic_lock);

namespace {

struct ioapic {
	int nr_registers;
	struct IO_APIC_route_entry *saved_registers;
	struct mpc_ioapic mp_config;
	struct mp_ioapic_gsi gsi_config;
	unsigned long pin_programmed[(MP_MAX_IOAPIC_PIN + 1) / 64];
};

constinit struct ioapic ioapics[MAX_IO_APICS];

// Where the cascaded 8259 is wired as ExtINT; -1 when nowhere.
struct {
	int pin;
	int apic;
} ioapic_i8259 = {-1, -1};

struct resource *ioapic_resources;

} // namespace

extern "C" {
int nr_ioapics;
u32 gsi_top;
int nr_irqs_gsi = NR_LEGACY_IRQS;
unsigned long io_apic_irqs;
int skip_ioapic_setup;
int noioapicquirk;
int noioapicreroute = 1;
int no_timer_check;
int disable_timer_pin_1;
int timer_through_8259;
int sis_apic_bug = -1;
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
atomic_t irq_mis_count;
}

// ---------------------------------------------------------------- options

extern "C" void disable_ioapic_support(void)
{
	noioapicquirk = 1;
	noioapicreroute = -1;
	skip_ioapic_setup = 1;
}

static int __init parse_noapic(char *)
{
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

boot_flag("no_timer_check", no_timer_check, 1);

early_boot_flag("disable_timer_pin_1", disable_timer_pin_1, 1);

// ---------------------------------------------------------------- registers

static unsigned long io_apic_base(unsigned int idx)
{
	return fix_to_virt(FIX_IO_APIC_BASE_0 + idx) + (ioapics[idx].mp_config.apicaddr & ~PAGE_MASK);
}

static volatile u32 *io_apic_reg(unsigned int idx, unsigned int offset)
{
	return reinterpret_cast<volatile u32 *>(io_apic_base(idx) + offset);
}

extern "C" {

unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	*io_apic_reg(apic, 0x00) = reg;
	return *io_apic_reg(apic, 0x10);
}

void native_io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	*io_apic_reg(apic, 0x00) = reg;
	*io_apic_reg(apic, 0x10) = value;
}

// Re-writes a register just read; some chipsets need the index again.
void native_io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value)
{
	if (sis_apic_bug)
		*io_apic_reg(apic, 0x00) = reg;
	*io_apic_reg(apic, 0x10) = value;
}

} // extern "C"

extern "C" void io_apic_eoi(unsigned int apic, unsigned int vector)
{
	*io_apic_reg(apic, 0x40) = vector;
}

static inline unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
	return x86_io_apic_ops.read(apic, reg);
}

static inline void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	x86_io_apic_ops.write(apic, reg, value);
}

static inline void io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value)
{
	x86_io_apic_ops.modify(apic, reg, value);
}

union entry_union {
	struct {
		u32 w1, w2;
	};
	struct IO_APIC_route_entry entry;
};

static struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin)
{
	union entry_union eu;
	eu.w1 = io_apic_read(static_cast<unsigned int>(apic), 0x10 + 2 * static_cast<unsigned int>(pin));
	eu.w2 = io_apic_read(static_cast<unsigned int>(apic), 0x11 + 2 * static_cast<unsigned int>(pin));
	return eu.entry;
}

static void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	union entry_union eu = {};
	eu.entry = e;
	io_apic_write(static_cast<unsigned int>(apic), 0x11 + 2 * static_cast<unsigned int>(pin), eu.w2);
	io_apic_write(static_cast<unsigned int>(apic), 0x10 + 2 * static_cast<unsigned int>(pin), eu.w1);
}

extern "C" struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	return __ioapic_read_entry(apic, pin);
}

extern "C" void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	__ioapic_write_entry(apic, pin, e);
}

// Masks the pin first, so nothing is delivered through a half-written entry.
static void ioapic_mask_entry(int apic, int pin)
{
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	io_apic_write(static_cast<unsigned int>(apic), 0x10 + 2 * static_cast<unsigned int>(pin), 0x10000);
	io_apic_write(static_cast<unsigned int>(apic), 0x11 + 2 * static_cast<unsigned int>(pin), 0);
}

// ---------------------------------------------------------------- pin lists

static int __add_pin_to_irq_node(struct irq_cfg *cfg, int node, int apic, int pin)
{
	struct irq_pin_list **last = &cfg->irq_2_pin;
	for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next) {
		if (entry->apic == apic && entry->pin == pin)
			return 0;
		last = &entry->next;
	}
	auto *entry = static_cast<struct irq_pin_list *>(kzalloc(sizeof(struct irq_pin_list), GFP_ATOMIC));
	if (!entry) {
		printk(KERN_ERR "can not alloc irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return -ENOMEM;
	}
	entry->apic = apic;
	entry->pin = pin;
	*last = entry;
	return 0;
}

static void add_pin_to_irq_node(struct irq_cfg *cfg, int node, int apic, int pin)
{
	if (__add_pin_to_irq_node(cfg, node, apic, pin))
		panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

static void replace_pin_at_irq_node(struct irq_cfg *cfg, int node, int oldapic, int oldpin,
				    int newapic, int newpin)
{
	for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next) {
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	}
	add_pin_to_irq_node(cfg, node, newapic, newpin);
}

static void io_apic_modify_irq(struct irq_cfg *cfg, u32 mask_and, u32 mask_or,
			       void (*final)(struct irq_pin_list *entry))
{
	for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next) {
		unsigned int reg = 0x10 + static_cast<unsigned int>(entry->pin) * 2;
		unsigned int apic = static_cast<unsigned int>(entry->apic);
		u32 v = io_apic_read(apic, reg);
		v &= mask_and;
		v |= mask_or;
		io_apic_modify(apic, reg, v);
		if (final)
			final(entry);
	}
}

// Reading back makes sure the write has reached the IO-APIC.
static void io_apic_sync(struct irq_pin_list *entry)
{
	(void)*io_apic_reg(static_cast<unsigned int>(entry->apic), 0x10);
}

static void mask_ioapic(struct irq_cfg *cfg)
{
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	io_apic_modify_irq(cfg, ~0u, 0x10000, io_apic_sync);
}

static void __unmask_ioapic(struct irq_cfg *cfg)
{
	io_apic_modify_irq(cfg, ~0x10000u, 0, nullptr);
}

static void unmask_ioapic(struct irq_cfg *cfg)
{
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	__unmask_ioapic(cfg);
}

static void mask_ioapic_irq(struct irq_data *data)
{
	mask_ioapic(static_cast<struct irq_cfg *>(data->chip_data));
}

static void unmask_ioapic_irq(struct irq_data *data)
{
	unmask_ioapic(static_cast<struct irq_cfg *>(data->chip_data));
}

extern "C" void native_eoi_ioapic_pin(int apic, int pin, int vector)
{
	if (ioapics[apic].mp_config.apicver >= 0x20) {
		io_apic_eoi(static_cast<unsigned int>(apic), static_cast<unsigned int>(vector));
		return;
	}
	// Older IO-APICs have no EOI register: a switch to edge clears the
	// remote IRR.
	struct IO_APIC_route_entry entry = __ioapic_read_entry(apic, pin);
	struct IO_APIC_route_entry entry1 = entry;
	entry1.mask = 1;
	entry1.trigger = IOAPIC_EDGE;
	__ioapic_write_entry(apic, pin, entry1);
	__ioapic_write_entry(apic, pin, entry);
}

extern "C" void eoi_ioapic_irq(unsigned int, struct irq_cfg *cfg)
{
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next)
		x86_io_apic_ops.eoi_ioapic_pin(entry->apic, entry->pin, cfg->vector);
}

// ---------------------------------------------------------------- clearing

static void clear_IO_APIC_pin(int apic, int pin)
{
	struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
	if (entry.delivery_mode == dest_SMI)
		return;
	if (!entry.mask) {
		entry.mask = 1;
		ioapic_write_entry(apic, pin, entry);
		entry = ioapic_read_entry(apic, pin);
	}
	if (entry.irr) {
		if (!entry.trigger) {
			entry.trigger = IOAPIC_LEVEL;
			ioapic_write_entry(apic, pin, entry);
		}
		RawSpinLockIrqSaveGuard guard(ioapic_lock);
		x86_io_apic_ops.eoi_ioapic_pin(apic, pin, static_cast<int>(entry.vector));
	}
	ioapic_mask_entry(apic, pin);
	entry = ioapic_read_entry(apic, pin);
	if (entry.irr)
		printk(KERN_ERR "Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id(apic), pin);
}

static void clear_IO_APIC(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++)
			clear_IO_APIC_pin(apic, pin);
}

// ---------------------------------------------------------------- save/restore

extern "C" void __init ioapic_alloc_save_areas(void)
{
	for (int idx = 0; idx < nr_ioapics; idx++) {
		ioapics[idx].saved_registers = static_cast<struct IO_APIC_route_entry *>(
			kzalloc(sizeof(struct IO_APIC_route_entry) * static_cast<size_t>(ioapics[idx].nr_registers),
				GFP_KERNEL));
		if (!ioapics[idx].saved_registers)
			printk(KERN_ERR "IOAPIC %d: suspend/resume impossible!\n", idx);
	}
}

extern "C" int save_ioapic_entries(void)
{
	int err = 0;
	for (int apic = 0; apic < nr_ioapics; apic++) {
		if (!ioapics[apic].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++)
			ioapics[apic].saved_registers[pin] = ioapic_read_entry(apic, pin);
	}
	return err;
}

extern "C" void mask_ioapic_entries(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++) {
		if (!ioapics[apic].saved_registers)
			continue;
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++) {
			struct IO_APIC_route_entry entry = ioapics[apic].saved_registers[pin];
			if (!entry.mask) {
				entry.mask = 1;
				ioapic_write_entry(apic, pin, entry);
			}
		}
	}
}

extern "C" int restore_ioapic_entries(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++) {
		if (!ioapics[apic].saved_registers)
			continue;
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++)
			ioapic_write_entry(apic, pin, ioapics[apic].saved_registers[pin]);
	}
	return 0;
}

// Sleep may reset an IO-APIC's identifier: it is written back before the
// entries, which the local APIC's resume left masked.
static void ioapic_resume(void)
{
	for (int apic = nr_ioapics - 1; apic >= 0; apic--) {
		RawSpinLockIrqSaveGuard guard(ioapic_lock);
		unsigned int reg_00 = io_apic_read(static_cast<unsigned int>(apic), 0);
		unsigned int id = static_cast<unsigned int>(mpc_ioapic_id(apic)) & 0xff;
		if ((reg_00 >> 24) != id)
			io_apic_write(static_cast<unsigned int>(apic), 0, (reg_00 & 0x00ffffffu) | (id << 24));
	}
	restore_ioapic_entries();
}

// Registered after the local APIC's operations: suspended before it and
// resumed after it.
static struct syscore_ops ioapic_syscore_ops = {{}, save_ioapic_entries, ioapic_resume, nullptr};

static int __init ioapic_init_ops(void)
{
	register_syscore_ops(&ioapic_syscore_ops);
	return 0;
}
device_initcall(ioapic_init_ops);

// ---------------------------------------------------------------- sources

extern "C" void mp_save_irq(struct mpc_intsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq, m->dstapic,
		    m->dstirq);
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

extern "C" int mpc_ioapic_id(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicid;
}

extern "C" unsigned int mpc_ioapic_addr(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicaddr;
}

extern "C" struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx)
{
	return &ioapics[ioapic_idx].gsi_config;
}

static bool bus_not_pci(int bus)
{
	return test_bit(bus, mp_bus_not_pci);
}

static int find_irq_entry(int ioapic_idx, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) || mp_irqs[i].dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

static int __init find_isa_irq_pin(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		if (bus_not_pci(lbus) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			return mp_irqs[i].dstirq;
	}
	return -1;
}

static int __init find_isa_irq_apic(int irq, int type)
{
	int i;
	for (i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		if (bus_not_pci(lbus) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			break;
	}
	if (i < mp_irq_entries)
		for (int ioapic_idx = 0; ioapic_idx < nr_ioapics; ioapic_idx++)
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic)
				return ioapic_idx;
	return -1;
}

// Polarity and trigger are two-bit fields of the same flag word with the
// same encoding: 0 means "as the bus does it" (ISA is high/edge, anything
// else low/level), 1 and 3 are explicit, and 2 is firmware garbage.
static int mp_irqflag_field(int idx, unsigned int shift)
{
	int bus = mp_irqs[idx].srcbus;
	switch ((mp_irqs[idx].irqflag >> shift) & 3) {
	case 0:
		return bus_not_pci(bus) ? 0 : 1;
	case 1:
		return 0;
	case 3:
		return 1;
	default:
		printk(KERN_WARNING "broken BIOS!!\n");
		return 1;
	}
}

static int irq_polarity(int idx)
{
	return mp_irqflag_field(idx, 0);
}

static int irq_trigger(int idx)
{
	return mp_irqflag_field(idx, 2);
}

static int pin_2_irq(int idx, int apic, int pin)
{
	int bus = mp_irqs[idx].srcbus;
	if (mp_irqs[idx].dstirq != pin)
		printk(KERN_ERR "broken BIOS or MPTABLE parser, ayiee!!\n");
	if (bus_not_pci(bus))
		return mp_irqs[idx].srcbusirq;
	u32 gsi = ioapics[apic].gsi_config.gsi_base + static_cast<u32>(pin);
	if (gsi >= NR_LEGACY_IRQS)
		return static_cast<int>(gsi);
	return static_cast<int>(gsi_top + gsi);
}

extern "C" int mp_find_ioapic(u32 gsi)
{
	if (nr_ioapics == 0)
		return -1;
	for (int i = 0; i < nr_ioapics; i++)
		if (gsi >= ioapics[i].gsi_config.gsi_base && gsi <= ioapics[i].gsi_config.gsi_end)
			return i;
	printk(KERN_ERR "ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

extern "C" int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	if (WARN_ON(ioapic < 0))
		return -1;
	if (WARN_ON(gsi > ioapics[ioapic].gsi_config.gsi_end))
		return -1;
	return static_cast<int>(gsi - ioapics[ioapic].gsi_config.gsi_base);
}

extern "C" int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin, struct io_apic_irq_attr *irq_attr)
{
	int best_guess = -1;
	apic_printk(APIC_DEBUG, "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if (bus < 0 || bus >= MAX_MP_BUSSES || bus_not_pci(bus)) {
		apic_printk(APIC_VERBOSE, "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		int ioapic_idx;
		for (ioapic_idx = 0; ioapic_idx < nr_ioapics; ioapic_idx++)
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic || mp_irqs[i].dstapic == MP_APIC_ALL)
				break;
		if (ioapic_idx == nr_ioapics)
			continue;
		if (!bus_not_pci(lbus) && !mp_irqs[i].irqtype && bus == lbus &&
		    slot == ((mp_irqs[i].srcbusirq >> 2) & 0x1f)) {
			int irq = pin_2_irq(i, ioapic_idx, mp_irqs[i].dstirq);
			if (!(ioapic_idx || IO_APIC_IRQ(irq)))
				continue;
			if (pin == (mp_irqs[i].srcbusirq & 3)) {
				set_io_apic_irq_attr(irq_attr, ioapic_idx, mp_irqs[i].dstirq, irq_trigger(i),
						     irq_polarity(i));
				return irq;
			}
			if (best_guess < 0) {
				set_io_apic_irq_attr(irq_attr, ioapic_idx, mp_irqs[i].dstirq, irq_trigger(i),
						     irq_polarity(i));
				best_guess = irq;
			}
		}
	}
	return best_guess;
}

// ---------------------------------------------------------------- chips

extern "C" void ack_apic_edge(struct irq_data *data)
{
	irq_complete_move(static_cast<struct irq_cfg *>(data->chip_data));
	irq_move_irq(data);
	apic_eoi();
}

static bool io_apic_level_ack_pending(struct irq_cfg *cfg)
{
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next) {
		unsigned int reg = io_apic_read(static_cast<unsigned int>(entry->apic),
						0x10 + static_cast<unsigned int>(entry->pin) * 2);
		if (reg & 0x4000) // remote IRR
			return true;
	}
	return false;
}

// A level interrupt moves only while its pins are masked and no remote
// IRR is left, else the IO-APIC could deliver to the old vector. Returns
// whether it masked the pins.
static bool ioapic_irqd_mask(struct irq_data *data, struct irq_cfg *cfg)
{
	if (!irqd_is_setaffinity_pending(data) || irqd_irq_masked(data))
		return false;
	mask_ioapic(cfg);
	return true;
}

static void ioapic_irqd_unmask(struct irq_data *data, struct irq_cfg *cfg, bool masked)
{
	if (!masked)
		return;
	if (!io_apic_level_ack_pending(cfg))
		irq_move_masked_irq(data);
	unmask_ioapic(cfg);
}

static void ack_apic_level(struct irq_data *data)
{
	auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
	unsigned int irq = data->irq;
	irq_complete_move(cfg);
	bool masked = ioapic_irqd_mask(data, cfg);
	int i = cfg->vector;
	u32 v = apic_read(APIC_TMR + ((i & ~0x1f) >> 1));
	apic_eoi();
	// Delivered as edge although the pin is level: the IO-APIC still
	// waits for its EOI.
	if (!(v & (1u << (i & 0x1f)))) {
		atomic_inc(&irq_mis_count);
		eoi_ioapic_irq(irq, cfg);
	}
	ioapic_irqd_unmask(data, cfg, masked);
}

static unsigned int startup_ioapic_irq(struct irq_data *data)
{
	int was_pending = 0;
	unsigned int irq = data->irq;
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	if (irq < static_cast<unsigned int>(nr_legacy_irqs())) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	__unmask_ioapic(static_cast<struct irq_cfg *>(data->chip_data));
	return static_cast<unsigned int>(was_pending);
}

extern "C" int ioapic_retrigger_irq(struct irq_data *data)
{
	auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
	// vector_lock is taken with interrupts saved: the resend may come
	// from a caller that has them on.
	IrqSaveGuard irqs_off;
	VectorLockGuard vectors;
	unsigned int cpu = cpumask_first_and(&cfg->domain, cpu_online_mask);
	if (cpu < static_cast<unsigned int>(nr_cpu_ids))
		apic->send_IPI_mask(cpumask_of(cpu), cfg->vector);
	return 1;
}

extern "C" int __ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, unsigned int *dest_id)
{
	auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
	unsigned int irq = data->irq;
	if (!cpumask_intersects(mask, cpu_online_mask))
		return -EINVAL;
	int err = assign_irq_vector(static_cast<int>(irq), cfg, mask);
	if (err)
		return err;
	err = apic->cpu_mask_to_apicid_and(mask, &cfg->domain, dest_id);
	if (err) {
		if (assign_irq_vector(static_cast<int>(irq), cfg, data->affinity))
			printk(KERN_ERR "Failed to recover vector for irq %d\n", irq);
		return err;
	}
	cpumask_copy(data->affinity, mask);
	return 0;
}

extern "C" int native_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	unsigned int dest;
	RawSpinLockIrqSaveGuard guard(ioapic_lock);
	int ret = __ioapic_set_affinity(data, mask, &dest);
	if (ret)
		return ret;
	auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
	for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next) {
		unsigned int apic = static_cast<unsigned int>(entry->apic);
		unsigned int pin = static_cast<unsigned int>(entry->pin);
		io_apic_write(apic, 0x11 + pin * 2, (dest & 0xff) << 24);
		u32 reg = io_apic_read(apic, 0x10 + pin * 2);
		reg &= ~0xffu;
		reg |= cfg->vector;
		io_apic_modify(apic, 0x10 + pin * 2, reg);
	}
	return IRQ_SET_MASK_OK_NOCOPY;
}

static int ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	return x86_io_apic_ops.set_affinity(data, mask, force);
}

extern "C" {

struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = ack_apic_edge,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ack_apic_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = ioapic_retrigger_irq,
};

} // extern "C"

static void mask_lapic_irq(struct irq_data *)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
}

static void unmask_lapic_irq(struct irq_data *)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

static void ack_lapic_irq(struct irq_data *)
{
	apic_eoi();
}

extern "C" {

struct irq_chip lapic_chip = {
	.name = "local-APIC",
	.irq_ack = ack_lapic_irq,
	.irq_mask = mask_lapic_irq,
	.irq_unmask = unmask_lapic_irq,
};

void lapic_register_intr(int irq)
{
	irq_clear_status_flags(static_cast<unsigned int>(irq), IRQ_LEVEL);
	irq_set_chip_and_handler_name(static_cast<unsigned int>(irq), &lapic_chip, handle_edge_irq, "edge");
}

} // extern "C"

// ---------------------------------------------------------------- pin set-up

static struct irq_cfg *alloc_irq_and_cfg_at(unsigned int at, int node)
{
	int res = irq_alloc_desc_at(at, node);
	if (res < 0) {
		if (res != -EEXIST)
			return nullptr;
		auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(at));
		if (cfg)
			return cfg;
	}
	auto *cfg = static_cast<struct irq_cfg *>(kzalloc(sizeof(struct irq_cfg), GFP_KERNEL));
	if (cfg)
		irq_set_chip_data(at, cfg);
	else
		irq_free_desc(at);
	return cfg;
}

extern "C" int native_setup_ioapic_entry(int, struct IO_APIC_route_entry *entry, unsigned int destination,
					 int vector, struct io_apic_irq_attr *attr)
{
	memset(entry, 0, sizeof(*entry));
	entry->delivery_mode = apic->irq_delivery_mode & 7;
	entry->dest_mode = apic->irq_dest_mode & 1;
	entry->dest = destination & 0xff;
	entry->vector = static_cast<u32>(vector) & 0xff;
	entry->trigger = static_cast<u32>(attr->trigger) & 1;
	entry->polarity = static_cast<u32>(attr->polarity) & 1;
	// Level entries start masked; the flow handler unmasks them at start-up.
	if (attr->trigger)
		entry->mask = 1;
	return 0;
}

static void ioapic_register_intr(unsigned int irq, struct irq_cfg *cfg, unsigned long trigger)
{
	irq_flow_handler_t hdl;
	const char *name;
	// A remapped pin gets the remapped chip defaults; its flow handler is
	// chosen by its trigger as a native pin's is.
	setup_remapped_irq(static_cast<int>(irq), cfg, &ioapic_chip);
	if (trigger) {
		irq_set_status_flags(irq, IRQ_LEVEL);
		hdl = handle_fasteoi_irq;
		name = "fasteoi";
	} else {
		irq_clear_status_flags(irq, IRQ_LEVEL);
		hdl = handle_edge_irq;
		name = "edge";
	}
	irq_set_chip_and_handler_name(irq, &ioapic_chip, hdl, name);
}

static void setup_ioapic_irq(unsigned int irq, struct irq_cfg *cfg, struct io_apic_irq_attr *attr)
{
	if (!IO_APIC_IRQ(irq))
		return;
	if (assign_irq_vector(static_cast<int>(irq), cfg, apic->target_cpus()))
		return;
	unsigned int dest;
	if (apic->cpu_mask_to_apicid_and(&cfg->domain, apic->target_cpus(), &dest)) {
		printk(KERN_WARNING "Failed to obtain apicid for ioapic %d, pin %d\n",
		       mpc_ioapic_id(attr->ioapic), attr->ioapic_pin);
		RawSpinLockIrqSaveGuard guard(ioapic_lock);
		VectorLockGuard vectors;
		__clear_irq_vector(static_cast<int>(irq), cfg);
		return;
	}
	apic_printk(APIC_VERBOSE,
		    KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i Dest:%d)\n",
		    attr->ioapic, mpc_ioapic_id(attr->ioapic), attr->ioapic_pin, cfg->vector, irq,
		    attr->trigger, attr->polarity, dest);
	struct IO_APIC_route_entry entry;
	if (x86_io_apic_ops.setup_entry(static_cast<int>(irq), &entry, dest, cfg->vector, attr)) {
		printk(KERN_WARNING "Failed to setup ioapic entry for ioapic  %d, pin %d\n",
		       mpc_ioapic_id(attr->ioapic), attr->ioapic_pin);
		RawSpinLockIrqSaveGuard guard(ioapic_lock);
		VectorLockGuard vectors;
		__clear_irq_vector(static_cast<int>(irq), cfg);
		return;
	}
	ioapic_register_intr(irq, cfg, static_cast<unsigned long>(attr->trigger));
	if (irq < static_cast<unsigned int>(nr_legacy_irqs()))
		legacy_pic->mask(irq);
	ioapic_write_entry(attr->ioapic, attr->ioapic_pin, entry);
}

static int io_apic_setup_irq_pin(unsigned int irq, int node, struct io_apic_irq_attr *attr)
{
	struct irq_cfg *cfg = alloc_irq_and_cfg_at(irq, node);
	if (!cfg)
		return -EINVAL;
	int ret = __add_pin_to_irq_node(cfg, node, attr->ioapic, attr->ioapic_pin);
	if (!ret)
		setup_ioapic_irq(irq, cfg, attr);
	return ret;
}

static int io_apic_setup_irq_pin_once(unsigned int irq, int node, struct io_apic_irq_attr *attr)
{
	int ioapic_idx = attr->ioapic, pin = attr->ioapic_pin;
	// The IO-APIC and pin come from firmware tables: one that is not
	// registered, or a pin it does not have, is refused before any state
	// is indexed by it.
	if (ioapic_idx < 0 || ioapic_idx >= nr_ioapics)
		return -EINVAL;
	if (pin < 0 || pin > MP_MAX_IOAPIC_PIN || pin >= ioapics[ioapic_idx].nr_registers)
		return -EINVAL;
	if (test_bit(pin, ioapics[ioapic_idx].pin_programmed)) {
		apic_printk(APIC_DEBUG, KERN_DEBUG "Pin %d-%d already programmed\n", mpc_ioapic_id(ioapic_idx), pin);
		struct IO_APIC_route_entry e = ioapic_read_entry(ioapic_idx, pin);
		if (static_cast<int>(e.trigger) == (attr->trigger & 1) &&
		    static_cast<int>(e.polarity) == (attr->polarity & 1))
			return 0;
		return -EBUSY;
	}
	int ret = io_apic_setup_irq_pin(irq, node, attr);
	if (!ret)
		__set_bit(pin, ioapics[ioapic_idx].pin_programmed);
	return ret;
}

extern "C" int io_apic_set_pci_routing(void *, int irq, struct io_apic_irq_attr *irq_attr)
{
	if (!IO_APIC_IRQ(irq)) {
		apic_printk(APIC_QUIET, KERN_ERR "IOAPIC[%d]: Invalid reference to IRQ 0\n", irq_attr->ioapic);
		return -EINVAL;
	}
	return io_apic_setup_irq_pin_once(static_cast<unsigned int>(irq), 0, irq_attr);
}

extern "C" int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
	if (skip_ioapic_setup)
		return -1;
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;
	int idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;
	*trigger = irq_trigger(idx);
	*polarity = irq_polarity(idx);
	return 0;
}

extern "C" void setup_IO_APIC_irq_extra(u32 gsi)
{
	int ioapic_idx = mp_find_ioapic(gsi);
	if (ioapic_idx < 0)
		return;
	int pin = mp_find_ioapic_pin(ioapic_idx, gsi);
	int idx = find_irq_entry(ioapic_idx, pin, mp_INT);
	if (idx == -1)
		return;
	int irq = pin_2_irq(idx, ioapic_idx, pin);
	// Legacy interrupts and the first IO-APIC were set up at boot.
	if (ioapic_idx == 0 || irq < NR_LEGACY_IRQS)
		return;
	struct io_apic_irq_attr attr;
	set_io_apic_irq_attr(&attr, ioapic_idx, pin, irq_trigger(idx), irq_polarity(idx));
	io_apic_setup_irq_pin_once(static_cast<unsigned int>(irq), 0, &attr);
}

static void __init setup_IO_APIC_irqs(void)
{
	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++) {
		for (int pin = 0; pin < ioapics[ioapic].nr_registers; pin++) {
			int idx = find_irq_entry(ioapic, pin, mp_INT);
			if (idx == -1) {
				apic_printk(APIC_VERBOSE, KERN_DEBUG " apic %d pin %d not connected\n",
					    mpc_ioapic_id(ioapic), pin);
				continue;
			}
			int irq = pin_2_irq(idx, ioapic, pin);
			if (ioapic != 0 && irq > NR_LEGACY_IRQS)
				continue;
			if (apic->multi_timer_check && apic->multi_timer_check(ioapic, irq))
				continue;
			struct io_apic_irq_attr attr;
			set_io_apic_irq_attr(&attr, ioapic, pin, irq_trigger(idx), irq_polarity(idx));
			io_apic_setup_irq_pin_once(static_cast<unsigned int>(irq), 0, &attr);
		}
	}
}

static void __init setup_timer_IRQ0_pin(int ioapic_idx, int pin, int vector)
{
	unsigned int dest;
	if (apic->cpu_mask_to_apicid_and(apic->target_cpus(), apic->target_cpus(), &dest))
		dest = BAD_APICID;
	struct IO_APIC_route_entry entry = {};
	entry.dest_mode = apic->irq_dest_mode & 1;
	entry.mask = 0;
	entry.dest = dest & 0xff;
	entry.delivery_mode = apic->irq_delivery_mode & 7;
	entry.polarity = 0;
	entry.trigger = 0;
	entry.vector = static_cast<u32>(vector);
	irq_set_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
	ioapic_write_entry(ioapic_idx, pin, entry);
}

static void __init init_IO_APIC_traps(void)
{
	for (unsigned int irq = 0; irq < static_cast<unsigned int>(nr_irqs); irq++) {
		struct irq_cfg *cfg = irq_cfg(irq);
		if (IO_APIC_IRQ(irq) && cfg && !cfg->vector) {
			if (irq < static_cast<unsigned int>(nr_legacy_irqs()))
				legacy_pic->make_irq(irq);
			else
				irq_set_chip(irq, &no_irq_chip);
		}
	}
}

// ---------------------------------------------------------------- timer check

// The timer check's clock: a counter that runs on the machine's own time,
// the HPET's main counter when the HPET is on, else the ACPI PM timer, else
// channel 2 of the PIT counting down freely. The delay loop cannot time the
// check: its calibration was taken earlier, perhaps while the host was too
// busy to give this processor its share, and a calibration taken then makes
// every later delay too short, so that a working timer seems not to fire.
namespace {

enum class CheckClockSource { hpet, pm_timer, pit_channel2 };

// A counter that reads the same this many times in a row does not run (no
// such device behind the port, or a stopped one): the check then falls back
// to the delay loop for what is left of its wait.
constexpr unsigned int CHECK_CLOCK_STUCK_READS = 1000;

// The clock the check reads. The PIT's channel 2, when it is the one,
// runs in mode 2 with a reload of 65536: a 16-bit counter that counts down
// without end.
struct CheckClock {
	CheckClockSource source;
	bool running;          // false once the counter was seen stuck
	u32 hpet_period;       // femtoseconds per HPET count
	u8 saved_port_b;       // channel 2's gate and speaker before the check
	u32 last;              // the last reading
	unsigned int same;     // readings equal to the one before, in a row
	u64 elapsed_ns;
};

} // namespace

static u32 __init check_clock_read(const CheckClock &clock)
{
	switch (clock.source) {
	case CheckClockSource::hpet:
		return hpet_readl(HPET_COUNTER);
	case CheckClockSource::pm_timer:
		return acpi_pm_read_verified();
	case CheckClockSource::pit_channel2: {
		RawSpinLockIrqSaveGuard guard(i8253_lock);
		outb(PIT_CH2_LATCH, PIT_MODE);
		u32 low = inb(PIT_CH2);
		return low | static_cast<u32>(inb(PIT_CH2)) << 8;
	}
	}
	return 0;
}

static void __init check_clock_start(CheckClock &clock)
{
	clock = CheckClock{};
	clock.running = true;
	if (is_hpet_enabled()) {
		clock.source = CheckClockSource::hpet;
		clock.hpet_period = hpet_readl(HPET_PERIOD);
	} else if (pmtmr_ioport) {
		clock.source = CheckClockSource::pm_timer;
	} else {
		clock.source = CheckClockSource::pit_channel2;
		RawSpinLockIrqSaveGuard guard(i8253_lock);
		clock.saved_port_b = inb(PIT_PORT_B);
		outb(pit_port_b_gate2_quiet(clock.saved_port_b), PIT_PORT_B);
		outb(PIT_CH2_MODE2_LOHI, PIT_MODE);
		outb(0, PIT_CH2);
		outb(0, PIT_CH2);
	}
	clock.last = check_clock_read(clock);
}

static void __init check_clock_stop(const CheckClock &clock)
{
	if (clock.source != CheckClockSource::pit_channel2)
		return;
	RawSpinLockIrqSaveGuard guard(i8253_lock);
	outb(clock.saved_port_b, PIT_PORT_B);
}

// Adds the time since the last reading. A host that stops this processor
// for longer than a counter's wrap (the PIT's 55 ms) makes the clock lose
// time, which only makes the wait longer.
static void __init check_clock_sample(CheckClock &clock)
{
	u32 now = check_clock_read(clock);
	u64 ns = 0;
	switch (clock.source) {
	case CheckClockSource::hpet:
		ns = tsc_calc::ref_elapsed_ns(clock.last, now, true, clock.hpet_period);
		break;
	case CheckClockSource::pm_timer:
		// Two readings of 0 give all ones: no time to count.
		ns = tsc_calc::ref_elapsed_ns(clock.last, now, false, 0);
		if (ns == ~0ULL)
			ns = 0;
		break;
	case CheckClockSource::pit_channel2:
		ns = static_cast<u64>((clock.last - now) & 0xffff) * NSEC_PER_SEC / PIT_TICK_RATE;
		break;
	}
	clock.same = now == clock.last ? clock.same + 1 : 0;
	if (clock.same >= CHECK_CLOCK_STUCK_READS)
		clock.running = false;
	clock.last = now;
	clock.elapsed_ns += ns;
}

// Waits until the clock has reached `until_ns` or `done` holds.
template <typename Done>
static void __init check_clock_wait(CheckClock &clock, u64 until_ns, Done done)
{
	while (clock.elapsed_ns < until_ns && !done()) {
		if (!clock.running) {
			// No counter to go by: the delay loop, in steps of 1 ms.
			mdelay(1);
			clock.elapsed_ns += NSEC_PER_MSEC;
			continue;
		}
		cpu_relax();
		check_clock_sample(clock);
	}
}

// The check's window: 40 ms, ten ticks at 250 Hz, of which more than four
// must arrive.
constexpr u64 TIMER_CHECK_WINDOW_NS = 40 * NSEC_PER_MSEC;
constexpr unsigned long TIMER_CHECK_TICKS = 4;
// A timer that ticked in the window, but not often enough, is given more
// windows, up to a second: an emulator whose host ran it late drops the
// ticks it missed. A timer that never fires is judged after five windows:
// a busy host can keep the processor from running for a whole window.
constexpr int TIMER_CHECK_MAX_WINDOWS = 25;
constexpr int TIMER_CHECK_SILENT_WINDOWS = 5;

// True when the timer interrupt advances jiffies: more than four ticks in
// 40 ms of the machine's clock, at 250 Hz.
static int __init timer_irq_works(void)
{
	if (no_timer_check)
		return 1;
	BootWait wait;
	unsigned long t1 = jiffies;
	auto ticked = [t1] { return time_after(jiffies, t1 + TIMER_CHECK_TICKS); };
	CheckClock clock;
	check_clock_start(clock);
	unsigned long flags;
	local_save_flags(flags);
	local_irq_enable();
	for (int window = 1; window <= TIMER_CHECK_MAX_WINDOWS; window++) {
		check_clock_wait(clock, window * TIMER_CHECK_WINDOW_NS, ticked);
		if (ticked() || (jiffies == t1 && window >= TIMER_CHECK_SILENT_WINDOWS))
			break;
	}
	local_irq_restore(flags);
	check_clock_stop(clock);
	return ticked() ? 1 : 0;
}

static inline void __init unlock_ExtINT_logic(void)
{
	int pin = find_isa_irq_pin(8, mp_INT);
	int apic = find_isa_irq_apic(8, mp_INT);
	if (pin == -1 || apic == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	struct IO_APIC_route_entry entry0 = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin(apic, pin);
	struct IO_APIC_route_entry entry1 = {};
	entry1.dest_mode = 0;
	entry1.mask = 0;
	entry1.dest = static_cast<u32>(hard_smp_processor_id()) & 0xff;
	entry1.delivery_mode = dest_ExtINT;
	entry1.polarity = entry0.polarity;
	entry1.trigger = IOAPIC_EDGE;
	entry1.vector = 0;
	ioapic_write_entry(apic, pin, entry1);

	// The real-time clock's periodic interrupt at 1024 Hz through the
	// ExtINT path for about a second. Every CMOS access goes through the
	// clock's own lock: the index/data pair must not interleave with the
	// persistent clock's reads and writes.
	auto cmos_read = [](u8 reg) {
		SpinLockIrqSaveGuard guard(rtc_lock);
		return rtc_cmos_read(reg);
	};
	auto cmos_write = [](u8 val, u8 reg) {
		SpinLockIrqSaveGuard guard(rtc_lock);
		rtc_cmos_write(val, reg);
	};
	constexpr u8 RTC_INTR_FLAGS = 0x0c;   // status C: read clears it
	constexpr u8 RTC_PERIODIC = 0x40;     // status B enable and status C flag
	constexpr u8 RTC_RATE_1024HZ = 0x06;  // status A rate field
	u8 save_control = cmos_read(RTC_CONTROL);
	u8 save_freq_select = cmos_read(RTC_FREQ_SELECT);
	cmos_write(static_cast<u8>((save_freq_select & ~0x0f) | RTC_RATE_1024HZ), RTC_FREQ_SELECT);
	cmos_write(static_cast<u8>(save_control | RTC_PERIODIC), RTC_CONTROL);
	int i = 100;
	while (i-- > 0) {
		mdelay(10);
		if ((cmos_read(RTC_INTR_FLAGS) & RTC_PERIODIC) == RTC_PERIODIC)
			i -= 10;
	}
	cmos_write(save_control, RTC_CONTROL);
	cmos_write(save_freq_select, RTC_FREQ_SELECT);
	clear_IO_APIC_pin(apic, pin);
	ioapic_write_entry(apic, pin, entry0);
}

static inline void __init check_timer(void)
{
	struct irq_cfg *cfg = irq_cfg(0);
	int node = 0;
	int no_pin1 = 0;
	IrqSaveGuard irqs_off;

	legacy_pic->mask(0);
	assign_irq_vector(0, cfg, apic->target_cpus());
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);

	int pin1 = find_isa_irq_pin(0, mp_INT);
	int apic1 = find_isa_irq_apic(0, mp_INT);
	int pin2 = ioapic_i8259.pin;
	int apic2 = ioapic_i8259.apic;
	apic_printk(APIC_QUIET, KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n",
		    cfg->vector, apic1, pin1, apic2, pin2);

	if (pin1 == -1) {
		// The fall-backs below cannot work through remapping.
		panic_if_irq_remap("BIOS bug: timer not connected to IO-APIC");
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = 1;
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}

	if (pin1 != -1) {
		if (no_pin1) {
			add_pin_to_irq_node(cfg, node, apic1, pin1);
			setup_timer_IRQ0_pin(apic1, pin1, cfg->vector);
		} else {
			int idx = find_irq_entry(apic1, pin1, mp_INT);
			if (idx != -1 && irq_trigger(idx))
				unmask_ioapic(cfg);
		}
		if (timer_irq_works()) {
			if (disable_timer_pin_1 > 0)
				clear_IO_APIC_pin(0, pin1);
			return;
		}
		panic_if_irq_remap("timer doesn't work through Interrupt-remapped IO-APIC");
		local_irq_disable();
		clear_IO_APIC_pin(apic1, pin1);
		if (!no_pin1)
			apic_printk(APIC_QUIET, KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");
		apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ...\n");
		apic_printk(APIC_QUIET, KERN_INFO "..... (found apic %d pin %d) ...\n", apic2, pin2);
		replace_pin_at_irq_node(cfg, node, apic1, pin1, apic2, pin2);
		setup_timer_IRQ0_pin(apic2, pin2, cfg->vector);
		legacy_pic->unmask(0);
		if (timer_irq_works()) {
			apic_printk(APIC_QUIET, KERN_INFO "....... works.\n");
			timer_through_8259 = 1;
			return;
		}
		local_irq_disable();
		legacy_pic->mask(0);
		clear_IO_APIC_pin(apic2, pin2);
		apic_printk(APIC_QUIET, KERN_INFO "....... failed.\n");
	}

	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as Virtual Wire IRQ...\n");
	lapic_register_intr(0);
	apic_write(APIC_LVT0, APIC_DM_FIXED | cfg->vector);
	legacy_pic->unmask(0);
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
		return;
	}
	local_irq_disable();
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | cfg->vector);
	apic_printk(APIC_QUIET, KERN_INFO "..... failed.\n");

	apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	unlock_ExtINT_logic();
	if (timer_irq_works()) {
		apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
		return;
	}
	local_irq_disable();
	apic_printk(APIC_QUIET, KERN_INFO "..... failed :(.\n");
	if (x2apic_preenabled)
		apic_printk(APIC_QUIET, KERN_INFO "Perhaps problem with the pre-enabled x2apic mode\n"
						  "Try booting with x2apic and interrupt-remapping disabled in the bios.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n");
}

// ---------------------------------------------------------------- boot

// The first unmasked ExtINT pin over all IO-APICs: where the firmware
// left the cascaded 8259 wired.
static void __init find_i8259_pin_in_hardware(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++) {
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++) {
			struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
			if (!entry.mask && entry.delivery_mode == dest_ExtINT) {
				ioapic_i8259.apic = apic;
				ioapic_i8259.pin = pin;
				return;
			}
		}
	}
}

extern "C" void __init enable_IO_APIC(void)
{
	if (!nr_legacy_irqs())
		return;
	find_i8259_pin_in_hardware();
	int i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	int i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		printk(KERN_WARNING "ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if ((ioapic_i8259.apic != i8259_apic || ioapic_i8259.pin != i8259_pin) && i8259_pin >= 0 &&
	    ioapic_i8259.pin >= 0)
		printk(KERN_WARNING "ExtINT in hardware and MP table differ\n");
	clear_IO_APIC();
}

extern "C" void __init setup_IO_APIC(void)
{
	io_apic_irqs = nr_legacy_irqs() ? ~(1UL << PIC_CASCADE_IR) : ~0UL;
	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	x86_init.mpparse.setup_ioapic_ids();
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	init_IO_APIC_traps();
	if (nr_legacy_irqs())
		check_timer();
}

extern "C" void native_disable_io_apic(void)
{
	if (ioapic_i8259.pin != -1) {
		struct IO_APIC_route_entry entry = {};
		entry.mask = 0;
		entry.trigger = 0;
		entry.irr = 0;
		entry.polarity = 0;
		entry.delivery_status = 0;
		entry.dest_mode = 0;
		entry.delivery_mode = dest_ExtINT;
		entry.vector = 0;
		entry.dest = read_apic_id() & 0xff;
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}
	if (boot_cpu_has(X86_FEATURE_APIC) || apic_phys)
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

extern "C" void disable_IO_APIC(void)
{
	clear_IO_APIC();
	if (!nr_legacy_irqs())
		return;
	x86_io_apic_ops.disable();
}

extern "C" void __init setup_ioapic_dest(void)
{
	if (skip_ioapic_setup == 1)
		return;
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++) {
		for (int pin = 0; pin < ioapics[ioapic].nr_registers; pin++) {
			int irq_entry = find_irq_entry(ioapic, pin, mp_INT);
			if (irq_entry == -1)
				continue;
			int irq = pin_2_irq(irq_entry, ioapic, pin);
			if (ioapic != 0 && irq > NR_LEGACY_IRQS)
				continue;
			struct irq_data *idata = irq_get_irq_data(static_cast<unsigned int>(irq));
			if (!idata)
				continue;
			const struct cpumask *mask;
			if (!irqd_can_balance(idata) || irqd_affinity_was_set(idata))
				mask = idata->affinity;
			else
				mask = apic->target_cpus();
			x86_io_apic_ops.set_affinity(idata, mask, false);
		}
	}
}

// Platforms that need the timer before the normal set-up route IRQ 0
// through pin 0 of the first IO-APIC early.
extern "C" void __init pre_init_apic_IRQ0(void)
{
	printk(KERN_INFO "Early APIC setup for system timer0\n");
	setup_local_APIC();
	struct io_apic_irq_attr attr;
	set_io_apic_irq_attr(&attr, 0, 0, 0, 0);
	io_apic_setup_irq_pin(0, 0, &attr);
	irq_set_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
}

// On the crash path another processor may have died holding the lock.
extern "C" void ioapic_zap_locks(void)
{
	raw_spin_lock_init(&ioapic_lock);
}

// ---------------------------------------------------------------- registration

static int bad_ioapic(unsigned long address)
{
	if (nr_ioapics >= MAX_IO_APICS) {
		printk(KERN_WARNING "WARNING: Max # of I/O APICs (%d) exceeded (found %d), skipping\n",
		       MAX_IO_APICS, nr_ioapics);
		return 1;
	}
	if (!address) {
		printk(KERN_WARNING "WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n");
		return 1;
	}
	return 0;
}

static int bad_ioapic_register(int idx)
{
	unsigned int reg_00, reg_01, reg_02;
	{
		RawSpinLockIrqSaveGuard guard(ioapic_lock);
		reg_00 = io_apic_read(static_cast<unsigned int>(idx), 0);
		reg_01 = io_apic_read(static_cast<unsigned int>(idx), 1);
		reg_02 = io_apic_read(static_cast<unsigned int>(idx), 2);
	}
	if (reg_00 == 0xffffffff && reg_01 == 0xffffffff && reg_02 == 0xffffffff) {
		printk(KERN_WARNING "I/O APIC 0x%x registers return all ones, skipping!\n",
		       mpc_ioapic_addr(idx));
		return 1;
	}
	return 0;
}

static u8 io_apic_unique_id(u8 id)
{
	unsigned long used[256 / 64] = {};
	for (int i = 0; i < nr_ioapics; i++)
		__set_bit(mpc_ioapic_id(i), used);
	if (!test_bit(id, used))
		return id;
	for (int i = 0; i < 256; i++)
		if (!test_bit(i, used))
			return static_cast<u8>(i);
	return id;
}

extern "C" void __init mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
	if (bad_ioapic(address))
		return;
	int idx = nr_ioapics;
	ioapics[idx].mp_config.type = MP_IOAPIC;
	ioapics[idx].mp_config.flags = MPC_APIC_USABLE;
	ioapics[idx].mp_config.apicaddr = address;
	set_fixmap_nocache(static_cast<enum fixed_addresses>(FIX_IO_APIC_BASE_0 + idx), address);
	if (bad_ioapic_register(idx)) {
		clear_fixmap(static_cast<enum fixed_addresses>(FIX_IO_APIC_BASE_0 + idx));
		return;
	}
	ioapics[idx].mp_config.apicid = io_apic_unique_id(static_cast<u8>(id));
	unsigned int reg_01;
	{
		RawSpinLockIrqSaveGuard guard(ioapic_lock);
		reg_01 = io_apic_read(static_cast<unsigned int>(idx), 1);
	}
	ioapics[idx].mp_config.apicver = static_cast<u8>(reg_01 & 0xff);
	int entries = static_cast<int>((reg_01 >> 16) & 0xff) + 1;
	struct mp_ioapic_gsi *gsi_cfg = &ioapics[idx].gsi_config;
	gsi_cfg->gsi_base = gsi_base;
	gsi_cfg->gsi_end = gsi_base + static_cast<u32>(entries) - 1;
	ioapics[idx].nr_registers = entries;
	if (gsi_cfg->gsi_end >= gsi_top)
		gsi_top = gsi_cfg->gsi_end + 1;
	printk(KERN_INFO "IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
	       mpc_ioapic_id(idx), ioapics[idx].mp_config.apicver, mpc_ioapic_addr(idx),
	       gsi_cfg->gsi_base, gsi_cfg->gsi_end);
	nr_ioapics++;
}

// Interrupt numbers up to gsi_top + 16 stay for GSIs: PCI sources on the
// legacy GSIs are moved above all GSIs (pin_2_irq).
static void __init probe_nr_irqs_gsi(void)
{
	int nr = static_cast<int>(gsi_top) + NR_LEGACY_IRQS;
	if (nr > nr_irqs_gsi)
		nr_irqs_gsi = nr;
	printk(KERN_DEBUG "nr_irqs_gsi: %d\n", nr_irqs_gsi);
}

extern "C" void __init native_io_apic_init_mappings(void)
{
	if (nr_ioapics) {
		constexpr size_t name_len = 11;
		auto *mem = static_cast<char *>(
			memblock_virt_alloc((sizeof(struct resource) + name_len) * static_cast<size_t>(nr_ioapics), 0));
		ioapic_resources = reinterpret_cast<struct resource *>(mem);
		char *names = mem + sizeof(struct resource) * static_cast<size_t>(nr_ioapics);
		for (int i = 0; i < nr_ioapics; i++) {
			struct resource *res = &ioapic_resources[i];
			char *name = names + name_len * static_cast<size_t>(i);
			snprintf(name, name_len, "IOAPIC %u", i);
			res->name = name;
			res->flags = RESF_MEM | RESF_BUSY;
		}
	}
	for (int i = 0; i < nr_ioapics; i++) {
		unsigned long ioapic_phys;
		if (smp_found_config) {
			ioapic_phys = mpc_ioapic_addr(i);
		} else {
			// No firmware description: a zeroed page stands in.
			ioapic_phys = static_cast<unsigned long>(__pa(memblock_virt_alloc(PAGE_SIZE, PAGE_SIZE)));
		}
		set_fixmap_nocache(static_cast<enum fixed_addresses>(FIX_IO_APIC_BASE_0 + i), ioapic_phys);
		apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n",
			    fix_to_virt(FIX_IO_APIC_BASE_0 + i) + (ioapic_phys & ~PAGE_MASK), ioapic_phys);
		ioapic_resources[i].start = ioapic_phys;
		ioapic_resources[i].end = ioapic_phys + 1024 - 1;
	}
	probe_nr_irqs_gsi();
}

// Once: by the PCI resource survey (before assignment, so that IO-APICs
// behind BARs are registered first), else at the late level.
static bool ioapic_resources_inserted;

extern "C" int __init ioapic_insert_resources(void)
{
	if (ioapic_resources_inserted)
		return 0;
	ioapic_resources_inserted = true;
	if (!ioapic_resources) {
		if (nr_ioapics > 0)
			printk(KERN_ERR "IO APIC resources couldn't be allocated.\n");
		return 0;
	}
	for (int i = 0; i < nr_ioapics; i++)
		insert_resource(&iomem_resource, &ioapic_resources[i]);
	return 0;
}
late_initcall(ioapic_insert_resources);

static int __init io_apic_bug_finalize(void)
{
	if (sis_apic_bug == -1)
		sis_apic_bug = 0;
	return 0;
}
late_initcall(io_apic_bug_finalize);

// ---------------------------------------------------------------- dump

extern "C" void native_io_apic_print_entries(unsigned int apic, unsigned int nr_entries)
{
	printk(KERN_DEBUG " NR Dst Mask Trig IRR Pol Stat Dmod Deli Vect:\n");
	for (unsigned int i = 0; i <= nr_entries; i++) {
		struct IO_APIC_route_entry entry = ioapic_read_entry(static_cast<int>(apic), static_cast<int>(i));
		printk(KERN_DEBUG " %02x %02X  %1d    %1d    %1d   %1d   %1d    %1d    %1d    %02X\n", i,
		       entry.dest, entry.mask, entry.trigger, entry.irr, entry.polarity, entry.delivery_status,
		       entry.dest_mode, entry.delivery_mode, entry.vector);
	}
}

static void __init print_IO_APIC(int ioapic_idx)
{
	unsigned int reg_00, reg_01, reg_02 = 0, reg_03 = 0;
	{
		RawSpinLockIrqSaveGuard guard(ioapic_lock);
		reg_00 = io_apic_read(static_cast<unsigned int>(ioapic_idx), 0);
		reg_01 = io_apic_read(static_cast<unsigned int>(ioapic_idx), 1);
		if ((reg_01 & 0xff) >= 0x10)
			reg_02 = io_apic_read(static_cast<unsigned int>(ioapic_idx), 2);
		if ((reg_01 & 0xff) >= 0x20)
			reg_03 = io_apic_read(static_cast<unsigned int>(ioapic_idx), 3);
	}
	printk(KERN_DEBUG "IO APIC #%d......\n", mpc_ioapic_id(ioapic_idx));
	printk(KERN_DEBUG ".... register #00: %08X\n", reg_00);
	printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", reg_00 >> 24);
	printk(KERN_DEBUG ".......    : Delivery Type: %X\n", (reg_00 >> 15) & 1);
	printk(KERN_DEBUG ".......    : LTS          : %X\n", (reg_00 >> 14) & 1);
	printk(KERN_DEBUG ".... register #01: %08X\n", reg_01);
	printk(KERN_DEBUG ".......     : max redirection entries: %02X\n", (reg_01 >> 16) & 0xff);
	printk(KERN_DEBUG ".......     : PRQ implemented: %X\n", (reg_01 >> 15) & 1);
	printk(KERN_DEBUG ".......     : IO APIC version: %02X\n", reg_01 & 0xff);
	if ((reg_01 & 0xff) >= 0x10 && reg_01 != reg_02) {
		printk(KERN_DEBUG ".... register #02: %08X\n", reg_02);
		printk(KERN_DEBUG ".......     : arbitration: %02X\n", (reg_02 >> 24) & 0xf);
	}
	if ((reg_01 & 0xff) >= 0x20 && reg_03 != reg_02 && reg_03 != reg_01) {
		printk(KERN_DEBUG ".... register #03: %08X\n", reg_03);
		printk(KERN_DEBUG ".......     : Boot DT    : %X\n", reg_03 & 1);
	}
	printk(KERN_DEBUG ".... IRQ redirection table:\n");
	x86_io_apic_ops.print_entries(static_cast<unsigned int>(ioapic_idx), (reg_01 >> 16) & 0xff);
}

static void __init print_PIC(void)
{
	if (!nr_legacy_irqs())
		return;
	printk(KERN_DEBUG "\nprinting PIC contents\n");
	unsigned int imr, irr, isr;
	{
		// Another processor may have switched the 8259s to ISR reads
		// for a moment: every read is taken under their lock.
		RawSpinLockIrqSaveGuard guard(i8259A_lock);
		imr = inb(0xa1) << 8 | inb(0x21);
		irr = inb(0xa0) << 8 | inb(0x20);
		outb(0x0b, 0xa0);
		outb(0x0b, 0x20);
		isr = inb(0xa0) << 8 | inb(0x20);
		outb(0x0a, 0xa0);
		outb(0x0a, 0x20);
	}
	printk(KERN_DEBUG "... PIC  IMR: %04x\n", imr);
	printk(KERN_DEBUG "... PIC  IRR: %04x\n", irr);
	printk(KERN_DEBUG "... PIC  ISR: %04x\n", isr);
	unsigned int v;
	v = inb(0x4d1) << 8 | inb(0x4d0);
	printk(KERN_DEBUG "... PIC ELCR: %04x\n", v);
}

extern "C" int __init print_ICs(void)
{
	if (apic_verbosity == APIC_QUIET)
		return 0;
	print_PIC();
	if (!boot_cpu_has(X86_FEATURE_APIC) || disable_apic)
		return 0;
	for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < static_cast<unsigned int>(nr_cpu_ids);
	     cpu = static_cast<unsigned int>(cpumask_next(static_cast<int>(cpu), cpu_online_mask))) {
		if (cpu >= static_cast<unsigned int>(show_lapic))
			break;
		smp_call_function_single(static_cast<int>(cpu), print_local_APIC, nullptr, 1);
	}
	if (!nr_ioapics)
		return 0;
	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for (int i = 0; i < nr_ioapics; i++)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mpc_ioapic_id(i),
		       ioapics[i].nr_registers);
	printk(KERN_INFO "testing the IO APIC.......................\n");
	for (int i = 0; i < nr_ioapics; i++)
		print_IO_APIC(i);
	printk(KERN_DEBUG "IRQ to pin mappings:\n");
	for (unsigned int irq = 0; irq < static_cast<unsigned int>(nr_irqs); irq++) {
		if (irq_get_chip(irq) != &ioapic_chip)
			continue;
		struct irq_cfg *cfg = irq_cfg(irq);
		if (!cfg || !cfg->irq_2_pin)
			continue;
		char line[128];
		int n = snprintf(line, sizeof(line), "IRQ%d ", irq);
		for (struct irq_pin_list *e = cfg->irq_2_pin; e && n < static_cast<int>(sizeof(line)); e = e->next)
			n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "-> %d:%d", e->apic, e->pin);
		printk(KERN_DEBUG "%s\n", line);
	}
	printk(KERN_INFO ".................................... done.\n");
	return 0;
}
late_initcall(print_ICs);

