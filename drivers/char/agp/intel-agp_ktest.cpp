// The Intel AGP bridge driver over stand-in host bridges with an AGP
// port: each of the nine tables as it programs its chipset, flushes the
// translation cache and restores the bridge; the 845 family's resume; the
// i815's GATT limit; the refusals of unknown chipsets and of an aperture
// that cannot be placed.
#include "agp_chipset_ktest.h"
#include "intel-agp.h"

#include <asm/setup.h>

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/scope_exit.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

using namespace agp_chipset_ktest;
using namespace intel_agp;

namespace {

constexpr unsigned int BRIDGE_DEVFN = 0;
constexpr u64 APERTURE = 0xd0000000;
constexpr u32 BRIDGE_STATUS = rate_1 | rate_2 | rate_4 | sideband | (31u << 24);

// A register's expected bits after a step: (value & mask) == want. The
// value GATT stands for the GATT's bus address.
constexpr u32 GATT = 0xFFFFFFFF;
struct Reg {
	int where;
	int size; // 0 ends a list
	u32 mask;
	u32 want;
};

struct Case {
	u16 device;
	const char *name;
	int apsize_size; // the aperture-size register's width
	u32 apsize;	 // as firmware left it
	int mb;
	Reg configured[6];
	u32 agpctrl_after_flush;
	Reg cleaned[2];
};

constexpr Reg bits(int where, int size, u32 mask, u32 want) { return {where, size, mask, want}; }
constexpr Reg value(int where, int size, u32 want) { return {where, size, ~0u, want}; }

constexpr Case cases[] = {
	{0x7190, "440BX", 2, 48, 64,
	 {value(INTEL_APSIZE, 2, 48), value(INTEL_ATTBASE, 4, GATT), value(INTEL_AGPCTRL, 4, 0x2280),
	  bits(INTEL_NBXCFG, 2, 0x0600, 0x0200), value(INTEL_ERRSTS, 1, 0x07)},
	 0x2280,
	 {bits(INTEL_NBXCFG, 2, 0x0200, 0), value(INTEL_APSIZE, 2, 48)}},
	{0x1130, "i815", 1, 0xF8, 32,
	 {value(INTEL_APSIZE, 1, 8), value(INTEL_AGPCTRL, 4, 0), bits(INTEL_I8XX_CFG, 1, 0x02, 0x02)},
	 0x80,
	 {bits(INTEL_NBXCFG, 2, 0x0200, 0), value(INTEL_APSIZE, 1, 8)}},
	{0x2500, "i820", 1, 56, 32,
	 {value(INTEL_APSIZE, 1, 56), value(INTEL_ATTBASE, 4, GATT), value(INTEL_AGPCTRL, 4, 0),
	  bits(INTEL_I8XX_CFG, 1, 0x02, 0x02), value(INTEL_I8XX_ERRSTS, 2, 0x001C)},
	 0,
	 {bits(INTEL_I8XX_CFG, 1, 0x02, 0), value(INTEL_APSIZE, 1, 56)}},
	{0x3575, "830M", 1, 32, 128,
	 {value(INTEL_APSIZE, 1, 32), value(INTEL_ATTBASE, 4, GATT), value(INTEL_AGPCTRL, 4, 0),
	  bits(INTEL_NBXCFG, 2, 0x0200, 0x0200), value(INTEL_ERRSTS, 2, 0x001C)},
	 0x80,
	 {bits(INTEL_NBXCFG, 2, 0x0200, 0), value(INTEL_APSIZE, 1, 32)}},
	{0x1A21, "i840", 1, 60, 16,
	 {value(INTEL_APSIZE, 1, 60), value(INTEL_ATTBASE, 4, GATT), bits(INTEL_NBXCFG, 2, 0x0200, 0x0200),
	  value(INTEL_I8XX_ERRSTS, 2, 0xC000)},
	 0x80,
	 {bits(INTEL_NBXCFG, 2, 0x0200, 0), value(INTEL_APSIZE, 1, 60)}},
	{0x2570, "865", 1, 48, 64,
	 {value(INTEL_APSIZE, 1, 48), value(INTEL_ATTBASE, 4, GATT), value(INTEL_AGPCTRL, 4, 0),
	  bits(INTEL_I8XX_CFG, 1, 0x02, 0x02), value(INTEL_I8XX_ERRSTS, 2, 0x001C)},
	 0x80,
	 {bits(INTEL_NBXCFG, 2, 0x0200, 0), value(INTEL_APSIZE, 1, 48)}},
	{0x2530, "i850", 1, 62, 8,
	 {value(INTEL_APSIZE, 1, 62), value(INTEL_ATTBASE, 4, GATT), bits(INTEL_NBXCFG, 2, 0x0200, 0x0200),
	  value(INTEL_I8XX_ERRSTS, 2, 0x001C)},
	 0x80,
	 {bits(INTEL_NBXCFG, 2, 0x0200, 0), value(INTEL_APSIZE, 1, 62)}},
	{0x2531, "i860", 1, 63, 4,
	 {value(INTEL_APSIZE, 1, 63), value(INTEL_ATTBASE, 4, GATT), bits(INTEL_NBXCFG, 2, 0x0200, 0x0200),
	  value(INTEL_I8XX_ERRSTS, 2, 0xF700)},
	 0x80,
	 {bits(INTEL_NBXCFG, 2, 0x0200, 0), value(INTEL_APSIZE, 1, 63)}},
	{0x255D, "E7205", 1, 0, 256,
	 {value(INTEL_APSIZE, 1, 0), value(INTEL_ATTBASE, 4, GATT), bits(INTEL_NBXCFG, 2, 0x0200, 0x0200),
	  value(INTEL_I8XX_ERRSTS, 2, 0xABCD)},
	 0x80,
	 {bits(INTEL_NBXCFG, 2, 0x0200, 0), value(INTEL_APSIZE, 1, 0)}},
};

// A host bridge with an AGP 2.0 port and the aperture in BAR 0.
Function *agp_bridge_function(StandInBus &bus, u16 device)
{
	Function *f = bus.add(BRIDGE_DEVFN, PCI_VENDOR_ID_INTEL, device, CLASS_HOST);
	if (!f)
		return nullptr;
	f->agp(AGP_2_0, BRIDGE_STATUS);
	f->bar(0, APERTURE, 256ULL << 20);
	return f->claim(0) ? f : nullptr;
}

// Checks a register list; the first mismatch is reported with its place.
void expect_regs(struct ktest *__kt, const Function &f, const Reg *regs, int n, const char *chipset)
{
	for (int i = 0; i < n && regs[i].size; i++) {
		const Reg &r = regs[i];
		const u32 want = r.want == GATT ? static_cast<u32>(agp_bridge->gatt_bus_addr) : r.want;
		const u32 got = f.config(r.where, r.size) & r.mask;
		if (got != (want & r.mask)) {
			printk(KERN_INFO "%s: register %#x\n", chipset, r.where);
			KT_EXPECT_EQ(got, want & r.mask);
		}
	}
}

// The i815 takes its table only below 512 MiB, and the table comes from
// wherever the page allocator has room: on a machine with memory above
// that line its start-up may rightly refuse.
bool i815_table_may_land_too_high()
{
	return max_pfn > (0x20000000UL >> PAGE_SHIFT);
}

} // namespace

