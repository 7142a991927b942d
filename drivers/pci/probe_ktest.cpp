// The bus scan over a hierarchy whose configuration space is memory, in a
// domain of its own: functions still initialising, header types that are
// refused or mismatched, BAR and ROM sizing, extended space that only
// mirrors the basic one, legacy IDE ranges, the two-pass bridge scan with
// its bus numbers, CardBus spares, bridge windows, adding, walking,
// searching, removing and rescanning, window allocation and address
// conversion, and DMA aliases.
#include "standin_ktest.h"

#include <asm/numa.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_scan_rules.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr int FAKE_DOMAIN = 0x7e;
constexpr u16 FAKE_VENDOR = pci_standin::STANDIN_VENDOR;
constexpr u16 FAKE_DEVICE = 0x7e60;
constexpr int MAX_FNS = 12;
constexpr int NO_PARENT = -1;

// One function: its configuration space, where it sits (on the root bus
// or behind the bridge function `parent`), and how its BARs answer.
struct fake_fn {
	bool present;
	int parent;
	unsigned int devfn;
	bool ext; // has configuration space past 256 bytes
	pci_standin::config_space cfg;
	// Per BAR register (0x10..0x24 as 0..5, the ROM as 6): the address
	// bits that take a write, and the read-only low bits.
	u32 bar_mask[7];
	u32 bar_type[7];
	bool bar_readonly[7];
	int crs_left; // id reads answered with retry status; -1: forever
	int id_reads;
	int cmd_writes;
	u16 cmd_at_bar_write; // the command register when a BAR was last written
};

// Guarded by the configuration lock of the accessors while a scan runs;
// set up by the test before.
constinit fake_fn fns[MAX_FNS];
constinit struct pci_sysdata fake_sysdata = {FAKE_DOMAIN, NUMA_NO_NODE, nullptr, nullptr};

u32 get(const fake_fn &f, int where, int size) { return f.cfg.get(where, size); }
void put(fake_fn &f, int where, int size, u32 v) { f.cfg.put(where, size, v); }

// The bus number a function answers on: the root's, or its bridge's
// secondary number when that bridge itself answers.
int bus_of(int index, int depth = 0)
{
	const fake_fn &f = fns[index];
	if (f.parent == NO_PARENT)
		return 0;
	const int above = depth > MAX_FNS ? -1 : bus_of(f.parent, depth + 1);
	const int secondary = fns[f.parent].cfg.bytes[PCI_SECONDARY_BUS];
	// A bridge whose secondary number is not above its own bus forwards
	// nothing.
	if (above < 0 || secondary <= above)
		return -1;
	return secondary;
}

fake_fn *find_fn(unsigned int busnr, unsigned int devfn)
{
	for (int i = 0; i < MAX_FNS; i++)
		if (fns[i].present && fns[i].devfn == devfn && bus_of(i) == static_cast<int>(busnr))
			return &fns[i];
	return nullptr;
}

int bar_index(const fake_fn &f, int where)
{
	const u8 hdr = f.cfg.bytes[PCI_HEADER_TYPE] & 0x7f;
	if (where >= PCI_BASE_ADDRESS_0 && where <= PCI_BASE_ADDRESS_5 && (hdr == 0 || where <= PCI_BASE_ADDRESS_1))
		return (where - PCI_BASE_ADDRESS_0) / 4;
	if ((hdr == 0 && where == PCI_ROM_ADDRESS) || (hdr == 1 && where == PCI_ROM_ADDRESS1))
		return 6;
	return -1;
}

int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	fake_fn *f = find_fn(bus->number, devfn);
	if (!f) {
		*val = ~0u;
		return PCIBIOS_SUCCESSFUL;
	}
	if (where >= 256 && !f->ext)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (where == PCI_VENDOR_ID && size == 4) {
		f->id_reads++;
		if (f->crs_left) {
			if (f->crs_left > 0)
				f->crs_left--;
			*val = PCI_CRS_RETRY_ID;
			return PCIBIOS_SUCCESSFUL;
		}
	}
	*val = get(*f, where, size);
	return PCIBIOS_SUCCESSFUL;
}

int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	fake_fn *f = find_fn(bus->number, devfn);
	if (!f || where < PCI_COMMAND || (where >= 256 && !f->ext))
		return PCIBIOS_SUCCESSFUL;
	if (where == PCI_COMMAND)
		f->cmd_writes++;
	const int bar = size == 4 ? bar_index(*f, where) : -1;
	if (bar >= 0) {
		f->cmd_at_bar_write = static_cast<u16>(get(*f, PCI_COMMAND, 2));
		if (f->bar_readonly[bar])
			return PCIBIOS_SUCCESSFUL;
		// A ROM keeps its enable bit as written.
		const u32 keep = bar == 6 ? (val & PCI_ROM_ADDRESS_ENABLE) : f->bar_type[bar];
		put(*f, where, 4, (val & f->bar_mask[bar]) | keep);
		return PCIBIOS_SUCCESSFUL;
	}
	put(*f, where, size, val);
	return PCIBIOS_SUCCESSFUL;
}

constinit struct pci_ops fake_ops = {fake_read, fake_write};

// The root's windows: all I/O, 32-bit memory, 64-bit prefetchable memory
// above 4 GiB, and the bus numbers.
constinit struct resource fake_io = {0, 0xffff, "fake io", RESF_IO, nullptr, nullptr, nullptr};
constinit struct resource fake_mem = {0x80000000, 0xefffffff, "fake mem", RESF_MEM, nullptr, nullptr, nullptr};
constinit struct resource fake_mem64 = {0x100000000ull, 0x1ffffffffull, "fake mem64",
					RESF_MEM | RESF_MEM_64 | RESF_PREFETCH, nullptr, nullptr, nullptr};
constinit struct resource fake_busn = {0, 0xff, "fake busn", RESF_BUS, nullptr, nullptr, nullptr};

void reset_fns() { memset(fns, 0, sizeof(fns)); }

