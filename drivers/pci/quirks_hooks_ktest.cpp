// The quirk hooks over stand-in functions whose configuration space is
// memory: each row's hook runs through the fix-up runner in its phase for
// a function with the ids it matches, and the registers, flags and
// messages it must leave are checked. QEMU emulates none of these chipsets
// (its own are tested in quirks_machine_ktest.cpp).
#include "quirks_fixture_ktest.h"
#include "quirks_internal.h"

#include <acpi/acpixf.h>
#include <asm/hpet.h>
#include <asm/io_apic.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pci_quirks_rules.h>
#include <varno/scope_exit.h>

#include <initializer_list>

using quirk_fixture::Bus;
using quirk_fixture::device_lines;

extern "C" {
extern int via_vlink_dev_lo;
extern int via_vlink_dev_hi;
extern int quirk_aspm_offset[];
void sb600_hpet_quirk(struct pci_dev *dev);
}


KTEST(pci_quirks, transfer_hazard_bits_log_once)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	RestoreOnExit<int> problems{pci_pci_problems};
	pci_pci_problems = 0;
	struct pci_dev *a = bus.add(PCI_DEVFN(1, 0), 0x8086, 0x7030);
	struct pci_dev *b = bus.add(PCI_DEVFN(2, 0), 0x8086, 0x122d);
	KT_ASSERT(a && b);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_final, a);
	pci_fixup_device(pci_fixup_final, b);
	KT_EXPECT_EQ(pci_pci_problems, PCIPCI_TRITON);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7d:01.0: Limiting direct PCI/PCI transfers"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7d:02.0: Limiting direct PCI/PCI transfers"), 0);
	// The ALi Magik sets its own bit and Triton's; SiS logs its own text.
	struct pci_dev *ali = bus.add(PCI_DEVFN(3, 0), 0x10b9, 0x1647);
	struct pci_dev *sis = bus.add(PCI_DEVFN(4, 0), 0x1039, 0x5597);
	KT_ASSERT(ali && sis);
	pci_fixup_device(pci_fixup_final, ali);
	pci_fixup_device(pci_fixup_final, sis);
	KT_EXPECT_EQ(pci_pci_problems, PCIPCI_TRITON | PCIPCI_ALIMAGIK | PCIPCI_FAIL);
	KT_EXPECT_EQ(device_lines(seq, sis, "Disabling direct PCI/PCI transfers"), 1);
	// The AMD erratum only on revision 0x13.
	struct pci_dev *amd = bus.add(PCI_DEVFN(5, 0), 0x1022, 0x7454, 0, 0x12);
	KT_ASSERT(amd);
	pci_fixup_device(pci_fixup_final, amd);
	KT_EXPECT(!(pci_pci_problems & PCIAGP_FAIL));
	bus.put(amd->devfn, PCI_REVISION_ID, 1, 0x13);
	pci_fixup_device(pci_fixup_final, amd);
	KT_EXPECT(pci_pci_problems & PCIAGP_FAIL);
	KT_EXPECT_EQ(device_lines(seq, amd, "Chipset erratum: Disabling direct PCI/AGP transfers"), 1);
}

// Rows whose hook changes configuration registers: the register before,
// what it must read after, and the message (null: none).
struct RegisterCase {
	const char *name;
	u16 vendor, device;
	u32 class_;
	u8 revision;
	enum pci_fixup_pass pass;
	int where, size;
	u32 before, after;
	const char *message;
};

constexpr RegisterCase register_cases[] = {
	{"amd ordering", 0x1022, 0x700c, 0, 0, pci_fixup_final, 0x4c, 4, 0x10, 0x16,
	 "BIOS failed to enable PCI standards compliance; fixing this error"},
	{"amd ordering already set", 0x1022, 0x700c, 0, 0, pci_fixup_resume_early, 0x4c, 4, 0x06, 0x06, nullptr},
	{"mediagx", 0x1078, 0x0001, 0, 0, pci_fixup_final, 0x41, 1, 0x13, 0x11,
	 "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x11)"},
	{"450nx C0 restreaming", 0x8086, 0x84cb, 0, 4, pci_fixup_final, 0x40, 2, 0x0041, 0x0001,
	 "C0 revision 450NX. Disabling PCI restreaming"},
	{"450nx other revision", 0x8086, 0x84cb, 0, 3, pci_fixup_final, 0x40, 2, 0x0041, 0x0041, nullptr},
	{"mch overflow device", 0x8086, 0x2570, 0, 0, pci_fixup_early, 0xf4, 1, 0x00, 0x02,
	 "Enabling MCH 'Overflow' Device"},
	{"sis 96x smbus", 0x1039, 0x0962, 0, 0, pci_fixup_header, 0x77, 1, 0x13, 0x03, "Enabling SiS 96x SMBus"},
	{"vt-d error mask", 0x8086, 0x342e, 0, 0, pci_fixup_early, 0x1ac, 4, 0x1, 0x80000001, nullptr},
	{"vt8237 apic deassert", 0x1106, 0x3227, 0, 0, pci_fixup_final, 0x5b, 1, 0x01, 0x09,
	 "Bypassing VIA 8237 APIC De-Assert Message"},
	{"cardbus legacy base", 0x104c, 0xac56, 0x060700, 0, pci_fixup_final, 0x44, 4, 0x3e1, 0, nullptr},
	{"intel boot interrupt", 0x8086, 0x25ac, 0, 0, pci_fixup_final, 0x40, 2, 0x0001, 0x4001,
	 "disabled boot interrupts on device [8086:25ac]"},
	{"amd 813x boot interrupt", 0x1022, 0x7458, 0, 0x11, pci_fixup_final, 0x40, 4, 0x3, 0x2,
	 "disabled boot interrupts on device [1022:7458]"},
	{"amd 813x revision 0x12", 0x1022, 0x7458, 0, 0x12, pci_fixup_final, 0x40, 4, 0x3, 0x3, nullptr},
	{"amd 8111 boot interrupt", 0x1022, 0x746b, 0, 0, pci_fixup_final, 0x56, 2, 0x00c0, 0,
	 "disabled boot interrupts on device [1022:746b]"},
	{"amd 8111 already off", 0x1022, 0x746b, 0, 0, pci_fixup_resume, 0x56, 2, 0, 0,
	 "boot interrupts on device [1022:746b] already disabled"},
	{"ck804 aer link", 0x10de, 0x005d, 0, 0, pci_fixup_final, 0xf41, 1, 0x01, 0x21,
	 "Linking AER extended capability"},
	{"jmicron 2361 function 0", 0x197b, 0x2361, 0x010601, 0, pci_fixup_early, 0x40, 4, 0xffffffff,
	 (0xffffffffu & ~0x00cff302u) | 0x00c2a1b3u, nullptr},
	{"amd sata to ahci", 0x1002, 0x4390, 0x010100, 0, pci_fixup_header, 0x09, 2, 0x0100, 0x0601,
	 "set SATA to AHCI mode"},
	{"ide mixed mode", 0x8086, 0x248a, 0x01018b, 0, pci_fixup_early, 0x09, 1, 0x8b, 0x8a,
	 "IDE mode mismatch; forcing legacy mode"},
	{"serverworks ide", 0x1166, 0x0212, 0x01018f, 0, pci_fixup_early, 0x09, 1, 0x8f, 0x8a, nullptr},
	{"via northbridge 0305 rev 84", 0x1106, 0x0305, 0, 0x84, pci_fixup_header, 0x55, 1, 0x9f, 0x1f,
	 "Disabling VIA memory write queue (PCI ID 0305, rev 84): [55] 9f & 3f -> 1f"},
	{"via northbridge bits clear", 0x1106, 0x3112, 0, 0, pci_fixup_resume, 0x55, 1, 0x1f, 0x1f, nullptr},
	{"nforce2 c1 halt", 0x10de, 0x01e0, 0, 0, pci_fixup_header, 0x6c, 4, 0x9f0f1234, 0x9f011234,
	 "nForce2 C1 Halt Disconnect fixup"},
	{"cyrix 5530", 0x1078, 0x0100, 0, 0, pci_fixup_early, 0x42, 1, 0x07, 0x05, nullptr},
	{"ricoh r5c832 disable", 0x1180, 0x0832, 0, 0, pci_fixup_early, 0xcb, 1, 0x00, 0x02,
	 "proprietary Ricoh MMC controller disabled (via firewire function)"},
	{"ricoh rl5c476 disable", 0x1180, 0x0476, 0, 0, pci_fixup_resume_early, 0xb7, 1, 0x00, 0x02,
	 "proprietary Ricoh MMC controller disabled (via cardbus function)"},
};

