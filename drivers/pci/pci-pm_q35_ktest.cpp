// Power states, saved state and resets on QEMU's own PCI Express devices:
// an e1000e network function behind a root port (boot it with
// "-machine q35 -device pcie-root-port,id=rp1,chassis=1,slot=1
// -device e1000e,bus=rp1"). A reset is seen in the function's registers
// (a receive descriptor base register goes back to 0) and the header is
// seen restored afterwards. A function-level reset is tried on a modern
// virtio function ("-device virtio-rng-pci,disable-legacy=on,bus=rp2" on a
// second root port), which offers one where this e1000e does not.
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/ktest.h>
#include <varno/pci.h>

namespace {

constexpr u16 E1000E_DEVICE = 0x10d3;
// The low half of the first receive descriptor ring's base: writable, 0
// after any reset.
constexpr unsigned int E1000E_RDBAL0 = 0x2800;

struct Endpoint {
	struct pci_dev *dev = nullptr;
	void __iomem *regs = nullptr;
	Endpoint()
	{
		dev = pci_get_device(PCI_VENDOR_ID_INTEL, E1000E_DEVICE, nullptr);
		if (!dev || !dev->bus->self || !dev->pcie_cap || pci_enable_device_mem(dev)) {
			release();
			return;
		}
		regs = pci_ioremap_bar(dev, 0);
	}
	~Endpoint() { release(); }
	Endpoint(const Endpoint &) = delete;
	Endpoint &operator=(const Endpoint &) = delete;
	void release()
	{
		if (regs)
			iounmap(regs);
		regs = nullptr;
		if (dev) {
			if (atomic_read(&dev->enable_cnt) > 0)
				pci_disable_device(dev);
			pci_dev_put(dev);
		}
		dev = nullptr;
	}
	bool ready() const { return dev && regs; }
};

} // namespace

// D0 -> D3hot -> D0 with the power-control register read back each time.
KTEST(pci_pm_q35, e1000e_d3hot_and_back)
{
	Endpoint ep;
	if (!ep.ready())
		KT_SKIP("no e1000e behind a PCI Express port");
	struct pci_dev *dev = ep.dev;
	KT_ASSERT(dev->pm_cap != 0);
	u16 pmcsr = 0;
	KT_ASSERT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	KT_EXPECT_EQ(pmcsr & PCI_PM_CTRL_STATE_MASK, PCI_D3hot);
	KT_EXPECT_EQ(dev->current_state, PCI_D3hot);
	KT_ASSERT_EQ(pci_set_power_state(dev, PCI_D0), 0);
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	KT_EXPECT_EQ(pmcsr & PCI_PM_CTRL_STATE_MASK, PCI_D0);
	KT_EXPECT_EQ(dev->current_state, PCI_D0);
	// The BAR still decodes the function's registers.
	iowrite32(0x1234f000, static_cast<u8 __iomem *>(ep.regs) + E1000E_RDBAL0);
	KT_EXPECT_EQ(ioread32(static_cast<u8 __iomem *>(ep.regs) + E1000E_RDBAL0), 0x1234f000u);
	unsigned char speed = 0, width = 0;
	KT_EXPECT_EQ(pcie_get_minimum_link(dev, &speed, &width), 0);
	KT_EXPECT(speed != PCI_SPEED_UNKNOWN);
	KT_EXPECT(width >= 1 && width != 0xff);
}

// The PCI Express control registers are saved and restored: the root
// control register's error-reporting enables of the port above the
// e1000e, which software may change.
KTEST(pci_pm_q35, root_port_pcie_state_is_saved_and_restored)
{
	Endpoint ep;
	if (!ep.ready())
		KT_SKIP("no e1000e behind a PCI Express port");
	struct pci_dev *port = ep.dev->bus->self;
	KT_ASSERT(pci_find_saved_cap(port, PCI_CAP_ID_EXP) != nullptr);
	constexpr u16 reporting = PCI_EXP_RTCTL_SECEE | PCI_EXP_RTCTL_SENFEE | PCI_EXP_RTCTL_SEFEE;
	u16 orig = 0, now = 0;
	pcie_capability_read_word(port, PCI_EXP_RTCTL, &orig);
	pcie_capability_write_word(port, PCI_EXP_RTCTL, orig | reporting);
	pcie_capability_read_word(port, PCI_EXP_RTCTL, &now);
	KT_ASSERT_EQ(now & reporting, reporting);
	KT_ASSERT_EQ(pci_save_state(port), 0);
	pcie_capability_write_word(port, PCI_EXP_RTCTL, orig & ~reporting);
	pcie_capability_read_word(port, PCI_EXP_RTCTL, &now);
	KT_EXPECT_EQ(now & reporting, 0);
	pci_restore_state(port);
	pcie_capability_read_word(port, PCI_EXP_RTCTL, &now);
	KT_EXPECT_EQ(now & reporting, reporting);
	pcie_capability_write_word(port, PCI_EXP_RTCTL, orig);
}