fake_fn &add_fn(int index, int parent, unsigned int devfn, u32 class_, u8 hdr)
{
	fake_fn &f = fns[index];
	f.present = true;
	f.parent = parent;
	f.devfn = devfn;
	put(f, PCI_VENDOR_ID, 2, FAKE_VENDOR);
	put(f, PCI_DEVICE_ID, 2, static_cast<u32>(FAKE_DEVICE + index));
	put(f, PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
	put(f, PCI_CLASS_REVISION, 4, class_ << 8 | 0x01);
	f.cfg.bytes[PCI_HEADER_TYPE] = hdr;
	return f;
}

// A BAR of `size` bytes holding `value`, with its type bits.
void set_bar(fake_fn &f, int bar, u32 value, u64 size, u32 type)
{
	const int reg = bar == 6 ? ((f.cfg.bytes[PCI_HEADER_TYPE] & 0x7f) == 1 ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS)
				 : PCI_BASE_ADDRESS_0 + 4 * bar;
	const u32 low_bits = bar == 6 ? 0x7ffu : (type & 1 ? 0x3u : 0xfu);
	f.bar_mask[bar] = static_cast<u32>(~(size - 1)) & ~low_bits;
	f.bar_type[bar] = type;
	put(f, reg, 4, value | type);
	if (type & PCI_BASE_ADDRESS_MEM_TYPE_64) {
		f.bar_mask[bar + 1] = static_cast<u32>(~(size - 1) >> 32);
		put(f, reg + 4, 4, 0);
	}
}

void set_buses(fake_fn &f, u8 primary, u8 secondary, u8 subordinate)
{
	f.cfg.bytes[PCI_PRIMARY_BUS] = primary;
	f.cfg.bytes[PCI_SECONDARY_BUS] = secondary;
	f.cfg.bytes[PCI_SUBORDINATE_BUS] = subordinate;
}

// The fake root bus, created, scanned to the end and torn down with the
// object; its devices are added to drivers when asked.
class FakeRoot {
public:
	explicit FakeRoot(resource_size_t mem_offset = 0)
	{
		LIST_HEAD(resources);
		add_windows(&resources, mem_offset);
		pci_add_resource(&resources, &fake_busn);
		bus_ = pci_create_root_bus(nullptr, 0, &fake_ops, &fake_sysdata, &resources);
		if (!bus_)
			pci_free_resource_list(&resources);
	}
	// Created, scanned and added in one call, without a bus-number
	// window.
	struct ScanWithoutBusn {};
	explicit FakeRoot(ScanWithoutBusn)
	{
		LIST_HEAD(resources);
		add_windows(&resources, 0);
		bus_ = pci_scan_root_bus(nullptr, 0, &fake_ops, &fake_sysdata, &resources);
		if (!bus_)
			pci_free_resource_list(&resources);
	}
	~FakeRoot()
	{
		if (!bus_)
			return;
		MutexGuard guard(pci_rescan_remove_lock);
		pci_stop_root_bus(bus_);
		pci_remove_root_bus(bus_);
	}
	FakeRoot(const FakeRoot &) = delete;
	FakeRoot &operator=(const FakeRoot &) = delete;
	struct pci_bus *bus() const { return bus_; }
	unsigned int scan() { return pci_scan_child_bus(bus_); }

private:
	static void add_windows(struct list_head *resources, resource_size_t mem_offset)
	{
		pci_add_resource(resources, &fake_io);
		pci_add_resource_offset(resources, &fake_mem, mem_offset);
		pci_add_resource(resources, &fake_mem64);
	}
	struct pci_bus *bus_ = nullptr;
};

struct pci_dev *slot_of(int busnr, unsigned int devfn)
{
	struct pci_dev *dev = pci_get_domain_bus_and_slot(FAKE_DOMAIN, static_cast<unsigned int>(busnr), devfn);
	pci_dev_put(dev); // the bus list keeps it while the test runs
	return dev;
}

constinit int final_fixups;

} // namespace

extern "C" void pci_scan_ktest_fixup_final(struct pci_dev *) { final_fixups++; }
DECLARE_PCI_FIXUP_FINAL(FAKE_VENDOR, PCI_ANY_ID & 0xffff, pci_scan_ktest_fixup_final);

// The retry-status answer is waited for with doubling sleeps; a time-out
// of 0 waits not at all; one that runs out reports absence.
KTEST(pci_scan, presence_waits_for_functions_still_initialising)
{
	reset_fns();
	add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x020000, 0).crs_left = 3;
	add_fn(1, NO_PARENT, PCI_DEVFN(2, 0), 0x020000, 0).crs_left = -1;
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	u32 l = 0;
	KT_EXPECT(pci_bus_read_dev_vendor_id(root.bus(), PCI_DEVFN(1, 0), &l, 60000));
	KT_EXPECT_EQ(l, static_cast<u32>(FAKE_DEVICE) << 16 | FAKE_VENDOR);
	KT_EXPECT_EQ(fns[0].id_reads, 4); // after sleeps of 1, 2 and 4 ms

	// Sleeps of 1, 2, 4 and 8 ms; the delay then exceeds 8.
	KT_EXPECT(!pci_bus_read_dev_vendor_id(root.bus(), PCI_DEVFN(2, 0), &l, 8));
	KT_EXPECT_EQ(fns[1].id_reads, 5);
	fns[1].id_reads = 0;
	KT_EXPECT(!pci_bus_read_dev_vendor_id(root.bus(), PCI_DEVFN(2, 0), &l, 0));
	KT_EXPECT_EQ(fns[1].id_reads, 1);
	// Nothing at all answers at an empty slot.
	KT_EXPECT(!pci_bus_read_dev_vendor_id(root.bus(), PCI_DEVFN(9, 0), &l, 60000));
}

// An unknown header type drops the function; a bridge class on a normal
// header keeps it unclassified with no BARs; a bridge header with a
// non-bridge class likewise.
KTEST(pci_scan, header_types_refused_or_mismatched)
{
	reset_fns();
	add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x020000, 0x05);
	set_bar(add_fn(1, NO_PARENT, PCI_DEVFN(2, 0), 0x060400, 0), 0, 0x80000000, 0x1000, 0);
	add_fn(2, NO_PARENT, PCI_DEVFN(3, 0), 0x020000, 1);
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	KT_EXPECT(slot_of(0, PCI_DEVFN(1, 0)) == nullptr);
	struct pci_dev *normal = slot_of(0, PCI_DEVFN(2, 0));
	KT_ASSERT(normal != nullptr);
	KT_EXPECT_EQ(normal->class_, 0u);
	KT_EXPECT_EQ(normal->resource[0].flags, 0ul);
	struct pci_dev *bridge = slot_of(0, PCI_DEVFN(3, 0));
	KT_ASSERT(bridge != nullptr);
	KT_EXPECT_EQ(bridge->class_, 0u);
}

