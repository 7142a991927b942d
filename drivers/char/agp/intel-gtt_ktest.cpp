// The Intel graphics translation table over stand-in chipsets (QEMU has
// no Intel integrated graphics): a host bridge and a graphics device on a
// bus of their own, whose register window and GTT are reserved ordinary
// memory. Probe's sizes, stolen memory and flush page per generation, the
// exported interface, and the fake AGP bridge that the Intel AGP driver
// registers over the GTT.
#include "agp_chipset_ktest.h"
#include "intel-agp.h"

#include <varno/errno.h>
#include <varno/intel-gtt.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>

using namespace agp_chipset_ktest;
using namespace intel_agp;

namespace {

// The address entry i of a bound block points at: on chipsets whose
// entries hold DMA addresses, the block's mapped segment (a bounce buffer
// where the DMA layer bounces), else the page itself.
dma_addr_t bound_address(const struct agp_memory *mem, int i)
{
	if (mem->sg_list)
		return sg_dma_address(&mem->sg_list[i]);
	return page_to_phys(mem->pages[i]);
}

constexpr unsigned int BRIDGE_DEVFN = 0;
constexpr unsigned int GFX_DEVFN = PCI_DEVFN(2, 0);
// The aperture's bus address: a BAR only, never mapped here.
constexpr u64 APERTURE = 0xd0000000;
constexpr u64 MiB = 1ULL << 20;

// One chipset's layout: its devices, the register BAR (with the GTT
// inside it, or the GTT in BAR 3 on gen 3), the aperture BAR and the
// words firmware left.
struct Layout {
	u16 bridge_id, gfx_id;
	int gen;
	int regs_bar;		 // 0, or 1 on gen 1 and 2
	unsigned int regs_order; // the register BAR's memory
	unsigned long gtt_offset; // in it; ~0 for BAR 3
	unsigned int gtt_order;	  // BAR 3's memory
	u64 aperture_len;	  // BAR 2, or BAR 0 on gen 1 and 2
	u32 pgetbl;		  // register 0x2020 as firmware left it
	u16 gmch_ctrl;		  // bridge word 0x52
};

constexpr unsigned long IN_BAR3 = ~0UL;

class Chipset {
public:
	explicit Chipset(const Layout &l) : layout_(l), regs_(l.regs_order), gtt_mem_(l.gtt_order), flush_(0)
	{
		if (!regs_.ok() || !gtt_mem_.ok() || !flush_.ok())
			return;
		bridge_ = bus_.add(BRIDGE_DEVFN, PCI_VENDOR_ID_INTEL, l.bridge_id, CLASS_HOST);
		gfx_ = bus_.add(GFX_DEVFN, PCI_VENDOR_ID_INTEL, l.gfx_id, CLASS_VGA);
		if (!bridge_ || !gfx_)
			return;
		gfx_->bar(l.regs_bar, regs_.phys(), regs_.size());
		gfx_->bar(l.gen <= 2 ? 0 : 2, APERTURE, l.aperture_len);
		if (l.gtt_offset == IN_BAR3)
			gfx_->bar(3, gtt_mem_.phys(), gtt_mem_.size());
		regs_.set_word(I810_PGETBL_CTL, l.pgetbl);
		bridge_->set_config(I830_GMCH_CTRL, l.gmch_ctrl, 2);
		ready_ = true;
	}
	Chipset(const Chipset &) = delete;
	Chipset &operator=(const Chipset &) = delete;

