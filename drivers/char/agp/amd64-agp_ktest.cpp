// The AMD64 GART bridge driver over the stand-in AMD northbridges (two
// nodes, shared with the northbridge and GART IOMMU tests) and a stand-in
// AGP bridge: the aperture check and its repair from the AGP bridge, the
// northbridge GART programmed and flushed, GATT entries in its format,
// the AMD 8151's revisions, the nForce3 and ULi companions, bridges
// bound only on request, the initcall beside the GART IOMMU, and the
// GART IOMMU sharing the aperture with the driver. Every case ends with
// the driver's exit, which gives the aperture back.
#include "agp_chipset_ktest.h"
#include "../../../arch/x86/kernel/amd_nb_stand_in.h"
#include "../../../arch/x86/kernel/pci-gart_64_ktest.h"

#include <asm/gart.h>
#include <asm/gart_rules.h>
#include <asm/x86_init.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/scope_exit.h>
#include <varno/sprintf.h>
#include <varno/string.h>

using namespace agp_chipset_ktest;
using amd_nb_stand_in::nodes;

namespace {

constexpr u16 AMD = 0x1022;
constexpr u16 AMD_8151 = 0x7454;
constexpr u64 APERTURE = 0xd0000000;
constexpr u32 APERTURE_WORD = APERTURE >> 25;
// Memory the firmware map calls RAM (32 MiB): no place for an aperture.
constexpr u32 RAM_WORD = (32u << 20) >> 25;
constexpr u32 STATUS = rate_1 | rate_2 | mode_3_0 | sideband | (31u << 24);

constexpr u32 order_ctl(int order) { return static_cast<u32>(order) << 1; }

// The stand-in northbridges listed with a GART, each node's aperture
// control and base words given; the real list comes back at the end, and
// the driver's exit runs (the aperture given back, the driver
// unregistered, its bridge removed).
class Machine {
public:
	Machine(u32 ctl, u32 base) : aperture_(gart_iommu_aperture)
	{
		gart_iommu_aperture = 0;
		if (!amd_nb_stand_in::stand_in_bus_ready() || amd_cache_northbridges() ||
		    amd_nb_num() != amd_nb_stand_in::NODES)
			return;
		amd_northbridges.flags = amd_nb_rules::AMD_NB_GART;
		if (amd_cache_gart())
			return;
		for (auto &n : nodes) {
			n.misc[amd_nb_rules::AMD64_GARTAPERTURECTL / 4] = ctl;
			n.misc[amd_nb_rules::AMD64_GARTAPERTUREBASE / 4] = base;
		}
		ok_ = true;
	}
	~Machine()
	{
		gart_iommu_aperture = 0;
		agp_amd64_cleanup();
	}
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;
	bool ok() const { return ok_; }
	int flushes() const { return nodes[0].flushes + nodes[1].flushes; }

private:
	amd_nb_stand_in::ListScope list_;
	RestoreOnExit<int> aperture_;
	bool ok_ = false;
};

// The AGP bridge: an AGP capability whose aperture-size register is
// apsize, the aperture in BAR 0, plugged but bound only when the driver
// starts.
Function *agp_port(StandInBus &bus, unsigned int devfn, u16 vendor, u16 device, u8 revision, u16 apsize)
{
	Function *f = bus.add(devfn, vendor, device, CLASS_HOST, revision);
	if (!f)
		return nullptr;
	f->agp(AGP_3_5, STATUS);
	f->set_config(AGP_CAP + reg_aperture_size, apsize, 2);
	f->bar(0, APERTURE, 64ULL << 20);
	f->set_config(PCI_BASE_ADDRESS_0, 0x0000000C);
	return f->plug() ? f : nullptr;
}

// Whether the range is free of any other claim (taking it and giving it
// back at once).
bool region_free(u64 start, u64 len)
{
	struct resource *r = request_mem_region(start, len, "agp test");
	if (!r)
		return false;
	release_mem_region(start, len);
	return true;
}

u32 misc(int node, int reg) { return nodes[node].misc[reg / 4]; }

} // namespace

