// Resource assignment on the machine QEMU gives and over a bus of the
// test's own: after boot every BAR lies inside its bridge's window and
// the windows nest; a BAR released and assigned again lands in its window,
// aligned, with the BAR register following; allocation from a root window
// honours alignment and prefetchability; the "resource_alignment" file
// keeps at most 2047 bytes; the "pci=realloc" and "pci=resource_alignment="
// boot outcomes.
#include <acpi/acpi_bus.h>
#include <asm/e820.h>
#include <asm/pci_x86.h>
#include <asm/resource_rules.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/pci.h>
#include <varno/pci_setup_rules.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "standin_ktest.h"

namespace {

// The window of the device's bus that holds the resource, or null.
struct resource *holding_window(struct pci_dev *dev, struct resource *res)
{
	return pci_bus_find_resource(dev->bus, [&](int, struct resource *w) {
		return w->flags && resource_contains(w, res);
	});
}

bool assigned(const struct resource *r) { return r->flags && !(r->flags & RESF_UNSET) && r->parent; }

// A memory BAR of a device behind a bridge, the device referenced.
struct pci_dev *device_behind_bridge_with_mem_bar(int *bar)
{
	for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
	     dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) {
		if (!dev->bus->parent || dev->subordinate)
			continue;
		for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
			if ((dev->resource[i].flags & RESF_MEM) && assigned(&dev->resource[i])) {
				*bar = i;
				return dev;
			}
	}
	return nullptr;
}

// Room for the fake root windows: 256 MiB below 4 GiB, naturally aligned,
// that no firmware memory-map entry and not the firmware ROM touch, since
// the allocator never hands those out (a 4 GiB q35 machine has RAM up to
// 2 GiB); 0 when the machine has none.
u64 free_256m_below_4g()
{
	constexpr u64 size = 0x10000000;
	for (u64 start = size; start + size - 1 < x86_resource_rules::firmware_rom_start; start += size)
		if (!e820_any_mapped(start, start + size, 0))
			return start;
	return 0;
}

} // namespace

KTEST(pci_res, bars_lie_in_bridge_windows_and_windows_nest)
{
	int behind = 0;
	for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
	     dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) {
		if (!dev->bus->parent)
			continue;
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (!assigned(r) || i == PCI_ROM_RESOURCE)
				continue;
			// A BAR inside a window of its bus; a bridge's window
			// inside one of the bus above it.
			KT_EXPECT(holding_window(dev, r) != nullptr);
			KT_EXPECT(r->parent == holding_window(dev, r) || resource_contains(r->parent, r));
			behind++;
		}
	}
	if (!behind)
		KT_SKIP("no function with assigned resources behind a bridge");
	// Every bridge window the bridges forward is one a parent holds.
	for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
	     dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) {
		if (!dev->subordinate)
			continue;
		for (int i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_RESOURCE_END; i++) {
			struct resource *w = &dev->resource[i];
			if (!assigned(w))
				continue;
			KT_EXPECT(w->parent->start <= w->start && w->parent->end >= w->end);
		}
	}
}

KTEST(pci_res, released_bar_is_assigned_again_inside_its_window)
{
	int bar = 0;
	struct pci_dev *dev = device_behind_bridge_with_mem_bar(&bar);
	if (!dev)
		KT_SKIP("no memory BAR behind a bridge on this machine");
	if (dev->driver) {
		pci_dev_put(dev);
		KT_SKIP("the function has a driver");
	}
	struct resource *res = &dev->resource[bar];
	const resource_size_t size = resource_size(res);
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_MEMORY));
	KT_ASSERT_EQ(release_resource(res), 0);
	res->flags |= RESF_UNSET;
	res->end = size - 1;
	res->start = 0;
	KT_EXPECT_EQ(pci_assign_resource(dev, bar), 0);
	KT_EXPECT(assigned(res));
	KT_EXPECT_EQ(resource_size(res), size);
	KT_EXPECT_EQ(res->start & (size - 1), 0u);
	KT_EXPECT(holding_window(dev, res) != nullptr);
	u32 reg = 0;
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * bar, &reg);
	struct pci_bus_region region;
	pcibios_resource_to_bus(dev->bus, &region, res);
	KT_EXPECT_EQ(reg & PCI_BASE_ADDRESS_MEM_MASK, static_cast<u32>(region.start));
	pci_write_config_word(dev, PCI_COMMAND, cmd);
	pci_dev_put(dev);
}