// BAR sizing: a 64-bit prefetchable BAR takes two registers, BARs that
// size to nothing are empty, read-only BARs count only when programmed to
// all ones, an I/O BAR is masked to 16 bits, a ROM keeps its enable bit,
// and decoding is off while the BARs are written.
KTEST(pci_scan, bars_are_sized)
{
	reset_fns();
	fake_fn &f = add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x020000, 0);
	set_bar(f, 0, 0x00000000, 0x100000, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH);
	put(f, PCI_BASE_ADDRESS_1, 4, 0x1); // upper half: 0x1_0000_0000
	set_bar(f, 2, 0x80001000, 0x1000, 0);
	set_bar(f, 3, 0, 0, 0); // sizes to nothing
	f.bar_readonly[4] = true;
	put(f, PCI_BASE_ADDRESS_4, 4, 0xfe000000);
	set_bar(f, 5, 0xc000, 16, PCI_BASE_ADDRESS_SPACE_IO);
	set_bar(f, 6, 0x80010000 | PCI_ROM_ADDRESS_ENABLE, 0x10000, 0);
	fake_fn &g = add_fn(1, NO_PARENT, PCI_DEVFN(2, 0), 0x020000, 0);
	g.bar_readonly[0] = true;
	put(g, PCI_BASE_ADDRESS_0, 4, 0x00001000);
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *dev = slot_of(0, PCI_DEVFN(1, 0));
	KT_ASSERT(dev != nullptr);
	const struct resource *r = dev->resource;
	KT_EXPECT_EQ(r[0].start, 0x100000000ull);
	KT_EXPECT_EQ(r[0].end, 0x1000fffffull);
	KT_EXPECT(r[0].flags & RESF_MEM_64);
	KT_EXPECT(r[0].flags & RESF_PREFETCH);
	KT_EXPECT_EQ(r[1].flags, 0ul);
	KT_EXPECT_EQ(r[2].start, 0x80001000ull);
	KT_EXPECT_EQ(r[2].end, 0x80001fffull);
	KT_EXPECT_EQ(r[2].flags, RESF_MEM | RESF_SIZEALIGN);
	KT_EXPECT_EQ(r[3].flags, 0ul);
	KT_EXPECT_EQ(r[4].start, 0xfe000000ull);
	KT_EXPECT_EQ(r[4].end - r[4].start + 1, 32ull << 20);
	KT_EXPECT_EQ(r[5].start, 0xc000ull);
	KT_EXPECT_EQ(r[5].end, 0xc00full);
	KT_EXPECT_EQ(r[5].flags, RESF_IO | PCI_BASE_ADDRESS_SPACE_IO | RESF_SIZEALIGN);
	KT_EXPECT_EQ(r[PCI_ROM_RESOURCE].start, 0x80010000ull);
	KT_EXPECT_EQ(r[PCI_ROM_RESOURCE].end, 0x8001ffffull);
	KT_EXPECT(r[PCI_ROM_RESOURCE].flags & RESF_READONLY);
	KT_EXPECT(r[PCI_ROM_RESOURCE].flags & PCI_ROM_ADDRESS_ENABLE);
	KT_EXPECT_EQ(dev->rom_base_reg, PCI_ROM_ADDRESS);
	// Decoding was off while BARs were written, and is back.
	KT_EXPECT_EQ(fns[0].cmd_at_bar_write & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY), 0);
	KT_EXPECT_EQ(get(fns[0], PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
	// The BARs hold their values again.
	KT_EXPECT_EQ(get(fns[0], PCI_BASE_ADDRESS_2, 4), 0x80001000u);
	struct pci_dev *ro = slot_of(0, PCI_DEVFN(2, 0));
	KT_ASSERT(ro != nullptr);
	KT_EXPECT_EQ(ro->resource[0].flags, 0ul);
}

// A function whose decoding must stay on is sized without touching its
// command register.
KTEST(pci_scan, mmio_always_on_keeps_decoding)
{
	reset_fns();
	fake_fn &f = add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x020000, 0);
	set_bar(f, 0, 0x80004000, 0x4000, 0);
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *dev = slot_of(0, PCI_DEVFN(1, 0));
	KT_ASSERT(dev != nullptr);
	dev->mmio_always_on = 1;
	fns[0].cmd_writes = 0;
	struct resource res = {};
	KT_EXPECT_EQ(__pci_read_base(dev, pci_bar_unknown, &res, PCI_BASE_ADDRESS_0), 0);
	KT_EXPECT_EQ(fns[0].cmd_writes, 0);
	KT_EXPECT_EQ(fns[0].cmd_at_bar_write & PCI_COMMAND_MEMORY, PCI_COMMAND_MEMORY);
	KT_EXPECT_EQ(res.start, 0x80004000ull);
	KT_EXPECT_EQ(res.end, 0x80007fffull);
	dev->mmio_always_on = 0;
	KT_EXPECT_EQ(__pci_read_base(dev, pci_bar_unknown, &res, PCI_BASE_ADDRESS_0), 0);
	KT_EXPECT_EQ(fns[0].cmd_writes, 2);
	KT_EXPECT_EQ(fns[0].cmd_at_bar_write & PCI_COMMAND_MEMORY, 0);
}

// A BAR value the processor cannot reach through the root's windows is
// kept as a size, unset, for assignment.
KTEST(pci_scan, unreachable_bar_is_left_unset)
{
	reset_fns();
	// With a memory offset of 0x80000000 the bus address 0x1000 is the
	// processor's 0x80001000, and bus address 0x80001000 is reached by no
	// processor address (0x80001000 itself is bus address 0x1000).
	set_bar(add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x020000, 0), 0, 0x00001000, 0x1000, 0);
	set_bar(add_fn(1, NO_PARENT, PCI_DEVFN(2, 0), 0x020000, 0), 0, 0x80001000, 0x1000, 0);
	FakeRoot root(0x80000000);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *in = slot_of(0, PCI_DEVFN(1, 0));
	struct pci_dev *out = slot_of(0, PCI_DEVFN(2, 0));
	KT_ASSERT(in != nullptr && out != nullptr);
	KT_EXPECT_EQ(in->resource[0].start, 0x80001000ull);
	KT_EXPECT(!(in->resource[0].flags & RESF_UNSET));
	struct pci_bus_region region;
	pcibios_resource_to_bus(root.bus(), &region, &in->resource[0]);
	KT_EXPECT_EQ(region.start, 0x1000ull);
	KT_EXPECT_EQ(region.end, 0x1fffull);
	KT_EXPECT(out->resource[0].flags & RESF_UNSET);
	KT_EXPECT_EQ(out->resource[0].start, 0ull);
	KT_EXPECT_EQ(out->resource[0].end, 0xfffull);
}

// Extended space is believed only when it differs from the basic space;
// a host bridge is asked even without PCI Express.
KTEST(pci_scan, extended_space_that_mirrors_is_none)
{
	reset_fns();
	fake_fn &mirror = add_fn(0, NO_PARENT, PCI_DEVFN(0, 0), 0x060000, 0);
	mirror.ext = true;
	for (int pos = 256; pos < 4096; pos += 256)
		memcpy(&mirror.cfg.bytes[pos], mirror.cfg.bytes, 4);
	fake_fn &real = add_fn(1, NO_PARENT, PCI_DEVFN(1, 0), 0x060000, 0);
	real.ext = true;
	memcpy(&real.cfg.bytes[256], real.cfg.bytes, 4);
	put(real, 0x300, 4, 0x12345678);
	add_fn(2, NO_PARENT, PCI_DEVFN(2, 0), 0x060000, 0);
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	KT_EXPECT_EQ(slot_of(0, PCI_DEVFN(0, 0))->cfg_size, 256);
	KT_EXPECT_EQ(slot_of(0, PCI_DEVFN(1, 0))->cfg_size, 4096);
	KT_EXPECT_EQ(slot_of(0, PCI_DEVFN(2, 0))->cfg_size, 256);
}

// An IDE controller's channels in compatibility mode get the legacy
// ports as fixed resources; native channels keep their BARs. The ports are
// I/O addresses even where the BAR they replace decoded memory through a
// window with an offset.
KTEST(pci_scan, legacy_ide_channels_get_fixed_ports)
{
	reset_fns();
	set_bar(add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x01018a, 0), 0, 0x00001000, 0x1000, 0);
	add_fn(1, NO_PARENT, PCI_DEVFN(2, 0), 0x01018f, 0);
	FakeRoot root(0x80000000);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *legacy = slot_of(0, PCI_DEVFN(1, 0));
	KT_ASSERT(legacy != nullptr);
	const struct {
		int index;
		resource_size_t start, end;
	} want[] = {{0, 0x1f0, 0x1f7}, {1, 0x3f6, 0x3f6}, {2, 0x170, 0x177}, {3, 0x376, 0x376}};
	for (const auto &w : want) {
		KT_EXPECT_EQ(legacy->resource[w.index].start, w.start);
		KT_EXPECT_EQ(legacy->resource[w.index].end, w.end);
		KT_EXPECT_EQ(legacy->resource[w.index].flags, RESF_IO | RESF_PCI_FIXED);
	}
	struct pci_dev *native = slot_of(0, PCI_DEVFN(2, 0));
	KT_ASSERT(native != nullptr);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(native->resource[i].flags, 0ul);
}

