// The PCI device and bus files over QEMU's own functions (the pc
// machine's host bridge and VGA adapter): text attributes and their
// formats, which files a function gets, the write rules of
// driver_override, enable and msi_bus, "config" reads by privilege and
// their aligned pieces; physical slots on bus 0 and on an empty root bus
// of the tests' own with their names,
// addresses and speeds; firmware labels from a _DSM of a test ACPI node.
#include <acpi/acnamesp.h>
#include <acpi/acpi_bus.h>
#include <varno/dmi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/mm_types.h>
#include <varno/memblock.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/pci_sysfs_rules.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "pci_ktest_files.h"

using namespace pci_ktest;

namespace {

// The host bridge of the pc machine (i440FX) sits at 00:00.0.
struct pci_dev *host_bridge() { return pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0)); }

struct pci_dev *first_vga()
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		if ((dev->class_ >> 8) == 0x0300)
			return dev;
	return nullptr;
}

// A binary file's read, as an unprivileged opener (no file credentials).
ssize_t read_bin(struct kobject *kobj, const char *name, char *buf, loff_t off, size_t count)
{
	struct kernfs_node *kn = find_file(kobj, name);
	if (!kn)
		return -ENOENT;
	auto *battr = static_cast<struct bin_attribute *>(kn->priv);
	const ssize_t ret = battr->read(nullptr, kobj, battr, buf, off, count);
	kernfs_put(kn);
	return ret;
}

int count_lines(const char *text)
{
	int n = 0;
	for (; *text; text++)
		n += *text == '\n';
	return n;
}

} // namespace