KTEST(pci_res, enable_refuses_an_unassigned_bar)
{
	int bar = 0;
	struct pci_dev *dev = device_behind_bridge_with_mem_bar(&bar);
	if (!dev)
		KT_SKIP("no memory BAR behind a bridge on this machine");
	struct resource *res = &dev->resource[bar];
	res->flags |= RESF_UNSET;
	KT_EXPECT_EQ(pci_enable_resources(dev, 1 << bar), -EINVAL);
	res->flags &= ~RESF_UNSET;
	KT_EXPECT_EQ(pci_enable_resources(dev, 1 << bar), 0);
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	KT_EXPECT(cmd & PCI_COMMAND_MEMORY);
	pci_dev_put(dev);
}

// A bus of the test's own with one root window; the rules of
// pci_bus_alloc_resource and of the platform's alignment.
KTEST(pci_res, bus_allocation_from_a_fake_root_window)
{
	auto *bus = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	auto *dev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	KT_ASSERT(bus && dev);
	INIT_LIST_HEAD(&bus->resources);
	INIT_LIST_HEAD(&bus->devices);
	INIT_LIST_HEAD(&bus->children);
	dev->bus = bus;
	const u64 room = free_256m_below_4g();
	if (!room) {
		kfree(dev);
		kfree(bus);
		KT_SKIP("no 256 MiB below 4 GiB outside the firmware memory map");
	}
	// Two windows of 128 MiB side by side.
	struct resource window = {room, room + 0x07ffffff, "test window", RESF_MEM, nullptr, nullptr, nullptr};
	bus->resource[0] = &window;
	struct row {
		const char *what;
		resource_size_t size;
		unsigned long flags;
		int result;
	};
	const row rows[] = {
		{"a 4 KiB BAR", 0x1000, RESF_MEM, 0},
		{"a 1 MiB BAR", 0x100000, RESF_MEM, 0},
		{"a 64-bit BAR with only a 32-bit window", 0x200000, RESF_MEM | RESF_MEM_64, 0},
		{"a BAR larger than the window", 0x40000000, RESF_MEM, -ENOMEM},
		{"an I/O BAR without an I/O window", 0x100, RESF_IO, -ENOMEM},
	};
	struct resource res[5] = {};
	for (int i = 0; i < 5; i++) {
		res[i].flags = rows[i].flags;
		res[i].name = rows[i].what;
		const int r = pci_bus_alloc_resource(bus, &res[i], rows[i].size, rows[i].size, 0, 0,
						     pcibios_align_resource, dev);
		KT_EXPECT_EQ(r, rows[i].result);
		if (r)
			continue;
		// Placed inside the window, aligned.
		KT_EXPECT(res[i].start >= window.start && res[i].end <= window.end);
		KT_EXPECT_EQ(res[i].start & (rows[i].size - 1), 0u);
		KT_EXPECT_EQ(resource_size(&res[i]), rows[i].size);
	}
	// A non-prefetchable BAR never comes from a prefetchable window.
	struct resource pref_window = {room + 0x08000000, room + 0x0fffffff, "test pref", RESF_MEM | RESF_PREFETCH,
				       nullptr, nullptr, nullptr};
	bus->resource[0] = &pref_window;
	struct resource np = {0, 0, "non-prefetchable", RESF_MEM, nullptr, nullptr, nullptr};
	KT_EXPECT_EQ(pci_bus_alloc_resource(bus, &np, 0x1000, 0x1000, 0, 0, pcibios_align_resource, dev), -ENOMEM);
	struct resource pf = {0, 0, "prefetchable", RESF_MEM | RESF_PREFETCH, nullptr, nullptr, nullptr};
	KT_EXPECT_EQ(pci_bus_alloc_resource(bus, &pf, 0x1000, 0x1000, 0, 0, pcibios_align_resource, dev), 0);
	release_resource(&pf);
	for (struct resource &r : res)
		if (r.parent)
			release_resource(&r);
	kfree(dev);
	kfree(bus);
}

namespace {

struct SizingBar {
	resource_size_t size;
	unsigned long flags;
};

// A bridge whose sizes the case gives: the windows its registers offer
// (the stand-in's registers are plain memory, so I/O and prefetchable
// probes read back what they wrote), the functions behind it, and the
// window sizes and memory alignment expected (0: no window).
struct SizingCase {
	const char *what;
	u16 vendor, device;
	bool hotplug;
	u32 pref_base; // the prefetchable base/limit dword before the probe
	SizingBar bars[3];
	resource_size_t io, mem, pref, mem_align;
};

constexpr unsigned long MEM = RESF_MEM | RESF_SIZEALIGN;
constexpr unsigned long PREF = MEM | RESF_PREFETCH;
constexpr resource_size_t MiB = 0x100000;

resource_size_t window_size(const struct resource *w) { return w->flags ? resource_size(w) : 0; }

} // namespace

