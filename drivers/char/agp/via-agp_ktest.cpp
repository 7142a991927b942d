// The VIA AGP bridge driver over stand-in VIA host bridges: the AGP 2.x
// register layout with its flush and clean-up, the choice of the AGP 3.0
// layout (by version and register 0xFD, and for a KT400 in disguise) with
// its own operations, an unknown size byte, and resume.
#include "agp_chipset_ktest.h"

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pm_sleep_rules.h>

using namespace agp_chipset_ktest;

namespace {

constexpr u16 VIA = 0x1106;
constexpr u64 APERTURE = 0xd0000000;
constexpr u32 STATUS = rate_1 | rate_2 | (31u << 24);

// The GART control writes a test saw, in order (register 0x80 or 0x90).
constinit int gart_ctrl_reg;
constinit u32 gart_ctrl_writes[8];
constinit int gart_ctrl_count;
bool record_gart_ctrl(unsigned int, int where, int, u32 val)
{
	if (where == gart_ctrl_reg && gart_ctrl_count < 8)
		gart_ctrl_writes[gart_ctrl_count++] = val;
	return true;
}

Function *via_bridge(StandInBus &bus, u16 device, u32 header, u8 mode_reg, u16 subsystem = 0)
{
	Function *f = bus.add(0, VIA, device, CLASS_HOST);
	if (!f)
		return nullptr;
	f->agp(header, STATUS);
	f->bar(0, APERTURE, 256ULL << 20);
	f->set_config(0xFD, mode_reg, 1);
	f->dev()->subsystem_device = subsystem;
	f->on_write(record_gart_ctrl);
	return f;
}

} // namespace

KTEST(via_agp, a_2x_bridge_programs_the_gart_at_0x80)
{
	StandInBus bus;
	Function *f = via_bridge(bus, 0x0691, AGP_2_0, 0);
	KT_ASSERT(f != nullptr);
	f->set_config(0x84, 192, 1); // 64 MB
	const int named = ktest_log_count("agpgart: Detected VIA Apollo Pro 133 chipset");
	KT_ASSERT(f->plug());
	KT_ASSERT(f->bound());
	KT_EXPECT_EQ(ktest_log_count("agpgart: Detected VIA Apollo Pro 133 chipset"), named + 1);
	struct agp_bridge_data *br = agp_bridge;
	KT_ASSERT(br != nullptr);
	KT_EXPECT_EQ(br->mode, STATUS);
	KT_EXPECT_EQ(agp_num_entries(), 16384);
	KT_EXPECT_EQ(br->gart_bus_addr, static_cast<unsigned long>(APERTURE));
	KT_EXPECT_EQ(f->config(0x84, 1), 192u);
	KT_EXPECT_EQ(f->config(0x80), 0xFu);
	KT_EXPECT_EQ(f->config(0x88), static_cast<u32>((br->gatt_bus_addr & ~0xFFFUL) | 3));

	// Binding flushes: bit 7 set, then clear.
	gart_ctrl_reg = 0x80;
	gart_ctrl_count = 0;
	struct agp_memory *mem = agp_allocate_memory(br, 1, 0);
	KT_ASSERT(mem != nullptr);
	KT_ASSERT_EQ(agp_bind_memory(mem, 0), 0);
	KT_EXPECT_EQ(br->gatt_table[0], static_cast<u32>(page_to_phys(mem->pages[0])));
	KT_ASSERT_EQ(gart_ctrl_count, 2);
	KT_EXPECT_EQ(gart_ctrl_writes[0], 0x8Fu);
	KT_EXPECT_EQ(gart_ctrl_writes[1], 0x0Fu);
	agp_free_memory(mem);

	// Resume programs the bridge again.
	f->set_config(0x80, 0);
	f->set_config(0x84, 0, 1);
	KT_EXPECT_EQ(f->dev()->driver->suspend(f->dev(), pm_message_t{PMEV_SUSPEND}), 0);
	KT_EXPECT_EQ(f->dev()->driver->resume(f->dev()), 0);
	KT_EXPECT_EQ(f->config(0x80), 0xFu);
	KT_EXPECT_EQ(f->config(0x84, 1), 192u);

	// Removal writes back the size found at start-up.
	f->set_config(0x84, 0xFF, 1);
	f->unplug();
	KT_EXPECT(list_empty(&agp_bridges));
	KT_EXPECT_EQ(f->config(0x84, 1), 192u);
}

