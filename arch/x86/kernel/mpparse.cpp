// The MP configuration table of the MultiProcessor Specification: finding
// the floating pointer, reading processors, buses, IO-APICs and interrupt
// sources, and the specification's default configurations.
//
// The firmware's structures are read through early mappings; a table is
// walked only within the length its header gives, and an entry only when
// it lies wholly inside that length.
#include <asm/apic.h>
#include <asm/e820.h>
#include <asm/early_ioremap.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/boot_flag.h>
#include <varno/errno.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/memblock.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
int smp_found_config;
// A copy of the accepted floating pointer; null when none was found.
struct mpf_intel *mpf_found;
int enable_update_mptable;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
}

static struct mpf_intel mpf_copy;
static unsigned long mpf_base;

namespace {

// The longest table read; the length field is 16 bits.
constexpr unsigned long mpc_max_length = 0x10000;

u32 cpu_signature()
{
	return (static_cast<u32>(boot_cpu_data.x86) << 8) | (static_cast<u32>(boot_cpu_data.x86_model) << 4) |
	       boot_cpu_data.x86_mask;
}

} // namespace

extern "C" {

unsigned char mpf_checksum(const unsigned char *mp, int len)
{
	int sum = 0;
	while (len--)
		sum += *mp++;
	return static_cast<unsigned char>(sum & 0xff);
}

int default_mpc_apic_id(struct mpc_cpu *m)
{
	return m->apicid;
}

void default_smp_read_mpc_oem(struct mpc_table *)
{
}

void default_mpc_oem_bus_info(struct mpc_bus *m, char *str)
{
	memcpy(str, m->bustype, 6);
	str[6] = '\0';
	apic_printk(APIC_VERBOSE, "Bus #%d is %s\n", m->busid, str);
}

} // extern "C"

static void __init MP_processor_info(struct mpc_cpu *m)
{
	if (!(m->cpuflag & CPU_ENABLED)) {
		disabled_cpus++;
		return;
	}
	int apicid = x86_init.mpparse.mpc_apic_id ? x86_init.mpparse.mpc_apic_id(m) : m->apicid;
	const char *bootup = "";
	if (m->cpuflag & CPU_BOOTPROCESSOR) {
		bootup = " (Bootup-CPU)";
		boot_cpu_physical_apicid = m->apicid;
	}
	printk(KERN_INFO "Processor #%d%s\n", m->apicid, bootup);
	generic_processor_info(apicid, m->apicver);
}

static void __init MP_bus_info(struct mpc_bus *m)
{
	char str[7];
	if (x86_init.mpparse.mpc_oem_bus_info)
		x86_init.mpparse.mpc_oem_bus_info(m, str);
	else
		default_mpc_oem_bus_info(m, str);
	__set_bit(m->busid, mp_bus_not_pci);
	if (strncmp(str, "ISA", 3) == 0)
		return;
	if (strncmp(str, "PCI", 3) == 0) {
		if (x86_init.mpparse.mpc_oem_pci_bus)
			x86_init.mpparse.mpc_oem_pci_bus(m);
		__clear_bit(m->busid, mp_bus_not_pci);
		return;
	}
	printk(KERN_WARNING "Unknown bustype %s - ignoring\n", str);
}

static void __init MP_ioapic_info(struct mpc_ioapic *m)
{
	if (m->flags & MPC_APIC_USABLE)
		mp_register_ioapic(m->apicid, m->apicaddr, gsi_top);
}

static void __init MP_lintsrc_info(struct mpc_lintsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbusid, m->srcbusirq,
		    m->destapic, m->destapiclint);
}

extern "C" int __init smp_check_mpc(struct mpc_table *mpc, char *oem, char *str)
{
	if (memcmp(mpc->signature, MPC_SIGNATURE, 4)) {
		printk(KERN_ERR "MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0],
		       mpc->signature[1], mpc->signature[2], mpc->signature[3]);
		return 0;
	}
	if (mpc->length < sizeof(*mpc) ||
	    mpf_checksum(reinterpret_cast<unsigned char *>(mpc), mpc->length)) {
		printk(KERN_ERR "MPTABLE: checksum error!\n");
		return 0;
	}
	if (mpc->spec != 0x01 && mpc->spec != 0x04) {
		printk(KERN_ERR "MPTABLE: bad table version (%d)!!\n", mpc->spec);
		return 0;
	}
	if (!mpc->lapic) {
		printk(KERN_ERR "MPTABLE: null local APIC address!\n");
		return 0;
	}
	memcpy(oem, mpc->oem, 8);
	oem[8] = 0;
	printk(KERN_INFO "MPTABLE: OEM ID: %s\n", oem);
	memcpy(str, mpc->productid, 12);
	str[12] = 0;
	printk(KERN_INFO "MPTABLE: Product ID: %s\n", str);
	printk(KERN_INFO "MPTABLE: APIC at: 0x%X\n", mpc->lapic);
	return 1;
}

