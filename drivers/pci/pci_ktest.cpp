// The PCI core on the machine QEMU gives: the host bridge and the
// functions of bus 0 found with their ids and class, searches that take
// and drop references, the alignment refusal of configuration access, a
// display's memory BAR sized, and a driver bound by its id table (probe
// with the matching row, remove when it goes).
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pci.h>

namespace {

int refs(const struct pci_dev *dev) { return atomic_read(&dev->dev.kobj.kref.refcount); }

} // namespace

KTEST(pci, bus_zero_holds_the_host_bridge)
{
	struct pci_dev *host = pci_get_class(0x060000, nullptr);
	if (!host)
		KT_SKIP("no PCI host bridge on this machine");
	KT_EXPECT_EQ(host->bus->number, 0);
	KT_EXPECT_EQ(host->devfn, 0u);
	KT_EXPECT_EQ(host->vendor, PCI_VENDOR_ID_INTEL);
	u16 vendor = 0, device = 0;
	KT_EXPECT_EQ(pci_read_config_word(host, PCI_VENDOR_ID, &vendor), 0);
	KT_EXPECT_EQ(pci_read_config_word(host, PCI_DEVICE_ID, &device), 0);
	KT_EXPECT_EQ(vendor, host->vendor);
	KT_EXPECT_EQ(device, host->device);
	// An unaligned access is refused before it reaches the bus.
	u32 value = 0x12345678;
	KT_EXPECT_EQ(pci_read_config_dword(host, 2, &value), PCIBIOS_BAD_REGISTER_NUMBER);
	KT_EXPECT_EQ(value, 0x12345678u);
	KT_EXPECT_EQ(pci_write_config_word(host, 1, 0), PCIBIOS_BAD_REGISTER_NUMBER);
	KT_EXPECT_EQ(pcibios_err_to_errno(PCIBIOS_BAD_REGISTER_NUMBER), -EFAULT);
	KT_EXPECT(pci_find_bus(0, 0) == host->bus);
	pci_dev_put(host);
}

// Walking every function with the wildcards visits each once and leaves
// no reference behind.
KTEST(pci, search_takes_and_drops_references)
{
	struct pci_dev *first = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	if (!first)
		KT_SKIP("no PCI functions on this machine");
	const int held = refs(first);
	pci_dev_put(first);
	int seen = 0;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		seen++;
		KT_ASSERT(seen < 1024);
	}
	KT_EXPECT(seen >= 1);
	first = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	KT_ASSERT(first != nullptr);
	KT_EXPECT_EQ(refs(first), held);
	// Breaking out leaves one reference with the caller.
	struct pci_dev *same = pci_get_device(first->vendor, first->device, nullptr);
	KT_EXPECT(same == first);
	KT_EXPECT_EQ(refs(first), held + 1);
	pci_dev_put(same);
	pci_dev_put(first);
	KT_EXPECT(pci_get_device(0x8086, 0xfffe, nullptr) == nullptr);
}

// The standard display's frame buffer BAR is memory, prefetchable, sized
// to a power of two.
KTEST(pci, display_memory_bar_is_sized)
{
	struct pci_dev *vga = pci_get_class(0x030000, nullptr);
	if (!vga)
		KT_SKIP("no display on this machine");
	const resource_size_t len = pci_resource_len(vga, 0);
	KT_EXPECT(pci_resource_flags(vga, 0) & RESF_MEM);
	KT_EXPECT(len >= 0x100000);
	KT_EXPECT_EQ(len & (len - 1), 0u);
	KT_EXPECT_EQ(pci_resource_start(vga, 0) & (len - 1), 0u);
	u16 cmd = 0;
	pci_read_config_word(vga, PCI_COMMAND, &cmd);
	KT_EXPECT(cmd & PCI_COMMAND_MEMORY);
	pci_dev_put(vga);
}

namespace {

struct probe_record {
	struct pci_dev *probed;
	unsigned long data;
	struct pci_dev *removed;
};
constinit probe_record record = {};

int test_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
	record.probed = dev;
	record.data = id->driver_data;
	return 0;
}

void test_remove(struct pci_dev *dev) { record.removed = dev; }

} // namespace

// A driver whose table's second row names the host bridge binds it with
// that row; unregistering it removes it.
KTEST(pci, driver_binds_by_id_table)
{
	struct pci_dev *host = pci_get_class(0x060000, nullptr);
	if (!host)
		KT_SKIP("no PCI host bridge on this machine");
	if (host->driver) {
		pci_dev_put(host);
		KT_SKIP("the host bridge already has a driver");
	}
	const struct pci_device_id ids[] = {
		PCI_DEVICE_DATA(PCI_VENDOR_ID_INTEL, 0xfffe, 1),
		PCI_DEVICE_DATA(host->vendor, host->device, 2),
		PCI_DEVICE_ID_END(),
	};
	KT_EXPECT(pci_match_id(ids, host) == &ids[1]);
	struct pci_driver drv{};
	drv.name = "pci_ktest";
	drv.id_table = ids;
	drv.probe = test_probe;
	drv.remove = test_remove;
	record = {};
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	KT_EXPECT(record.probed == host);
	KT_EXPECT_EQ(record.data, 2u);
	KT_EXPECT(host->driver == &drv);
	pci_unregister_driver(&drv);
	KT_EXPECT(record.removed == host);
	KT_EXPECT(host->driver == nullptr);
	pci_dev_put(host);
}