KTEST(via_agp, an_unknown_size_byte_fails_the_probe)
{
	StandInBus bus;
	Function *f = via_bridge(bus, 0x0305, AGP_2_0, 0);
	KT_ASSERT(f != nullptr);
	f->set_config(0x84, 0x55, 1);
	const int unknown = ktest_log_count("agpgart: Unknown aperture size from AGP bridge (0x55)");
	KT_ASSERT(f->plug());
	KT_EXPECT(!f->bound());
	KT_EXPECT_EQ(ktest_log_count("agpgart: Unknown aperture size from AGP bridge (0x55)"), unknown + 1);
	KT_EXPECT(agp_bridge == nullptr);
}

KTEST(via_agp, the_agp3_layout_is_chosen_by_version_and_register_0xfd)
{
	struct Case {
		const char *what;
		u16 device, subsystem;
		u32 header;
		u8 mode_reg;
		bool agp3, disguised;
	} cases[] = {
		{"3.0 bridge in 3.0 mode", 0x3189, 0, AGP_3_0, 0x00, true, false},
		{"3.0 bridge in 2.x mode", 0x3189, 0, AGP_3_0, 0x02, false, false},
		{"KT400 in disguise", 0x3099, 0x3189, AGP_2_0, 0x00, true, true},
		{"plain KT266", 0x3099, 0x0000, AGP_2_0, 0x00, false, false},
	};
	for (const Case &c : cases) {
		StandInBus bus;
		Function *f = via_bridge(bus, c.device, c.header, c.mode_reg, c.subsystem);
		KT_ASSERT(f != nullptr);
		f->set_config(0x84, 224, 1);		      // 2.x: 32 MB
		f->set_config(0x94, 0x3000 | 0xF30, 2); // 3.0: 64 MB, upper bits set
		f->set_config(0x90, 0x1);
		const int disguise = ktest_log_count("agpgart: Found KT400 in disguise as a KT266.");
		KT_ASSERT(f->plug());
		KT_ASSERT(f->bound());
		KT_EXPECT_EQ(ktest_log_count("agpgart: Found KT400 in disguise as a KT266."), disguise + (c.disguised ? 1 : 0));
		struct agp_bridge_data *br = agp_bridge;
		const int mb = agp_size_entry(br->driver->size_type, br->current_size).size;
		if (!c.agp3) {
			KT_EXPECT_EQ(mb, 32);
			KT_EXPECT_EQ(br->driver->size_type, U8_APER_SIZE);
			KT_EXPECT_EQ(f->config(0x80), 0xFu);
			f->unplug();
			continue;
		}
		KT_EXPECT_EQ(mb, 64);
		KT_EXPECT_EQ(br->driver->size_type, U16_APER_SIZE);
		KT_EXPECT_EQ(br->driver->num_aperture_sizes, 10);
		KT_EXPECT_EQ(f->config(0x98), static_cast<u32>(br->gatt_bus_addr & ~0xFFFUL));
		KT_EXPECT_EQ(f->config(0x90), 0x181u);
		KT_EXPECT_EQ(f->config(0x80), 0u); // the 2.x registers are left alone

		// The 3.0 flush: bit 7 cleared, then the value read written back.
		gart_ctrl_reg = 0x90;
		gart_ctrl_count = 0;
		struct agp_memory *mem = agp_allocate_memory(br, 1, 0);
		KT_ASSERT(mem != nullptr);
		KT_ASSERT_EQ(agp_bind_memory(mem, 3), 0);
		KT_ASSERT_EQ(gart_ctrl_count, 2);
		KT_EXPECT_EQ(gart_ctrl_writes[0], 0x101u);
		KT_EXPECT_EQ(gart_ctrl_writes[1], 0x181u);
		agp_free_memory(mem);

		f->set_config(0x90, 0);
		KT_EXPECT_EQ(f->dev()->driver->resume(f->dev()), 0);
		KT_EXPECT_EQ(f->config(0x90), 0x180u);

		// Removal puts the size found at start-up back, upper bits kept.
		f->set_config(0x94, 0x3F38, 2);
		f->unplug();
		KT_EXPECT_EQ(f->config(0x94, 2), 0x3F30u);
	}
	KT_EXPECT(list_empty(&agp_bridges));
}
