// The SiS AGP bridge driver over stand-in SiS host bridges: its register
// layout with the size byte matched in bits 3-7, the delayed enable of
// the chipsets that need it (or of all, by parameter), and the AGP 3.0
// layout chosen by version or by "sis_agp.agp_sis_agp_spec". The table is
// one for all SiS bridges and a probe may change it: every case puts it
// back.
#include "agp_chipset_ktest.h"

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/string.h>

using namespace agp_chipset_ktest;

namespace {

constexpr u16 SIS = 0x1039;
constexpr u64 APERTURE = 0xd0000000;
constexpr u32 STATUS = rate_1 | rate_2 | rate_4 | (31u << 24);

Function *sis_bridge(StandInBus &bus, u16 device, u32 header, u8 size_byte)
{
	Function *f = bus.add(0, SIS, device, CLASS_HOST);
	if (!f)
		return nullptr;
	f->agp(header, STATUS);
	f->bar(0, APERTURE, 256ULL << 20);
	f->set_config(0x94, size_byte, 1);
	return f;
}

// The SiS table as a probe that changes nothing finds it, put back when
// the case ends (the table is the driver's own, reached through the
// bridge record that points at it).
class TableScope {
public:
	TableScope()
	{
		ParamScope spec("sis_agp.agp_sis_agp_spec", "0");
		StandInBus bus;
		Function *f = sis_bridge(bus, 0x0650, AGP_2_0, 0x33);
		if (!spec.ok() || !f || !f->plug() || !f->bound())
			return;
		table_ = const_cast<struct agp_bridge_driver *>(agp_bridge->driver);
		saved_ = *table_;
	}
	~TableScope()
	{
		if (table_)
			*table_ = saved_;
	}
	TableScope(const TableScope &) = delete;
	TableScope &operator=(const TableScope &) = delete;
	bool ok() const { return table_ != nullptr; }
	const struct agp_bridge_driver &pristine() const { return saved_; }

private:
	struct agp_bridge_driver *table_ = nullptr;
	struct agp_bridge_driver saved_ = {};
};

} // namespace

KTEST(sis_agp, parameters_are_not_shown_in_sysfs)
{
	const char *const names[] = {"sis_agp.agp_sis_force_delay", "sis_agp.agp_sis_agp_spec"};
	for (const char *name : names) {
		const struct kernel_param *kp = find_param(name);
		KT_ASSERT(kp != nullptr);
		KT_EXPECT_EQ(kp->perm, 0);
	}
	char *value = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(value != nullptr);
	const struct kernel_param *spec = find_param("sis_agp.agp_sis_agp_spec");
	spec->ops->get(value, spec);
	KT_EXPECT_STREQ(value, "-1");
	kfree(value);
}

KTEST(sis_agp, a_size_byte_matching_in_bits_3_to_7_selects_its_entry)
{
	TableScope table;
	KT_ASSERT(table.ok());
	StandInBus bus;
	Function *f = sis_bridge(bus, 0x0650, AGP_2_0, 0x36);
	KT_ASSERT(f != nullptr);
	const int named = ktest_log_count("SiS chipset [1039/0650]");
	KT_ASSERT(f->plug());
	KT_ASSERT(f->bound());
	KT_EXPECT_EQ(ktest_log_count("SiS chipset [1039/0650]"), named + 1);
	struct agp_bridge_data *br = agp_bridge;
	KT_EXPECT_EQ(agp_size_entry(br->driver->size_type, br->current_size).size, 32);
	KT_EXPECT_EQ(br->mode, STATUS);
	// Configure: translation cache on, the GATT, the entry's own value.
	KT_EXPECT_EQ(f->config(0x97, 1), 0x05u);
	KT_EXPECT_EQ(f->config(0x90), static_cast<u32>(br->gatt_bus_addr));
	KT_EXPECT_EQ(f->config(0x94, 1), 0x33u);
	KT_EXPECT_EQ(br->gart_bus_addr, static_cast<unsigned long>(APERTURE));

	struct agp_memory *mem = agp_allocate_memory(br, 1, 0);
	KT_ASSERT(mem != nullptr);
	KT_ASSERT_EQ(agp_bind_memory(mem, 0), 0);
	KT_EXPECT_EQ(f->config(0x98, 1), 0x02u); // the flush
	agp_free_memory(mem);

	f->set_config(0x97, 0, 1);
	KT_EXPECT_EQ(f->dev()->driver->resume(f->dev()), 0);
	KT_EXPECT_EQ(f->config(0x97, 1), 0x05u);

	// Removal: the size found, without bits 0 and 1.
	f->unplug();
	KT_EXPECT_EQ(f->config(0x94, 1), 0x30u);
	KT_EXPECT(list_empty(&agp_bridges));
}