// A slot's further functions are scanned only when function 0 is
// multi-function; every function found is multi-function then.
KTEST(pci_scan, functions_of_a_slot)
{
	reset_fns();
	add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x020000, PCI_HEADER_TYPE_MULTIFUNCTION);
	add_fn(1, NO_PARENT, PCI_DEVFN(1, 3), 0x020000, 0);
	add_fn(2, NO_PARENT, PCI_DEVFN(2, 0), 0x020000, 0);
	add_fn(3, NO_PARENT, PCI_DEVFN(2, 1), 0x020000, 0);
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	KT_EXPECT_EQ(pci_scan_slot(root.bus(), PCI_DEVFN(1, 0)), 2);
	KT_EXPECT_EQ(pci_scan_slot(root.bus(), PCI_DEVFN(2, 0)), 1);
	KT_EXPECT(slot_of(0, PCI_DEVFN(1, 3))->multifunction);
	KT_EXPECT(slot_of(0, PCI_DEVFN(2, 1)) == nullptr);
	// A second scan finds nothing new and duplicates nothing.
	struct pci_dev *first = slot_of(0, PCI_DEVFN(1, 0));
	KT_EXPECT(pci_scan_single_device(root.bus(), PCI_DEVFN(1, 0)) == first);
	KT_EXPECT_STREQ(dev_name(&first->dev), "007e:00:01.0");
}

namespace {

// The hierarchy of the bridge tests: on bus 0, an unnumbered bridge at
// 01.0 with an endpoint behind it; a firmware-numbered bridge at 02.0
// ([bus 05-06]) with a bridge at 05:00.0 ([bus 06-06], primary hard wired
// to 0) and an endpoint at 06:00.0; a bridge at 03.0 whose numbers
// cannot be right; a CardBus bridge at 04.0.
enum : int { B1, E1, B2, B2B, E2, B3, E3, CB };

void build_hierarchy()
{
	reset_fns();
	fake_fn &b1 = add_fn(B1, NO_PARENT, PCI_DEVFN(1, 0), 0x060400, 1);
	put(b1, PCI_BRIDGE_CONTROL, 2, PCI_BRIDGE_CTL_MASTER_ABORT | PCI_BRIDGE_CTL_SERR);
	// Its I/O window closed: base 0xf000 above limit 0x0fff (both 0 would
	// read as the open window 0x0000-0x0fff).
	b1.cfg.bytes[PCI_IO_BASE] = 0xf0;
	b1.cfg.bytes[PCI_IO_LIMIT] = 0x00;
	set_bar(add_fn(E1, B1, PCI_DEVFN(0, 0), 0x020000, 0), 0, 0x80100000, 0x1000, 0);
	fake_fn &b2 = add_fn(B2, NO_PARENT, PCI_DEVFN(2, 0), 0x060400, 1);
	set_buses(b2, 0, 5, 6);
	// Windows: I/O 0x2000-0x2fff, memory 0x80200000-0x803fffff,
	// 64-bit prefetchable 0x1_0000_0000-0x1_000f_ffff.
	b2.cfg.bytes[PCI_IO_BASE] = 0x20;
	b2.cfg.bytes[PCI_IO_LIMIT] = 0x20;
	put(b2, PCI_MEMORY_BASE, 2, 0x8020);
	put(b2, PCI_MEMORY_LIMIT, 2, 0x8030);
	put(b2, PCI_PREF_MEMORY_BASE, 2, 0x0001);
	put(b2, PCI_PREF_MEMORY_LIMIT, 2, 0x0001);
	put(b2, PCI_PREF_BASE_UPPER32, 4, 1);
	put(b2, PCI_PREF_LIMIT_UPPER32, 4, 1);
	fake_fn &b2b = add_fn(B2B, B2, PCI_DEVFN(0, 0), 0x060400, 1);
	set_buses(b2b, 0, 6, 6);
	add_fn(E2, B2B, PCI_DEVFN(0, 0), 0x020000, 0);
	fake_fn &b3 = add_fn(B3, NO_PARENT, PCI_DEVFN(3, 0), 0x060400, 1);
	set_buses(b3, 0, 0, 3); // secondary not above the bus: invalid
	add_fn(E3, B3, PCI_DEVFN(0, 0), 0x020000, 0);
	add_fn(CB, NO_PARENT, PCI_DEVFN(4, 0), 0x060700, 2);
}

} // namespace

// Firmware's numbers are kept in pass 0, the others numbered above them
// in pass 1; bridge control is restored; names follow the numbers; a
// CardBus bridge gets its latency timer and three spare numbers.
KTEST(pci_scan, bridges_are_numbered_in_two_passes)
{
	build_hierarchy();
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	const unsigned int max = root.scan();
	// 5-6 from firmware; 7 for 01.0, 8 for 03.0, 9 (+3 spares) for 04.0.
	KT_EXPECT_EQ(max, 12u);
	KT_EXPECT_EQ(get(fns[B1], PCI_PRIMARY_BUS, 4) & 0xffffff, 0x070700u);
	KT_EXPECT_EQ(get(fns[B1], PCI_BRIDGE_CONTROL, 2), static_cast<u32>(PCI_BRIDGE_CTL_MASTER_ABORT | PCI_BRIDGE_CTL_SERR));
	KT_EXPECT_EQ(get(fns[B2], PCI_PRIMARY_BUS, 4) & 0xffffff, 0x060500u);
	KT_EXPECT_EQ(get(fns[B3], PCI_PRIMARY_BUS, 4) & 0xffffff, 0x080800u);
	KT_EXPECT_EQ(get(fns[CB], PCI_CB_PRIMARY_BUS, 4), 0xb00c0900u);

	struct pci_dev *e1 = slot_of(7, PCI_DEVFN(0, 0));
	KT_ASSERT(e1 != nullptr);
	KT_EXPECT_STREQ(dev_name(&e1->dev), "007e:07:00.0");
	KT_EXPECT(e1->bus->self == slot_of(0, PCI_DEVFN(1, 0)));
	KT_EXPECT_STREQ(e1->bus->name, "PCI Bus 007e:07");
	KT_EXPECT_EQ(e1->bus->busn_res.start, 7ull);
	KT_EXPECT_EQ(e1->bus->busn_res.end, 7ull);
	KT_EXPECT_EQ(e1->bus->primary, 0);
	KT_EXPECT(e1->bus->bridge_ctl & PCI_BRIDGE_CTL_MASTER_ABORT);
	// The primary number hard wired to 0 is taken as the bus's own.
	struct pci_dev *e2 = slot_of(6, PCI_DEVFN(0, 0));
	KT_ASSERT(e2 != nullptr);
	KT_EXPECT_EQ(e2->bus->primary, 5);
	KT_EXPECT_EQ(e2->bus->parent->number, 5);
	KT_EXPECT_EQ(e2->bus->parent->busn_res.end, 6ull);
	KT_EXPECT(slot_of(8, PCI_DEVFN(0, 0)) != nullptr);
	struct pci_bus *cardbus = pci_find_bus(FAKE_DOMAIN, 9);
	KT_ASSERT(cardbus != nullptr);
	KT_EXPECT_STREQ(cardbus->name, "PCI CardBus 007e:09");
	KT_EXPECT_EQ(cardbus->busn_res.end, 12ull);
	// Only the domain asked for is searched.
	KT_EXPECT(pci_find_bus(FAKE_DOMAIN + 1, 7) == nullptr);
	KT_EXPECT(pci_find_bus(FAKE_DOMAIN, 13) == nullptr);
}

