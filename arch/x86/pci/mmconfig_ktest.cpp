// Configuration mechanisms on the machine QEMU gives. On q35 the MCFG
// window serves every register, extended space included, and windows of
// further host bridges come and go at run time; on pc only type 1 exists
// and extended registers are refused.
#include <acpi/acnamesp.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/string.h>

namespace {

bool mmconfig_in_use() { return raw_pci_ext_ops == &pci_mmcfg; }

// Whether the function lists the PCI Express capability, looked up in
// its capability list.
bool has_pcie_capability(struct pci_dev *dev)
{
	u16 status = 0;
	pci_read_config_word(dev, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return false;
	u8 pos = 0;
	pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
	for (int ttl = 48; ttl && pos >= 0x40; ttl--) {
		u8 id = 0;
		pci_read_config_byte(dev, pos & ~3, &id);
		if (id == PCI_CAP_ID_EXP)
			return true;
		pci_read_config_byte(dev, (pos & ~3) + 1, &pos);
	}
	return false;
}

// A PCI Express function (a root port, a switch port or an endpoint),
// with a reference.
struct pci_dev *pcie_function()
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		if (dev->pcie_cap || has_pcie_capability(dev))
			return dev;
	return nullptr;
}

// A motherboard-resources device, \\_SB_.MBRS with _HID PNP0C02, whose
// _CRS reserves [start, start + length).
struct MotherboardNode {
	struct acpi_resource crs[1] = {};
	struct acpi_node_object objects[2] = {};
	struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_namespace_node sb = {{'_', 'S', 'B', '_'}, &root, nullptr, 0};
	struct acpi_namespace_node node = {{'M', 'B', 'R', 'S'}, &sb, nullptr, 0};

	MotherboardNode(u32 start, u32 length)
	{
		crs[0].type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
		crs[0].length = sizeof(crs[0]); // the walk refuses a record without its length
		crs[0].data.fixed_memory32.address = start;
		crs[0].data.fixed_memory32.address_length = length;
		memcpy(objects[0].name, "_HID", 5);
		objects[0].type = ACPI_TYPE_INTEGER;
		objects[0].integer = 0x020cd041; // PNP0C02, compressed, first byte lowest
		memcpy(objects[1].name, "_CRS", 5);
		objects[1].type = ACPI_TYPE_BUFFER;
		objects[1].resources = crs;
		objects[1].resource_count = 1;
		node.objects = objects;
		node.object_count = 2;
		acpi_ns_publish_node(&node);
	}
	~MotherboardNode() { acpi_ns_withdraw_node(&node); }
};

acpi_status count_device(acpi_handle, u32, void *context, void **)
{
	++*static_cast<int *>(context);
	return AE_OK;
}

} // namespace

// Motherboard devices are found by their compressed EISA id: the test's
// node adds one to the PNP0C02 devices of the machine's own namespace
// (q35's has motherboard devices too) and none to the PNP0C01 ones.
KTEST(pci_mmcfg, motherboard_devices_found_by_hardware_id)
{
	int system_boards = 0, own_pnp0c02 = 0;
	KT_ASSERT_EQ(acpi_get_devices("PNP0C01", count_device, &system_boards, nullptr), AE_OK);
	KT_ASSERT_EQ(acpi_get_devices("PNP0C02", count_device, &own_pnp0c02, nullptr), AE_OK);
	MotherboardNode mb(0xe0000000, 0x100000);
	int found = 0;
	KT_EXPECT_EQ(acpi_get_devices("PNP0C02", count_device, &found, nullptr), AE_OK);
	KT_EXPECT_EQ(found, own_pnp0c02 + 1);
	found = 0;
	KT_EXPECT_EQ(acpi_get_devices("PNP0C01", count_device, &found, nullptr), AE_OK);
	KT_EXPECT_EQ(found, system_boards);
	KT_EXPECT_EQ(acpi_get_devices(nullptr, count_device, &found, nullptr), AE_BAD_PARAMETER);
}