KTEST(agp_amd64, an_8151_bridge_translates_through_the_northbridge_gart)
{
	using namespace amd_nb_rules;
	Machine m(order_ctl(1), APERTURE_WORD); // 64 MB at 0xd0000000
	KT_ASSERT(m.ok());
	KT_ASSERT(region_free(APERTURE, 64ULL << 20));
	StandInBus bus;
	Function *f = agp_port(bus, 0, AMD, AMD_8151, 0x13, 0xF38); // asks for 32 MB
	KT_ASSERT(f != nullptr);
	const int rev = ktest_log_count("AMD 8151 AGP Bridge rev B2");
	KT_ASSERT_EQ(agp_amd64_init(), 0);
	KT_EXPECT(f->bound());
	KT_EXPECT_EQ(ktest_log_count("AMD 8151 AGP Bridge rev B2"), rev + 1);

	struct agp_bridge_data *br = agp_bridge;
	KT_ASSERT(br != nullptr);
	KT_EXPECT_EQ(br->mode, STATUS);
	KT_EXPECT_EQ(agp_size_entry(br->driver->size_type, br->current_size).size, 64);
	KT_EXPECT_EQ(agp_num_entries(), 16384);
	KT_EXPECT_EQ(br->gart_bus_addr, static_cast<unsigned long>(APERTURE));
	// The northbridges' aperture was good: kept, and reserved.
	KT_EXPECT(!region_free(APERTURE, 64ULL << 20));
	for (int n = 0; n < 2; n++) {
		KT_EXPECT_EQ(misc(n, AMD64_GARTAPERTUREBASE), APERTURE_WORD);
		KT_EXPECT_EQ(misc(n, AMD64_GARTTABLEBASE), gart_rules::gatt_base_word(__pa(br->gatt_table_real)));
		KT_EXPECT_EQ(misc(n, AMD64_GARTAPERTURECTL), order_ctl(1) | GARTEN | DISTLBWALKPRB);
	}

	// Entries in the GART's format; each change is flushed.
	struct agp_memory *mem = agp_allocate_memory(br, 2, 0);
	KT_ASSERT(mem != nullptr);
	const int flushes = m.flushes();
	KT_ASSERT_EQ(agp_bind_memory(mem, 10), 0);
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(br->gatt_table[10 + i], static_cast<u32>(page_to_phys(mem->pages[i]) | 3));
	KT_EXPECT(m.flushes() > flushes);
	// Over an entry in use: busy; past the aperture: refused.
	struct agp_memory *other = agp_allocate_memory(br, 2, 0);
	KT_ASSERT(other != nullptr);
	KT_EXPECT_EQ(agp_bind_memory(other, 11), -EBUSY);
	KT_EXPECT_EQ(agp_bind_memory(other, 16383), -EINVAL);
	KT_EXPECT_EQ(br->driver->insert_memory(other, 0, 1), -EINVAL); // another type
	agp_free_memory(other);
	KT_ASSERT_EQ(agp_unbind_memory(mem), 0);
	KT_EXPECT_EQ(br->gatt_table[10], static_cast<u32>(br->scratch_page));
	agp_free_memory(mem);

	// With the GART IOMMU owning the aperture the initcall only reports.
	{
		RestoreOnExit<int> owned(gart_iommu_aperture);
		gart_iommu_aperture = 1;
		KT_EXPECT_EQ(agp_amd64_mod_init(), 0);
		agp_amd64_cleanup(); // its exit does nothing then
		KT_EXPECT(f->bound());
	}

	// Resume: the GART programmed again.
	nodes[0].misc[AMD64_GARTAPERTURECTL / 4] = 0;
	KT_EXPECT_EQ(f->dev()->driver->resume(f->dev()), 0);
	KT_EXPECT(misc(0, AMD64_GARTAPERTURECTL) & GARTEN);

	// The exit: translation off, the bridge and the aperture given back.
	agp_amd64_cleanup();
	KT_EXPECT(!f->bound());
	KT_EXPECT(list_empty(&agp_bridges));
	for (int n = 0; n < 2; n++)
		KT_EXPECT(!(misc(n, AMD64_GARTAPERTURECTL) & GARTEN));
	KT_EXPECT(region_free(APERTURE, 64ULL << 20));
	RestoreOnExit<int> owned(gart_iommu_aperture);
	gart_iommu_aperture = 1;
	KT_EXPECT_EQ(agp_amd64_mod_init(), -ENODEV);
}

