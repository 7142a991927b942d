// Root bridges from namespace nodes the test builds: "_CRS" windows that
// overlap become one, a root bus is made on them and its windows go when
// the bus is removed; a bridge in segment 1 without configuration access
// is ignored. The northbridge records: adjacent windows merge, and a bus
// without a record gets the whole address space.
#include <acpi/acnamesp.h>
#include <acpi/acnamesp_ktest.h>
#include <acpi/acpi_bus.h>
#include <asm/pci_x86.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "bus_numa.h"

namespace {

struct acpi_resource memory32(u32 start, u32 length)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_MEMORY32);
	r.data.memory32.minimum = start;
	r.data.memory32.maximum = start + length - 1;
	r.data.memory32.address_length = length;
	return r;
}

// A 64-bit memory address-space descriptor of the given caching type.
struct acpi_resource address64(u64 start, u64 length, u8 caching)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_ADDRESS64);
	r.data.address64.resource_type = ACPI_MEMORY_RANGE;
	r.data.address64.info.mem.caching = caching;
	r.data.address64.minimum = start;
	r.data.address64.maximum = start + length - 1;
	r.data.address64.address_length = length;
	return r;
}

using acpi_ktest::crs;

// A host bridge node with its "_CRS", its device object and the root
// bridge record for the bus number range [bus, bus].
struct TestRootBridge {
	struct acpi_resource windows[2];
	struct acpi_node_object objects[1];
	struct acpi_namespace_node node;
	struct acpi_device adev;
	struct acpi_pci_root root;

	TestRootBridge(u16 segment, u8 bus)
	{
		windows[0] = memory32(0xc0000000, 0x10000000);
		windows[1] = memory32(0xc8000000, 0x18000000);
		objects[0] = crs(windows, 2);
		memset(&node, 0, sizeof(node));
		memcpy(node.name, "PCI9", ACPI_NAME_SIZE);
		node.objects = objects;
		node.object_count = 1;
		memset(&adev, 0, sizeof(adev));
		adev.handle = &node;
		// A device object as the namespace scan makes one: the host
		// bridge's device is bound to it as its companion.
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		INIT_LIST_HEAD(&adev.physical_node_list);
		INIT_LIST_HEAD(&adev.pnp.ids);
		mutex_init(&adev.physical_node_lock);
		device_initialize(&adev.dev);
		adev.dev.release = release_adev;
		registered = !dev_set_name(&adev.dev, "ktest-pci-acpi-%04x-%02x", segment, bus) && !device_add(&adev.dev);
		memset(&root, 0, sizeof(root));
		root.device = &adev;
		root.segment = segment;
		root.secondary.start = bus;
		root.secondary.end = bus;
		root.secondary.flags = RESF_BUS;
		root.secondary.name = "test root bus";
	}
	~TestRootBridge()
	{
		if (registered)
			device_del(&adev.dev);
		put_device(&adev.dev);
	}
	TestRootBridge(const TestRootBridge &) = delete;
	TestRootBridge &operator=(const TestRootBridge &) = delete;
	static void release_adev(struct device *) {}
	bool registered = false;
};

// How many memory windows the bus has, and the last of them.
int memory_windows(struct pci_bus *bus, struct resource **last)
{
	int n = 0;
	pci_bus_find_resource(bus, [&](int, struct resource *w) {
		if (w->flags & RESF_MEM) {
			n++;
			*last = w;
		}
		return false;
	});
	return n;
}

} // namespace

KTEST(pci_acpi, overlapping_crs_windows_become_one_root_window)
{
	const bool use_crs = pci_use_crs;
	pci_use_crs = true;
	TestRootBridge bridge(0, 0xf0);
	struct pci_bus *bus = pci_acpi_scan_root(&bridge.root);
	pci_use_crs = use_crs;
	KT_ASSERT(bus != nullptr);
	KT_EXPECT_EQ(bus->number, 0xf0);
	struct resource *merged = nullptr;
	KT_EXPECT_EQ(memory_windows(bus, &merged), 1);
	KT_ASSERT(merged != nullptr);
	KT_EXPECT_EQ(merged->start, 0xc0000000u);
	KT_EXPECT_EQ(merged->end, 0xdfffffffu);
	// In the memory tree: at its root, or below the machine's own host
	// bridge window when the firmware's bridge is attached.
	struct resource *holder = merged->parent;
	KT_EXPECT(holder == &iomem_resource || (holder && holder->parent == &iomem_resource));
	// Removing the bus releases its windows from the memory tree.
	pci_stop_root_bus(bus);
	pci_remove_root_bus(bus);
	KT_EXPECT(lookup_resource(holder ? holder : &iomem_resource, 0xc0000000) == nullptr);
	KT_EXPECT(pci_find_bus(0, 0xf0) == nullptr);
}