KTEST(intel_agp, each_chipset_table_programs_flushes_and_restores_its_bridge)
{
	for (const Case &c : cases) {
		if (c.device == 0x1130 && i815_table_may_land_too_high())
			continue;
		KT_ASSERT(list_empty(&agp_bridges));
		StandInBus bus;
		Function *f = agp_bridge_function(bus, c.device);
		KT_ASSERT(f != nullptr);
		f->set_config(INTEL_APSIZE, c.apsize, c.apsize_size);
		f->set_config(INTEL_NBXCFG, 0x0400, 2);
		f->set_config(INTEL_AGPCTRL, 0xFFFFFFFF);
		f->set_config(INTEL_ATTBASE, 0xE0000000);
		f->set_config(INTEL_I8XX_ERRSTS, 0xABCD, 2);
		char name[32];
		snprintf(name, sizeof(name), "Intel %s Chipset", c.name);
		const int named = ktest_log_count(name);
		KT_ASSERT(f->plug());
		KT_ASSERT(f->bound());
		KT_EXPECT_EQ(ktest_log_count(name), named + 1);
		struct agp_bridge_data *br = agp_bridge;
		KT_ASSERT(br != nullptr);
		KT_EXPECT_EQ(br->mode, BRIDGE_STATUS);
		KT_EXPECT_EQ(br->gart_bus_addr, static_cast<unsigned long>(APERTURE));
		KT_EXPECT_EQ(agp_size_entry(br->driver->size_type, br->current_size).size, c.mb);
		expect_regs(__kt, *f, c.configured, 6, c.name);
		if (c.device == 0x1130) // the i815 keeps the base register's top bits
			KT_EXPECT_EQ(f->config(INTEL_ATTBASE), 0xE0000000u | static_cast<u32>(br->gatt_bus_addr));

		// Every entry carries the mask 0x17; binding flushes the
		// translation cache.
		struct agp_memory *mem = agp_allocate_memory(br, 1, 0);
		KT_ASSERT(mem != nullptr);
		KT_EXPECT_EQ(br->gatt_table[5], static_cast<u32>(br->scratch_page));
		KT_EXPECT_EQ(br->scratch_page & 0x17, 0x17UL);
		KT_ASSERT_EQ(agp_bind_memory(mem, 5), 0);
		KT_EXPECT_EQ(br->gatt_table[5], static_cast<u32>(page_to_phys(mem->pages[0]) | 0x17));
		KT_EXPECT_EQ(f->config(INTEL_AGPCTRL), c.agpctrl_after_flush);
		agp_free_memory(mem);

		f->unplug();
		KT_EXPECT(list_empty(&agp_bridges));
		expect_regs(__kt, *f, c.cleaned, 2, c.name);
	}
}