KTEST(pci_quirks, hooks_leave_the_registers_their_rows_give)
{
	for (const RegisterCase &c : register_cases) {
		Bus bus(0);
		KT_ASSERT(bus.ready());
		struct pci_dev *dev = bus.add(PCI_DEVFN(3, 0), c.vendor, c.device, c.class_, c.revision);
		KT_ASSERT(dev);
		bus.put(dev->devfn, c.where, c.size, c.before);
		const unsigned long long seq = ktest_log_seq();
		pci_fixup_device(c.pass, dev);
		if (bus.get(dev->devfn, c.where, c.size) != c.after)
			ktest_fail(KT_CURRENT, __FILE__, __LINE__, c.name);
		if (c.message && device_lines(seq, dev, c.message) != 1)
			ktest_fail(KT_CURRENT, __FILE__, __LINE__, c.message);
	}
}

// Rows that set a field or flag of the device record.
KTEST(pci_quirks, hooks_set_the_device_fields_their_rows_give)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct {
		u16 vendor, device;
		u32 class_;
		unsigned int devfn;
		enum pci_fixup_pass pass;
	} rows[] = {
		{0x1179, 0x0605, 0x060400, PCI_DEVFN(1, 0), pci_fixup_header},	// transparent
		{0x3388, 0x0020, 0x060400, PCI_DEVFN(2, 0), pci_fixup_header},	// hot-plug bridge
		{0x1014, 0x028c, 0x020000, PCI_DEVFN(3, 0), pci_fixup_header},	// cfg_size
		{0x8086, 0x8c22, 0x0c0500, PCI_DEVFN(4, 0), pci_fixup_final},	// no d3 delay
		{0x168c, 0x0030, 0x028000, PCI_DEVFN(5, 0), pci_fixup_header},	// no bus reset
		{0x1180, 0xe832, 0x0c0010, PCI_DEVFN(6, 2), pci_fixup_header},	// alias to function 0
	};
	struct pci_dev *dev[6] = {};
	for (int i = 0; i < 6; i++) {
		dev[i] = bus.add(rows[i].devfn, rows[i].vendor, rows[i].device, rows[i].class_);
		KT_ASSERT(dev[i]);
		dev[i]->d3_delay = 10;
		pci_fixup_device(rows[i].pass, dev[i]);
	}
	KT_EXPECT(dev[0]->transparent);
	KT_EXPECT(dev[1]->is_hotplug_bridge);
	KT_EXPECT_EQ(dev[2]->cfg_size, 0xa0);
	KT_EXPECT_EQ(dev[3]->d3_delay, 0u);
	KT_EXPECT(dev[4]->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET);
	KT_EXPECT(dev[5]->dev_flags & PCI_DEV_FLAGS_DMA_ALIAS_DEVFN);
	KT_EXPECT_EQ(dev[5]->dma_alias_devfn, PCI_DEVFN(6, 0));

	// Marvell aliases every function but 1 to function 1; function 1 is
	// left alone.
	struct pci_dev *m0 = bus.add(PCI_DEVFN(7, 0), 0x1b4b, 0x9123, 0x010601);
	struct pci_dev *m1 = bus.add(PCI_DEVFN(7, 1), 0x1b4b, 0x9123, 0x010185);
	KT_ASSERT(m0 && m1);
	pci_fixup_device(pci_fixup_header, m0);
	pci_fixup_device(pci_fixup_header, m1);
	KT_EXPECT_EQ(m0->dma_alias_devfn, PCI_DEVFN(7, 1));
	KT_EXPECT(!(m1->dev_flags & PCI_DEV_FLAGS_DMA_ALIAS_DEVFN));
}