// The memory space ends at the processor's physical address limit: a
// window wholly above it is dropped, one that straddles it is cut there.
KTEST(pci_acpi, windows_beyond_the_physical_address_limit_are_cut_or_ignored)
{
	const u64 limit = iomem_resource.end;
	if (limit == ~u64{0})
		KT_SKIP("the memory space has no physical address limit");
	TestRootBridge bridge(0, 0xf1);
	bridge.windows[0] = address64(limit + 1, 0x40000000, 3);
	bridge.windows[1] = address64(limit + 1 - 0x10000000, 0x20000000, 3);
	bridge.objects[0] = crs(bridge.windows, 2);
	const int ignored = ktest_log_count("(ignored, not CPU addressable)");
	const int cut = ktest_log_count("ignored, not CPU addressable)");
	const bool use_crs = pci_use_crs;
	pci_use_crs = true;
	struct pci_bus *bus = pci_acpi_scan_root(&bridge.root);
	pci_use_crs = use_crs;
	KT_ASSERT(bus != nullptr);
	struct resource *kept = nullptr;
	KT_EXPECT_EQ(memory_windows(bus, &kept), 1);
	KT_ASSERT(kept != nullptr);
	KT_EXPECT_EQ(kept->start, limit + 1 - 0x10000000);
	KT_EXPECT_EQ(kept->end, limit);
	KT_EXPECT(kept->flags & RESF_PREFETCH);
	KT_EXPECT_EQ(ktest_log_count("(ignored, not CPU addressable)"), ignored + 1);
	KT_EXPECT_EQ(ktest_log_count("ignored, not CPU addressable)"), cut + 2);
	pci_stop_root_bus(bus);
	pci_remove_root_bus(bus);
	KT_EXPECT(pci_find_bus(0, 0xf1) == nullptr);
}

KTEST(pci_acpi, bridge_in_segment_one_without_mmconfig_is_ignored)
{
	if (raw_pci_ext_ops)
		KT_SKIP("an extended configuration mechanism is installed");
	TestRootBridge bridge(1, 0);
	KT_EXPECT(pci_acpi_scan_root(&bridge.root) == nullptr);
	KT_EXPECT(pci_find_bus(1, 0) == nullptr);
}

KTEST(pci_acpi, northbridge_record_windows_merge_and_defaults_cover_everything)
{
	struct pci_root_info *info = alloc_pci_root_info(0xfd, 0xfd, 0, 0);
	KT_ASSERT(info != nullptr);
	update_res(info, 0x1000, 0x1fff, RESF_IO, 1);
	update_res(info, 0x2000, 0x2fff, RESF_IO, 1); // touching: merged
	update_res(info, 0x8000, 0x8fff, RESF_IO, 0); // not merged
	update_res(info, 0x3000, 0x2fff, RESF_IO, 1); // empty: ignored
	int windows = 0;
	struct pci_root_res *root_res;
	list_for_each_entry(root_res, &info->resources, list)
		windows++;
	KT_EXPECT_EQ(windows, 2);
	struct pci_root_res *first = list_first_entry(&info->resources, struct pci_root_res, list);
	KT_EXPECT_EQ(first->res.start, 0x1000u);
	KT_EXPECT_EQ(first->res.end, 0x2fffu);
	KT_EXPECT_EQ(x86_pci_root_bus_node(0xfd), 0);
	struct pci_root_res *next;
	list_for_each_entry_safe(root_res, next, &info->resources, list) {
		list_del(&root_res->list);
		kfree(root_res);
	}
	list_del(&info->list);
	kfree(info);
	// A bus without a record: all I/O ports and all memory.
	KT_EXPECT_EQ(x86_pci_root_bus_node(0xfd), -1);
	LIST_HEAD(resources);
	x86_pci_root_bus_resources(0xfd, &resources);
	int n = 0;
	bool io = false, mem = false;
	struct pci_host_bridge_window *window;
	list_for_each_entry(window, &resources, list) {
		n++;
		io |= window->res == &ioport_resource;
		mem |= window->res == &iomem_resource;
	}
	KT_EXPECT_EQ(n, 2);
	KT_EXPECT(io && mem);
	pci_free_resource_list(&resources);
}