// A bridge's windows are read from its registers into resources 13..15,
// which its bus forwards.
KTEST(pci_scan, bridge_windows_are_read)
{
	build_hierarchy();
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_bus *bus = pci_find_bus(FAKE_DOMAIN, 5);
	KT_ASSERT(bus != nullptr);
	pci_read_bridge_bases(bus);
	struct pci_dev *b2 = bus->self;
	KT_EXPECT(bus->resource[0] == &b2->resource[PCI_BRIDGE_RESOURCES]);
	const struct resource *io = &b2->resource[PCI_BRIDGE_RESOURCES];
	const struct resource *mem = &b2->resource[PCI_BRIDGE_RESOURCES + 1];
	const struct resource *pref = &b2->resource[PCI_BRIDGE_RESOURCES + 2];
	KT_EXPECT_EQ(io->start, 0x2000ull);
	KT_EXPECT_EQ(io->end, 0x2fffull);
	KT_EXPECT_EQ(io->flags, RESF_IO);
	KT_EXPECT_EQ(mem->start, 0x80200000ull);
	KT_EXPECT_EQ(mem->end, 0x803fffffull);
	KT_EXPECT_EQ(pref->start, 0x100000000ull);
	KT_EXPECT_EQ(pref->end, 0x1000fffffull);
	KT_EXPECT_EQ(pref->flags, RESF_MEM | RESF_PREFETCH | RESF_MEM_64 | PCI_PREF_RANGE_TYPE_64);
	// A closed window stays empty.
	KT_EXPECT_EQ(slot_of(0, PCI_DEVFN(1, 0))->resource[PCI_BRIDGE_RESOURCES].flags, 0ul);
	// A window wider than the root's is clipped to it.
	struct resource *wide = &b2->resource[PCI_BRIDGE_RESOURCES + 1];
	wide->start = 0xe0000000;
	wide->end = 0xf0ffffff;
	KT_EXPECT(pci_bus_clip_resource(b2, PCI_BRIDGE_RESOURCES + 1));
	KT_EXPECT_EQ(wide->start, 0xe0000000ull);
	KT_EXPECT_EQ(wide->end, 0xefffffffull);
	KT_EXPECT(!pci_bus_clip_resource(b2, PCI_BRIDGE_RESOURCES + 1));
}

namespace {

struct walk_log {
	int count;
	char names[16][16];
};

int log_device(struct pci_dev *dev, void *data)
{
	auto *log = static_cast<walk_log *>(data);
	if (log->count < 16)
		strlcpy(log->names[log->count], dev_name(&dev->dev), sizeof(log->names[0]));
	log->count++;
	return 0;
}

} // namespace

// Adding offers every function to drivers once; the walk visits a bridge
// before the functions behind it; removal unregisters a subtree and a
// rescan finds it again, adding only what is new.
KTEST(pci_scan, add_walk_remove_and_rescan)
{
	build_hierarchy();
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *e1 = slot_of(7, PCI_DEVFN(0, 0));
	KT_ASSERT(e1 != nullptr);
	KT_EXPECT(!e1->match_driver);
	KT_EXPECT(!e1->is_added);
	final_fixups = 0;
	pci_bus_add_devices(root.bus());
	KT_EXPECT_EQ(final_fixups, 8);
	KT_EXPECT(e1->match_driver);
	KT_EXPECT(e1->is_added);
	pci_bus_add_devices(root.bus());
	KT_EXPECT_EQ(final_fixups, 8);

	walk_log log = {};
	pci_walk_bus(root.bus(), log_device, &log);
	KT_ASSERT_EQ(log.count, 8);
	const char *const order[] = {"007e:00:01.0", "007e:07:00.0", "007e:00:02.0", "007e:05:00.0",
				     "007e:06:00.0", "007e:00:03.0", "007e:08:00.0", "007e:00:04.0"};
	for (int i = 0; i < 8; i++)
		KT_EXPECT_STREQ(log.names[i], order[i]);

	// Removing the bridge at 02.0 takes buses 5 and 6 with it.
	pci_stop_and_remove_bus_device_locked(slot_of(0, PCI_DEVFN(2, 0)));
	KT_EXPECT(slot_of(0, PCI_DEVFN(2, 0)) == nullptr);
	KT_EXPECT(slot_of(6, PCI_DEVFN(0, 0)) == nullptr);
	KT_EXPECT(pci_find_bus(FAKE_DOMAIN, 5) == nullptr);
	KT_EXPECT(pci_find_bus(FAKE_DOMAIN, 6) == nullptr);
	pci_stop_and_remove_bus_device_locked(e1);
	KT_EXPECT(slot_of(7, PCI_DEVFN(0, 0)) == nullptr);

	final_fixups = 0;
	{
		MutexGuard guard(pci_rescan_remove_lock);
		pci_rescan_bus(root.bus());
	}
	// 07:00.0 again, and 02.0 with its two buses: four new functions.
	KT_EXPECT_EQ(final_fixups, 4);
	e1 = slot_of(7, PCI_DEVFN(0, 0));
	KT_ASSERT(e1 != nullptr);
	KT_EXPECT(e1->is_added);
	struct pci_dev *e2 = slot_of(6, PCI_DEVFN(0, 0));
	KT_ASSERT(e2 != nullptr);
	KT_EXPECT_STREQ(dev_name(&e2->dev), "007e:06:00.0");
	KT_EXPECT(pci_find_bus(FAKE_DOMAIN, 5) == e2->bus->parent);
}

namespace {

// The functions a test driver was unbound from, in order.
struct unbind_log {
	int count;
	unsigned int devfn[8];
};
constinit unbind_log unbound;

int bind_any(struct pci_dev *, const struct pci_device_id *) { return 0; }

void log_unbind(struct pci_dev *dev)
{
	if (unbound.count < 8)
		unbound.devfn[unbound.count] = dev->devfn;
	unbound.count++;
}

} // namespace