namespace {

// A virtio function's common configuration: the vendor capability of type
// 1 names its BAR and offset; the device status byte is at +20 and reads 0
// after a reset.
constexpr u8 VIRTIO_PCI_CAP_COMMON_CFG = 1;
constexpr unsigned int VIRTIO_COMMON_STATUS = 20;

u8 __iomem *virtio_status_register(struct pci_dev *dev, void __iomem **mapping)
{
	for (int pos = pci_find_capability(dev, PCI_CAP_ID_VNDR); pos;
	     pos = pci_find_next_capability(dev, static_cast<u8>(pos), PCI_CAP_ID_VNDR)) {
		u8 type = 0, bar = 0;
		u32 offset = 0;
		pci_read_config_byte(dev, pos + 3, &type);
		pci_read_config_byte(dev, pos + 4, &bar);
		pci_read_config_dword(dev, pos + 8, &offset);
		if (type != VIRTIO_PCI_CAP_COMMON_CFG || bar > PCI_STD_RESOURCE_END)
			continue;
		*mapping = pci_ioremap_bar(dev, bar);
		return *mapping ? static_cast<u8 __iomem *>(*mapping) + offset + VIRTIO_COMMON_STATUS : nullptr;
	}
	return nullptr;
}

} // namespace

// A function-level reset (a modern virtio function on a PCI Express port
// offers one) clears the device's own state; the header is back after.
KTEST(pci_pm_q35, flr_resets_the_function_and_restores_the_header)
{
	struct pci_dev *dev = pci_get_device(0x1af4, 0x1044, nullptr); // virtio entropy source, modern
	if (!dev)
		KT_SKIP("no modern virtio function on a PCI Express port");
	u32 devcap = 0;
	pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &devcap);
	if (!dev->pcie_cap || !(devcap & PCI_EXP_DEVCAP_FLR)) {
		pci_dev_put(dev);
		KT_SKIP("this function offers no function-level reset");
	}
	KT_ASSERT_EQ(pci_enable_device_mem(dev), 0);
	void __iomem *mapping = nullptr;
	u8 __iomem *status = virtio_status_register(dev, &mapping);
	KT_ASSERT(status != nullptr);
	iowrite8(1, status); // ACKNOWLEDGE
	KT_ASSERT_EQ(ioread8(status), 1u);
	u32 bar = 0, bar_after = 0;
	u16 cmd = 0, cmd_after = 0;
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * 4, &bar);
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	KT_EXPECT_EQ(pci_probe_reset_function(dev), 0);
	KT_EXPECT_EQ(pci_reset_function(dev), 0);
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * 4, &bar_after);
	pci_read_config_word(dev, PCI_COMMAND, &cmd_after);
	KT_EXPECT_EQ(bar_after, bar);
	KT_EXPECT_EQ(cmd_after, cmd);
	KT_EXPECT_EQ(ioread8(status), 0u);
	iounmap(mapping);
	pci_disable_device(dev);
	pci_dev_put(dev);
}

// A secondary bus reset through the root port resets the function alone
// on the bus below; every function there is restored.
KTEST(pci_pm_q35, root_port_secondary_bus_reset)
{
	Endpoint ep;
	if (!ep.ready())
		KT_SKIP("no e1000e behind a PCI Express port");
	struct pci_bus *bus = ep.dev->bus;
	KT_ASSERT_EQ(pci_probe_reset_bus(bus), 0);
	auto *rdbal = static_cast<u8 __iomem *>(ep.regs) + E1000E_RDBAL0;
	iowrite32(0x9abcf000, rdbal);
	KT_ASSERT_EQ(ioread32(rdbal), 0x9abcf000u);
	u32 bar0 = 0;
	pci_read_config_dword(ep.dev, PCI_BASE_ADDRESS_0, &bar0);
	KT_ASSERT_EQ(pci_reset_bus(bus), 0);
	u32 bar0_after = 0;
	pci_read_config_dword(ep.dev, PCI_BASE_ADDRESS_0, &bar0_after);
	KT_EXPECT_EQ(bar0_after, bar0);
	KT_EXPECT_EQ(ioread32(rdbal), 0u);
	u16 ctl = 0;
	pci_read_config_word(bus->self, PCI_BRIDGE_CONTROL, &ctl);
	KT_EXPECT_EQ(ctl & PCI_BRIDGE_CTL_BUS_RESET, 0);
}