	bool ready() const { return ready_; }
	Function &bridge() { return *bridge_; }
	Function &gfx() { return *gfx_; }
	DeviceMemory &regs() { return regs_; }
	DeviceMemory &flush_page() { return flush_; }
	StandInBus &bus() { return bus_; }
	u32 gtt(unsigned int i) const
	{
		return layout_.gtt_offset == IN_BAR3 ? gtt_mem_.word(4ULL * i) : regs_.word(layout_.gtt_offset + 4ULL * i);
	}
	// The firmware's flush page, at a page of (reserved) memory.
	void firmware_flush_page(int reg)
	{
		bridge_->set_config(reg, static_cast<u32>(flush_.phys()) | 1);
		if (reg == I965_IFPADDR)
			bridge_->set_config(I965_IFPADDR_HIGH, static_cast<u32>(flush_.phys() >> 32));
	}

private:
	Layout layout_;
	DeviceMemory regs_;
	DeviceMemory gtt_mem_;
	DeviceMemory flush_;
	StandInBus bus_;
	Function *bridge_ = nullptr;
	Function *gfx_ = nullptr;
	bool ready_ = false;
};

// A binding of the table made directly (as a graphics driver does), given
// back when the test ends.
class Bound {
public:
	Bound(Chipset &c) : ok_(intel_gmch_probe(c.bridge().dev(), c.gfx().dev(), nullptr) == 1) {}
	~Bound()
	{
		if (ok_)
			intel_gmch_remove();
	}
	Bound(const Bound &) = delete;
	Bound &operator=(const Bound &) = delete;
	bool ok() const { return ok_; }

private:
	bool ok_;
};

// G33: gen 3 with the GTT in BAR 3, a page-table size code of 4 (128 KB,
// 32,768 entries), a 128 MB aperture and 32 MB stolen.
constexpr Layout G33 = {0x29C0, 0x29C2, 3, 0, 7, IN_BAR3, 5, 128 * MiB, 0x4, 0x50};
// 945G: gen 3 without G33's table sizes: the table is the aperture's,
// 256 MB (65,536 entries, 256 KB); 8 MB stolen; the page-table enable.
constexpr Layout I945G = {0x2770, 0x2772, 3, 0, 7, IN_BAR3, 6, 256 * MiB, 0x0, 0x30};
// 965G: gen 4, the GTT 512 KB into BAR 0, size code 4.
constexpr Layout I965G = {0x29A0, 0x29A2, 4, 0, 8, I965_GTT_OFFSET, 0, 128 * MiB, 0x4, 0x10};
// Ironlake: gen 5, the GTT 2 MB into BAR 0; the control word asks for a
// 1 MB table (bits 8-11 0x100) and 32 MB stolen.
constexpr Layout IRONLAKE = {0x0044, 0x0046, 5, 0, 10, GEN5_GTT_OFFSET, 0, 256 * MiB, 0x0, 0x0150};
// 845G: gen 2, registers and GTT in BAR 1, a 64 MB window (word 0x52 bit
// 0) and the local-memory code 0x10.
constexpr Layout I845G = {0x2560, 0x2562, 2, 1, 6, I810_GTT_OFFSET, 0, 64 * MiB, 0x0, 0x0011};
// i810: gen 1, a 64 MB window (bridge 0x70 bit 16 clear).
constexpr Layout I810 = {0x7120, 0x7121, 1, 1, 5, I810_GTT_OFFSET, 0, 64 * MiB, 0x0, 0x0};

struct GttSpan {
	size_t total, stolen;
	phys_addr_t base;
	unsigned long mappable;
};
GttSpan span()
{
	GttSpan s = {};
	intel_gtt_get(&s.total, &s.stolen, &s.base, &s.mappable);
	return s;
}

} // namespace