// Stopping a bridge stops the functions behind it last-first (virtual
// functions, which follow their physical function, go before it), and
// each loses its driver before it is removed.
KTEST(pci_scan, stopping_a_bus_goes_in_reverse_order)
{
	reset_fns();
	add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x060400, 1);
	add_fn(1, 0, PCI_DEVFN(0, 0), 0x020000, PCI_HEADER_TYPE_MULTIFUNCTION);
	add_fn(2, 0, PCI_DEVFN(0, 1), 0x020000, 0);
	add_fn(3, 0, PCI_DEVFN(0, 2), 0x020000, 0);
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(FAKE_VENDOR, FAKE_DEVICE + 1, 0),
					    PCI_DEVICE_DATA(FAKE_VENDOR, FAKE_DEVICE + 2, 0),
					    PCI_DEVICE_DATA(FAKE_VENDOR, FAKE_DEVICE + 3, 0), PCI_DEVICE_ID_END()};
	struct pci_driver drv{};
	drv.name = "ktpci_scan_order";
	drv.id_table = ids;
	drv.probe = bind_any;
	drv.remove = log_unbind;
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	unbound = {};
	{
		FakeRoot root;
		KT_ASSERT(root.bus() != nullptr);
		root.scan();
		pci_bus_add_devices(root.bus());
		struct pci_dev *fn2 = slot_of(1, PCI_DEVFN(0, 2));
		KT_ASSERT(fn2 != nullptr);
		KT_EXPECT(fn2->driver == &drv);
		pci_stop_and_remove_bus_device_locked(slot_of(0, PCI_DEVFN(1, 0)));
		KT_EXPECT(pci_find_bus(FAKE_DOMAIN, 1) == nullptr);
	}
	KT_ASSERT_EQ(unbound.count, 3);
	KT_EXPECT_EQ(unbound.devfn[0], PCI_DEVFN(0, 2));
	KT_EXPECT_EQ(unbound.devfn[1], PCI_DEVFN(0, 1));
	KT_EXPECT_EQ(unbound.devfn[2], PCI_DEVFN(0, 0));
}

// Searches take a reference on what they return; a table search drops
// its own.
KTEST(pci_scan, searches_find_functions_and_buses)
{
	build_hierarchy();
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	pci_bus_add_devices(root.bus());
	struct pci_dev *e1 = pci_get_domain_bus_and_slot(FAKE_DOMAIN, 7, PCI_DEVFN(0, 0));
	KT_ASSERT(e1 != nullptr);
	const int refs = atomic_read(&e1->dev.kobj.kref.refcount);
	struct pci_dev *again = pci_get_slot(e1->bus, PCI_DEVFN(0, 0));
	KT_EXPECT(again == e1);
	KT_EXPECT_EQ(atomic_read(&e1->dev.kobj.kref.refcount), refs + 1);
	pci_dev_put(again);
	pci_dev_put(e1);
	KT_EXPECT(pci_get_slot(e1->bus, PCI_DEVFN(1, 0)) == nullptr);
	const struct pci_device_id present[] = {PCI_DEVICE_DATA(FAKE_VENDOR, FAKE_DEVICE + E2, 0), PCI_DEVICE_ID_END()};
	const struct pci_device_id absent[] = {PCI_DEVICE_DATA(FAKE_VENDOR, 0x1, 0), PCI_DEVICE_ID_END()};
	KT_EXPECT_EQ(pci_dev_present(present), 1);
	KT_EXPECT_EQ(pci_dev_present(absent), 0);
	struct pci_dev *cb = pci_get_class(0x060700 << 0, nullptr);
	bool found_cardbus = false;
	for (; cb; cb = pci_get_class(0x060700, cb))
		found_cardbus |= pci_domain_nr(cb->bus) == FAKE_DOMAIN;
	KT_EXPECT(found_cardbus);
	// The root list ends; the fake root is on it.
	bool found_root = false;
	for (struct pci_bus *b = pci_find_next_bus(nullptr); b; b = pci_find_next_bus(b))
		found_root |= b == root.bus();
	KT_EXPECT(found_root);
	KT_EXPECT(!no_pci_devices());
}

// Iterating over every function visits each once and, run to the end,
// leaves every reference as it was; a class search with the full mask
// takes the programming interface into account; a bus number used in two
// domains is found in the one asked for.
KTEST(pci_scan, iteration_leaves_no_reference)
{
	reset_fns();
	add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x030000, 0);
	add_fn(1, NO_PARENT, PCI_DEVFN(2, 0), 0x030001, 0);
	add_fn(2, NO_PARENT, PCI_DEVFN(3, 0), 0x020000, 0);
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *mine[3];
	int refs[3];
	for (int i = 0; i < 3; i++) {
		mine[i] = slot_of(0, PCI_DEVFN(i + 1, 0));
		KT_ASSERT(mine[i] != nullptr);
		refs[i] = atomic_read(&mine[i]->dev.kobj.kref.refcount);
	}
	int seen[3] = {};
	for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
	     dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))
		for (int i = 0; i < 3; i++)
			seen[i] += dev == mine[i];
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(seen[i], 1);
		KT_EXPECT_EQ(atomic_read(&mine[i]->dev.kobj.kref.refcount), refs[i]);
	}
	int vga = 0;
	for (struct pci_dev *dev = pci_get_class(0x030000, nullptr); dev; dev = pci_get_class(0x030000, dev)) {
		KT_EXPECT_EQ(dev->class_, 0x030000u);
		vga += dev == mine[0];
		KT_EXPECT(dev != mine[1]);
	}
	KT_EXPECT_EQ(vga, 1);
	KT_EXPECT(pci_find_bus(FAKE_DOMAIN, 0) == root.bus());
	KT_EXPECT(pci_find_bus(0, 0) != root.bus());
}

// New ranges come from the windows that fit: 64-bit memory above 4 GiB
// when it can, never a non-prefetchable range from a prefetchable window.
KTEST(pci_scan, bus_windows_allocate_by_type)
{
	reset_fns();
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	struct resource r64 = {0, 0, "r64", RESF_MEM | RESF_MEM_64 | RESF_PREFETCH, nullptr, nullptr, nullptr};
	KT_ASSERT_EQ(pci_bus_alloc_resource(root.bus(), &r64, 0x100000, 0x100000, 0, 0, nullptr, nullptr), 0);
	KT_EXPECT(r64.start >= 0x100000000ull);
	release_resource(&r64);
	struct resource r32 = {0, 0, "r32", RESF_MEM, nullptr, nullptr, nullptr};
	KT_ASSERT_EQ(pci_bus_alloc_resource(root.bus(), &r32, 0x1000, 0x1000, 0, 0, nullptr, nullptr), 0);
	KT_EXPECT(r32.start >= 0x80000000ull && r32.end <= 0xefffffffull);
	release_resource(&r32);
	// Too big for the only non-prefetchable window.
	struct resource big = {0, 0, "big", RESF_MEM, nullptr, nullptr, nullptr};
	KT_EXPECT_EQ(pci_bus_alloc_resource(root.bus(), &big, 0x80000000ull, 0x80000000ull, 0, 0, nullptr, nullptr),
		     -ENOMEM);
	// A prefetchable 32-bit range may come from the plain window.
	struct resource pref = {0, 0, "pref", RESF_MEM | RESF_PREFETCH, nullptr, nullptr, nullptr};
	KT_ASSERT_EQ(pci_bus_alloc_resource(root.bus(), &pref, 0x1000, 0x1000, 0, 0, nullptr, nullptr), 0);
	KT_EXPECT(pref.start >= 0x80000000ull && pref.end <= 0xefffffffull);
	release_resource(&pref);
	KT_EXPECT(pci_bus_resource_n(root.bus(), 0) == nullptr);
	KT_EXPECT(pci_bus_resource_n(root.bus(), PCI_BUS_NUM_RESOURCES) == &fake_io);
	KT_EXPECT(pci_bus_resource_n(root.bus(), PCI_BUS_NUM_RESOURCES + 3) == nullptr);
}