KTEST(agp_amd64, early_8151_revisions_are_3_0_bridges)
{
	struct Case {
		u8 revision;
		const char *name;
		bool corrected;
	} cases[] = {{0x01, "A0", true}, {0x12, "B1", true}, {0x14, "B3", false}, {0x42, "??", false}};
	for (const Case &c : cases) {
		Machine m(order_ctl(1), APERTURE_WORD);
		KT_ASSERT(m.ok());
		StandInBus bus;
		Function *f = agp_port(bus, 0, AMD, AMD_8151, c.revision, 0xF38);
		KT_ASSERT(f != nullptr);
		char name[48];
		snprintf(name, sizeof(name), "AMD 8151 AGP Bridge rev %s", c.name);
		const int named = ktest_log_count(name);
		const int corrected = ktest_log_count("correcting AGP revision (reports 3.5, is really 3.0)");
		KT_ASSERT_EQ(agp_amd64_init(), 0);
		KT_EXPECT_EQ(ktest_log_count(name), named + 1);
		KT_EXPECT_EQ(ktest_log_count("correcting AGP revision (reports 3.5, is really 3.0)"),
			     corrected + (c.corrected ? 1 : 0));
		// Corrected, the version stays 3.0 when it is read; otherwise
		// the capability's 3.5 is read.
		KT_EXPECT_EQ(agp_bridge->major_version, c.corrected ? 3 : 0);
		get_agp_version(agp_bridge);
		KT_EXPECT_EQ(agp_bridge->major_version, 3);
		KT_EXPECT_EQ(agp_bridge->minor_version, c.corrected ? 0 : 5);
	}
}

KTEST(agp_amd64, unknown_bridges_are_bound_only_on_request)
{
	Machine m(order_ctl(1), APERTURE_WORD);
	KT_ASSERT(m.ok());
	StandInBus bus;
	Function *f = agp_port(bus, 0, 0xfffe, 0x7e5a, 0, 0xF38);
	KT_ASSERT(f != nullptr);
	const int none = ktest_log_count("agpgart: No supported AGP bridge found.");
	const int hint = ktest_log_count("agpgart: You can boot with agp=try_unsupported");
	KT_EXPECT_EQ(agp_amd64_init(), -ENODEV);
	KT_EXPECT_EQ(ktest_log_count("agpgart: No supported AGP bridge found."), none + 1);
	KT_EXPECT_EQ(ktest_log_count("agpgart: You can boot with agp=try_unsupported"), hint + 1);
	KT_EXPECT(!f->bound());

	// The module parameter, hidden from sysfs, asks for any AGP bridge.
	const struct kernel_param *kp = find_param("amd64_agp.agp_try_unsupported");
	KT_ASSERT(kp != nullptr);
	KT_EXPECT_EQ(kp->perm, 0);
	{
		ParamScope try_unsupported("amd64_agp.agp_try_unsupported", "1");
		KT_ASSERT(try_unsupported.ok());
		const int bridge = ktest_log_count("AGP bridge [fffe/7e5a]");
		KT_EXPECT_EQ(agp_amd64_init(), 0);
		KT_EXPECT(f->bound());
		KT_EXPECT_EQ(ktest_log_count("AGP bridge [fffe/7e5a]"), bridge + 1);
		// Started already: a second start changes nothing.
		KT_EXPECT_EQ(agp_amd64_init(), 0);
		agp_amd64_cleanup();
		KT_EXPECT(!f->bound());
	}

	// So does "agp=try_unsupported".
	RestoreOnExit<int> boot(agp_try_unsupported_boot);
	agp_try_unsupported_boot = 1;
	KT_EXPECT_EQ(agp_amd64_init(), 0);
	KT_EXPECT(f->bound());
	// "agp=off" refuses the start.
	agp_amd64_cleanup();
	RestoreOnExit<int> off(agp_off);
	agp_off = 1;
	KT_EXPECT_EQ(agp_amd64_init(), -EINVAL);
	KT_EXPECT(!f->bound());
}

