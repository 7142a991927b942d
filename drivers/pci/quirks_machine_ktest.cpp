// The quirks on the machine QEMU gives: the PIIX3's passive release and
// the Natoma and ISA DMA flags of the pc machine, the shadowed video ROM of
// the display the firmware started, the ICH9 LPC's ACPI region on q35; and
// the quirks that write device memory, run over stand-in functions whose
// BAR is the memory window of an "ivshmem-plain" device.
#include "quirks_fixture_ktest.h"
#include "quirks_internal.h"

#include <varno/iomap.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/scope_exit.h>

#include <initializer_list>

using quirk_fixture::Bus;

namespace {

struct pci_dev *machine_device(u16 vendor, u16 device) { return pci_get_device(vendor, device, nullptr); }

} // namespace

KTEST(pci_quirks_machine, piix3_passive_release_and_chipset_flags)
{
	struct pci_dev *natoma = machine_device(0x8086, 0x1237);
	if (!natoma)
		KT_SKIP("no i440FX host bridge on this machine");
	pci_dev_put(natoma);
	struct pci_dev *piix3 = machine_device(0x8086, 0x7000);
	KT_ASSERT(piix3);
	u8 dlc = 0;
	pci_read_config_byte(piix3, 0x82, &dlc);
	KT_EXPECT(dlc & 0x02);
	pci_dev_put(piix3);
	KT_EXPECT(pci_pci_problems & PCIPCI_NATOMA);
	KT_EXPECT_EQ(isa_dma_bridge_buggy, 1);
}

KTEST(pci_quirks_machine, host_bridge_keeps_decoding)
{
	struct pci_dev *host = pci_get_class(0x060000, nullptr);
	if (!host)
		KT_SKIP("no PCI host bridge on this machine");
	KT_EXPECT(host->mmio_always_on);
	pci_dev_put(host);
}

