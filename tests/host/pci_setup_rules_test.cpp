// PCI resource decisions: the platform's and the core's "pci=" keywords,
// the "resource_alignment" list grammar, the alignment of new ranges,
// bridge window sizes, alignment and register values, and the host
// bridge windows firmware gives.
#include <gtest/gtest.h>

#include <varno/pci_setup_rules.h>

#include <string>

using namespace pci_setup_rules;

namespace {

PlatformSettings defaults() { return PlatformSettings{0xf, BF_SORT_DEFAULT, 0xfff8, -1, 0, 0, 0, 0, 0}; }

TEST(PciPlatformKeyword, EveryKeyword)
{
	struct row {
		const char *kw;
		u32 probe;
	};
	const row probe_rows[] = {
		{"off", 0},			 {"conf1", 0x402},	    {"conf2", 0x404},	   {"nommconf", 0x7},
		{"check_enable_amd_mmconf", 0x2000f}, {"noearly", 0x1f},	    {"usepirqmask", 0x80f},
		{"rom", 0x100f},		 {"norom", 0x8000f},	    {"nobar", 0x20000f},   {"assign-busses", 0x400f},
		{"use_crs", 0x1000f},		 {"nocrs", 0x10000f},	    {"skip_isa_align", 0x800f},
	};
	for (const row &r : probe_rows) {
		PlatformSettings s = defaults();
		EXPECT_TRUE(platform_keyword(r.kw, s)) << r.kw;
		EXPECT_EQ(s.probe, r.probe) << r.kw;
	}
	PlatformSettings s = defaults();
	EXPECT_TRUE(platform_keyword("bfsort", s));
	EXPECT_EQ(s.bf_sort, FORCE_BF);
	EXPECT_TRUE(platform_keyword("nobfsort", s));
	EXPECT_EQ(s.bf_sort, FORCE_NOBF);
	EXPECT_TRUE(platform_keyword("noacpi", s));
	EXPECT_EQ(s.acpi_noirq, 1);
	EXPECT_TRUE(platform_keyword("earlydump", s));
	EXPECT_EQ(s.early_dump, 1);
	EXPECT_TRUE(platform_keyword("routeirq", s));
	EXPECT_EQ(s.routeirq, 1);
	EXPECT_TRUE(platform_keyword("noioapicquirk", s));
	EXPECT_EQ(s.noioapicquirk, 1);
	EXPECT_TRUE(platform_keyword("noioapicreroute", s));
	EXPECT_EQ(s.noioapicreroute, 1);
	EXPECT_TRUE(platform_keyword("ioapicreroute", s));
	EXPECT_EQ(s.noioapicreroute, 0);
	s.noioapicreroute = -1;
	EXPECT_TRUE(platform_keyword("noioapicreroute", s));
	EXPECT_EQ(s.noioapicreroute, -1);
	EXPECT_EQ(s.probe, 0xfu);
}

TEST(PciPlatformKeyword, NumbersInEveryBase)
{
	struct row {
		const char *kw;
		unsigned int irq_mask;
		int last_bus;
	};
	const row rows[] = {
		{"irqmask=0xdef8", 0xdef8, -1}, {"irqmask=010", 8, -1}, {"irqmask=12", 12, -1},
		{"lastbus=3", 0xfff8, 3},	{"lastbus=0x10", 0xfff8, 16}, {"lastbus=017", 0xfff8, 15},
	};
	for (const row &r : rows) {
		PlatformSettings s = defaults();
		EXPECT_TRUE(platform_keyword(r.kw, s)) << r.kw;
		EXPECT_EQ(s.irq_mask, r.irq_mask) << r.kw;
		EXPECT_EQ(s.last_bus, r.last_bus) << r.kw;
	}
}

TEST(PciPlatformKeyword, WholeWordsOnly)
{
	for (const char *kw : {"roms", "conf", "nobars", "offline", "use_crs2", "realloc", "nomsi", ""}) {
		PlatformSettings s = defaults();
		EXPECT_FALSE(platform_keyword(kw, s)) << kw;
		EXPECT_EQ(s.probe, 0xfu) << kw;
	}
}

TEST(PciPlatformKeyword, Conf1ThenNommconfLeavesOnlyType1Unchecked)
{
	PlatformSettings s = defaults();
	EXPECT_TRUE(platform_keyword("conf1", s));
	EXPECT_TRUE(platform_keyword("nommconf", s));
	EXPECT_EQ(s.probe, 0x402u);
}

TEST(PciCoreKeyword, Table)
{
	struct row {
		const char *piece;
		CoreKeyword keyword;
		const char *value;
	};
	const row rows[] = {
		{"nomsi", CoreKeyword::nomsi, ""},
		{"nomsix", CoreKeyword::unknown, "nomsix"},
		{"noaer", CoreKeyword::noaer, ""},
		{"realloc", CoreKeyword::realloc, "on"},
		{"realloc=on", CoreKeyword::realloc, "on"},
		{"realloc=off", CoreKeyword::realloc, "off"},
		{"nodomains", CoreKeyword::nodomains, ""},
		{"noari", CoreKeyword::noari, ""},
		{"cbiosize=1K", CoreKeyword::cbiosize, "1K"},
		{"cbmemsize=128M", CoreKeyword::cbmemsize, "128M"},
		{"resource_alignment=12@00:03.0", CoreKeyword::resource_alignment, "12@00:03.0"},
		{"ecrc=on", CoreKeyword::ecrc, "on"},
		{"hpiosize=4K", CoreKeyword::hpiosize, "4K"},
		{"hpmemsize=8M", CoreKeyword::hpmemsize, "8M"},
		{"pcie_bus_tune_off", CoreKeyword::bus_tune_off, ""},
		{"pcie_bus_safe", CoreKeyword::bus_safe, ""},
		{"pcie_bus_perf", CoreKeyword::bus_perf, ""},
		{"pcie_bus_peer2peer", CoreKeyword::bus_peer2peer, ""},
		{"pcie_scan_all", CoreKeyword::scan_all, ""},
		{"bogus", CoreKeyword::unknown, "bogus"},
	};
	for (const row &r : rows) {
		const CoreMatch m = core_keyword(r.piece);
		EXPECT_EQ(m.keyword, r.keyword) << r.piece;
		EXPECT_EQ(std::string(m.value), r.value) << r.piece;
	}
}

TEST(PciCoreKeyword, ReallocBareAndOnAgree)
{
	EXPECT_EQ(realloc_option(core_keyword("realloc").value, REALLOC_UNDEFINED), REALLOC_USER_ENABLED);
	EXPECT_EQ(realloc_option(core_keyword("realloc=on").value, REALLOC_UNDEFINED), REALLOC_USER_ENABLED);
	EXPECT_EQ(realloc_option("off", REALLOC_UNDEFINED), REALLOC_USER_DISABLED);
	EXPECT_EQ(realloc_option("maybe", REALLOC_AUTO_ENABLED), REALLOC_AUTO_ENABLED);
	EXPECT_EQ(realloc_option("onx", REALLOC_UNDEFINED), REALLOC_UNDEFINED);
	EXPECT_TRUE(realloc_enabled(REALLOC_USER_ENABLED));
	EXPECT_TRUE(realloc_enabled(REALLOC_AUTO_ENABLED));
	EXPECT_FALSE(realloc_enabled(REALLOC_UNDEFINED));
	EXPECT_FALSE(realloc_enabled(REALLOC_AUTO_DISABLED));
}

TEST(PciAlignmentList, Grammar)
{
	struct row {
		const char *text;
		unsigned int domain, bus, slot, func;
		bool found;
		u64 align;
		bool error;
		unsigned long error_at;
	};
	const char *two = "12@00:1f.2;0000:02:00.0";
	const row rows[] = {
		{two, 0, 0, 0x1f, 2, true, 4096, false, 0},
		{two, 0, 2, 0, 0, true, 4096, false, 0},
		{two, 0, 2, 0, 1, false, 0, false, 0},
		{"20@0001:03:04.5", 1, 3, 4, 5, true, 1u << 20, false, 0},
		{"20@0001:03:04.5", 0, 3, 4, 5, false, 0, false, 0},
		{"00:03.0,16@00:04.0", 0, 0, 4, 0, true, 0x10000, false, 0},
		{"12@00:03.0\n", 0, 0, 3, 0, true, 4096, false, 0},
		{"12@00:03.0\n;00:04.0", 0, 0, 4, 0, false, 0, false, 0},
		{"xyz;00:04.0", 0, 0, 4, 0, false, 0, true, 0},
		{"00:03.0;bad;00:04.0", 0, 0, 4, 0, false, 0, true, 8},
		{"00:03.0;bad;00:04.0", 0, 0, 3, 0, true, 4096, false, 0},
		{"64@00:03.0", 0, 0, 3, 0, false, 0, true, 0},
		{"12@100:03.0", 0, 0, 3, 0, false, 0, true, 0},
		{"12@00:20.0", 0, 0, 0, 0, false, 0, true, 0},
		{"12@00:03.8", 0, 0, 3, 0, false, 0, true, 0},
		{"@00:03.0", 0, 0, 3, 0, false, 0, true, 0},
		{"", 0, 0, 3, 0, false, 0, false, 0},
	};
	for (const row &r : rows) {
		const AlignmentLookup a = alignment_for(r.text, r.domain, r.bus, r.slot, r.func);
		EXPECT_EQ(a.found, r.found) << r.text;
		if (r.found) {
			EXPECT_EQ(a.align, r.align) << r.text;
		}
		EXPECT_EQ(a.parse_error, r.error) << r.text;
		if (r.error) {
			EXPECT_EQ(a.error_at, r.error_at) << r.text;
		}
	}
}

TEST(PciAlignResource, IsaAliasesAndFirstMegabyte)
{
	EXPECT_EQ(align_io_start(0x1100, false), 0x1400u);
	EXPECT_EQ(align_io_start(0x1100, true), 0x1100u);
	EXPECT_EQ(align_io_start(0x1000, false), 0x1000u);
	EXPECT_EQ(align_io_start(0x10f0, false), 0x10f0u);
	EXPECT_EQ(align_io_start(0x13ff, false), 0x1400u);
	EXPECT_EQ(align_mem_start(0xa0000), 0x100000u);
	EXPECT_EQ(align_mem_start(0xfebf0000), 0xfebf0000u);
}

TEST(PciWindowSizing, IoWindow)
{
	// A 16-byte child and a window whose current size is 1: 4 KiB.
	EXPECT_EQ(io_window_size(16, 0, 0, 0, 1, 4096), 4096u);
	// A hot-plug bridge with nothing behind it: 256 rounded up.
	EXPECT_EQ(io_window_size(0, 256, 0, 0, 0, 4096), 4096u);
	// Small children together below the minimum, plus a large one.
	EXPECT_EQ(io_window_size(0x20, 0x100, 0x1000, 0, 0, 4096), 0x2000u);
	// The current size is kept when larger.
	EXPECT_EQ(io_window_size(16, 0, 0, 0, 0x2000, 4096), 0x2000u);
	// Optional extra added to the large sum.
	EXPECT_EQ(io_window_size(16, 0, 0, 256, 1, 4096), 4096u);
	EXPECT_EQ(io_window_size(0, 0, 0x1000, 0x100, 1, 1024), 0x1400u);
}

TEST(PciWindowSizing, MemoryAlignmentPacksBars)
{
	// Two 1 MiB BARs and one 4 MiB BAR: a 6 MiB window aligned to 2 MiB.
	u64 buckets[MEM_ORDERS] = {};
	buckets[mem_align_order(0x100000)] += 0x200000;
	buckets[mem_align_order(0x400000)] += 0x400000;
	EXPECT_EQ(mem_window_align(buckets, 2), 0x200000u);
	EXPECT_EQ(mem_window_size(0x600000, 0, 0, 1, 0x200000), 0x600000u);
	// One 4 MiB BAR alone needs 4 MiB.
	u64 one[MEM_ORDERS] = {};
	one[2] = 0x400000;
	EXPECT_EQ(mem_window_align(one, 2), 0x400000u);
	// Small BARs only: 1 MiB.
	u64 small[MEM_ORDERS] = {};
	small[0] = 0x4000;
	EXPECT_EQ(mem_window_align(small, 0), 0x100000u);
	EXPECT_EQ(mem_align_order(0x1000), 0);
	EXPECT_EQ(mem_align_order(0x100000), 0);
	EXPECT_EQ(mem_align_order(u64{1} << 33), 13);
	EXPECT_EQ(mem_align_order(u64{1} << 34), 14);
	// A hot-plug minimum and the current size.
	EXPECT_EQ(mem_window_size(0, 0x200000, 0, 0, 0x100000), 0x200000u);
	EXPECT_EQ(mem_window_size(0x1000, 0, 0, 0x400000, 0x100000), 0x400000u);
	EXPECT_EQ(mem_window_size(0x1000, 0, 0x200000, 1, 0x100000), 0x300000u);
}

TEST(PciBridgeRegisters, Windows)
{
	const IoWindowRegs io = io_window_regs(0x1000, 0x1fff, false);
	EXPECT_EQ(io.base_limit, 0x1010u);
	EXPECT_EQ(io.upper, 0u);
	const IoWindowRegs io32 = io_window_regs(0x12000, 0x23fff, false);
	EXPECT_EQ(io32.base_limit, 0x3020u);
	EXPECT_EQ(io32.upper, 0x00020001u);
	EXPECT_EQ(io_window_regs(0x1400, 0x17ff, true).base_limit, 0x1414u);
	EXPECT_EQ(mem_window_reg(0xfe000000, 0xfe1fffff), 0xfe10fe00u);
	EXPECT_EQ(mem_window_reg(0x800000000ULL, 0x8001fffffULL), 0x00100000u);
}

TEST(PciHostWindows, CpuAddressable)
{
	const u64 limit = (u64{1} << 40) - 1;
	const CpuWindow above = cpu_addressable(u64{1} << 41, (u64{1} << 42) - 1, limit);
	EXPECT_FALSE(above.kept);
	const CpuWindow straddles = cpu_addressable(u64{1} << 39, (u64{1} << 41) - 1, limit);
	EXPECT_TRUE(straddles.kept);
	EXPECT_TRUE(straddles.cut);
	EXPECT_EQ(straddles.end, limit);
	const CpuWindow inside = cpu_addressable(0xc0000000, 0xcfffffff, limit);
	EXPECT_TRUE(inside.kept);
	EXPECT_FALSE(inside.cut);
	EXPECT_TRUE(windows_overlap(0xc0000000, 0xcfffffff, 0xc8000000, 0xdfffffff));
	EXPECT_FALSE(windows_overlap(0xc0000000, 0xcfffffff, 0xd0000000, 0xdfffffff));
}

TEST(PciNorthbridge, MmioAroundMmconfig)
{
	struct row {
		u64 start, end;
		bool none, split, changed;
		u64 lower_end, new_start, new_end;
	};
	const u64 cs = 0xe0000000, ce = 0xefffffff;
	const row rows[] = {
		{0xe0000000, 0xffffffff, false, false, true, 0, 0xf0000000, 0xffffffff},
		{0xd0000000, 0xe7ffffff, false, false, true, 0, 0xd0000000, 0xdfffffff},
		{0xd0000000, 0xffffffff, false, true, true, 0xdfffffff, 0xf0000000, 0xffffffff},
		{0xe1000000, 0xe2ffffff, true, false, true, 0, 0, 0},
		{0xc0000000, 0xcfffffff, false, false, false, 0, 0xc0000000, 0xcfffffff},
	};
	for (const row &r : rows) {
		const MmioSplit m = mmio_around_mmconf(r.start, r.end, cs, ce);
		EXPECT_EQ(m.none, r.none) << std::hex << r.start;
		EXPECT_EQ(m.split, r.split) << std::hex << r.start;
		EXPECT_EQ(m.changed, r.changed) << std::hex << r.start;
		if (r.none)
			continue;
		if (r.split) {
			EXPECT_EQ(m.lower_end, r.lower_end);
		}
		EXPECT_EQ(m.start, r.new_start) << std::hex << r.start;
		EXPECT_EQ(m.end, r.new_end) << std::hex << r.start;
	}
}

} // namespace