static void __init dump_mpc(struct mpc_table *mpc)
{
	print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->length, true);
}

// Size of an entry of a known type; 0 for an unknown one.
static unsigned long __init mpc_entry_size(u8 type)
{
	switch (type) {
	case MP_PROCESSOR:
		return sizeof(struct mpc_cpu);
	case MP_BUS:
		return sizeof(struct mpc_bus);
	case MP_IOAPIC:
		return sizeof(struct mpc_ioapic);
	case MP_INTSRC:
		return sizeof(struct mpc_intsrc);
	case MP_LINTSRC:
		return sizeof(struct mpc_lintsrc);
	default:
		return 0;
	}
}

// Reads a validated table; 0 when it is unusable. The caller has mapped
// mpc->length bytes of it.
static int __init smp_read_mpc(struct mpc_table *mpc, unsigned int early)
{
	char str[16];
	char oem[10];
	if (!smp_check_mpc(mpc, oem, str))
		return 0;
	if (!acpi_lapic)
		register_lapic_address(mpc->lapic);
	if (early)
		return 1;

	if (mpc->oemptr && x86_init.mpparse.smp_read_mpc_oem)
		x86_init.mpparse.smp_read_mpc_oem(mpc);
	x86_init.mpparse.mpc_record(0);

	unsigned long offset = sizeof(*mpc);
	unsigned long length = mpc->length;
	u8 *base = reinterpret_cast<u8 *>(mpc);
	while (offset < length) {
		u8 type = base[offset];
		unsigned long size = mpc_entry_size(type);
		if (!size || offset + size > length) {
			if (size)
				printk(KERN_ERR "MPTABLE: entry of type %d at offset 0x%lx runs past the table end\n",
				       type, offset);
			else
				printk(KERN_ERR "Your mptable is wrong, contact your HW vendor!\ntype %x\n", type);
			dump_mpc(mpc);
			break;
		}
		switch (type) {
		case MP_PROCESSOR:
			if (!acpi_lapic)
				MP_processor_info(reinterpret_cast<struct mpc_cpu *>(base + offset));
			break;
		case MP_BUS:
			MP_bus_info(reinterpret_cast<struct mpc_bus *>(base + offset));
			break;
		case MP_IOAPIC:
			MP_ioapic_info(reinterpret_cast<struct mpc_ioapic *>(base + offset));
			break;
		case MP_INTSRC:
			mp_save_irq(reinterpret_cast<struct mpc_intsrc *>(base + offset));
			break;
		case MP_LINTSRC:
			MP_lintsrc_info(reinterpret_cast<struct mpc_lintsrc *>(base + offset));
			break;
		}
		offset += size;
		x86_init.mpparse.mpc_record(1);
	}

	if (!num_processors)
		printk(KERN_ERR "MPTABLE: no processors registered!\n");
	return num_processors;
}

static int __init ELCR_trigger(unsigned int irq)
{
	unsigned int port = PIC_ELCR1 + (irq >> 3);
	return (inb(static_cast<u16>(port)) >> (irq & 7)) & 1;
}

extern "C" void __init construct_default_ioirq_mptable(int mpc_default_type)
{
	struct mpc_intsrc intsrc;
	int ELCR_fallback = 0;

	intsrc.type = MP_INTSRC;
	intsrc.irqflag = 0; // conforming
	intsrc.srcbus = 0;
	intsrc.dstapic = static_cast<u8>(mpc_ioapic_id(0));
	intsrc.irqtype = mp_INT;

	if (mpc_default_type == 5) {
		printk(KERN_INFO "ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		if (ELCR_trigger(0) || ELCR_trigger(1) || ELCR_trigger(2) || ELCR_trigger(13)) {
			printk(KERN_ERR "ELCR contains invalid data... not using ELCR\n");
		} else {
			printk(KERN_INFO "Using ELCR to identify PCI interrupts\n");
			ELCR_fallback = 1;
		}
	}

	for (int i = 0; i < 16; i++) {
		switch (mpc_default_type) {
		case 2:
			if (i == 0 || i == 13)
				continue; // IRQ0 and IRQ13 are not connected
			[[fallthrough]];
		default:
			if (i == 2)
				continue; // IRQ2 is never connected
		}
		if (ELCR_fallback)
			intsrc.irqflag = ELCR_trigger(static_cast<unsigned int>(i)) ? 13 : 0;
		else
			intsrc.irqflag = 0;
		intsrc.srcbusirq = static_cast<u8>(i);
		intsrc.dstirq = static_cast<u8>(i ? i : 2); // IRQ0 to INTIN2
		mp_save_irq(&intsrc);
	}

	intsrc.irqtype = mp_ExtINT;
	intsrc.srcbusirq = 0;
	intsrc.dstirq = 0; // 8259A to INTIN0
	mp_save_irq(&intsrc);
}