KTEST(pci_quirks_machine, boot_display_has_the_shadowed_rom)
{
	struct pci_dev *vga = pci_get_class(0x030000, nullptr);
	if (!vga)
		KT_SKIP("no VGA display on this machine");
	u16 command = 0;
	pci_read_config_word(vga, PCI_COMMAND, &command);
	const bool decodes = command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
	KT_EXPECT_EQ(!!(vga->resource[PCI_ROM_RESOURCE].flags & RESF_ROM_SHADOW), decodes);
	pci_dev_put(vga);
	// Another display is not the firmware's: no shadow for it.
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *other = bus.add(PCI_DEVFN(1, 0), 0xfffe, 0x0008, 0x030000);
	KT_ASSERT(other);
	bus.put(other->devfn, PCI_COMMAND, 2, PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
	pci_fixup_device(pci_fixup_final, other);
	KT_EXPECT(!(other->resource[PCI_ROM_RESOURCE].flags & RESF_ROM_SHADOW));
}

KTEST(pci_quirks_machine, piix4_acpi_function_interrupts_on_irq_9)
{
	struct pci_dev *acpi = machine_device(0x8086, 0x7113);
	if (!acpi)
		KT_SKIP("no PIIX4 ACPI function on this machine");
	KT_EXPECT_EQ(acpi->irq, 9u);
	pci_dev_put(acpi);
}

KTEST(pci_quirks_machine, ich9_lpc_acpi_region)
{
	struct pci_dev *lpc = machine_device(0x8086, 0x2918);
	if (!lpc)
		KT_SKIP("no ICH9 LPC bridge on this machine");
	u8 enable = 0;
	u16 base = 0;
	pci_read_config_byte(lpc, 0x44, &enable);
	pci_read_config_word(lpc, 0x40, &base);
	const struct resource &r = lpc->resource[PCI_BRIDGE_RESOURCES];
	if (enable & 0x80) {
		KT_EXPECT(r.flags & RESF_IO);
		KT_EXPECT_EQ(r.start, static_cast<resource_size_t>(base & ~127u));
		KT_EXPECT_EQ(r.end, r.start + 127);
	} else {
		KT_EXPECT_EQ(r.flags, 0u);
	}
	pci_dev_put(lpc);
}

namespace {

// The memory window of the machine's ivshmem-plain device, mapped for the
// test to look at what the hooks wrote through their own mappings.
class SharedWindow {
public:
	SharedWindow()
	{
		dev_ = pci_get_device(0x1af4, 0x1110, nullptr);
		if (!dev_)
			return;
		start_ = pci_resource_start(dev_, 2);
		len_ = pci_resource_len(dev_, 2);
		if (!(pci_resource_flags(dev_, 2) & RESF_MEM) || len_ < 0x100000 || start_ + len_ > 0x100000000ull)
			return;
		map_ = ioremap_nocache(start_, static_cast<unsigned long>(len_));
	}
	~SharedWindow()
	{
		if (map_)
			iounmap(map_);
		pci_dev_put(dev_);
	}
	SharedWindow(const SharedWindow &) = delete;
	SharedWindow &operator=(const SharedWindow &) = delete;

	bool ready() const { return map_ != nullptr; }
	resource_size_t start() const { return start_; }
	// A memory BAR for a stand-in over the window.
	struct resource bar() const { return {start_, start_ + len_ - 1, nullptr, RESF_MEM, nullptr, nullptr, nullptr}; }
	u32 read32(unsigned long off) const { return ioread32(pci_quirks::io_at(map_, off)); }
	u8 read8(unsigned long off) const { return static_cast<u8>(ioread8(pci_quirks::io_at(map_, off))); }
	void write32(unsigned long off, u32 v) { iowrite32(v, pci_quirks::io_at(map_, off)); }
	void write8(unsigned long off, u8 v) { iowrite8(v, pci_quirks::io_at(map_, off)); }

private:
	struct pci_dev *dev_ = nullptr;
	resource_size_t start_ = 0, len_ = 0;
	void __iomem *map_ = nullptr;
};

} // namespace

#define NEED_WINDOW(w)                                                                     \
	do {                                                                               \
		if (!(w).ready())                                                          \
			KT_SKIP("no ivshmem-plain memory window below 4 GiB on this machine"); \
	} while (0)

KTEST(pci_quirks_machine, e100_interrupts_left_on_are_masked)
{
	SharedWindow w;
	NEED_WINDOW(w);
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *nic = bus.add(PCI_DEVFN(1, 0), 0x8086, 0x1229, 0x020000);
	KT_ASSERT(nic);
	nic->resource[0] = w.bar();
	bus.put(nic->devfn, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
	w.write8(3, 0);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_final, nic);
	KT_EXPECT_EQ(w.read8(3), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7d:01.0: Firmware left e100 interrupts enabled; disabling"), 1);
	// With memory decoding off the registers are not touched.
	w.write8(3, 0);
	bus.put(nic->devfn, PCI_COMMAND, 2, 0);
	pci_fixup_device(pci_fixup_final, nic);
	KT_EXPECT_EQ(w.read8(3), 0);
}

KTEST(pci_quirks_machine, gpu_interrupts_left_on_are_disabled)
{
	SharedWindow w;
	NEED_WINDOW(w);
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *igfx = bus.add(PCI_DEVFN(2, 0), 0x8086, 0x0102, 0x030000);
	KT_ASSERT(igfx);
	igfx->resource[0] = w.bar();
	w.write32(0x4400c, 0x80000001);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_final, igfx);
	KT_EXPECT_EQ(w.read32(0x4400c), 0u);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7d:02.0: BIOS left Intel GPU interrupts enabled; disabling"), 1);
}

KTEST(pci_quirks_machine, ivy_bridge_display_reset_sequence)
{
	SharedWindow w;
	NEED_WINDOW(w);
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *igd = bus.add(PCI_DEVFN(2, 0), 0x8086, 0x0166, 0x030000);
	KT_ASSERT(igd);
	igd->resource[0] = w.bar();
	for (unsigned long off : {0x45010ul, 0xc2004ul, 0xc7200ul, 0xd0100ul})
		w.write32(off, 0);
	w.write32(0xc7204, 0xabcd0003);
	KT_EXPECT_EQ(pci_dev_specific_reset(igd, 1), 0);
	KT_EXPECT_EQ(w.read32(0x45010), 0u); // probing touches nothing
	KT_EXPECT_EQ(pci_dev_specific_reset(igd, 0), 0);
	KT_EXPECT_EQ(w.read32(0x45010), 2u);
	KT_EXPECT_EQ(w.read32(0xc2004), 5u);
	KT_EXPECT_EQ(w.read32(0xc7204), 0xabcd0002u);
	KT_EXPECT_EQ(w.read32(0xd0100), 2u);
}

KTEST(pci_quirks_machine, pch_root_port_acs_workaround)
{
	SharedWindow w;
	NEED_WINDOW(w);
	Bus bus(0);
	KT_ASSERT(bus.ready());
	struct pci_dev *port = bus.add(PCI_DEVFN(28, 0), 0x8086, 0x1c12, 0x060400);
	struct pci_dev *lpc = bus.add(PCI_DEVFN(31, 0), 0x8086, 0x1c44, 0x060100);
	KT_ASSERT(port && lpc);
	port->pcie_cap = 0x40;
	port->pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4;
	bus.put(lpc->devfn, 0xf0, 4, static_cast<u32>(w.start()) | 1);
	w.write32(0x1104, 0);
	w.write32(0x1114, 0xff);
	const unsigned long long seq = ktest_log_seq();
	pci_dev_specific_enable_acs(port);
	KT_EXPECT_EQ(w.read32(0x1114), 0xc0u);
	KT_EXPECT(bus.get(port->devfn, 0xd8, 4) & (1u << 26));
	KT_EXPECT(port->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:00:1c.0: Disabling UPDCR peer decodes"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:00:1c.0: Enabling MPC IRBNCE"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:00:1c.0: Intel PCH root port ACS workaround enabled"), 1);
	KT_EXPECT_EQ(pci_dev_specific_acs_enabled(port, PCI_ACS_SV | PCI_ACS_RR), 1);
	// A chipset that blocks peer traffic already keeps its decodes.
	port->dev_flags = 0;
	w.write32(0x1104, 0x300);
	w.write32(0x1114, 0x3f);
	pci_dev_specific_enable_acs(port);
	KT_EXPECT_EQ(w.read32(0x1114), 0x3fu);
	KT_EXPECT(port->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK);
}

KTEST(pci_quirks_machine, ich6_smbus_shown_through_its_root_complex_block)
{
	SharedWindow w;
	NEED_WINDOW(w);
	RestoreOnExit<int> hides{asus_hides_smbus};
	Bus bus(0);
	KT_ASSERT(bus.ready());
	struct pci_dev *lpc = bus.add(PCI_DEVFN(31, 0), 0x8086, 0x2641, 0x060100);
	KT_ASSERT(lpc);
	bus.put(lpc->devfn, 0xf0, 4, static_cast<u32>(w.start()) | 1);
	w.write32(0x3418, 0xffffffff);
	// Without a board that hides it nothing happens.
	asus_hides_smbus = 0;
	asus_hides_smbus_lpc_ich6(lpc);
	KT_EXPECT_EQ(w.read32(0x3418), 0xffffffffu);
	asus_hides_smbus = 1;
	const unsigned long long seq = ktest_log_seq();
	// Not through the runner: the platform's HPET row for this id would
	// act on the machine's own timer.
	asus_hides_smbus_lpc_ich6(lpc);
	KT_EXPECT_EQ(w.read32(0x3418), 0xfffffff7u);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:00:1f.0: Enabled ICH6/i801 SMBus device"), 1);
}