KTEST(intel_gtt, g33_graphics_are_sized_from_the_page_table_and_the_control_word)
{
	Chipset c(G33);
	KT_ASSERT(c.ready());
	c.firmware_flush_page(I965_IFPADDR);
	const int chipset = ktest_log_count("Intel G33 Chipset");
	const int sizes = ktest_log_count("detected gtt size: 131072K total, 131072K mappable");
	const int stolen = ktest_log_count("detected 32768K stolen memory");
	Bound b(c);
	KT_ASSERT(b.ok());
	KT_EXPECT_EQ(ktest_log_count("Intel G33 Chipset"), chipset + 1);
	KT_EXPECT_EQ(ktest_log_count("detected gtt size: 131072K total, 131072K mappable"), sizes + 1);
	KT_EXPECT_EQ(ktest_log_count("detected 32768K stolen memory"), stolen + 1);

	const GttSpan s = span();
	KT_EXPECT_EQ(s.total, 128 * MiB);
	KT_EXPECT_EQ(s.stolen, 32 * MiB);
	KT_EXPECT_EQ(s.base, APERTURE);
	KT_EXPECT_EQ(s.mappable, 128 * MiB);
	// G33 addresses 36 bits.
	KT_EXPECT_EQ(*c.gfx().dev()->dev.dma_mask, DMA_BIT_MASK(36));
	KT_EXPECT_EQ(c.gfx().dev()->dev.coherent_dma_mask, DMA_BIT_MASK(36));

	// Cleared entries all point at the scratch page.
	intel_gtt_clear_range(10, 4);
	const u32 scratch = c.gtt(10);
	KT_EXPECT(scratch & 1);
	for (unsigned int i = 11; i < 14; i++)
		KT_EXPECT_EQ(c.gtt(i), scratch);
	KT_EXPECT_EQ(c.gtt(14), 0u);

	// Enabling writes the page-table word back without the enable bit
	// (G33 has none) after clearing the flush control.
	c.regs().set_word(I810_PGETBL_CTL, 0x5);
	c.regs().set_word(GFX_FLSH_CNTL, 0xffffffff);
	KT_EXPECT(intel_enable_gtt());
	KT_EXPECT_EQ(c.regs().word(I810_PGETBL_CTL), 0x4u);
	KT_EXPECT_EQ(c.regs().word(GFX_FLSH_CNTL), 0u);

	// The firmware's flush page is used.
	KT_EXPECT_EQ(c.flush_page().word(0), 0u);
	intel_gtt_chipset_flush();
	KT_EXPECT_EQ(c.flush_page().word(0), 1u);
}

KTEST(intel_gtt, scatter_entries_above_4g_carry_address_bits_32_to_35)
{
	Chipset c(G33);
	KT_ASSERT(c.ready());
	Bound b(c);
	KT_ASSERT(b.ok());
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_dma_address(&sg[0]) = 0x312345000ULL; // two pages
	sg_dma_len(&sg[0]) = 8192;
	sg_dma_address(&sg[1]) = 0x00abc000ULL; // one page
	sg_dma_len(&sg[1]) = 4096;
	struct sg_table st = {sg, 2, 2};
	intel_gtt_insert_sg_entries(&st, 200, 0x10001); // cached user memory
	KT_EXPECT_EQ(c.gtt(200), 0x12345037u);
	KT_EXPECT_EQ(c.gtt(201), 0x12346037u);
	KT_EXPECT_EQ(c.gtt(202), 0x00abc007u);
	KT_EXPECT_EQ(c.gtt(203), 0u);
}

KTEST(intel_gtt, further_probes_only_count_and_the_last_remove_unbinds)
{
	Chipset c(G33);
	KT_ASSERT(c.ready());
	KT_ASSERT_EQ(intel_gmch_probe(c.bridge().dev(), c.gfx().dev(), nullptr), 1);
	const int chipset = ktest_log_count("Intel G33 Chipset");
	// Bound: even a device it would not know is accepted, and counted.
	KT_EXPECT_EQ(intel_gmch_probe(c.bridge().dev(), nullptr, nullptr), 1);
	KT_EXPECT_EQ(ktest_log_count("Intel G33 Chipset"), chipset);
	intel_gmch_remove();
	// One reference left: the table is still there.
	intel_gtt_clear_range(0, 1);
	KT_EXPECT(c.gtt(0) & 1);
	intel_gmch_remove();
	// Unbound: the next probe finds and logs the chipset again.
	KT_EXPECT_EQ(intel_gmch_probe(c.bridge().dev(), c.gfx().dev(), nullptr), 1);
	KT_EXPECT_EQ(ktest_log_count("Intel G33 Chipset"), chipset + 1);
	intel_gmch_remove();
}