KTEST(pci_quirks, class_and_power_flags)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	// Every host bridge keeps decoding; an ISA bridge is no host bridge.
	struct pci_dev *host = bus.add(PCI_DEVFN(0, 0), 0xfffe, 0x0001, 0x060000);
	struct pci_dev *isa = bus.add(PCI_DEVFN(1, 0), 0xfffe, 0x0002, 0x060100);
	// VIA's IDE controllers must not go to D3; its SATA ones may.
	struct pci_dev *ide = bus.add(PCI_DEVFN(2, 0), 0x1106, 0x0571, 0x01018a);
	struct pci_dev *sata = bus.add(PCI_DEVFN(3, 0), 0x1106, 0x3149, 0x010601);
	KT_ASSERT(host && isa && ide && sata);
	for (struct pci_dev *d : {host, isa, ide, sata})
		pci_fixup_device(pci_fixup_early, d);
	KT_EXPECT(host->mmio_always_on);
	KT_EXPECT(!isa->mmio_always_on);
	KT_EXPECT(ide->dev_flags & PCI_DEV_FLAGS_NO_D3);
	KT_EXPECT(!(sata->dev_flags & PCI_DEV_FLAGS_NO_D3));

	// Class codes the hardware gets wrong.
	struct pci_dev *eisa = bus.add(PCI_DEVFN(4, 0), 0x8086, 0x0482, 0x000000);
	struct pci_dev *ncr = bus.add(PCI_DEVFN(5, 0), 0x1000, 0x0001, 0x000000);
	struct pci_dev *ti = bus.add(PCI_DEVFN(6, 0), 0x104c, 0xb800, 0x000000);
	struct pci_dev *ti_classed = bus.add(PCI_DEVFN(7, 0), 0x104c, 0xb800, 0x048000);
	KT_ASSERT(eisa && ncr && ti && ti_classed);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_header, eisa);
	pci_fixup_device(pci_fixup_header, ncr);
	pci_fixup_device(pci_fixup_early, ti);
	pci_fixup_device(pci_fixup_early, ti_classed);
	KT_EXPECT_EQ(eisa->class_, 0x060200u);
	// The generic and the x86 row both correct it; whichever runs first
	// does, and the other finds nothing to do.
	KT_EXPECT_EQ(ncr->class_, 0x010000u);
	KT_EXPECT_EQ(device_lines(seq, ncr, "NCR 53c810 rev 1 detected; setting PCI class") +
			     device_lines(seq, ncr, "Fixing NCR 53C810 class code"),
		     1);
	KT_EXPECT_EQ(ti->class_, 0x040000u);
	KT_EXPECT_EQ(device_lines(seq, ti, "Setting PCI class for 816x PCIe device"), 1);
	KT_EXPECT_EQ(ti_classed->class_, 0x048000u);
}

KTEST(pci_quirks, netmos_with_parallel_ports_leaves_the_serial_class)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *board = bus.add(PCI_DEVFN(1, 0), 0x9710, 0x9845, 0x070002);
	struct pci_dev *ibm = bus.add(PCI_DEVFN(2, 0), 0x9710, 0x9835, 0x070002);
	KT_ASSERT(board && ibm);
	board->subsystem_vendor = 0x1000;
	board->subsystem_device = 0x0012;
	ibm->subsystem_vendor = 0x1014;
	ibm->subsystem_device = 0x0299;
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_header, board);
	pci_fixup_device(pci_fixup_header, ibm);
	KT_EXPECT_EQ(board->class_, 0x078002u);
	KT_EXPECT_EQ(device_lines(seq, board, "Netmos 9845 (1 parallel, 2 serial); changing class SERIAL to OTHER"), 1);
	KT_EXPECT_EQ(ibm->class_, 0x070002u);
}

KTEST(pci_quirks, jmicron_function_one_is_left_untouched)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *f1 = bus.add(PCI_DEVFN(3, 1), 0x197b, 0x2361, 0x01018f);
	KT_ASSERT(f1);
	bus.put(f1->devfn, 0x40, 4, 0xffffffff);
	const int before = bus.writes();
	pci_fixup_device(pci_fixup_early, f1);
	KT_EXPECT_EQ(bus.writes(), before);
	// Function 0 re-reads its header type and class after the mode change.
	struct pci_dev *f0 = bus.add(PCI_DEVFN(3, 0), 0x197b, 0x2361, 0x010185);
	KT_ASSERT(f0);
	bus.put(f0->devfn, PCI_HEADER_TYPE, 1, 0x80);
	bus.put(f0->devfn, PCI_CLASS_REVISION, 4, 0x01060102);
	pci_fixup_device(pci_fixup_early, f0);
	KT_EXPECT(f0->multifunction);
	KT_EXPECT_EQ(f0->hdr_type, 0);
	KT_EXPECT_EQ(f0->class_, 0x010601u);
}

// With "noioapicquirk" no boot-interrupt hook writes anything.
KTEST(pci_quirks, noioapicquirk_keeps_boot_interrupt_hooks_off)
{
	RestoreOnExit<int> quirk{noioapicquirk};
	noioapicquirk = 1;
	Bus bus;
	KT_ASSERT(bus.ready());
	const u16 ids[][2] = {{0x8086, 0x25ac}, {0x1166, 0x0205}, {0x1022, 0x7450}, {0x1022, 0x746b}, {0x8086, 0x0329}};
	int slot = 1;
	for (const auto &id : ids) {
		struct pci_dev *d = bus.add(PCI_DEVFN(slot++, 0), id[0], id[1]);
		KT_ASSERT(d);
		bus.put(d->devfn, 0x56, 2, 0x00c0);
		pci_fixup_device(pci_fixup_final, d);
		pci_fixup_device(pci_fixup_resume, d);
		KT_EXPECT_EQ(d->irq_reroute_variant, 0u);
	}
	KT_EXPECT_EQ(bus.writes(), 0);
}

KTEST(pci_quirks, reroute_sets_the_intel_variant)
{
	RestoreOnExit<int> quirk{noioapicquirk};
	RestoreOnExit<int> reroute{noioapicreroute};
	noioapicquirk = 0;
	noioapicreroute = 0;
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *d = bus.add(PCI_DEVFN(1, 0), 0x8086, 0x0330);
	KT_ASSERT(d);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_final, d);
	KT_EXPECT_EQ(d->irq_reroute_variant, INTEL_IRQ_REROUTE_VARIANT);
	KT_EXPECT_EQ(device_lines(seq, d, "rerouting interrupts for [8086:0330]"), 1);
}

KTEST(pci_quirks, via_vlink_fixes_only_bus_zero_slots_in_range)
{
	RestoreOnExit<int> lo{via_vlink_dev_lo};
	RestoreOnExit<int> hi{via_vlink_dev_hi};
	via_vlink_dev_lo = -1;
	via_vlink_dev_hi = 18;
	{
		Bus bus0(0);
		KT_ASSERT(bus0.ready());
		struct pci_dev *bridge = bus0.add(PCI_DEVFN(17, 0), 0x1106, 0x3337);
		struct pci_dev *dev = bus0.add(PCI_DEVFN(16, 0), 0x1106, 0x3038);
		KT_ASSERT(bridge && dev);
		pci_fixup_device(pci_fixup_header, bridge);
		KT_EXPECT_EQ(via_vlink_dev_lo, 15);
		dev->irq = 11;
		bus0.put(dev->devfn, PCI_INTERRUPT_LINE, 1, 5);
		const unsigned long long seq = ktest_log_seq();
		pci_fixup_device(pci_fixup_enable, dev);
		KT_EXPECT_EQ(bus0.get(dev->devfn, PCI_INTERRUPT_LINE, 1), 11u);
		KT_EXPECT_EQ(device_lines(seq, dev, "VIA VLink IRQ fixup, from 5 to 11"), 1);
	}
	Bus bus1(1);
	KT_ASSERT(bus1.ready());
	struct pci_dev *other = bus1.add(PCI_DEVFN(16, 0), 0x1106, 0x3038);
	KT_ASSERT(other);
	other->irq = 11;
	bus1.put(other->devfn, PCI_INTERRUPT_LINE, 1, 5);
	pci_fixup_device(pci_fixup_enable, other);
	KT_EXPECT_EQ(bus1.get(other->devfn, PCI_INTERRUPT_LINE, 1), 5u);
}