// A window that starts at bus address 0 and lies wholly below 4 GiB has
// no part above it: a 64-bit range tried there first goes to the window
// above 4 GiB, not into the low one.
KTEST(pci_scan, window_at_zero_holds_nothing_above_4g)
{
	struct resource low = {0, 0xfffff, "low", RESF_MEM, nullptr, nullptr, nullptr};
	struct resource high = {0x100000000ull, 0x1ffffffffull, "high", RESF_MEM | RESF_MEM_64, nullptr, nullptr, nullptr};
	auto *bus = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	KT_ASSERT(bus != nullptr);
	INIT_LIST_HEAD(&bus->resources);
	bus->resource[0] = &low;
	bus->resource[1] = &high;
	struct resource r64 = {0, 0, "r64", RESF_MEM | RESF_MEM_64, nullptr, nullptr, nullptr};
	const int ret = pci_bus_alloc_resource(bus, &r64, 0x1000, 0x1000, 0, 0, nullptr, nullptr);
	const bool placed_high = r64.parent == &high;
	if (ret == 0)
		release_resource(&r64);
	kfree(bus);
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT(placed_high);
}

namespace {

struct alias_log {
	int count;
	u16 alias[8];
};

int log_alias(struct pci_dev *, u16 alias, void *data)
{
	auto *log = static_cast<alias_log *>(data);
	if (log->count < 8)
		log->alias[log->count] = alias;
	log->count++;
	return 0;
}

} // namespace

// A conventional function behind a PCI Express to PCI bridge also
// appears with the bridge's secondary bus and devfn 0; ports add nothing.
KTEST(pci_scan, dma_aliases_follow_the_bridges)
{
	build_hierarchy();
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	// Taken as a root port at 02.0 and a PCI Express to PCI bridge at
	// 05:00.0, whatever the fake capability lists say.
	struct pci_dev *port = slot_of(0, PCI_DEVFN(2, 0));
	struct pci_dev *pcie_to_pci = slot_of(5, PCI_DEVFN(0, 0));
	struct pci_dev *e2 = slot_of(6, PCI_DEVFN(0, 0));
	KT_ASSERT(port && pcie_to_pci && e2);
	port->pcie_cap = 0x40;
	port->pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4;
	pcie_to_pci->pcie_cap = 0x40;
	pcie_to_pci->pcie_flags_reg = PCI_EXP_TYPE_PCI_BRIDGE << 4;
	alias_log log = {};
	KT_EXPECT_EQ(pci_for_each_dma_alias(e2, log_alias, &log), 0);
	KT_ASSERT_EQ(log.count, 2);
	KT_EXPECT_EQ(log.alias[0], 0x0600);
	KT_EXPECT_EQ(log.alias[1], 0x0600);
	KT_EXPECT(pci_find_upstream_pcie_bridge(e2) == pcie_to_pci);
	KT_EXPECT(pci_find_upstream_pcie_bridge(pcie_to_pci) == nullptr);
	// A quirk alias comes after the function's own id; a conventional
	// bridge adds its own id.
	struct pci_dev *e1 = slot_of(7, PCI_DEVFN(0, 0));
	e1->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
	e1->dma_alias_devfn = PCI_DEVFN(3, 1);
	log = {};
	pci_for_each_dma_alias(e1, log_alias, &log);
	KT_ASSERT_EQ(log.count, 3);
	KT_EXPECT_EQ(log.alias[0], 0x0700);
	KT_EXPECT_EQ(log.alias[1], 0x0719);
	KT_EXPECT_EQ(log.alias[2], 0x0008);
	KT_EXPECT(pci_find_upstream_pcie_bridge(e1) == slot_of(0, PCI_DEVFN(1, 0)));
	port->pcie_cap = 0;
	pcie_to_pci->pcie_cap = 0;
}

// A capability list that loops ends the search; the scan goes on.
KTEST(pci_scan, looping_capability_list_ends)
{
	reset_fns();
	fake_fn &f = add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x020000, 0);
	put(f, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
	f.cfg.bytes[PCI_CAPABILITY_LIST] = 0x40;
	f.cfg.bytes[0x40] = PCI_CAP_ID_VNDR;
	f.cfg.bytes[0x41] = 0x44;
	f.cfg.bytes[0x44] = PCI_CAP_ID_VNDR;
	f.cfg.bytes[0x45] = 0x40;
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *dev = slot_of(0, PCI_DEVFN(1, 0));
	KT_ASSERT(dev != nullptr);
	KT_EXPECT_EQ(dev->pcie_cap, 0);
	KT_EXPECT_EQ(pci_find_capability(dev, PCI_CAP_ID_EXP), 0);
}

namespace {

// A PCI Express capability at 0x40 saying port type `type`.
void set_pcie(fake_fn &f, int type)
{
	put(f, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
	f.cfg.bytes[PCI_CAPABILITY_LIST] = 0x40;
	f.cfg.bytes[0x40] = PCI_CAP_ID_EXP;
	f.cfg.bytes[0x41] = 0;
	put(f, 0x40 + PCI_EXP_FLAGS, 2, static_cast<u32>(type << 4 | 2));
}

} // namespace

// With ARI forwarding on the port (its Device Capabilities 2 offer it and
// function 0 has the ARI capability) a slot's functions are those the
// Next Function Numbers chain; a number pointing backwards ends the walk,
// and the multi-function bit plays no part.
KTEST(pci_scan, ari_walk_follows_next_function_numbers)
{
	reset_fns();
	fake_fn &rp = add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x060400, 1);
	set_pcie(rp, PCI_EXP_TYPE_ROOT_PORT);
	put(rp, 0x40 + PCI_EXP_DEVCAP2, 4, PCI_EXP_DEVCAP2_ARI);
	set_buses(rp, 0, 1, 1);
	// ARI functions 0 -> 4 -> 2 (backwards: the walk ends at 4); 1 and 2
	// answer but are not on the chain.
	const struct {
		unsigned int fn;
		int next; // -1: no ARI capability
	} chain[] = {{0, 4}, {1, -1}, {2, -1}, {4, 2}};
	int index = 1;
	for (const auto &c : chain) {
		fake_fn &f = add_fn(index++, 0, c.fn, 0x020000, c.fn == 0 ? PCI_HEADER_TYPE_MULTIFUNCTION : 0);
		set_pcie(f, PCI_EXP_TYPE_ENDPOINT);
		f.ext = true;
		if (c.next >= 0) {
			put(f, 0x100, 4, PCI_EXT_CAP_ID_ARI | 1u << 16);
			put(f, 0x100 + PCI_ARI_CAP, 2, static_cast<u32>(c.next) << 8);
		}
	}
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *port = slot_of(0, PCI_DEVFN(1, 0));
	KT_ASSERT(port != nullptr);
	KT_EXPECT(port->ari_enabled);
	KT_EXPECT(slot_of(1, 0) != nullptr);
	struct pci_dev *fn4 = slot_of(1, 4);
	KT_ASSERT(fn4 != nullptr);
	KT_EXPECT(fn4->multifunction);
	KT_EXPECT(slot_of(1, 1) == nullptr);
	KT_EXPECT(slot_of(1, 2) == nullptr);
}