KTEST(agp_amd64, no_usable_aperture_fails_the_probe)
{
	// 32 MB of RAM as the northbridges' aperture, and an AGP bridge
	// asking for 4 MB (order -3): nothing can be used.
	Machine m(order_ctl(0), RAM_WORD);
	KT_ASSERT(m.ok());
	StandInBus bus;
	Function *f = agp_port(bus, 0, AMD, AMD_8151, 0x14, 0xF3F);
	KT_ASSERT(f != nullptr);
	const int ram = ktest_log_count("Aperture pointing to e820 RAM. Ignoring.");
	const int from = ktest_log_count("aperture from AGP @ d0000000 size 4 MB");
	const int unusable = ktest_log_count("no usable aperture found");
	const int hint = ktest_log_count("consider rebooting with iommu=memaper=2 to get a good aperture");
	KT_EXPECT_EQ(agp_amd64_init(), -ENODEV);
	KT_EXPECT(!f->bound());
	KT_EXPECT_EQ(ktest_log_count("Aperture pointing to e820 RAM. Ignoring."), ram + 1);
	KT_EXPECT_EQ(ktest_log_count("aperture from AGP @ d0000000 size 4 MB"), from + 1);
	KT_EXPECT_EQ(ktest_log_count("no usable aperture found"), unusable + 1);
	KT_EXPECT_EQ(ktest_log_count("consider rebooting with iommu=memaper=2 to get a good aperture"), hint + 1);
	KT_EXPECT(agp_bridge == nullptr);
	KT_EXPECT(list_empty(&agp_bridges));
	// The northbridges were left as they were.
	KT_EXPECT_EQ(misc(0, amd_nb_rules::AMD64_GARTAPERTUREBASE), RAM_WORD);
}

KTEST(agp_amd64, a_bad_northbridge_aperture_is_replaced_by_the_agp_one)
{
	using namespace amd_nb_rules;
	Machine m(order_ctl(0), RAM_WORD);
	KT_ASSERT(m.ok());
	KT_ASSERT(region_free(APERTURE, 64ULL << 20));
	StandInBus bus;
	Function *f = agp_port(bus, 0, AMD, AMD_8151, 0x14, 0xF30); // 64 MB
	KT_ASSERT(f != nullptr);
	const int from = ktest_log_count("aperture from AGP @ d0000000 size 64 MB");
	KT_ASSERT_EQ(agp_amd64_init(), 0);
	KT_EXPECT_EQ(ktest_log_count("aperture from AGP @ d0000000 size 64 MB"), from + 2); // both nodes
	for (int n = 0; n < 2; n++) {
		KT_EXPECT_EQ(misc(n, AMD64_GARTAPERTUREBASE), APERTURE_WORD);
		KT_EXPECT_EQ(misc(n, AMD64_GARTAPERTURECTL), order_ctl(1) | GARTEN | DISTLBWALKPRB);
	}
	KT_EXPECT_EQ(agp_size_entry(agp_bridge->driver->size_type, agp_bridge->current_size).size, 64);
	KT_EXPECT_EQ(agp_bridge->gart_bus_addr, static_cast<unsigned long>(APERTURE));
}