KTEST(pci_quirks, resources_that_report_the_wrong_size)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *s3 = bus.add(PCI_DEVFN(1, 0), 0x5333, 0x8880);
	struct pci_dev *plx = bus.add(PCI_DEVFN(2, 0), 0x10b5, 0x9050, 0, 1);
	struct pci_dev *ibm = bus.add(PCI_DEVFN(3, 0), 0x1014, 0x034a);
	struct pci_dev *tc = bus.add(PCI_DEVFN(4, 0), 0x102f, 0x0105);
	KT_ASSERT(s3 && plx && ibm && tc);
	s3->resource[0] = {0xe0000000, 0xe0ffffff, nullptr, RESF_MEM, nullptr, nullptr, nullptr};
	plx->resource[0] = {0xf0000080, 0xf00000ff, nullptr, RESF_MEM, nullptr, nullptr, nullptr};
	plx->resource[1] = {0xf0000100, 0xf000017f, nullptr, RESF_MEM, nullptr, nullptr, nullptr};
	ibm->resource[2] = {0xf1000000, 0xf10007ff, nullptr, RESF_MEM, nullptr, nullptr, nullptr};
	ibm->resource[3] = {0xf2000000, 0xf2001fff, nullptr, RESF_MEM, nullptr, nullptr, nullptr};
	tc->resource[0] = {0xc008, 0xc00f, nullptr, RESF_IO, nullptr, nullptr, nullptr};
	for (struct pci_dev *d : {s3, plx, ibm, tc})
		pci_fixup_device(pci_fixup_header, d);
	KT_EXPECT(s3->resource[0].flags & RESF_UNSET);
	KT_EXPECT_EQ(s3->resource[0].end, 0x3ffffffu);
	// Only the BAR whose start has bit 7 set is moved.
	KT_EXPECT(plx->resource[0].flags & RESF_UNSET);
	KT_EXPECT_EQ(plx->resource[0].end, 0xffu);
	KT_EXPECT(!(plx->resource[1].flags & RESF_UNSET));
	KT_EXPECT(ibm->resource[2].flags & RESF_UNSET);
	KT_EXPECT_EQ(ibm->resource[2].end, 4095u);
	KT_EXPECT(!(ibm->resource[3].flags & RESF_UNSET));
	KT_EXPECT(tc->resource[0].flags & RESF_UNSET);
	KT_EXPECT_EQ(tc->resource[0].end, 0xfu);

	// The NTB's BAR 2 size comes from byte d0; BAR 4's from d1.
	struct pci_dev *ntb = bus.add(PCI_DEVFN(5, 0), 0x8086, 0x0e08);
	KT_ASSERT(ntb);
	ntb->resource[2] = {0x80000000, 0x80000fff, nullptr, RESF_MEM, nullptr, nullptr, nullptr};
	ntb->resource[4] = {0x90000000, 0x90000fff, nullptr, RESF_MEM, nullptr, nullptr, nullptr};
	bus.put(ntb->devfn, 0xd0, 1, 20);
	bus.put(ntb->devfn, 0xd1, 1, 16);
	pci_fixup_device(pci_fixup_header, ntb);
	KT_EXPECT_EQ(ntb->resource[2].end, 0x800fffffu);
	KT_EXPECT_EQ(ntb->resource[4].end, 0x9000ffffu);
}

KTEST(pci_quirks, fixed_bars_stay_where_firmware_put_them)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *siemens = bus.add(PCI_DEVFN(1, 0), 0x110a, 0x0015);
	struct pci_dev *umc = bus.add(PCI_DEVFN(2, 0), 0x1060, 0x673a);
	struct pci_dev *sb600 = bus.add(PCI_DEVFN(3, 0), 0x1002, 0x4385, 0x0c0500, 0x3a);
	KT_ASSERT(siemens && umc && sb600);
	siemens->resource[0].flags = RESF_MEM;
	sb600->resource[1] = {hpet_address, hpet_address + 0x3ff, nullptr, RESF_MEM, nullptr, nullptr, nullptr};
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_header, siemens);
	pci_fixup_device(pci_fixup_header, umc);
	// Not through the runner: the platform's HPET row for this id would
	// act on the machine's own HPET.
	sb600_hpet_quirk(sb600);
	KT_EXPECT(siemens->resource[0].flags & RESF_PCI_FIXED);
	for (int i = 0; i < 4; i++)
		KT_EXPECT(umc->resource[i].flags & 0x01);
	KT_EXPECT_EQ(device_lines(seq, umc, "Fixing base address flags"), 1);
	if (hpet_address) {
		KT_EXPECT(sb600->resource[1].flags & RESF_PCI_FIXED);
		KT_EXPECT_EQ(device_lines(seq, sb600, "reg 0x14 contains HPET; making it immovable"), 1);
	}
}

KTEST(pci_quirks, io_region_below_its_size_claims_nothing)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *d = bus.add(PCI_DEVFN(1, 0), 0xfffe, 0x0003);
	KT_ASSERT(d);
	bus.put(d->devfn, 0x40, 2, 0x003f);
	quirk_io_region(d, 0x40, 64, PCI_BRIDGE_RESOURCES, "stand-in");
	KT_EXPECT_EQ(d->resource[PCI_BRIDGE_RESOURCES].flags, 0u);
	// A set base fills the resource with the device's name and the range.
	bus.put(d->devfn, 0x40, 2, 0x7701);
	quirk_io_region(d, 0x40, 64, PCI_BRIDGE_RESOURCES, "stand-in");
	const struct resource &r = d->resource[PCI_BRIDGE_RESOURCES];
	KT_EXPECT(r.flags & RESF_IO);
	KT_EXPECT_EQ(r.start, 0x7700u);
	KT_EXPECT_EQ(r.end, 0x773fu);
	KT_EXPECT_STREQ(r.name, dev_name(&d->dev));
}