static void __init construct_ioapic_table(int mpc_default_type)
{
	struct mpc_bus bus;
	bus.type = MP_BUS;
	bus.busid = 0;
	switch (mpc_default_type) {
	default:
		printk(KERN_ERR "???\nUnknown standard configuration %d\n", mpc_default_type);
		[[fallthrough]];
	case 1:
	case 5:
		memcpy(bus.bustype, "ISA   ", 6);
		break;
	case 2:
	case 3:
	case 6:
		memcpy(bus.bustype, "EISA  ", 6);
		break;
	}
	MP_bus_info(&bus);
	if (mpc_default_type > 4) {
		bus.busid = 1;
		memcpy(bus.bustype, "PCI   ", 6);
		MP_bus_info(&bus);
	}

	struct mpc_ioapic ioapic;
	ioapic.type = MP_IOAPIC;
	ioapic.apicid = 2;
	ioapic.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	ioapic.flags = MPC_APIC_USABLE;
	ioapic.apicaddr = 0xfec00000;
	MP_ioapic_info(&ioapic);

	construct_default_ioirq_mptable(mpc_default_type);
}

static void __init construct_default_ISA_mptable(int mpc_default_type)
{
	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;

	struct mpc_cpu processor;
	processor.type = MP_PROCESSOR;
	processor.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	processor.cpuflag = CPU_ENABLED;
	processor.cpufeature = cpu_signature();
	processor.featureflag = boot_cpu_data.x86_capability[0];
	processor.reserved[0] = 0;
	processor.reserved[1] = 0;
	for (int i = 0; i < 2; i++) {
		processor.apicid = static_cast<u8>(i);
		MP_processor_info(&processor);
	}

	construct_ioapic_table(mpc_default_type);

	struct mpc_lintsrc lintsrc;
	lintsrc.type = MP_LINTSRC;
	lintsrc.irqflag = 0;
	lintsrc.srcbusid = 0;
	lintsrc.srcbusirq = 0;
	lintsrc.destapic = MP_APIC_ALL;
	for (int i = 0; i < 2; i++) {
		lintsrc.irqtype = i ? mp_NMI : mp_ExtINT;
		lintsrc.destapiclint = static_cast<u8>(i);
		MP_lintsrc_info(&lintsrc);
	}
}

// The length the header of the table at physaddr gives, when it covers at
// least the header and at most mpc_max_length; 0 when it does not or the
// header cannot be mapped. Reading and reserving the table both take their
// length from here, so the range reserved is the range walked.
static unsigned long __init mpc_checked_length(unsigned long physaddr)
{
	auto *head = static_cast<struct mpc_table *>(early_memremap(physaddr, sizeof(struct mpc_table)));
	if (!head)
		return 0;
	unsigned long length = head->length;
	early_memunmap(head, sizeof(struct mpc_table));
	if (length < sizeof(struct mpc_table) || length > mpc_max_length) {
		printk(KERN_ERR "MPTABLE: bad table length (%lu)\n", length);
		return 0;
	}
	return length;
}

// Maps a whole configuration table; null when it cannot be read.
static struct mpc_table *__init map_mpc(unsigned long physptr, unsigned long *size)
{
	unsigned long length = mpc_checked_length(physptr);
	if (!length)
		return nullptr;
	auto *mpc = static_cast<struct mpc_table *>(early_memremap(physptr, length));
	if (!mpc)
		return nullptr;
	// Only the length checked here is ever walked.
	if (mpc->length != length) {
		early_memunmap(mpc, length);
		return nullptr;
	}
	*size = length;
	return mpc;
}