// The window is the whole of segment 0, mapped, and gives the same
// registers as type 1 does.
KTEST(pci_mmcfg, mcfg_window_serves_segment_zero)
{
	if (!mmconfig_in_use())
		KT_SKIP("no MMCONFIG on this machine");
	KT_ASSERT(!list_empty(&pci_mmcfg_list));
	const struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(0, 0);
	KT_ASSERT(cfg != nullptr);
	KT_EXPECT(cfg->virt != nullptr);
	KT_EXPECT_EQ(cfg->start_bus, 0);
	KT_EXPECT_EQ(cfg->end_bus, 255);
	KT_EXPECT_EQ(cfg->res.end - cfg->res.start + 1, 256ull << 20);
	KT_EXPECT_STREQ(cfg->name, "PCI MMCONFIG 0000 [bus 00-ff]");
	KT_EXPECT(cfg->res.parent != nullptr); // in the resource tree after boot
	// Only the MMCONFIG bit is left of the mechanism bits.
	KT_EXPECT_EQ(pci_probe & 0xf, PCI_PROBE_MMCONF);
	for (unsigned int reg = 0; reg < 0x40; reg += 4) {
		u32 by_port = 0, by_window = 0;
		KT_EXPECT_EQ(pci_direct_conf1.read(0, 0, 0, static_cast<int>(reg), 4, &by_port), 0);
		KT_EXPECT_EQ(pci_mmcfg.read(0, 0, 0, static_cast<int>(reg), 4, &by_window), 0);
		KT_EXPECT_EQ(by_port, by_window);
	}
	// Narrow accesses read just their bytes.
	u32 dword = 0, word = 0, byte = 0;
	KT_EXPECT_EQ(pci_mmcfg.read(0, 0, 0, PCI_VENDOR_ID, 4, &dword), 0);
	KT_EXPECT_EQ(pci_mmcfg.read(0, 0, 0, PCI_DEVICE_ID, 2, &word), 0);
	KT_EXPECT_EQ(pci_mmcfg.read(0, 0, 0, PCI_DEVICE_ID + 1, 1, &byte), 0);
	KT_EXPECT_EQ(word, dword >> 16);
	KT_EXPECT_EQ(byte, dword >> 24);
}

// Extended configuration space at 0x100 is reached on a PCI Express
// function: its first extended capability header is not all ones.
KTEST(pci_mmcfg, extended_space_is_reachable)
{
	if (!mmconfig_in_use())
		KT_SKIP("no MMCONFIG on this machine");
	KT_EXPECT(pci_ext_cfg_avail());
	struct pci_dev *dev = pcie_function();
	if (!dev)
		KT_SKIP("no PCI Express function on this machine");
	u32 header = 0;
	KT_EXPECT_EQ(pci_read_config_dword(dev, 0x100, &header), 0);
	KT_EXPECT(header != 0xffffffffu);
	KT_EXPECT_EQ(pci_user_read_config_dword(dev, 0x100, &header), 0);
	KT_EXPECT(header != 0xffffffffu);
	u32 last = 0;
	KT_EXPECT_EQ(pci_read_config_dword(dev, 0xffc, &last), 0);
	// Beyond the space: refused by the raw operations.
	KT_EXPECT_EQ(raw_pci_read(0, dev->bus->number, dev->devfn, 0x1000, 4, &last), -EINVAL);
	KT_EXPECT_EQ(last, 0xffffffffu);
	pci_dev_put(dev);
}