// A link leads to one device: below a root port devfn 8 is not even
// asked; below a downstream port only when told to scan every device.
KTEST(pci_scan, one_device_below_a_pcie_port)
{
	reset_fns();
	fake_fn &rp = add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x060400, 1);
	set_pcie(rp, PCI_EXP_TYPE_ROOT_PORT);
	set_buses(rp, 0, 1, 1);
	add_fn(1, 0, PCI_DEVFN(0, 0), 0x020000, 0);
	add_fn(2, 0, PCI_DEVFN(1, 0), 0x020000, 0);
	fake_fn &dp = add_fn(3, NO_PARENT, PCI_DEVFN(2, 0), 0x060400, 1);
	set_pcie(dp, PCI_EXP_TYPE_DOWNSTREAM);
	set_buses(dp, 0, 2, 2);
	add_fn(4, 3, PCI_DEVFN(0, 0), 0x020000, 0);
	add_fn(5, 3, PCI_DEVFN(1, 0), 0x020000, 0);
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *port = slot_of(0, PCI_DEVFN(1, 0));
	KT_ASSERT(port != nullptr);
	KT_EXPECT_EQ(port->pcie_cap, 0x40);
	KT_EXPECT_EQ(pcie_port_type(port), PCI_EXP_TYPE_ROOT_PORT);
	KT_EXPECT(slot_of(1, PCI_DEVFN(0, 0)) != nullptr);
	KT_EXPECT(slot_of(1, PCI_DEVFN(1, 0)) == nullptr);
	KT_EXPECT_EQ(fns[2].id_reads, 0);
	KT_EXPECT(slot_of(2, PCI_DEVFN(1, 0)) == nullptr);
	const int saved = pci_flags;
	pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
	struct pci_bus *below_down = pci_find_bus(FAKE_DOMAIN, 2);
	KT_ASSERT(below_down != nullptr);
	KT_EXPECT_EQ(pci_scan_slot(below_down, PCI_DEVFN(1, 0)), 1);
	KT_EXPECT_EQ(pci_scan_slot(pci_find_bus(FAKE_DOMAIN, 1), PCI_DEVFN(1, 0)), 0);
	pci_flags = saved;
	KT_EXPECT(slot_of(2, PCI_DEVFN(1, 0)) != nullptr);
}

// A root bus given no bus-number window takes [bus 00-ff] and is shrunk
// to the numbers its scan used.
KTEST(pci_scan, root_without_bus_numbers_is_shrunk)
{
	build_hierarchy();
	FakeRoot root{FakeRoot::ScanWithoutBusn{}};
	KT_ASSERT(root.bus() != nullptr);
	KT_EXPECT_EQ(root.bus()->busn_res.start, 0ull);
	KT_EXPECT_EQ(root.bus()->busn_res.end, 12ull);
	KT_EXPECT(root.bus()->busn_res.parent != nullptr);
	// Added to drivers by the same call.
	KT_EXPECT(slot_of(7, PCI_DEVFN(0, 0))->is_added);
}

// The safe payload policy gives every function below a port the largest
// size all support, and the smallest below a hot-plug port that is no
// root port (cards added later could not take more).
KTEST(pci_scan, payload_size_policy)
{
	reset_fns();
	fake_fn &dp = add_fn(0, NO_PARENT, PCI_DEVFN(1, 0), 0x060400, 1);
	set_pcie(dp, PCI_EXP_TYPE_DOWNSTREAM);
	set_buses(dp, 0, 1, 1);
	fake_fn &ep = add_fn(1, 0, PCI_DEVFN(0, 0), 0x020000, PCI_HEADER_TYPE_MULTIFUNCTION);
	set_pcie(ep, PCI_EXP_TYPE_ENDPOINT);
	fake_fn &ep2 = add_fn(2, 0, PCI_DEVFN(0, 1), 0x020000, 0);
	set_pcie(ep2, PCI_EXP_TYPE_ENDPOINT);
	// Supported: 512 bytes at the port and the first function, 256 at
	// the second; all set to 256 now.
	fake_fn *const all[] = {&dp, &ep, &ep2};
	for (fake_fn *f : all) {
		put(*f, 0x40 + PCI_EXP_DEVCAP, 4, f == &ep2 ? 1 : 2);
		put(*f, 0x40 + PCI_EXP_DEVCTL, 2, 1 << 5);
	}
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_bus *bus = pci_find_bus(FAKE_DOMAIN, 1);
	KT_ASSERT(bus != nullptr);
	const enum pcie_bus_config_types saved = pcie_bus_config;
	pcie_bus_config = PCIE_BUS_SAFE;
	pcie_bus_configure_settings(bus);
	auto payload = [](const fake_fn &f) { return 128u << ((get(f, 0x40 + PCI_EXP_DEVCTL, 2) >> 5) & 7); };
	KT_EXPECT_EQ(payload(dp), 256u);
	KT_EXPECT_EQ(payload(ep), 256u);
	KT_EXPECT_EQ(payload(ep2), 256u);
	// The port becomes a hot-plug slot: 128 bytes for all.
	put(dp, 0x40 + PCI_EXP_FLAGS, 2, PCI_EXP_TYPE_DOWNSTREAM << 4 | PCI_EXP_FLAGS_SLOT | 2);
	bus->self->is_hotplug_bridge = 1;
	pcie_bus_configure_settings(bus);
	KT_EXPECT_EQ(payload(dp), 128u);
	KT_EXPECT_EQ(payload(ep), 128u);
	KT_EXPECT_EQ(payload(ep2), 128u);
	pcie_bus_config = saved;
}

// With the platform numbering every bus itself ("pci=assign-busses"),
// firmware's numbers are not kept: every bridge is numbered depth first.
KTEST(pci_scan, assign_all_busses_renumbers_every_bridge)
{
	build_hierarchy();
	const unsigned int saved = pci_probe;
	pci_probe |= PCI_ASSIGN_ALL_BUSSES;
	FakeRoot root;
	KT_ASSERT(root.bus() != nullptr);
	const unsigned int max = root.scan();
	pci_probe = saved;
	KT_EXPECT_EQ(max, 8u);
	KT_EXPECT_EQ(get(fns[B1], PCI_PRIMARY_BUS, 4) & 0xffffff, 0x010100u);
	KT_EXPECT_EQ(get(fns[B2], PCI_PRIMARY_BUS, 4) & 0xffffff, 0x030200u);
	KT_EXPECT_EQ(get(fns[B2B], PCI_PRIMARY_BUS, 4) & 0xffffff, 0x030302u);
	KT_EXPECT_EQ(get(fns[B3], PCI_PRIMARY_BUS, 4) & 0xffffff, 0x040400u);
	KT_EXPECT_EQ(get(fns[CB], PCI_CB_PRIMARY_BUS, 4), 0xb0080500u);
	KT_EXPECT(slot_of(3, PCI_DEVFN(0, 0)) != nullptr);
	KT_EXPECT(pci_find_bus(FAKE_DOMAIN, 6) == nullptr);
}