static int __init check_physptr(struct mpf_intel *mpf, unsigned int early)
{
	unsigned long size = 0;
	struct mpc_table *mpc = map_mpc(mpf->physptr, &size);
	if (!mpc || !smp_read_mpc(mpc, early)) {
		smp_found_config = 0;
		printk(KERN_ERR "BIOS bug, MP table errors detected!...\n");
		printk(KERN_ERR "... disabling SMP support. (tell your hw vendor)\n");
		if (mpc)
			early_memunmap(mpc, size);
		return -1;
	}
	early_memunmap(mpc, size);
	if (early)
		return -1;
	if (!mp_irq_entries) {
		printk(KERN_ERR "BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
		struct mpc_bus bus;
		bus.type = MP_BUS;
		bus.busid = 0;
		memcpy(bus.bustype, "ISA   ", 6);
		MP_bus_info(&bus);
		construct_default_ioirq_mptable(0);
	}
	return 0;
}

extern "C" void __init default_get_smp_config(unsigned int early)
{
	struct mpf_intel *mpf = mpf_found;
	if (!mpf)
		return;
	if (acpi_lapic && early)
		return;
	if (acpi_lapic && acpi_ioapic)
		return;

	printk(KERN_INFO "Intel MultiProcessor Specification v1.%d\n", mpf->specification);
	if (mpf->feature1) {
		if (early) {
			mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
			return;
		}
		printk(KERN_INFO "Default MP configuration #%d\n", mpf->feature1);
		construct_default_ISA_mptable(mpf->feature1);
	} else if (mpf->physptr) {
		if (check_physptr(mpf, early))
			return;
	} else {
		// No default and no table: the firmware names nothing.
		printk(KERN_ERR "MPTABLE: floating pointer names neither a table nor a default configuration\n");
		smp_found_config = 0;
		return;
	}
	if (!early)
		printk(KERN_INFO "Processors: %d\n", num_processors);
}

// The checked length of the table at physaddr; 0 when the table cannot be
// read, which reserves nothing (such a table is never walked either).
extern "C" unsigned long __init get_mpc_size(unsigned long physaddr)
{
	unsigned long size = mpc_checked_length(physaddr);
	if (!size)
		return 0;
	apic_printk(APIC_VERBOSE, "  mpc: %lx-%lx\n", physaddr, physaddr + size);
	return size;
}

static void __init smp_reserve_memory(struct mpf_intel *mpf, unsigned long base)
{
	if (memblock_reserve(base, sizeof(*mpf)))
		pr_warn("MPTABLE: can not reserve the floating pointer\n");
	if (!mpf->physptr)
		return;
	unsigned long size = get_mpc_size(mpf->physptr);
	if (size && memblock_reserve(mpf->physptr, size))
		pr_warn("MPTABLE: can not reserve the configuration table\n");
}

extern "C" int __init smp_scan_config(unsigned long base, unsigned long length)
{
	apic_printk(APIC_VERBOSE, "Scan for SMP in [mem %#010lx-%#010lx]\n", base, base + length - 1);
	auto *area = static_cast<u8 *>(early_memremap(base, length));
	if (!area)
		return 0;
	int found = 0;
	for (unsigned long off = 0; off + sizeof(struct mpf_intel) <= length; off += 16) {
		auto *mpf = reinterpret_cast<struct mpf_intel *>(area + off);
		if (memcmp(mpf->signature, "_MP_", 4) == 0 && mpf->length == 1 &&
		    !mpf_checksum(reinterpret_cast<unsigned char *>(mpf), 16) &&
		    (mpf->specification == 1 || mpf->specification == 4)) {
			smp_found_config = 1;
			mpf_copy = *mpf;
			mpf_found = &mpf_copy;
			mpf_base = base + off;
			printk(KERN_INFO "found SMP MP-table at [mem %#010lx-%#010lx] mapped at [%p]\n",
			       mpf_base, mpf_base + sizeof(*mpf) - 1, mpf);
			found = 1;
			break;
		}
	}
	early_memunmap(area, length);
	if (found)
		smp_reserve_memory(&mpf_copy, mpf_base);
	return found;
}

extern "C" void __init default_find_smp_config(void)
{
	if (smp_scan_config(0x0, 0x400) || smp_scan_config(639 * 0x400, 0x400) ||
	    smp_scan_config(0xF0000, 0x10000))
		return;
	auto *ebda = static_cast<u16 *>(early_memremap(0x40e, 2));
	if (!ebda)
		return;
	unsigned long address = static_cast<unsigned long>(*ebda) << 4;
	early_memunmap(ebda, 2);
	if (address)
		smp_scan_config(address, 0x400);
}

// Rewriting the table at the end of start-up records PCI routing, which
// needs PCI; the options are accepted and kept for then.
early_boot_flag("update_mptable", enable_update_mptable, 1);

static unsigned long mpc_new_length __initdata = 4096;
static int alloc_mptable __initdata;

static int __init parse_alloc_mptable_opt(char *p)
{
	enable_update_mptable = 1;
	alloc_mptable = 1;
	if (!p)
		return 0;
	mpc_new_length = static_cast<unsigned long>(memparse(p, &p));
	return 0;
}
early_param("alloc_mptable", parse_alloc_mptable_opt);

extern "C" void __init early_reserve_e820_mpc_new(void)
{
	// The new table area is used only by the rewrite, which needs PCI.
}