// The host bridge's ids, class and resources in their formats.
KTEST(pci_sysfs, text_attributes_of_the_host_bridge)
{
	struct pci_dev *dev = host_bridge();
	KT_ASSERT(dev);
	ScopeExit undo1([&] { pci_dev_put(dev); });
	Page page;
	KT_ASSERT(page.get());
	struct kobject *kobj = &dev->dev.kobj;
	char want[80];
	struct row {
		const char *file;
		unsigned int value;
		const char *format;
	};
	const row rows[] = {
		{"vendor", dev->vendor, "0x%04x\n"},
		{"device", dev->device, "0x%04x\n"},
		{"subsystem_vendor", dev->subsystem_vendor, "0x%04x\n"},
		{"subsystem_device", dev->subsystem_device, "0x%04x\n"},
		{"class", dev->class_, "0x%06x\n"},
		{"irq", dev->irq, "%u\n"},
		{"enable", static_cast<unsigned int>(atomic_read(&dev->enable_cnt)), "%u\n"},
		{"broken_parity_status", 0, "%u\n"},
	};
	for (const row &r : rows) {
		snprintf(want, sizeof(want), r.format, r.value);
		KT_ASSERT(read_text(kobj, r.file, page.get()) > 0);
		KT_EXPECT_STREQ(page.get(), want);
	}
	KT_ASSERT(read_text(kobj, "vendor", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "0x8086\n");

	// 13 lines: no subordinate bus behind the host bridge.
	KT_ASSERT(read_text(kobj, "resource", page.get()) > 0);
	KT_EXPECT_EQ(count_lines(page.get()), dev->subordinate ? 17 : 13);
	KT_EXPECT_EQ(strncmp(page.get(), "0x", 2), 0);

	snprintf(want, sizeof(want), "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", dev->vendor, dev->device,
		 dev->subsystem_vendor, dev->subsystem_device, dev->class_ >> 16, (dev->class_ >> 8) & 0xff,
		 dev->class_ & 0xff);
	KT_ASSERT(read_text(kobj, "modalias", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), want);

	snprintf(want, sizeof(want), "%d\n", dev->dev.numa_node);
	KT_ASSERT(read_text(kobj, "numa_node", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), want);
	KT_ASSERT(read_text(kobj, "dma_mask_bits", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "32\n");
	KT_ASSERT(read_text(kobj, "local_cpulist", page.get()) > 0);
	KT_EXPECT_EQ(page.get()[0], '0');
	KT_ASSERT(read_text(kobj, "local_cpus", page.get()) > 0);
	KT_EXPECT(strlen(page.get()) >= 2);
	// Not a bridge: msi_bus is empty.
	KT_EXPECT_EQ(read_text(kobj, "msi_bus", page.get()), 0);
}

// boot_vga only on VGA functions; remove and rescan on every function that
// is not a VF; the SR-IOV counts only on physical functions.
KTEST(pci_sysfs, files_shown_only_where_they_apply)
{
	struct pci_dev *bridge = host_bridge();
	KT_ASSERT(bridge);
	ScopeExit undo2([&] { pci_dev_put(bridge); });
	struct kobject *kobj = &bridge->dev.kobj;
	KT_EXPECT(!has_file(kobj, "boot_vga"));
	KT_EXPECT(has_file(kobj, "remove"));
	KT_EXPECT(has_file(kobj, "rescan"));
	KT_EXPECT(!has_file(kobj, "sriov_numvfs"));
	KT_EXPECT(!has_file(kobj, "sriov_totalvfs"));
	KT_EXPECT(has_file(kobj, "config"));
	KT_EXPECT(has_file(kobj, "driver_override"));

	struct pci_dev *vga = first_vga();
	if (!vga)
		KT_SKIP("no VGA function on this machine");
	ScopeExit undo3([&] { pci_dev_put(vga); });
	KT_ASSERT(has_file(&vga->dev.kobj, "boot_vga"));
	Page page;
	KT_ASSERT(read_text(&vga->dev.kobj, "boot_vga", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "1\n");
	// The adapter's memory BAR has its file; it is prefetchable, so the
	// write-combining one too.
	KT_EXPECT(has_file(&vga->dev.kobj, "resource0"));
	KT_EXPECT_EQ(has_file(&vga->dev.kobj, "resource0_wc"), (pci_resource_flags(vga, 0) & RESF_PREFETCH) != 0);
}

// driver_override: fewer than 4095 bytes, cut at a newline, cleared by an
// empty write.
KTEST(pci_sysfs, driver_override_writes)
{
	struct pci_dev *dev = host_bridge();
	KT_ASSERT(dev);
	ScopeExit undo4([&] {
		kfree(dev->driver_override);
		dev->driver_override = nullptr;
		pci_dev_put(dev);
	});
	struct kobject *kobj = &dev->dev.kobj;
	Page text, page;
	KT_ASSERT(text.get() && page.get());
	memset(text.get(), 'a', 4095);
	KT_EXPECT_EQ(write_text(kobj, "driver_override", text.get(), 4095), -EINVAL);
	KT_EXPECT(!dev->driver_override);
	KT_EXPECT_EQ(write_text(kobj, "driver_override", text.get(), 4094), 4094);
	KT_ASSERT(dev->driver_override);
	KT_EXPECT_EQ(strlen(dev->driver_override), 4094u);
	KT_EXPECT_EQ(write_text(kobj, "driver_override", "vfio\nrest"), 9);
	KT_EXPECT_STREQ(dev->driver_override, "vfio");
	KT_ASSERT(read_text(kobj, "driver_override", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "vfio\n");
	KT_EXPECT_EQ(write_text(kobj, "driver_override", "\n"), 1);
	KT_EXPECT(!dev->driver_override);
	KT_ASSERT(read_text(kobj, "driver_override", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "\n");
}

// Number writes: a parse error is -EINVAL for most files and the parser's
// error for "enable"; enable counts; msi_bus on a function without a bus
// behind it is taken and changes nothing.
KTEST(pci_sysfs, number_writes)
{
	struct pci_dev *dev = host_bridge();
	KT_ASSERT(dev);
	ScopeExit undo5([&] { pci_dev_put(dev); });
	struct kobject *kobj = &dev->dev.kobj;
	KT_EXPECT_EQ(write_text(kobj, "broken_parity_status", "x"), -EINVAL);
	KT_EXPECT_EQ(write_text(kobj, "msi_bus", "x"), -EINVAL);
	KT_EXPECT_EQ(write_text(kobj, "d3cold_allowed", "x"), -EINVAL);
	KT_EXPECT_EQ(write_text(kobj, "remove", "x"), -EINVAL);
	KT_EXPECT_EQ(write_text(kobj, "rescan", "x"), -EINVAL);
	KT_EXPECT(write_text(kobj, "enable", "x") < 0);

	KT_EXPECT_EQ(write_text(kobj, "broken_parity_status", "1"), 1);
	KT_EXPECT(dev->broken_parity_status);
	KT_EXPECT_EQ(write_text(kobj, "broken_parity_status", "0"), 1);
	KT_EXPECT(!dev->broken_parity_status);
	KT_EXPECT_EQ(write_text(kobj, "msi_bus", "0"), 1);

	const int before = atomic_read(&dev->enable_cnt);
	KT_ASSERT_EQ(write_text(kobj, "enable", "1"), 1);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), before + 1);
	KT_ASSERT_EQ(write_text(kobj, "enable", "0"), 1);
	KT_EXPECT_EQ(atomic_read(&dev->enable_cnt), before);
	if (before == 0)
		KT_EXPECT_EQ(write_text(kobj, "enable", "0"), -EIO);
	// A non-zero remove of 0 does nothing; rescan of 0 likewise.
	KT_EXPECT_EQ(write_text(kobj, "remove", "0"), 1);
	KT_EXPECT_EQ(write_text(kobj, "rescan", "0"), 1);
}

// Unprivileged "config" reads see the 64-byte header only; a 3-byte read
// at 1 gives the same bytes as the registers.
KTEST(pci_sysfs, config_reads_by_privilege)
{
	struct pci_dev *dev = host_bridge();
	KT_ASSERT(dev);
	ScopeExit undo6([&] { pci_dev_put(dev); });
	struct kobject *kobj = &dev->dev.kobj;
	char buf[256];
	KT_EXPECT_EQ(read_bin(kobj, "config", buf, 64, 16), 0);
	KT_EXPECT_EQ(read_bin(kobj, "config", buf, 60, 16), 4);
	KT_ASSERT_EQ(read_bin(kobj, "config", buf, 0, 256), 64);
	u16 vendor = 0;
	pci_read_config_word(dev, PCI_VENDOR_ID, &vendor);
	KT_EXPECT_EQ(static_cast<u8>(buf[0]) | static_cast<u8>(buf[1]) << 8, vendor);
	char three[3];
	KT_ASSERT_EQ(read_bin(kobj, "config", three, 1, 3), 3);
	u32 id = 0;
	pci_read_config_dword(dev, 0, &id);
	KT_EXPECT_EQ(static_cast<u8>(three[0]), static_cast<u8>(id >> 8));
	KT_EXPECT_EQ(static_cast<u8>(three[1]), static_cast<u8>(id >> 16));
	KT_EXPECT_EQ(static_cast<u8>(three[2]), static_cast<u8>(id >> 24));
}

// The bus type's "rescan" and each bus's class files.
KTEST(pci_sysfs, bus_files)
{
	struct kset *bus_kset = bus_get_kset(&pci_bus_type);
	KT_ASSERT(bus_kset);
	KT_EXPECT(has_file(&bus_kset->kobj, "rescan"));
	struct pci_bus *bus = pci_find_bus(0, 0);
	KT_ASSERT(bus);
	if (!bus->dev.kobj.sd)
		KT_SKIP("bus class devices are not registered in this tree");
	KT_EXPECT(has_file(&bus->dev.kobj, "rescan"));
	Page page;
	KT_ASSERT(read_text(&bus->dev.kobj, "cpulistaffinity", page.get()) > 0);
	KT_EXPECT_EQ(page.get()[0], '0');
}

namespace {

struct pci_bus *bus0() { return pci_find_bus(0, 0); }

// A slot made for a test, destroyed at its end.
struct SlotRef {
	struct pci_slot *slot;
	~SlotRef()
	{
		if (!IS_ERR_OR_NULL(slot))
			pci_destroy_slot(slot);
	}
};

// An empty root bus in a domain of its own, for slot numbers that the
// firmware's hot-plug slots on bus 0 (QEMU describes one for every free
// device number) already take; removed at the test's end.
constexpr int SLOT_DOMAIN = 0x5b;

int empty_read(struct pci_bus *, unsigned int, int, int, u32 *val)
{
	*val = ~0u;
	return 0;
}

int empty_write(struct pci_bus *, unsigned int, int, int, u32) { return 0; }

constinit struct pci_ops empty_ops = {empty_read, empty_write};
constinit struct pci_sysdata empty_sysdata = {SLOT_DOMAIN, NUMA_NO_NODE, nullptr, nullptr};
constinit struct resource empty_busn = {0, 0xff, "slot test busn", RESF_BUS, nullptr, nullptr, nullptr};

class EmptyRoot {
public:
	EmptyRoot()
	{
		LIST_HEAD(resources);
		pci_add_resource(&resources, &empty_busn);
		bus_ = pci_create_root_bus(nullptr, 0, &empty_ops, &empty_sysdata, &resources);
		if (!bus_)
			pci_free_resource_list(&resources);
	}
	~EmptyRoot()
	{
		if (!bus_)
			return;
		MutexGuard guard(pci_rescan_remove_lock);
		pci_stop_root_bus(bus_);
		pci_remove_root_bus(bus_);
	}
	EmptyRoot(const EmptyRoot &) = delete;
	EmptyRoot &operator=(const EmptyRoot &) = delete;
	struct pci_bus *bus() const { return bus_; }

private:
	struct pci_bus *bus_ = nullptr;
};

} // namespace

// Duplicate names get "-1" up to "-10" and beyond; the address names the
// slot; a function with the slot's number points to it until release.
KTEST(pci_slot, names_addresses_and_device_links)
{
	if (!pci_slots_kset)
		KT_SKIP("no slots directory");
	struct pci_bus *bus = bus0();
	KT_ASSERT(bus);
	EmptyRoot root;
	KT_ASSERT(root.bus());
	SlotRef first{pci_create_slot(bus, 0, "ktslot", nullptr)};
	KT_ASSERT(!IS_ERR(first.slot));
	KT_EXPECT_STREQ(pci_slot_name(first.slot), "ktslot");
	// The same number without a hotplug slot: the same slot again.
	SlotRef again{pci_create_slot(bus, 0, "other", nullptr)};
	KT_ASSERT(again.slot == first.slot);

	struct pci_dev *dev = host_bridge();
	KT_ASSERT(dev);
	ScopeExit undo7([&] { pci_dev_put(dev); });
	KT_EXPECT(dev->slot == first.slot);

	SlotRef dups[11] = {};
	for (int i = 0; i < 11; i++) {
		dups[i].slot = pci_create_slot(root.bus(), 20 + i, "ktslot", nullptr);
		KT_ASSERT(!IS_ERR(dups[i].slot));
	}
	KT_EXPECT_STREQ(pci_slot_name(dups[0].slot), "ktslot-1");
	KT_EXPECT_STREQ(pci_slot_name(dups[9].slot), "ktslot-10");
	KT_EXPECT_STREQ(pci_slot_name(dups[10].slot), "ktslot-11");

	Page page;
	char want[40];
	KT_ASSERT(read_text(&first.slot->kobj, "address", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "0000:00:00\n");
	KT_ASSERT(read_text(&dups[0].slot->kobj, "address", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "005b:00:14\n");
	KT_ASSERT(read_text(&first.slot->kobj, "max_bus_speed", page.get()) > 0);
	snprintf(want, sizeof(want), "%s\n", pci_bus_speed_name(bus->max_bus_speed));
	KT_EXPECT_STREQ(page.get(), want);
	KT_ASSERT(read_text(&first.slot->kobj, "cur_bus_speed", page.get()) > 0);
	KT_EXPECT(page.get()[strlen(page.get()) - 1] == '\n');

	// Both references dropped: the release clears the function's pointer.
	pci_destroy_slot(again.slot);
	again.slot = nullptr;
	pci_destroy_slot(first.slot);
	first.slot = nullptr;
	KT_EXPECT(!dev->slot);
}

// A placeholder shows only domain and bus; a hotplug controller takes over
// a slot made for naming and renames it, a second one is refused.
KTEST(pci_slot, placeholder_and_hotplug_claims)
{
	if (!pci_slots_kset)
		KT_SKIP("no slots directory");
	EmptyRoot root;
	struct pci_bus *bus = root.bus();
	KT_ASSERT(bus);
	SlotRef placeholder{pci_create_slot(bus, -1, "ktplace", nullptr)};
	KT_ASSERT(!IS_ERR(placeholder.slot));
	KT_EXPECT_EQ(placeholder.slot->number, 0xff);
	Page page;
	KT_ASSERT(read_text(&placeholder.slot->kobj, "address", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "005b:00\n");

	SlotRef named{pci_create_slot(bus, 30, "ktacpi", nullptr)};
	KT_ASSERT(!IS_ERR(named.slot));
	struct hotplug_slot hp = {};
	SlotRef claimed{pci_create_slot(bus, 30, "kthp", &hp)};
	KT_ASSERT(claimed.slot == named.slot);
	KT_EXPECT_STREQ(pci_slot_name(claimed.slot), "kthp");
	claimed.slot->hotplug = &hp; // stored by the hotplug core
	struct hotplug_slot second = {};
	struct pci_slot *refused = pci_create_slot(bus, 30, "kthp2", &second);
	KT_EXPECT(IS_ERR(refused));
	KT_EXPECT_EQ(PTR_ERR(refused), -EBUSY);
	claimed.slot->hotplug = nullptr;
}

namespace {

// A test ACPI node whose _DSM answers the device-label queries.
constinit union acpi_object label_elements[2];
constinit u8 label_utf16[16];
constinit bool label_as_buffer;

acpi_status label_dsm(struct acpi_namespace_node *, const struct acpi_object_list *args, union acpi_object *result)
{
	if (!args || args->count != 4)
		return AE_BAD_PARAMETER;
	const u64 function = args->pointer[2].integer.value;
	if (function == 0) {
		// Functions 0 and 7.
		result->integer.type = ACPI_TYPE_INTEGER;
		result->integer.value = 0x81;
		return AE_OK;
	}
	if (function != 7)
		return AE_NOT_FOUND;
	label_elements[0].integer.type = ACPI_TYPE_INTEGER;
	label_elements[0].integer.value = 3;
	if (label_as_buffer) {
		const char *text = "Slot7";
		memset(label_utf16, 0, sizeof(label_utf16));
		for (int i = 0; text[i]; i++)
			label_utf16[2 * i] = static_cast<u8>(text[i]);
		label_elements[1].buffer.type = ACPI_TYPE_BUFFER;
		label_elements[1].buffer.length = sizeof(label_utf16);
		label_elements[1].buffer.pointer = label_utf16;
	} else {
		label_elements[1].string.type = ACPI_TYPE_STRING;
		label_elements[1].string.length = 7;
		label_elements[1].string.pointer = const_cast<char *>("Onboard");
	}
	result->package.type = ACPI_TYPE_PACKAGE;
	result->package.count = 2;
	result->package.elements = label_elements;
	return AE_OK;
}

constinit const struct acpi_node_object label_objects[] = {
	{"_DSM", ACPI_TYPE_ANY, 0, nullptr, 0, label_dsm},
};

} // namespace

// A companion whose _DSM supports function 7 gives "label" and
// "acpi_index"; a UTF-16 buffer label is converted, with a newline.
KTEST(pci_label, acpi_dsm_label_and_index)
{
	struct pci_dev *dev = host_bridge();
	KT_ASSERT(dev);
	ScopeExit undo8([&] { pci_dev_put(dev); });
	// The companion the namespace gave (QEMU describes the host bridge's
	// slot) stands aside for the test's and comes back at the end.
	void *const firmware_companion = dev->dev.acpi_node;
	struct acpi_namespace_node node = {{'P', 'C', 'I', '0'}, nullptr, label_objects, 1};
	auto *adev = static_cast<struct acpi_device *>(kzalloc(sizeof(struct acpi_device), GFP_KERNEL));
	KT_ASSERT(adev);
	adev->handle = &node;
	pci_remove_firmware_label_files(dev);
	dev->dev.acpi_node = adev;
	ScopeExit undo9([&] {
		pci_remove_firmware_label_files(dev);
		dev->dev.acpi_node = firmware_companion;
		kfree(adev);
		pci_create_firmware_label_files(dev);
	});
	label_as_buffer = false;
	pci_create_firmware_label_files(dev);
	struct kobject *kobj = &dev->dev.kobj;
	KT_ASSERT(has_file(kobj, "acpi_index"));
	KT_EXPECT(!has_file(kobj, "index"));
	Page page;
	KT_ASSERT(read_text(kobj, "label", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "Onboard\n");
	KT_ASSERT(read_text(kobj, "acpi_index", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "3\n");
	label_as_buffer = true;
	KT_ASSERT(read_text(kobj, "label", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "Slot7\n");
}

// Without a companion that answers the label _DSM the SMBIOS records
// decide; QEMU's tables have no onboard-device record unless one is
// given, so no label file appears.
KTEST(pci_label, smbios_label_only_with_a_record)
{
	struct pci_dev *dev = host_bridge();
	KT_ASSERT(dev);
	ScopeExit undo10([&] { pci_dev_put(dev); });
	if (has_file(&dev->dev.kobj, "acpi_index"))
		KT_SKIP("the host bridge's companion answers the label _DSM");
	Page page;
	const ssize_t label = read_text(&dev->dev.kobj, "label", page.get());
	const ssize_t index = read_text(&dev->dev.kobj, "index", page.get());
	// Both files come and go together.
	KT_EXPECT_EQ(label == -ENOENT, index == -ENOENT);
	if (index > 0)
		KT_EXPECT(page.get()[index - 1] == '\n');
}

// QEMU's SMBIOS onboard-device record for its PCI test device (given on
// the command line with designation "Onboard LAN" and instance 3) gives
// that function "label" and "index"; the host bridge, named by no record,
// gets neither.
KTEST(pci_label, smbios_record_names_the_test_device)
{
	struct pci_dev *dev = pci_get_device(0x1b36, 0x0005, nullptr);
	if (!dev)
		KT_SKIP("no PCI test device (-device pci-testdev) on this machine");
	ScopeExit put_dev([&] { pci_dev_put(dev); });
	if (has_file(&dev->dev.kobj, "acpi_index"))
		KT_SKIP("the test device's companion answers the label _DSM");
	Page page;
	KT_ASSERT(read_text(&dev->dev.kobj, "label", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "Onboard LAN\n");
	KT_ASSERT(read_text(&dev->dev.kobj, "index", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "3\n");
	struct pci_dev *bridge = host_bridge();
	KT_ASSERT(bridge);
	ScopeExit put_bridge([&] { pci_dev_put(bridge); });
	KT_EXPECT(!has_file(&bridge->dev.kobj, "label"));
	KT_EXPECT(!has_file(&bridge->dev.kobj, "index"));

	// The record itself, as the DMI layer hands it out: found by its
	// name, once, with the test device's bus and devfn.
	const struct dmi_device *found = dmi_find_device(DMI_DEV_TYPE_ONBOARD, "Onboard LAN", nullptr);
	KT_ASSERT(found);
	const auto *onboard = reinterpret_cast<const struct dmi_onboard_device *>(found);
	KT_EXPECT_EQ(onboard->instance, 3);
	KT_EXPECT_EQ(onboard->bus, dev->bus->number);
	KT_EXPECT_EQ(onboard->devfn, static_cast<int>(dev->devfn));
	KT_EXPECT(dmi_find_device(DMI_DEV_TYPE_ONBOARD, "Onboard LAN", found) == nullptr);
	KT_EXPECT(dmi_find_device(DMI_DEV_TYPE_ONBOARD, "no such device", nullptr) == nullptr);
	KT_EXPECT(dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr) == found);
}

namespace {

// The mmap operation of a resource file, on a mapping of `pages` pages at
// page `pgoff` of the BAR.
int map_resource_file(struct pci_dev *dev, const char *name, unsigned long pgoff, unsigned long pages)
{
	struct kernfs_node *kn = find_file(&dev->dev.kobj, name);
	if (!kn)
		return -ENOENT;
	auto *battr = static_cast<struct bin_attribute *>(kn->priv);
	auto *vma = static_cast<struct vm_area_struct *>(kzalloc(sizeof(struct vm_area_struct), GFP_KERNEL));
	int ret = -ENOMEM;
	if (vma && battr->mmap) {
		vma->vm_start = 0x10000000;
		vma->vm_end = vma->vm_start + pages * PAGE_SIZE;
		vma->vm_pgoff = pgoff;
		ret = battr->mmap(nullptr, &dev->dev.kobj, battr, vma);
	}
	kfree(vma);
	kernfs_put(kn);
	return ret;
}

} // namespace

// A mapping must stay inside the BAR's pages: one page past a 4 KiB BAR,
// or two pages of it, is refused before anything is mapped.
KTEST(pci_sysfs, resource_mapping_outside_the_bar_is_refused)
{
	struct pci_dev *vga = first_vga();
	if (!vga)
		KT_SKIP("no VGA function on this machine");
	ScopeExit put_vga([&] { pci_dev_put(vga); });
	int bar = -1;
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
		if ((pci_resource_flags(vga, i) & RESF_MEM) && pci_resource_len(vga, i) == 4096)
			bar = i;
	if (bar < 0)
		KT_SKIP("the VGA function has no 4 KiB memory BAR");
	char name[16];
	snprintf(name, sizeof(name), "resource%d", bar);
	KT_EXPECT_EQ(map_resource_file(vga, name, 1, 1), -EINVAL);
	KT_EXPECT_EQ(map_resource_file(vga, name, 0, 2), -EINVAL);
}

// Port access through an I/O BAR's file: one access of 1, 2 or 4 bytes,
// nothing past the end, no access across it.
KTEST(pci_sysfs, io_bar_file_port_access)
{
	struct pci_dev *dev = nullptr;
	int bar = -1;
	while (bar < 0 && (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
			if ((pci_resource_flags(dev, i) & RESF_IO) && pci_resource_len(dev, i) >= 8 &&
			    (dev->class_ >> 8) == 0x0101)
				bar = i;
	if (!dev)
		KT_SKIP("no IDE function with an I/O BAR on this machine");
	ScopeExit put_dev([&] { pci_dev_put(dev); });
	char name[16];
	snprintf(name, sizeof(name), "resource%d", bar);
	const loff_t len = static_cast<loff_t>(pci_resource_len(dev, bar));
	char buf[4];
	// The bus-master status register of the first channel.
	KT_EXPECT_EQ(read_bin(&dev->dev.kobj, name, buf, 2, 1), 1);
	KT_EXPECT_EQ(read_bin(&dev->dev.kobj, name, buf, 0, 3), -EINVAL);
	KT_EXPECT_EQ(read_bin(&dev->dev.kobj, name, buf, len - 1, 2), -EINVAL);
	KT_EXPECT_EQ(read_bin(&dev->dev.kobj, name, buf, len, 1), 0);
	KT_EXPECT_EQ(read_bin(&dev->dev.kobj, name, buf, 0, 4), 4);
}

namespace {

// The name of some module directory, copied out under the set's lock.
bool any_module_name(char *name, size_t size)
{
	if (!module_kset)
		return false;
	SpinLockGuard guard(module_kset->list_lock);
	if (list_empty(&module_kset->list))
		return false;
	struct kobject *kobj = list_first_entry(&module_kset->list, struct kobject, entry);
	strlcpy(name, kobject_name(kobj), size);
	return true;
}

} // namespace

// A slot claimed by a hotplug controller links to its controller's module
// directory; without a controller nothing is linked.
KTEST(pci_slot, module_link_of_a_hotplug_slot)
{
	if (!pci_slots_kset)
		KT_SKIP("no slots directory");
	char module_name[64];
	if (!any_module_name(module_name, sizeof(module_name)))
		KT_SKIP("no module directories");
	EmptyRoot root;
	struct pci_bus *bus = root.bus();
	KT_ASSERT(bus);
	SlotRef slot{pci_create_slot(bus, 29, "ktmodlink", nullptr)};
	KT_ASSERT(!IS_ERR(slot.slot));
	pci_hp_create_module_link(slot.slot);
	KT_EXPECT(!has_file(&slot.slot->kobj, "module"));
	struct hotplug_slot_ops ops = {};
	ops.mod_name = module_name;
	struct hotplug_slot hp = {};
	hp.ops = &ops;
	slot.slot->hotplug = &hp;
	pci_hp_create_module_link(slot.slot);
	KT_EXPECT(has_file(&slot.slot->kobj, "module"));
	pci_hp_remove_module_link(slot.slot);
	KT_EXPECT(!has_file(&slot.slot->kobj, "module"));
	slot.slot->hotplug = nullptr;
}

// "rom": reads only once enabled by a write other than "0\n"; the VGA
// adapter's shadowed video BIOS starts with its signature.
KTEST(pci_sysfs, rom_reads_follow_the_enable_writes)
{
	struct pci_dev *vga = first_vga();
	if (!vga)
		KT_SKIP("no VGA function on this machine");
	ScopeExit put_vga([&] { pci_dev_put(vga); });
	struct kernfs_node *kn = find_file(&vga->dev.kobj, "rom");
	if (!kn)
		KT_SKIP("the VGA function has no ROM file");
	auto *battr = static_cast<struct bin_attribute *>(kn->priv);
	ScopeExit put_kn([&] { kernfs_put(kn); });
	struct kobject *kobj = &vga->dev.kobj;
	char off[] = "0\n", on[] = "1";
	char buf[2] = {};
	KT_EXPECT_EQ(battr->write(nullptr, kobj, battr, off, 0, 2), 2);
	KT_EXPECT_EQ(battr->read(nullptr, kobj, battr, buf, 0, 2), -EINVAL);
	KT_EXPECT_EQ(battr->write(nullptr, kobj, battr, on, 0, 1), 1);
	ScopeExit disable([&] { battr->write(nullptr, kobj, battr, off, 0, 2); });
	KT_ASSERT_EQ(battr->read(nullptr, kobj, battr, buf, 0, 2), 2);
	KT_EXPECT_EQ(static_cast<u8>(buf[0]), 0x55);
	KT_EXPECT_EQ(static_cast<u8>(buf[1]), 0xaa);
}

// "reset" exists only where some reset method does: the pc machine's
// PIIX functions at 00:01 share one device and none can be reset alone,
// so the ISA bridge at 00:01.0 has no such file. Where the file exists,
// any number but 1 is refused and a non-number gets the parser's error.
KTEST(pci_sysfs, reset_file_only_with_a_reset_method)
{
	struct pci_dev *isa = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(1, 0));
	if (!isa)
		KT_SKIP("no function at 00:01.0 on this machine");
	ScopeExit put_isa([&] { pci_dev_put(isa); });
	if (!isa->multifunction || pci_probe_reset_function(isa) == 0)
		KT_SKIP("00:01.0 is not a multi-function device without a reset method");
	KT_EXPECT(!has_file(&isa->dev.kobj, "reset"));
	KT_EXPECT(!isa->reset_fn);

	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (!has_file(&dev->dev.kobj, "reset"))
			continue;
		KT_EXPECT(dev->reset_fn);
		KT_EXPECT_EQ(write_text(&dev->dev.kobj, "reset", "2"), -EINVAL);
		KT_EXPECT_EQ(write_text(&dev->dev.kobj, "reset", "0"), -EINVAL);
		KT_EXPECT(write_text(&dev->dev.kobj, "reset", "x") < 0);
	}
}