KTEST(sis_agp, broken_chipsets_get_the_delayed_enable)
{
	TableScope table;
	KT_ASSERT(table.ok());
	KT_EXPECT(table.pristine().agp_enable == agp_generic_enable);
	StandInBus bus;
	Function *f = sis_bridge(bus, 0x0648, AGP_2_0, 0x33);
	KT_ASSERT(f != nullptr);
	KT_ASSERT(f->plug());
	KT_ASSERT(f->bound());
	struct agp_bridge_data *br = agp_bridge;
	KT_EXPECT(br->driver->agp_enable != agp_generic_enable);

	// No graphics card: the command word is written all the same, AGP
	// enabled and nothing negotiated, with the pause after the bridge.
	const int no_card = ktest_log_count("agpgart: Couldn't find an AGP VGA controller.");
	const int pause = ktest_log_count("SiS delay workaround: giving bridge time to recover");
	const int putting = ktest_log_count("putting AGP V3 device at 0000:7c:00.0 into 0x mode");
	agp_enable(br, 0x1F000201);
	KT_EXPECT_EQ(ktest_log_count("agpgart: Couldn't find an AGP VGA controller."), no_card + 1);
	KT_EXPECT_EQ(ktest_log_count("SiS delay workaround: giving bridge time to recover"), pause + 1);
	KT_EXPECT_EQ(ktest_log_count("putting AGP V3 device at 0000:7c:00.0 into 0x mode"), putting + 1);
	KT_EXPECT_EQ(f->config(AGP_CAP + reg_command), 0x100u);
}

KTEST(sis_agp, the_delay_can_be_forced_for_every_chipset)
{
	TableScope table;
	KT_ASSERT(table.ok());
	{
		// Not forced: the generic enable, which writes nothing without
		// a card.
		StandInBus bus;
		Function *f = sis_bridge(bus, 0x0650, AGP_2_0, 0x33);
		KT_ASSERT(f != nullptr);
		KT_ASSERT(f->plug());
		KT_ASSERT(f->bound());
		KT_EXPECT(agp_bridge->driver->agp_enable == agp_generic_enable);
		agp_enable(agp_bridge, 0x1F000201);
		KT_EXPECT_EQ(f->config(AGP_CAP + reg_command), 0u);
	}
	ParamScope force("sis_agp.agp_sis_force_delay", "1");
	KT_ASSERT(force.ok());
	StandInBus bus;
	Function *f = sis_bridge(bus, 0x0650, AGP_2_0, 0x33);
	KT_ASSERT(f != nullptr);
	KT_ASSERT(f->plug());
	KT_ASSERT(f->bound());
	agp_enable(agp_bridge, 0x1F000201);
	KT_EXPECT_EQ(f->config(AGP_CAP + reg_command), 0x100u);
}

KTEST(sis_agp, the_agp3_layout_follows_the_version_unless_the_parameter_decides)
{
	struct Case {
		const char *spec;
		u32 header;
		bool agp3;
	} cases[] = {
		{"-1", AGP_3_5, true},
		{"0", AGP_3_5, false},
		{"-1", AGP_3_0, false},
		{"1", AGP_2_0, true},
	};
	for (const Case &c : cases) {
		TableScope table;
		KT_ASSERT(table.ok());
		ParamScope spec("sis_agp.agp_sis_agp_spec", c.spec);
		KT_ASSERT(spec.ok());
		StandInBus bus;
		Function *f = sis_bridge(bus, 0x0661, c.header, 0x43); // SiS layout: 64 MB
		KT_ASSERT(f != nullptr);
		f->set_config(AGP_CAP + reg_aperture_size, 0xF20, 2); // 3.0 layout: 128 MB
		KT_ASSERT(f->plug());
		KT_ASSERT(f->bound());
		struct agp_bridge_data *br = agp_bridge;
		const int mb = agp_size_entry(br->driver->size_type, br->current_size).size;
		if (c.agp3) {
			KT_EXPECT_EQ(mb, 128);
			KT_EXPECT_EQ(br->driver->num_aperture_sizes, 11);
			KT_EXPECT_EQ(f->config(AGP_CAP + reg_gatt_base), static_cast<u32>(br->gatt_bus_addr));
			KT_EXPECT(f->config(AGP_CAP + reg_control) & ctrl_aperture_enable);
			KT_EXPECT_EQ(f->config(0x90), 0u);
		} else {
			KT_EXPECT_EQ(mb, 64);
			KT_EXPECT_EQ(f->config(0x90), static_cast<u32>(br->gatt_bus_addr));
			KT_EXPECT_EQ(f->config(AGP_CAP + reg_gatt_base), 0u);
		}
	}
	KT_EXPECT(list_empty(&agp_bridges));
}