KTEST(intel_gtt, unknown_graphics_are_not_bound)
{
	Layout l = G33;
	l.gfx_id = 0x1234;
	Chipset c(l);
	KT_ASSERT(c.ready());
	KT_EXPECT_EQ(intel_gmch_probe(c.bridge().dev(), c.gfx().dev(), nullptr), 0);
	// Searching the "pci" bus finds no known graphics device either.
	KT_EXPECT_EQ(intel_gmch_probe(c.bridge().dev(), nullptr, nullptr), 0);
}

KTEST(intel_gtt, a_graphics_device_is_found_on_the_pci_bus_by_its_id)
{
	Chipset c(G33);
	KT_ASSERT(c.ready());
	KT_ASSERT(c.gfx().plug());
	KT_ASSERT_EQ(intel_gmch_probe(c.bridge().dev(), nullptr, nullptr), 1);
	KT_EXPECT_EQ(span().total, 128 * MiB);
	intel_gmch_remove();
}

KTEST(intel_gtt, flush_page_is_placed_in_the_bridge_bus_when_firmware_left_none)
{
	Chipset c(G33);
	KT_ASSERT(c.ready());
	{
		// No bus memory to place it in: no chipset flushing.
		const int none = ktest_log_count("can't ioremap flush page - no chipset flushing");
		Bound b(c);
		KT_ASSERT(b.ok());
		KT_EXPECT_EQ(ktest_log_count("can't ioremap flush page - no chipset flushing"), none + 1);
		KT_EXPECT_EQ(c.bridge().config(I965_IFPADDR), 0u);
		intel_gtt_chipset_flush(); // nothing to write
	}
	// A window of the bridge's bus: the page is taken from it and its
	// address written with the enable bit.
	struct resource window = {0xd8000000, 0xd80fffff, "agp test window", RESF_MEM, nullptr, nullptr, nullptr};
	c.bus().bus()->resource[0] = &window;
	{
		const int none = ktest_log_count("can't ioremap flush page - no chipset flushing");
		Bound b(c);
		KT_ASSERT(b.ok());
		KT_EXPECT_EQ(ktest_log_count("can't ioremap flush page - no chipset flushing"), none);
		KT_EXPECT_EQ(c.bridge().config(I965_IFPADDR), 0xd8000001u);
		KT_EXPECT_EQ(c.bridge().config(I965_IFPADDR_HIGH), 0u);
		KT_EXPECT(window.child != nullptr);
	}
	// Unbinding gave the page back.
	KT_EXPECT(window.child == nullptr);
	c.bus().bus()->resource[0] = nullptr;
}

KTEST(intel_gtt, gen5_takes_the_table_size_from_the_control_word)
{
	Chipset c(IRONLAKE);
	KT_ASSERT(c.ready());
	c.regs().set_word(GEN5_PGETBL_CTL2, 0x3);
	const int sizes = ktest_log_count("detected gtt size: 1048576K total, 262144K mappable");
	Bound b(c);
	KT_ASSERT(b.ok());
	KT_EXPECT_EQ(ktest_log_count("detected gtt size: 1048576K total, 262144K mappable"), sizes + 1);
	// Size code 6 written into bits 1-3, the second control's bit 0
	// cleared.
	KT_EXPECT_EQ(c.regs().word(I810_PGETBL_CTL), 0x6u);
	KT_EXPECT_EQ(c.regs().word(GEN5_PGETBL_CTL2), 0x2u);
	KT_EXPECT_EQ(span().total, 1024 * MiB);
	KT_EXPECT_EQ(span().stolen, 32 * MiB);
	intel_gtt_clear_range(262143, 1);
	KT_EXPECT(c.gtt(262143) & 1);
}