KTEST(pci_quirks, msi_flags_and_subordinate_switch_off)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_bus secondary {};
	INIT_LIST_HEAD(&secondary.devices);
	struct pci_dev *bridge = bus.add(PCI_DEVFN(1, 0), 0x1002, 0x5a3f, 0x060400);
	struct pci_dev *bcm = bus.add(PCI_DEVFN(2, 0), 0x14e4, 0x1668, 0x020000);
	struct pci_dev *qca_old = bus.add(PCI_DEVFN(3, 0), 0x1969, 0x1091, 0x020000, 0x17);
	struct pci_dev *qca_new = bus.add(PCI_DEVFN(4, 0), 0x1969, 0x1091, 0x020000, 0x18);
	struct pci_dev *rtl = bus.add(PCI_DEVFN(5, 0), 0x10ec, 0x8169, 0x020000);
	KT_ASSERT(bridge && bcm && qca_old && qca_new && rtl);
	bridge->subordinate = &secondary;
	const unsigned long long seq = ktest_log_seq();
	for (struct pci_dev *d : {bridge, bcm, qca_old, qca_new})
		pci_fixup_device(pci_fixup_final, d);
	pci_fixup_device(pci_fixup_header, rtl);
	KT_EXPECT(secondary.bus_flags & PCI_BUS_FLAGS_NO_MSI);
	KT_EXPECT_EQ(device_lines(seq, bridge, "MSI quirk detected; subordinate MSI disabled"), 1);
	KT_EXPECT(bcm->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG);
	KT_EXPECT(qca_old->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG);
	KT_EXPECT_EQ(device_lines(seq, qca_old, "set MSI_INTX_DISABLE_BUG flag"), 1);
	KT_EXPECT(!(qca_new->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG));
	KT_EXPECT(rtl->broken_intx_masking);
	bridge->subordinate = nullptr;

	// The PXH and the MCH lose MSI on the device itself.
	struct pci_dev *pxh = bus.add(PCI_DEVFN(6, 0), 0x8086, 0x0320, 0x060400);
	KT_ASSERT(pxh);
	pci_fixup_device(pci_fixup_early, pxh);
	KT_EXPECT(pxh->no_msi);
	KT_EXPECT_EQ(device_lines(seq, pxh, "PXH quirk detected; SHPC device MSI disabled"), 1);
}

KTEST(pci_quirks, bus_parameter_hooks)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_bus secondary {};
	INIT_LIST_HEAD(&secondary.devices);
	struct pci_dev *amd8131 = bus.add(PCI_DEVFN(1, 0), 0x1022, 0x7450, 0x060400, 0x12);
	struct pci_dev *p64h2 = bus.add(PCI_DEVFN(2, 0), 0x8086, 0x1460, 0x060400);
	struct pci_dev *tavor = bus.add(PCI_DEVFN(3, 0), 0x15b3, 0x5a44, 0x0c0600);
	struct pci_dev *sfc = bus.add(PCI_DEVFN(4, 0), 0x1924, 0x0710, 0x020000);
	struct pci_dev *ich = bus.add(PCI_DEVFN(5, 0), 0x8086, 0x25e3, 0x060400);
	KT_ASSERT(amd8131 && p64h2 && tavor && sfc && ich);
	amd8131->subordinate = &secondary;
	bus.put(p64h2->devfn, 0x40, 2, 0x0200);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_final, amd8131);
	pci_fixup_device(pci_fixup_header, p64h2);
	pci_fixup_device(pci_fixup_final, tavor);
	pci_fixup_device(pci_fixup_header, sfc);
	{
		RestoreOnExit<unsigned int> d3{pci_pm_d3_delay};
		pci_fixup_device(pci_fixup_final, ich);
		KT_EXPECT_EQ(pci_pm_d3_delay, 120u);
	}
	KT_EXPECT(secondary.bus_flags & PCI_BUS_FLAGS_NO_MMRBC);
	KT_EXPECT_EQ(device_lines(seq, amd8131, "AMD8131 rev 12 detected; disabling PCI-X MMRBC"), 1);
	KT_EXPECT(p64h2->io_window_1k);
	KT_EXPECT(tavor->broken_parity_status);
	KT_EXPECT_EQ(sfc->pcie_mpss, 1);
	KT_EXPECT(ich->no_d1d2);
	amd8131->subordinate = nullptr;
}

KTEST(pci_quirks, xio2000a_clears_fast_back_to_back_below_it)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *bridge = bus.add(PCI_DEVFN(1, 0), 0x104c, 0x8231, 0x060400);
	struct pci_dev *below = bus.add(PCI_DEVFN(2, 0), 0xfffe, 0x0004);
	KT_ASSERT(bridge && below);
	// The fixture's bus stands for the bridge's secondary bus too.
	bridge->subordinate = bus.bus();
	bus.put(below->devfn, PCI_COMMAND, 2, PCI_COMMAND_FAST_BACK | PCI_COMMAND_MEMORY);
	bus.put(bridge->devfn, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
	pci_fixup_device(pci_fixup_final, bridge);
	KT_EXPECT_EQ(bus.get(below->devfn, PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY));
	bridge->subordinate = nullptr;
}

KTEST(pci_quirks, smbus_hidden_by_a_board_is_shown)
{
	RestoreOnExit<int> hides{asus_hides_smbus};
	asus_hides_smbus = 0;
	Bus bus(0);
	KT_ASSERT(bus.ready());
	struct pci_dev *host = bus.add(PCI_DEVFN(0, 0), 0x8086, 0x2570, 0x060000);
	struct pci_dev *lpc = bus.add(PCI_DEVFN(31, 0), 0x8086, 0x2440, 0x060100);
	KT_ASSERT(host && lpc);
	host->subsystem_vendor = 0x1043;
	host->subsystem_device = 0x80f3;
	pci_fixup_device(pci_fixup_header, host);
	KT_EXPECT_EQ(asus_hides_smbus, 0);
	host->subsystem_device = 0x80f2;
	pci_fixup_device(pci_fixup_header, host);
	KT_EXPECT_EQ(asus_hides_smbus, 1);
	bus.put(lpc->devfn, 0xf2, 2, 0x0109);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_header, lpc);
	KT_EXPECT_EQ(bus.get(lpc->devfn, 0xf2, 2), 0x0101u);
	KT_EXPECT_EQ(device_lines(seq, lpc, "Enabled i801 SMBus device"), 1);
	// A board whose bit will not clear says so.
	bus.put(lpc->devfn, 0xf2, 2, 0x0109);
	bus.freeze(lpc->devfn, 0xf2);
	pci_fixup_device(pci_fixup_resume_early, lpc);
	KT_EXPECT_EQ(device_lines(seq, lpc, "i801 SMBus device continues to play 'hide and seek'! 0x109"), 1);
}