KTEST(agp_amd64, nforce3_and_uli_companions_copy_the_aperture)
{
	struct Case {
		const char *what;
		u16 vendor, device;
		unsigned int bridge_devfn, secondary_devfn;
		const char *setting_up;
	} cases[] = {
		{"nForce3", 0x10DE, 0x00D1, 0, PCI_DEVFN(11, 0), "setting up Nforce3 AGP"},
		{"ULi", 0x10B9, 0x1689, PCI_DEVFN(1, 0), 0, "setting up ULi AGP"},
	};
	const int bad_pages = ktest_log_count("Bad page state");
	for (const Case &c : cases) {
		Machine m(order_ctl(1), APERTURE_WORD);
		KT_ASSERT(m.ok());
		StandInBus bus;
		Function *secondary = bus.add(c.secondary_devfn, c.vendor, 0x00E2, 0x068000);
		KT_ASSERT(secondary != nullptr);
		secondary->set_config(0xA8, 0xABCD0000);
		Function *f = agp_port(bus, c.bridge_devfn, c.vendor, c.device, 0, 0xF38);
		KT_ASSERT(f != nullptr);
		const int set_up = ktest_log_count(c.setting_up);
		KT_ASSERT_EQ(agp_amd64_init(), 0);
		KT_EXPECT(f->bound());
		KT_EXPECT_EQ(ktest_log_count(c.setting_up), set_up + 1);
		// The AGP bridge's BAR 0 points at the aperture, flags kept.
		KT_EXPECT_EQ(f->config(PCI_BASE_ADDRESS_0), 0xD000000Cu);
		KT_EXPECT_EQ(secondary->config(0x50), 0xD0000000u);
		KT_EXPECT_EQ(secondary->config(0x54), 0xD3FFFFFFu);
		if (c.vendor == 0x10DE) {
			KT_EXPECT_EQ(secondary->config(0xA8), 0xABCD000Eu); // 64 MB
			KT_EXPECT_EQ(secondary->config(0xD8), 0xD0000000u);
			KT_EXPECT_EQ(secondary->config(0xDC), 0xD3FFFFFFu);
			// Resume sets the companion up again.
			secondary->set_config(0x50, 0);
			KT_EXPECT_EQ(f->dev()->driver->resume(f->dev()), 0);
			KT_EXPECT_EQ(secondary->config(0x50), 0xD0000000u);
		}
	}
	// The set-up read the size again once the GATT was made: the table
	// is still freed by the order it was made with.
	KT_EXPECT_EQ(ktest_log_count("Bad page state"), bad_pages);
}

KTEST(agp_amd64, a_companion_without_its_secondary_fails)
{
	Machine m(order_ctl(1), APERTURE_WORD);
	KT_ASSERT(m.ok());
	StandInBus bus;
	Function *f = agp_port(bus, 0, 0x10DE, 0x00E1, 0, 0xF38);
	KT_ASSERT(f != nullptr);
	const int missing = ktest_log_count("can't find Nforce3 secondary device");
	KT_EXPECT_EQ(agp_amd64_init(), -ENODEV);
	KT_EXPECT_EQ(ktest_log_count("can't find Nforce3 secondary device"), missing + 1);
	KT_EXPECT(agp_bridge == nullptr);
}

KTEST(agp_amd64, the_aperture_check)
{
	struct Case {
		u64 address;
		u32 size;
		bool valid;
		const char *message;
	} cases[] = {
		{0, 64u << 20, false, nullptr},
		{0xF0000000, 512u << 20, false, "Aperture beyond 4GB. Ignoring."},
		{32u << 20, 32u << 20, false, "Aperture pointing to e820 RAM. Ignoring."},
		{APERTURE, 16u << 20, false, "Aperture too small (16 MB) than (32 MB)"},
	};
	for (const Case &c : cases) {
		const int before = c.message ? ktest_log_count(c.message) : 0;
		KT_EXPECT_EQ(agp_aperture_valid(c.address, c.size), c.valid);
		if (c.message)
			KT_EXPECT_EQ(ktest_log_count(c.message), before + 1);
	}
	// A range that another claim holds.
	struct resource *held = request_mem_region(APERTURE, 32u << 20, "agp test");
	KT_ASSERT(held != nullptr);
	const int conflicts = ktest_log_count("agpgart: Aperture conflicts with PCI mapping.");
	KT_EXPECT(!agp_aperture_valid(APERTURE, 32u << 20));
	KT_EXPECT_EQ(ktest_log_count("agpgart: Aperture conflicts with PCI mapping."), conflicts + 1);
	release_mem_region(APERTURE, 32u << 20);
	// Taken once, it stays until the driver's exit, and counts as valid.
	KT_EXPECT(agp_aperture_valid(APERTURE, 32u << 20));
	KT_EXPECT(!region_free(APERTURE, 32u << 20));
	KT_EXPECT(agp_aperture_valid(APERTURE + (64u << 20), 32u << 20));
	agp_amd64_cleanup();
	KT_EXPECT(region_free(APERTURE, 32u << 20));
}