KTEST(intel_gtt, gen4_needs_the_page_table_enable_bit)
{
	Chipset c(I965G);
	KT_ASSERT(c.ready());
	Bound b(c);
	KT_ASSERT(b.ok());
	KT_EXPECT_EQ(span().total, 128 * MiB);
	KT_EXPECT_EQ(span().stolen, 1 * MiB);
	KT_EXPECT(intel_enable_gtt());
	KT_EXPECT_EQ(c.regs().word(I810_PGETBL_CTL), 0x5u);
}

KTEST(intel_gtt, an_unknown_page_table_size_is_taken_as_512k)
{
	Layout l = I965G;
	l.pgetbl = 0xC;
	Chipset c(l);
	KT_ASSERT(c.ready());
	const int unknown = ktest_log_count("unknown page table size, assuming 512KB");
	Bound b(c);
	KT_ASSERT(b.ok());
	KT_EXPECT_EQ(ktest_log_count("unknown page table size, assuming 512KB"), unknown + 1);
	KT_EXPECT_EQ(span().total, 512 * MiB);
}

bool drop_gmch_writes(unsigned int, int where, int, u32) { return where != I830_GMCH_CTRL; }

KTEST(intel_gtt, gen2_local_memory_and_the_gmch_enable)
{
	Chipset c(I845G);
	KT_ASSERT(c.ready());
	// Two RDRAM channels of 32 MB devices: 64 MB local memory.
	c.regs().set_word(I830_RDRAM_CHANNEL_TYPE, 0x30);
	const int local = ktest_log_count("detected 65536K local memory");
	Bound b(c);
	KT_ASSERT(b.ok());
	KT_EXPECT_EQ(ktest_log_count("detected 65536K local memory"), local + 1);
	const GttSpan s = span();
	KT_EXPECT_EQ(s.total, 64 * MiB); // the 64 MB window's 16,384 entries
	KT_EXPECT_EQ(s.mappable, 64 * MiB);
	KT_EXPECT_EQ(s.stolen, 64 * MiB);
	KT_EXPECT_EQ(s.base, APERTURE); // BAR 0 on gen 2

	KT_EXPECT(intel_enable_gtt());
	KT_EXPECT(c.bridge().config(I830_GMCH_CTRL, 2) & 0x4);
	KT_EXPECT_EQ(c.regs().word(I810_PGETBL_CTL), 0x1u);

	// A bridge that does not take the bit refuses the GTT.
	c.bridge().set_config(I830_GMCH_CTRL, 0x0011, 2);
	c.bridge().on_write(drop_gmch_writes);
	const int failed = ktest_log_count("failed to enable the GTT: GMCH_CTRL=11");
	KT_EXPECT(!intel_enable_gtt());
	KT_EXPECT_EQ(ktest_log_count("failed to enable the GTT: GMCH_CTRL=11"), failed + 1);
	c.bridge().on_write(nullptr);
}

KTEST(intel_gtt, stolen_memory_codes_of_other_bridges)
{
	struct Case {
		u16 gmch;
		const char *message;
		size_t bytes;
	} cases[] = {
		{0x0000, "no pre-allocated video memory detected", 0},
		{0x0070, "detected 65536K stolen memory", 64 * MiB},
		{0x00D0, "detected 360448K stolen memory", 352 * MiB},
		{0x00F0, "no pre-allocated video memory detected", 0},
	};
	for (const Case &k : cases) {
		Layout l = I965G;
		l.gmch_ctrl = k.gmch;
		Chipset c(l);
		KT_ASSERT(c.ready());
		const int before = ktest_log_count(k.message);
		Bound b(c);
		KT_ASSERT(b.ok());
		KT_EXPECT_EQ(ktest_log_count(k.message), before + 1);
		KT_EXPECT_EQ(span().stolen, k.bytes);
	}
}

// --- The fake bridge the Intel AGP driver registers ---