KTEST(pci_quirks, specific_reset_rows)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *chelsio = bus.add(PCI_DEVFN(1, 0), 0x1425, 0x5401, 0x020000);
	struct pci_dev *ehci = bus.add(PCI_DEVFN(2, 0), 0x8086, 0x3a3a, 0x0c0320);
	struct pci_dev *vf = bus.add(PCI_DEVFN(3, 0), 0x8086, 0x10ed, 0x020000);
	struct pci_dev *other = bus.add(PCI_DEVFN(4, 0), 0xfffe, 0x0005);
	KT_ASSERT(chelsio && ehci && vf && other);
	// The Chelsio row answers for the vendor and declines other families:
	// the search ends there.
	KT_EXPECT_EQ(pci_dev_specific_reset(chelsio, 1), -ENOTTY);
	// The Intel generic row wants the whole class code 0x000c03.
	KT_EXPECT_EQ(pci_dev_specific_reset(ehci, 1), -ENOTTY);
	KT_EXPECT_EQ(pci_dev_specific_reset(vf, 1), 0);
	KT_EXPECT_EQ(pci_dev_specific_reset(other, 1), -ENOTTY);
	// Probing touches nothing.
	KT_EXPECT_EQ(bus.writes(), 0);
	struct pci_dev *chelsio4 = bus.add(PCI_DEVFN(5, 0), 0x1425, 0x4401, 0x020000);
	KT_ASSERT(chelsio4);
	KT_EXPECT_EQ(pci_dev_specific_reset(chelsio4, 1), 0);
}

KTEST(pci_quirks, dma_source_is_the_device_itself_unless_a_row_says)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *plain = bus.add(PCI_DEVFN(1, 2), 0xfffe, 0x0006);
	struct pci_dev *ricoh0 = bus.add(PCI_DEVFN(2, 0), 0x1180, 0xe822, 0x088000);
	KT_ASSERT(plain && ricoh0);
	struct pci_dev *src = pci_get_dma_source(plain);
	KT_EXPECT(src == plain);
	pci_dev_put(src);
	src = pci_get_dma_source(ricoh0);
	KT_EXPECT(src == ricoh0);
	pci_dev_put(src);
	struct pci_dev *ricoh1 = bus.add(PCI_DEVFN(2, 1), 0x1180, 0xe822, 0x088000);
	KT_ASSERT(ricoh1);
	src = pci_get_dma_source(ricoh1);
	KT_EXPECT(src == ricoh0);
	pci_dev_put(src);
}

KTEST(pci_quirks, acs_rows_answer_or_let_the_search_go_on)
{
	Bus bus(0);
	KT_ASSERT(bus.ready());
	struct pci_dev *port = bus.add(PCI_DEVFN(28, 0), 0x8086, 0x1c10, 0x060400);
	struct pci_dev *not_pch = bus.add(PCI_DEVFN(1, 0), 0x8086, 0x0c01, 0x060400);
	struct pci_dev *amd = bus.add(PCI_DEVFN(20, 0), 0x1002, 0x4385, 0x0c0500);
	KT_ASSERT(port && not_pch && amd);
	for (struct pci_dev *d : {port, not_pch}) {
		d->pcie_cap = 0x40;
		d->pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4;
	}
	amd->multifunction = 1;
	// Without the workaround only an empty request is met.
	KT_EXPECT_EQ(pci_dev_specific_acs_enabled(port, 0), 1);
	KT_EXPECT_EQ(pci_dev_specific_acs_enabled(port, PCI_ACS_SV), 0);
	port->dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
	KT_EXPECT_EQ(pci_dev_specific_acs_enabled(port, PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF), 1);
	KT_EXPECT_EQ(pci_dev_specific_acs_enabled(port, PCI_ACS_EC), 0);
	KT_EXPECT_EQ(pci_dev_specific_acs_enabled(not_pch, 0), -ENOTTY);
	// Without the IOMMU table the south-bridge row gives no answer.
	struct acpi_table_header *ivrs = nullptr;
	acpi_size size = 0;
	if (ACPI_SUCCESS(acpi_get_table_with_size("IVRS", 0, &ivrs, &size))) {
		early_acpi_os_unmap_memory(ivrs, size);
		KT_SKIP("the machine has an IOMMU table");
	}
	KT_EXPECT_EQ(pci_dev_specific_acs_enabled(amd, PCI_ACS_RR), -ENOTTY);
}

KTEST(pci_quirks, pch_acs_enable_fails_without_the_lpc_block)
{
	Bus bus(0);
	KT_ASSERT(bus.ready());
	struct pci_dev *port = bus.add(PCI_DEVFN(28, 0), 0x8086, 0x1e12, 0x060400);
	struct pci_dev *lpc = bus.add(PCI_DEVFN(31, 0), 0x8086, 0x1e44, 0x060100);
	KT_ASSERT(port && lpc);
	port->pcie_cap = 0x40;
	port->pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4;
	// The root-complex block's enable bit is clear.
	bus.put(lpc->devfn, 0xf0, 4, 0xfed1c000);
	const unsigned long long seq = ktest_log_seq();
	pci_dev_specific_enable_acs(port);
	KT_EXPECT_EQ(device_lines(seq, port, "Failed to enable Intel PCH ACS quirk"), 1);
	KT_EXPECT(!(port->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK));
	KT_EXPECT_EQ(bus.get(port->devfn, 0xd8, 4), 0u);
}

KTEST(pci_quirks, x86_transparent_intel_bridges_and_latency)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *hub = bus.add(PCI_DEVFN(30, 0), 0x8086, 0x244e, 0x060401);
	struct pci_dev *other = bus.add(PCI_DEVFN(1, 0), 0x8086, 0x3408, 0x060400);
	struct pci_dev *piix4 = bus.add(PCI_DEVFN(7, 3), 0x8086, 0x7113, 0x068000);
	KT_ASSERT(hub && other && piix4);
	pci_fixup_device(pci_fixup_header, hub);
	pci_fixup_device(pci_fixup_header, other);
	pci_fixup_device(pci_fixup_header, piix4);
	KT_EXPECT(hub->transparent);
	KT_EXPECT(!other->transparent);
	KT_EXPECT_EQ(piix4->irq, 9u);
}