// Windows sized bottom-up from what lies behind a bridge of the test's
// own, without an optional list (hot-plug reserves are then required).
KTEST(pci_res, bridge_windows_are_sized_from_their_children)
{
	const SizingCase cases[] = {
		{"two 1 MiB BARs and a 4 MiB BAR: 6 MiB on 2 MiB", 0xfffe, 0x7e5a, false, 0,
		 {{MiB, MEM}, {MiB, MEM}, {4 * MiB, MEM}}, 0, 6 * MiB, 0, 2 * MiB},
		{"a 64-bit prefetchable BAR behind a 32-bit prefetchable window", 0xfffe, 0x7e5a, false, 0,
		 {{2 * MiB, PREF | RESF_MEM_64}, {}, {}}, 0, 0, 2 * MiB, 0},
		{"a 32-bit prefetchable BAR behind a 64-bit window goes to the memory window", 0xfffe, 0x7e5a, false,
		 0x00010001, {{MiB, PREF}, {}, {}}, 0, MiB, 0, MiB},
		{"a DEC 21050 never gets a prefetchable window", PCI_VENDOR_ID_DEC, PCI_DEVICE_ID_DEC_21050, false, 0,
		 {{MiB, PREF}, {}, {}}, 0, MiB, 0, MiB},
		{"an empty hot-plug bridge: 4 KiB of I/O, 2 MiB of each memory", 0xfffe, 0x7e5a, true, 0, {},
		 0x1000, 2 * MiB, 2 * MiB, MiB},
		{"an empty hot-plug bridge without a prefetchable window: 4 MiB of memory", PCI_VENDOR_ID_DEC,
		 PCI_DEVICE_ID_DEC_21050, true, 0, {}, 0x1000, 4 * MiB, 0, MiB},
		{"a 16-byte I/O BAR: a 4 KiB window", 0xfffe, 0x7e5a, false, 0,
		 {{16, RESF_IO | RESF_SIZEALIGN}, {}, {}}, 0x1000, 0, 0, 0},
	};
	for (const SizingCase &c : cases) {
		printk(KERN_INFO "pci_res: sizing %s\n", c.what);
		PciStandin *s = PciStandin::create();
		auto *child = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
		auto *devs = static_cast<struct pci_dev *>(kcalloc(3, sizeof(struct pci_dev), GFP_KERNEL));
		KT_ASSERT(s && child && devs);
		struct pci_dev *bridge = &s->dev;
		bridge->vendor = c.vendor;
		bridge->device = c.device;
		bridge->class_ = PCI_CLASS_BRIDGE_PCI << 8;
		bridge->is_hotplug_bridge = c.hotplug;
		bridge->subordinate = child;
		s->put(PCI_PREF_MEMORY_BASE, 4, c.pref_base);
		INIT_LIST_HEAD(&child->node);
		INIT_LIST_HEAD(&child->children);
		INIT_LIST_HEAD(&child->devices);
		INIT_LIST_HEAD(&child->resources);
		child->parent = &s->bus;
		child->self = bridge;
		child->number = 0x7e;
		for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
			child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
		for (int i = 0; i < 3; i++) {
			if (!c.bars[i].size)
				continue;
			devs[i].bus = child;
			devs[i].devfn = static_cast<unsigned int>(PCI_DEVFN(i, 0));
			devs[i].resource[0] = {0, c.bars[i].size - 1, "test BAR", c.bars[i].flags, nullptr, nullptr,
					       nullptr};
			list_add_tail(&devs[i].bus_list, &child->devices);
		}
		pci_bus_size_bridges(child);
		const struct resource *w = &bridge->resource[PCI_BRIDGE_RESOURCES];
		KT_EXPECT_EQ(window_size(&w[0]), c.io);
		KT_EXPECT_EQ(window_size(&w[1]), c.mem);
		KT_EXPECT_EQ(window_size(&w[2]), c.pref);
		if (c.mem_align)
			KT_EXPECT_EQ(w[1].start, c.mem_align);
		if (c.mem || c.pref)
			KT_EXPECT(w[c.mem ? 1 : 2].flags & RESF_STARTALIGN);
		if (c.vendor == PCI_VENDOR_ID_DEC)
			KT_EXPECT_EQ(w[2].flags, 0ul);
		kfree(devs);
		kfree(child);
		kfree(s);
	}
}