// Without MMCONFIG the extended registers have no mechanism: the raw
// dispatch refuses them and a user read sees all ones.
KTEST(pci_mmcfg, type_one_only_refuses_extended_registers)
{
	if (mmconfig_in_use())
		KT_SKIP("MMCONFIG is in use on this machine");
	KT_EXPECT(raw_pci_ops == &pci_direct_conf1);
	KT_EXPECT(!pci_ext_cfg_avail());
	u32 value = 0;
	KT_EXPECT_EQ(raw_pci_read(0, 0, 0, 0x100, 4, &value), -EINVAL);
	KT_EXPECT_EQ(raw_pci_read(1, 0, 0, 0, 4, &value), -EINVAL);
	struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
	KT_ASSERT(host != nullptr);
	KT_EXPECT_EQ(pci_user_read_config_dword(host, 0x100, &value), -EINVAL);
	KT_EXPECT_EQ(value, 0xffffffffu);
	KT_EXPECT_EQ(host->cfg_size, 256);
	pci_dev_put(host);
	// Type 1's own range checks.
	KT_EXPECT_EQ(pci_direct_conf1.read(1, 0, 0, 0, 4, &value), -EINVAL);
	KT_EXPECT_EQ(value, 0xffffffffu);
	KT_EXPECT_EQ(pci_direct_conf1.read(0, 256, 0, 0, 4, &value), -EINVAL);
	KT_EXPECT_EQ(pci_direct_conf1.write(0, 0, 256, 0, 4, 0), -EINVAL);
	// Type 2 reaches only devices 0..15: device 16 is absent and nothing
	// is stored (no port is touched for it).
	value = 0x1234;
	KT_EXPECT_EQ(pci_direct_conf2.read(0, 0, PCI_DEVFN(16, 0), 0, 4, &value), PCIBIOS_DEVICE_NOT_FOUND);
	KT_EXPECT_EQ(value, 0x1234u);
	KT_EXPECT_EQ(pci_direct_conf2.read(0, 0, 0, 256, 4, &value), -EINVAL);
	KT_EXPECT_EQ(value, 0xffffffffu);
}

// Host bridges added later bring windows of their own: a range already
// covered is refused, one over a window in the tree conflicts, and a new
// one is looked up, used and deleted.
KTEST(pci_mmcfg, windows_added_and_removed_at_run_time)
{
	if (!mmconfig_in_use())
		KT_SKIP("no MMCONFIG on this machine");
	const struct pci_mmcfg_region *boot = pci_mmconfig_lookup(0, 0);
	KT_ASSERT(boot != nullptr);
	KT_EXPECT_EQ(pci_mmconfig_insert(nullptr, 0, 0x10, 0x20, boot->address), -EEXIST);
	KT_EXPECT_EQ(pci_mmconfig_insert(nullptr, 3, 5, 4, 0xe0000000), -EINVAL);
	KT_EXPECT_EQ(pci_mmconfig_insert(nullptr, 3, 0, 0, 0), -EINVAL);
	// A range reaching into the boot window's conflicts with it in the
	// resource tree.
	KT_EXPECT_EQ(pci_mmconfig_insert(nullptr, 3, 0, 0, boot->address - 0x80000), -EBUSY);
	KT_EXPECT(pci_mmconfig_lookup(3, 0) == nullptr);

	// One bus of segment 3 in unused address space that a motherboard
	// device reserves: nothing answers there, so its registers read as
	// all ones.
	const u64 spare = 0xe0000000;
	MotherboardNode mb(spare, 0x100000);
	KT_ASSERT_EQ(pci_mmconfig_insert(nullptr, 3, 0, 0, spare), 0);
	const struct pci_mmcfg_region *added = pci_mmconfig_lookup(3, 0);
	KT_ASSERT(added != nullptr);
	KT_EXPECT(added->virt != nullptr);
	KT_EXPECT(added->res.parent != nullptr);
	KT_EXPECT(pci_mmconfig_lookup(3, 1) == nullptr);
	// It sorts after segment 0.
	KT_EXPECT(pci_mmcfg_list.next == &boot->list);
	u32 value = 0;
	KT_EXPECT_EQ(raw_pci_read(3, 0, 0, 0, 4, &value), 0);
	KT_EXPECT_EQ(raw_pci_read(3, 1, 0, 0, 4, &value), -EINVAL);
	KT_EXPECT_EQ(value, 0xffffffffu);
	// A wider range starting inside it only partially covers: -EEXIST.
	KT_EXPECT_EQ(pci_mmconfig_insert(nullptr, 3, 0, 7, spare), -EEXIST);
	KT_EXPECT_EQ(pci_mmconfig_delete(3, 0, 1), -ENOENT);
	KT_EXPECT_EQ(pci_mmconfig_delete(3, 0, 0), 0);
	KT_EXPECT(pci_mmconfig_lookup(3, 0) == nullptr);
	KT_EXPECT_EQ(raw_pci_read(3, 0, 0, 0, 4, &value), -EINVAL);
	KT_EXPECT_EQ(pci_mmconfig_delete(3, 0, 0), -ENOENT);
}