KTEST(intel_agp, after_resume_an_845_bridge_writes_the_saved_aperture_base_back)
{
	StandInBus bus;
	Function *f = agp_bridge_function(bus, 0x2560); // 845G, no graphics here
	KT_ASSERT(f != nullptr);
	f->set_config(INTEL_APSIZE, 48, 1);
	KT_ASSERT(f->plug());
	KT_ASSERT(f->bound());
	KT_EXPECT_EQ(agp_bridge->apbase_config, static_cast<u32>(APERTURE));
	// Firmware moved the aperture while the machine slept.
	f->set_config(INTEL_APBASE, 0xC0000008);
	f->set_config(INTEL_I8XX_CFG, 0, 1);
	KT_ASSERT_EQ(f->dev()->driver->resume(f->dev()), 0);
	KT_EXPECT_EQ(f->config(INTEL_APBASE), static_cast<u32>(APERTURE));
	KT_EXPECT(f->config(INTEL_I8XX_CFG, 1) & I8XX_CFG_GART_ENABLE);
	KT_EXPECT_EQ(agp_bridge->gart_bus_addr, static_cast<unsigned long>(APERTURE));
}

KTEST(intel_agp, an_i815_gatt_at_or_above_512m_is_refused)
{
	if (i815_table_may_land_too_high())
		KT_SKIP("memory above 512 MiB: the table may land where the i815 refuses it");
	StandInBus bus;
	Function *f = agp_bridge_function(bus, 0x1130);
	KT_ASSERT(f != nullptr);
	KT_ASSERT(f->plug());
	KT_ASSERT(f->bound());
	struct agp_bridge_data *br = agp_bridge;
	RestoreOnExit<unsigned long> gatt(br->gatt_bus_addr);
	br->gatt_bus_addr = 0x20000000;
	const int high = ktest_log_count("gatt bus addr too high");
	const u32 size = f->config(INTEL_APSIZE, 1);
	f->set_config(INTEL_APSIZE, 0xFF, 1);
	KT_EXPECT_EQ(br->driver->configure(), -EINVAL);
	KT_EXPECT_EQ(ktest_log_count("gatt bus addr too high"), high + 1);
	KT_EXPECT_EQ(f->config(INTEL_APSIZE, 1), 0xFFu); // nothing written
	f->set_config(INTEL_APSIZE, size, 1);
	br->gatt_bus_addr = 0x1FFFF000;
	KT_EXPECT_EQ(br->driver->configure(), 0);
}

KTEST(intel_agp, unknown_chipsets_are_refused_loudly_only_with_an_agp_port)
{
	const int warned = ktest_log_count("unsupported Intel chipset [8086/1237]");
	{
		StandInBus bus;
		Function *f = agp_bridge_function(bus, 0x1237);
		KT_ASSERT(f != nullptr);
		KT_ASSERT(f->plug());
		KT_EXPECT(!f->bound());
		KT_EXPECT_EQ(ktest_log_count("unsupported Intel chipset [8086/1237]"), warned + 1);
	}
	StandInBus bus;
	Function *f = bus.add(BRIDGE_DEVFN, PCI_VENDOR_ID_INTEL, 0x1237, CLASS_HOST);
	KT_ASSERT(f != nullptr);
	KT_ASSERT(f->plug());
	KT_EXPECT(!f->bound());
	KT_EXPECT_EQ(ktest_log_count("unsupported Intel chipset [8086/1237]"), warned + 1);
	KT_EXPECT(list_empty(&agp_bridges));
	KT_EXPECT(agp_bridge == nullptr);
}

KTEST(intel_agp, an_aperture_that_cannot_be_placed_fails_the_probe)
{
	StandInBus bus;
	Function *f = bus.add(BRIDGE_DEVFN, PCI_VENDOR_ID_INTEL, 0x2570, CLASS_HOST);
	KT_ASSERT(f != nullptr);
	f->agp(AGP_2_0, BRIDGE_STATUS);
	// Sized by firmware but given no address, on a bus with no window.
	f->bar(0, 0, 64ULL << 20);
	const int refused = ktest_log_count("can't assign resource 0");
	KT_ASSERT(f->plug());
	KT_EXPECT(!f->bound());
	KT_EXPECT_EQ(ktest_log_count("can't assign resource 0"), refused + 1);
	KT_EXPECT(agp_bridge == nullptr);
}

KTEST(intel_agp, the_machines_own_host_bridge_is_left_alone)
{
	// QEMU's 440FX (pc) and Q35 host bridges are in the driver's table
	// but have no AGP port and no integrated graphics.
	struct pci_dev *host = pci_get_device(PCI_VENDOR_ID_INTEL, 0x1237, nullptr);
	if (!host)
		host = pci_get_device(PCI_VENDOR_ID_INTEL, 0x29C0, nullptr);
	if (!host)
		KT_SKIP("needs QEMU's 440FX or Q35 host bridge");
	KT_EXPECT(host->driver == nullptr || strcmp(host->driver->name, "intel_agp") != 0);
	KT_EXPECT(pci_find_capability(host, PCI_CAP_ID_AGP) == 0);
	pci_dev_put(host);
	KT_EXPECT(list_empty(&agp_bridges));
}