KTEST(pci_quirks, i450nx_without_expansion_buses_scans_nothing)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *nx = bus.add(PCI_DEVFN(0, 0), 0x8086, 0x84ca, 0x060000);
	KT_ASSERT(nx);
	// Both expansion bridges: bus 0, low = high (bytes d0-d2 and d3-d5).
	bus.put(nx->devfn, 0xd0, 4, 0x00030300);
	bus.put(nx->devfn, 0xd4, 2, 0x0303);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_header, nx);
	KT_EXPECT_EQ(device_lines(seq, nx, "Searching for i450NX host bridges"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PCI host bridge to bus"), 0);
}

KTEST(pci_quirks, aspm_offsets_recorded_below_the_root_port)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *port = bus.add(PCI_DEVFN(1, 0), 0x8086, 0x3597, 0x060400);
	struct pci_dev *endpoint = bus.add(PCI_DEVFN(0, 1), 0xfffe, 0x0007);
	KT_ASSERT(port && endpoint);
	endpoint->pcie_cap = 0x60;
	struct pci_bus below {};
	INIT_LIST_HEAD(&below.devices);
	list_move_tail(&endpoint->bus_list, &below.devices);
	below.parent = bus.bus();
	below.self = port;
	port->subordinate = &below;
	const int index = pci_aspm_offset_index(0x3597, 1);
	RestoreOnExit<int> slot{quirk_aspm_offset[index]};
	pci_fixup_device(pci_fixup_final, port);
	KT_EXPECT_EQ(quirk_aspm_offset[index], 0x60 + PCI_EXP_LNKCTL);
	// Once the bus is empty the slots are cleared.
	list_move_tail(&endpoint->bus_list, &bus.bus()->devices);
	pci_fixup_device(pci_fixup_final, port);
	KT_EXPECT_EQ(quirk_aspm_offset[index], 0);
	port->subordinate = nullptr;
}

KTEST(pci_quirks, via_and_sis_south_bridge_ids_and_lines)
{
	Bus bus(0);
	KT_ASSERT(bus.ready());
	// The VT82C598 shows its real id once byte fc is cleared.
	struct pci_dev *vt598 = bus.add(PCI_DEVFN(1, 0), 0x1106, 0x0597, 0x060000);
	// The SiS 503 answers as a 96x with bit 6 of byte 40 set.
	struct pci_dev *sis = bus.add(PCI_DEVFN(2, 0), 0x1039, 0x0008, 0x060100);
	// The VIA ACPI function's SCI line.
	struct pci_dev *acpi = bus.add(PCI_DEVFN(3, 4), 0x1106, 0x3057, 0x068000);
	struct pci_dev *apic = bus.add(PCI_DEVFN(4, 0), 0x1106, 0x0686, 0x060100);
	KT_ASSERT(vt598 && sis && acpi && apic);
	bus.put(vt598->devfn, PCI_DEVICE_ID, 2, 0x0598);
	bus.put(sis->devfn, PCI_DEVICE_ID, 2, 0x0964);
	bus.put(sis->devfn, 0x77, 1, 0x10);
	bus.put(acpi->devfn, 0x42, 1, 0x5b);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_header, vt598);
	pci_fixup_device(pci_fixup_header, sis);
	pci_fixup_device(pci_fixup_header, acpi);
	pci_fixup_device(pci_fixup_final, apic);
	KT_EXPECT_EQ(vt598->device, 0x0598);
	KT_EXPECT_EQ(bus.get(vt598->devfn, 0xfc, 1), 0u);
	KT_EXPECT_EQ(sis->device, 0x0964);
	KT_EXPECT_EQ(bus.get(sis->devfn, 0x40, 1), 0x40u);
	KT_EXPECT_EQ(bus.get(sis->devfn, 0x77, 1), 0u);
	KT_EXPECT_EQ(device_lines(seq, sis, "Enabling SiS 96x SMBus"), 1);
	KT_EXPECT_EQ(acpi->irq, 11u);
	const bool ioapic = nr_ioapics >= 1;
	KT_EXPECT_EQ(bus.get(apic->devfn, 0x58, 1), ioapic ? 0x1fu : 0u);
	KT_EXPECT_EQ(device_lines(seq, apic, ioapic ? "Enabling VIA external APIC routing" : "Disabling VIA external APIC routing"), 1);
	// A 503 that stays a 503 gets its byte 40 back.
	struct pci_dev *plain = bus.add(PCI_DEVFN(5, 0), 0x1039, 0x0008, 0x060100);
	KT_ASSERT(plain);
	bus.put(plain->devfn, 0x40, 1, 0x01);
	pci_fixup_device(pci_fixup_header, plain);
	KT_EXPECT_EQ(bus.get(plain->devfn, 0x40, 1), 0x01u);
	KT_EXPECT_EQ(plain->device, 0x0008);
}

KTEST(pci_quirks, read_completion_coalescing_only_with_bus_tuning)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *mch = bus.add(PCI_DEVFN(0, 0), 0x8086, 0x25d8, 0x060000);
	KT_ASSERT(mch);
	bus.put(mch->devfn, 0x48, 2, 0x0500);
	RestoreOnExit<enum pcie_bus_config_types> tuning{pcie_bus_config};
	pcie_bus_config = PCIE_BUS_TUNE_OFF;
	pci_fixup_device(pci_fixup_header, mch);
	KT_EXPECT_EQ(bus.get(mch->devfn, 0x48, 2), 0x0500u);
	pcie_bus_config = PCIE_BUS_SAFE;
	pci_fixup_device(pci_fixup_header, mch);
	KT_EXPECT_EQ(bus.get(mch->devfn, 0x48, 2), 0x0100u);
	KT_EXPECT(ktest_log_count("Read completion coalescing disabled due to hardware errata relating to 256B MPS") >= 1);
}