// The graphics device, then the host bridge, on the "pci" bus: the Intel
// AGP driver binds to the bridge and registers the fake bridge.
bool plug_both(Chipset &c) { return c.gfx().plug() && c.bridge().plug() && c.bridge().bound(); }

KTEST(intel_gtt, a_945_fake_bridge_binds_memory_through_the_gtt)
{
	KT_ASSERT(list_empty(&agp_bridges));
	Chipset c(I945G);
	KT_ASSERT(c.ready());
	c.firmware_flush_page(I915_IFPADDR);
	const int aperture = ktest_log_count("AGP aperture is 256M @ 0xd0000000");
	KT_ASSERT(plug_both(c));
	struct agp_bridge_data *br = agp_bridge;
	KT_ASSERT(br != nullptr);
	KT_EXPECT(br->dev == c.bridge().dev());
	KT_EXPECT_EQ(ktest_log_count("AGP aperture is 256M @ 0xd0000000"), aperture + 1);
	KT_EXPECT_EQ(br->driver->size_type, FIXED_APER_SIZE);
	KT_EXPECT_EQ(agp_num_entries(), 65536);
	KT_EXPECT(br->gatt_table == nullptr);
	// Configure enabled the table: the 915 needs bit 0.
	KT_EXPECT_EQ(c.regs().word(I810_PGETBL_CTL), 0x1u);
	KT_EXPECT_EQ(span().stolen, 8 * MiB);

	struct agp_memory *mem = agp_allocate_memory(br, 4, 0);
	KT_ASSERT(mem != nullptr);
	KT_ASSERT_EQ(agp_bind_memory(mem, 100), 0);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(c.gtt(100 + i), static_cast<u32>(bound_address(mem, i) | 1));
	// The first insertion pointed the non-stolen aperture at the scratch
	// page; the stolen part stays as it was.
	const u32 scratch = c.gtt(2048);
	KT_EXPECT(scratch & 1);
	KT_EXPECT_EQ(c.gtt(65535), scratch);
	KT_EXPECT_EQ(c.gtt(2047), 0u);
	KT_EXPECT(mem->sg_list != nullptr); // gen 3 maps for the device
	KT_EXPECT_EQ(mem->num_sg, 4);

	KT_ASSERT_EQ(agp_unbind_memory(mem), 0);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(c.gtt(100 + i), scratch);
	KT_EXPECT(mem->sg_list == nullptr);

	// Past the table's end: refused, and the block counts as flushed.
	mem->is_flushed = false;
	KT_EXPECT_EQ(br->driver->insert_memory(mem, 65534, 0), -EINVAL);
	KT_EXPECT(mem->is_flushed);
	KT_EXPECT_EQ(c.gtt(65534), scratch);
	// Of another type than the block's, or one the table does not take.
	KT_EXPECT_EQ(br->driver->insert_memory(mem, 0, 0x10000), -EINVAL);
	mem->type = 3;
	KT_EXPECT_EQ(br->driver->insert_memory(mem, 0, 3), -EINVAL);
	mem->type = 0;
	agp_free_memory(mem);

	// The chipset flush reaches the firmware's page.
	intel_gtt_chipset_flush();
	KT_EXPECT_EQ(c.flush_page().word(0), 1u);

	c.bridge().unplug();
	KT_EXPECT(list_empty(&agp_bridges));
	KT_EXPECT(agp_bridge == nullptr);
}