// The GART IOMMU starts the driver and shares the aperture: the driver
// keeps its GATT and the aperture's lower half, the IOMMU takes the upper
// half of the same table; no private table is made, and an area too small
// to use leaves the driver's table alone. (Here rather than with the
// GART IOMMU's tests: the driver's uncached GATT splits the direct
// mapping, which tests that run before these check.)
KTEST(agp_amd64, the_gart_iommu_keeps_the_upper_half_of_the_shared_aperture)
{
	using namespace gart_ktest;
	using namespace amd_nb_rules;
	KT_ASSERT(amd_nb_stand_in::stand_in_bus_ready());
	struct Case {
		unsigned long option_size;
		bool iommu;
	} cases[] = {{0, true}, {64 << 10, false}};
	for (const Case &c : cases) {
		GartScope scope;
		// 64 MiB at 0xd0000000 on both nodes, and an AMD 8151 beside them.
		KT_ASSERT(stand_in_gart(order_ctl(1), APERTURE_WORD, order_ctl(1), APERTURE_WORD));
		iommu_size = c.option_size;
		{
			StandInBus bus;
			Function *f = agp_port(bus, 0, AMD, AMD_8151, 0x14, 0xF38);
			KT_ASSERT(f != nullptr);
			struct dma_map_ops *before = dma_ops;
			KT_ASSERT_EQ(gart_iommu_init(), 0);
			const bool took = dma_ops == &gart_dma_ops;
			dma_ops = scope.dma_ops_;
			x86_platform.iommu_shutdown = scope.shutdown_;
			KT_EXPECT(f->bound());
			KT_EXPECT_EQ(no_agp, 0);
			struct agp_bridge_data *br = agp_bridge;
			KT_ASSERT(br != nullptr);
			KT_EXPECT(agp_gatt_table == br->gatt_table_real);
			KT_EXPECT_EQ(calls.uncached, 0); // no private table
			if (c.iommu) {
				KT_EXPECT(took);
				KT_EXPECT_EQ(iommu_size, 32UL << 20);
				KT_EXPECT_EQ(agp_memory_reserved, 32 << 20);
				KT_EXPECT_EQ(iommu_bus_base, APERTURE + (32UL << 20));
				KT_EXPECT(iommu_gatt_base == agp_gatt_table + 8192);
				KT_EXPECT_EQ(iommu_gatt_base[gart_rules::EMERGENCY_PAGES], gart_unmapped_entry);
				// The driver's own part shrinks to the lower half.
				KT_EXPECT_EQ(agp_num_entries(), 8192);
				struct agp_kern_info info;
				KT_ASSERT_EQ(agp_copy_info(br, &info), 0);
				KT_EXPECT_EQ(info.aper_size, 32UL);
				KT_EXPECT_EQ(info.aper_base, static_cast<unsigned long>(APERTURE));
				for (int n = 0; n < 2; n++)
					KT_EXPECT_EQ(misc(n, AMD64_GARTTABLEBASE), gart_rules::gatt_base_word(__pa(agp_gatt_table)));
				// Shutdown leaves the driver's translation on.
				gart_iommu_shutdown();
				KT_EXPECT(misc(0, AMD64_GARTAPERTURECTL) & GARTEN);
			} else {
				KT_EXPECT(dma_ops == before);
				KT_EXPECT(!took);
				KT_EXPECT(iommu_gart_bitmap == nullptr);
				KT_EXPECT_EQ(agp_memory_reserved, 0);
				KT_EXPECT_EQ(agp_num_entries(), 16384);
			}
			// The driver's exit gives its table back before the scope
			// puts the IOMMU's records back.
			gart_iommu_aperture = 0;
			agp_amd64_cleanup();
			KT_EXPECT(agp_gatt_table == nullptr);
		}
		KT_EXPECT(list_empty(&agp_bridges));
	}
}