KTEST(pci_res, resource_alignment_file_keeps_2047_bytes)
{
	KtestSysfsMount sys("/ktest_pci_res_sys");
	if (!sys.mounted())
		KT_SKIP("sysfs could not be mounted");
	char saved[2048];
	const long saved_len = ktest_sysfs_read("/ktest_pci_res_sys/bus/pci/resource_alignment", saved, sizeof(saved));
	KT_ASSERT(saved_len >= 0);
	auto *text = static_cast<char *>(kmalloc(3001, GFP_KERNEL));
	auto *back = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	KT_ASSERT(text && back);
	memset(text, 'x', 3000);
	text[3000] = '\0';
	KT_EXPECT_EQ(ktest_sysfs_write("/ktest_pci_res_sys/bus/pci/resource_alignment", text), 2047);
	KT_EXPECT_EQ(ktest_sysfs_read("/ktest_pci_res_sys/bus/pci/resource_alignment", back, 4096), 2047);
	KT_EXPECT_EQ(back[2046], 'x');
	pci_set_resource_alignment_param(saved, static_cast<size_t>(saved_len));
	kfree(text);
	kfree(back);
}

// An entry naming a host bridge leaves it as it was, with the warning; a
// list that does not parse is reported and applies to nobody.
KTEST(pci_res, resource_alignment_spares_host_bridges_and_reports_bad_lists)
{
	struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
	if (!host)
		KT_SKIP("no function at 00:00.0");
	if (host->class_ >> 8 != PCI_CLASS_BRIDGE_HOST) {
		pci_dev_put(host);
		KT_SKIP("00:00.0 is not a host bridge");
	}
	char saved[2048];
	long saved_len = 0;
	{
		KtestSysfsMount sys("/ktest_pci_host_sys");
		if (sys.mounted())
			saved_len = ktest_sysfs_read("/ktest_pci_host_sys/bus/pci/resource_alignment", saved,
						     sizeof(saved));
	}
	if (saved_len < 0)
		saved_len = 0;
	u16 cmd_before = 0, cmd_after = 0;
	pci_read_config_word(host, PCI_COMMAND, &cmd_before);
	const int warned = ktest_log_count("Can't reassign resources to host bridge.");
	const char entry[] = "12@0000:00:00.0";
	pci_set_resource_alignment_param(entry, sizeof(entry) - 1);
	pci_reassigndev_resource_alignment(host);
	pci_read_config_word(host, PCI_COMMAND, &cmd_after);
	KT_EXPECT_EQ(ktest_log_count("Can't reassign resources to host bridge."), warned + 1);
	KT_EXPECT_EQ(cmd_after, cmd_before);
	const int refused = ktest_log_count("PCI: Can't parse resource_alignment parameter: 0000:zz:00.0");
	const char bad[] = "0000:zz:00.0;12@0000:00:00.0";
	pci_set_resource_alignment_param(bad, sizeof(bad) - 1);
	pci_reassigndev_resource_alignment(host);
	KT_EXPECT_EQ(ktest_log_count("PCI: Can't parse resource_alignment parameter: 0000:zz:00.0"), refused + 1);
	KT_EXPECT_EQ(ktest_log_count("Can't reassign resources to host bridge."), warned + 1);
	pci_set_resource_alignment_param(saved, static_cast<size_t>(saved_len));
	pci_dev_put(host);
}

// Booted with "pci=realloc": the option is the user's and assignment
// found room for everything.
KTEST(pci_realloc, realloc_keyword_enables_reallocation)
{
	if (pci_realloc_enable != pci_setup_rules::REALLOC_USER_ENABLED)
		KT_SKIP("booted without pci=realloc");
	for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
	     dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))
		for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
			const struct resource *r = &dev->resource[i];
			if (r->flags && !(r->flags & RESF_PCI_FIXED))
				KT_EXPECT(assigned(r));
		}
}

// Booted with "pci=resource_alignment=12@00:03.0": the function's memory
// BARs were released, rounded up to 4 KiB and placed again on 4 KiB.
KTEST(pci_realloc, resource_alignment_keyword_realigns_the_function)
{
	KtestSysfsMount sys("/ktest_pci_align_sys");
	char param[2048] = "";
	if (sys.mounted())
		ktest_sysfs_read("/ktest_pci_align_sys/bus/pci/resource_alignment", param, sizeof(param));
	if (strcmp(param, "12@00:03.0") != 0)
		KT_SKIP("booted without pci=resource_alignment=12@00:03.0");
	struct pci_dev *dev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(3, 0));
	KT_ASSERT(dev != nullptr);
	int mem_bars = 0;
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
		const struct resource *r = &dev->resource[i];
		if (!(r->flags & RESF_MEM))
			continue;
		mem_bars++;
		KT_EXPECT(assigned(r));
		KT_EXPECT(resource_size(r) >= 4096);
		KT_EXPECT_EQ(r->start & 0xfff, 0u);
	}
	KT_EXPECT(mem_bars > 0);
	pci_dev_put(dev);
}