KTEST(intel_gtt, a_graphics_driver_left_after_the_bridge_writes_nothing)
{
	KT_ASSERT(list_empty(&agp_bridges));
	Chipset c(I945G);
	KT_ASSERT(c.ready());
	KT_ASSERT(plug_both(c));
	// A graphics driver shares the table with the fake bridge.
	Bound gfx(c);
	KT_ASSERT(gfx.ok());
	intel_gtt_clear_range(0, 4);
	const u32 scratch = c.gtt(0);
	KT_EXPECT(scratch & 1);

	// The bridge goes and its clean-up unmaps the table and registers;
	// the graphics driver's calls then reach neither.
	c.bridge().unplug();
	KT_EXPECT(list_empty(&agp_bridges));
	intel_gtt_clear_range(4, 4);
	KT_EXPECT_EQ(c.gtt(4), 0u);
	struct scatterlist sg[1];
	sg_init_table(sg, 1);
	sg_dma_address(&sg[0]) = 0x00abc000ULL;
	sg_dma_len(&sg[0]) = 4096;
	struct sg_table st = {sg, 1, 1};
	intel_gtt_insert_sg_entries(&st, 8, 0);
	KT_EXPECT_EQ(c.gtt(8), 0u);
	c.regs().set_word(I810_PGETBL_CTL, 0);
	KT_EXPECT(!intel_enable_gtt());
	KT_EXPECT_EQ(c.regs().word(I810_PGETBL_CTL), 0u);
	intel_gtt_chipset_flush();
	KT_EXPECT_EQ(c.gtt(0), scratch);
}

KTEST(intel_gtt, a_bridge_after_a_graphics_driver_is_the_fake_bridge)
{
	KT_ASSERT(list_empty(&agp_bridges));
	Chipset c(I945G);
	KT_ASSERT(c.ready());
	KT_ASSERT(c.gfx().plug());
	Bound gfx(c);
	KT_ASSERT(gfx.ok());
	// The table is bound already; the host bridge still registers over it.
	KT_ASSERT(c.bridge().plug());
	KT_ASSERT(c.bridge().bound());
	struct agp_bridge_data *br = agp_bridge;
	KT_ASSERT(br != nullptr);
	KT_EXPECT(br->dev == c.bridge().dev());
	KT_EXPECT_EQ(br->driver->size_type, FIXED_APER_SIZE);
	KT_EXPECT_EQ(agp_num_entries(), 65536);
	struct agp_memory *mem = agp_allocate_memory(br, 1, 0);
	KT_ASSERT(mem != nullptr);
	KT_EXPECT_EQ(agp_bind_memory(mem, 300), 0);
	KT_EXPECT_EQ(c.gtt(300), static_cast<u32>(bound_address(mem, 0) | 1));
	agp_free_memory(mem);
	c.bridge().unplug();
	KT_EXPECT(list_empty(&agp_bridges));
}

KTEST(intel_gtt, physical_memory_blocks_of_one_or_four_pages)
{
	Chipset c(I945G);
	KT_ASSERT(c.ready());
	KT_ASSERT(plug_both(c));
	struct agp_bridge_data *br = agp_bridge;
	const int before = atomic_read(&br->current_memory_agp);

	struct agp_memory *one = agp_allocate_memory(br, 1, 2);
	KT_ASSERT(one != nullptr);
	KT_EXPECT_EQ(one->type, 2u);
	KT_EXPECT_EQ(one->page_count, 1UL);
	KT_EXPECT_EQ(one->physical, static_cast<u32>(page_to_phys(one->pages[0])));
	struct agp_memory *four = agp_allocate_memory(br, 4, 2);
	KT_ASSERT(four != nullptr);
	KT_EXPECT_EQ(four->page_count, 4UL);
	KT_EXPECT_EQ(four->num_scratch_pages, 4);
	for (int i = 1; i < 4; i++)
		KT_EXPECT_EQ(page_to_phys(four->pages[i]), page_to_phys(four->pages[0]) + i * PAGE_SIZE);
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), before + 2);
	// Other counts, and gen 1's local memory, are not offered.
	KT_EXPECT(agp_allocate_memory(br, 3, 2) == nullptr);
	KT_EXPECT(agp_allocate_memory(br, 0, 1) == nullptr);

	// Physical blocks bind like any other.
	KT_ASSERT_EQ(agp_bind_memory(four, 0), 0);
	KT_EXPECT_EQ(c.gtt(3), static_cast<u32>(bound_address(four, 3) | 1));
	agp_free_memory(four);
	agp_free_memory(one);
	KT_EXPECT_EQ(atomic_read(&br->current_memory_agp), before);
}