KTEST(pci_quirks, chipset_searches_decide_the_workaround)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	// Two CX700 USB controllers make the CX700 bridge drop its parking and
	// caching; the searches find them because they are registered.
	struct pci_dev *cx = bus.add(PCI_DEVFN(0, 0), 0x1106, 0x324e, 0x060000);
	struct pci_dev *usb1 = bus.add(PCI_DEVFN(16, 0), 0x1106, 0x3104, 0x0c0320, 0, true);
	KT_ASSERT(cx && usb1);
	bus.put(cx->devfn, 0x76, 1, 0x41);
	bus.put(cx->devfn, 0x72, 1, 0x08);
	pci_fixup_device(pci_fixup_final, cx);
	KT_EXPECT_EQ(bus.get(cx->devfn, 0x76, 1), 0x41u); // one controller: nothing
	struct pci_dev *usb2 = bus.add(PCI_DEVFN(16, 1), 0x1106, 0x3104, 0x0c0320, 0, true);
	KT_ASSERT(usb2);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_final, cx);
	KT_EXPECT_EQ(bus.get(cx->devfn, 0x76, 1), 0x01u);
	KT_EXPECT_EQ(bus.get(cx->devfn, 0x72, 1), 0u);
	KT_EXPECT_EQ(bus.get(cx->devfn, 0x75, 1), 1u);
	KT_EXPECT_EQ(device_lines(seq, cx, "Disabling VIA CX700 PCI parking"), 1);
	KT_EXPECT_EQ(device_lines(seq, cx, "Disabling VIA CX700 PCI caching"), 1);

	// The south bridge's revision decides the VIA latency fix.
	struct pci_dev *north = bus.add(PCI_DEVFN(1, 0), 0x1106, 0x0305, 0x060000);
	struct pci_dev *south = bus.add(PCI_DEVFN(7, 0), 0x1106, 0x0686, 0x060100, 0x40, true);
	KT_ASSERT(north && south);
	bus.put(north->devfn, 0x76, 1, 0x20);
	pci_fixup_device(pci_fixup_final, north);
	KT_EXPECT_EQ(bus.get(north->devfn, 0x76, 1), 0x10u);
	KT_EXPECT_EQ(device_lines(seq, north, "Applying VIA southbridge workaround"), 1);

	// The ATI SMBus revision decides the MSI/INTx flag of the SATA parts.
	struct pci_dev *sata = bus.add(PCI_DEVFN(17, 0), 0x1002, 0x4391, 0x010601);
	struct pci_dev *smbus = bus.add(PCI_DEVFN(20, 0), 0x1002, 0x4385, 0x0c0500, 0x3a, true);
	KT_ASSERT(sata && smbus);
	pci_fixup_device(pci_fixup_final, sata);
	KT_EXPECT(sata->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG);
}

KTEST(pci_quirks, decode_windows_are_logged)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *ich7 = bus.add(PCI_DEVFN(31, 0), 0x8086, 0x2810, 0x060100);
	struct pci_dev *piix4 = bus.add(PCI_DEVFN(7, 3), 0x8086, 0x719b, 0x068000);
	KT_ASSERT(ich7 && piix4);
	bus.put(ich7->devfn, 0x84, 4, 0x00fc0a01);
	bus.put(ich7->devfn, 0x8c, 4, 0x00040291);
	bus.put(piix4->devfn, 0x5c, 4, 1u << 30);
	bus.put(piix4->devfn, 0x60, 4, 0x00631237);
	bus.put(piix4->devfn, 0x70, 4, 0x00130300);
	bus.put(piix4->devfn, 0x74, 4, 0xfec30083);
	bus.put(piix4->devfn, 0x68, 4, 0x00100400); // E: not examined without bit 29
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_header, ich7);
	pci_fixup_device(pci_fixup_header, piix4);
	KT_EXPECT_EQ(device_lines(seq, ich7, "ICH7 LPC Generic IO decode 1 PIO at 0a00 (mask 00ff)"), 1);
	KT_EXPECT_EQ(device_lines(seq, ich7, "ICH7 LPC Generic IO decode 3 PIO at 0290 (mask 0007)"), 1);
	KT_EXPECT_EQ(device_lines(seq, ich7, "ICH7 LPC Generic IO decode 2"), 0);
	KT_EXPECT_EQ(device_lines(seq, piix4, "PIIX4 devres B PIO at 1234-1237"), 1);
	KT_EXPECT_EQ(device_lines(seq, piix4, "PIIX4 devres G PIO at 0300-0303"), 1);
	KT_EXPECT_EQ(device_lines(seq, piix4, "PIIX4 devres H MMIO at fec00000-fec3ffff"), 1);
	KT_EXPECT_EQ(device_lines(seq, piix4, "PIIX4 devres E"), 0);
}

KTEST(pci_quirks, function_resets_write_their_registers)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	// The Intel USB-debug-class part resets through its vendor capability.
	struct pci_dev *dbg = bus.add(PCI_DEVFN(1, 0), 0x8086, 0x1234, 0x000c03);
	KT_ASSERT(dbg);
	bus.put(dbg->devfn, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
	bus.put(dbg->devfn, PCI_CAPABILITY_LIST, 1, 0x50);
	bus.put(dbg->devfn, 0x50, 1, PCI_CAP_ID_VNDR);
	KT_EXPECT_EQ(pci_dev_specific_reset(dbg, 1), 0);
	KT_EXPECT_EQ(bus.get(dbg->devfn, 0x54, 1), 0u);
	KT_EXPECT_EQ(pci_dev_specific_reset(dbg, 0), 0);
	KT_EXPECT_EQ(bus.get(dbg->devfn, 0x54, 1), 1u);
	// The 82599 virtual function through the Function Level Reset bit.
	struct pci_dev *vf = bus.add(PCI_DEVFN(2, 0), 0x8086, 0x10ed, 0x020000);
	KT_ASSERT(vf);
	vf->pcie_cap = 0x70;
	bus.put(vf->devfn, 0x70 + PCI_EXP_DEVCTL, 2, 0x2810);
	KT_EXPECT_EQ(pci_dev_specific_reset(vf, 0), 0);
	KT_EXPECT_EQ(bus.get(vf->devfn, 0x70 + PCI_EXP_DEVCTL, 2), 0xa810u);
	// The Chelsio part keeps its command register across the reset.
	struct pci_dev *t4 = bus.add(PCI_DEVFN(3, 0), 0x1425, 0x4401, 0x020000);
	KT_ASSERT(t4);
	t4->pcie_cap = 0x70;
	bus.put(t4->devfn, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
	KT_EXPECT_EQ(pci_dev_specific_reset(t4, 0), 0);
	KT_EXPECT_EQ(bus.get(t4->devfn, PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY));
}

KTEST(pci_quirks, broadcom_vpd_limited_to_128_bytes)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *nic = bus.add(PCI_DEVFN(1, 0), 0x14e4, 0x1639, 0x020000, 0x01);
	struct pci_dev *later = bus.add(PCI_DEVFN(2, 0), 0x14e4, 0x1639, 0x020000, 0x10);
	struct pci_dev *none = bus.add(PCI_DEVFN(3, 0), 0x14e4, 0x164a, 0x020000);
	KT_ASSERT(nic && later && none);
	struct pci_vpd vpd_a = {0x8000, nullptr, nullptr}, vpd_b = {0x8000, nullptr, nullptr};
	nic->vpd = &vpd_a;
	later->vpd = &vpd_b;
	for (struct pci_dev *d : {nic, later, none})
		pci_fixup_device(pci_fixup_final, d);
	KT_EXPECT_EQ(vpd_a.len, 0x80u);
	KT_EXPECT_EQ(vpd_b.len, 0x8000u);
	nic->vpd = nullptr;
	later->vpd = nullptr;
}