KTEST(intel_gtt, a_945_with_a_256m_bar_reports_65536_mappable_entries)
{
	Chipset c(I945G);
	KT_ASSERT(c.ready());
	KT_ASSERT(plug_both(c));
	struct agp_kern_info info;
	KT_ASSERT_EQ(agp_copy_info(agp_bridge, &info), 0);
	KT_EXPECT_EQ(info.aper_size, 256UL);
	KT_EXPECT_EQ(info.aper_base, static_cast<unsigned long>(APERTURE));
	KT_EXPECT_EQ(span().mappable, 65536UL * PAGE_SIZE);
}

KTEST(intel_gtt, an_aperture_no_fake_size_fits_fails_the_bridge)
{
	Layout l = I945G;
	l.aperture_len = 48 * MiB;
	Chipset c(l);
	KT_ASSERT(c.ready());
	const int unknown = ktest_log_count("can't determine aperture size");
	KT_ASSERT(c.gfx().plug());
	KT_ASSERT(c.bridge().plug());
	KT_EXPECT(!c.bridge().bound());
	KT_EXPECT_EQ(ktest_log_count("can't determine aperture size"), unknown + 1);
	KT_EXPECT(list_empty(&agp_bridges));
	// The failed bridge gave its reference back: a new probe binds afresh.
	const int chipset = ktest_log_count("Intel 945G Chipset");
	Bound b(c);
	KT_EXPECT(b.ok());
	KT_EXPECT_EQ(ktest_log_count("Intel 945G Chipset"), chipset + 1);
}

KTEST(intel_gtt, i810_dedicated_video_memory_is_local_memory)
{
	Chipset c(I810);
	KT_ASSERT(c.ready());
	c.regs().set_word(I810_DRAM_CTL, I810_DRAM_ROW_0_SDRAM);
	const int dcache = ktest_log_count("detected 4MB dedicated video ram");
	KT_ASSERT(plug_both(c));
	KT_EXPECT_EQ(ktest_log_count("detected 4MB dedicated video ram"), dcache + 1);
	struct agp_bridge_data *br = agp_bridge;
	// The table's own memory, enabled.
	KT_EXPECT(c.regs().word(I810_PGETBL_CTL) & 1);
	KT_EXPECT_EQ(span().stolen, 0UL);
	KT_EXPECT_EQ(agp_num_entries(), 16384);

	KT_EXPECT(agp_allocate_memory(br, 1000, 1) == nullptr);
	struct agp_memory *local = agp_allocate_memory(br, 1024, 1);
	KT_ASSERT(local != nullptr);
	KT_EXPECT(local->pages == nullptr);
	KT_EXPECT_EQ(agp_bind_memory(local, 1), -EINVAL); // 1 + 1024 entries
	KT_ASSERT_EQ(agp_bind_memory(local, 0), 0);
	KT_EXPECT_EQ(c.gtt(0), 0x00000003u);
	KT_EXPECT_EQ(c.gtt(1023), (1023u << 12) | 3);
	agp_free_memory(local);

	// Normal memory, gen 1 style: no DMA mapping, the valid bit.
	struct agp_memory *mem = agp_allocate_memory(br, 2, 0);
	KT_ASSERT(mem != nullptr);
	KT_ASSERT_EQ(agp_bind_memory(mem, 2000), 0);
	KT_EXPECT_EQ(c.gtt(2001), static_cast<u32>(bound_address(mem, 1) | 1));
	KT_EXPECT(mem->sg_list == nullptr);
	agp_free_memory(mem);

	c.bridge().unplug();
	// The clean-up turned the table off.
	KT_EXPECT_EQ(c.regs().word(I810_PGETBL_CTL), 0u);
}
