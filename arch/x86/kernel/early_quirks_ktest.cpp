// The early chipset quirks: the walk of the machine's own bus 0 (i440FX
// and PIIX on "pc", Q35 and ICH9 on "q35", neither of which any quirk
// names), and the quirks themselves over a stand-in configuration space
// holding the chipsets QEMU does not emulate.
#include "early_quirks_internal.h"
#include <asm/hpet.h>
#include <asm/irq_remapping.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/string.h>

using namespace early_quirks_rules;

extern "C" {
extern int acpi_skip_timer_override;
extern int acpi_fix_pin2_polarity;
}

namespace {

// A few functions of bus 0, each a 256-byte header; everything else
// reads all ones, as an empty slot does.
struct StandInFunction {
	u8 slot, func;
	u8 header[256];
};

constexpr unsigned int MAX_STAND_IN = 8;
StandInFunction stand_in[MAX_STAND_IN];
unsigned int stand_in_count;

void stand_in_reset() { stand_in_count = 0; }

StandInFunction *stand_in_find(u8 bus, u8 slot, u8 func)
{
	if (bus)
		return nullptr;
	for (unsigned int i = 0; i < stand_in_count; i++)
		if (stand_in[i].slot == slot && stand_in[i].func == func)
			return &stand_in[i];
	return nullptr;
}

StandInFunction &stand_in_add(u8 slot, u8 func, u16 vendor, u16 device, u16 class_, u8 revision)
{
	StandInFunction &f = stand_in[stand_in_count++];
	memset(&f, 0, sizeof(f));
	f.slot = slot;
	f.func = func;
	memcpy(&f.header[0x00], &vendor, 2);
	memcpy(&f.header[0x02], &device, 2);
	f.header[0x08] = revision;
	memcpy(&f.header[0x0a], &class_, 2);
	return f;
}

template <typename T>
T stand_in_read(u8 bus, u8 slot, u8 func, u8 offset)
{
	T v = static_cast<T>(~T{0});
	if (StandInFunction *f = stand_in_find(bus, slot, func))
		memcpy(&v, &f->header[offset & ~(sizeof(T) - 1)], sizeof(T));
	return v;
}

template <typename T>
void stand_in_write(u8 bus, u8 slot, u8 func, u8 offset, T val)
{
	if (StandInFunction *f = stand_in_find(bus, slot, func))
		memcpy(&f->header[offset & ~(sizeof(T) - 1)], &val, sizeof(T));
}

constinit const early_config_ops stand_in_ops = {
	stand_in_read<u32>,	  stand_in_read<u16>,	   stand_in_read<u8>,
	stand_in_write<u32>, stand_in_write<u16>, stand_in_write<u8>,
};

// Puts the stand-in in place of the ports for one test.
struct StandInScope {
	const early_config_ops *old;
	StandInScope() : old(early_quirks_set_config_ops(&stand_in_ops)) { stand_in_reset(); }
	~StandInScope() { early_quirks_set_config_ops(old); }
	StandInScope(const StandInScope &) = delete;
	StandInScope &operator=(const StandInScope &) = delete;
};

// A copy of the kernel's table with its applied flags cleared, so a
// test's walk neither sees nor leaves the boot's marks.
chipset table_copy[EARLY_QRK_ENTRIES];

chipset *fresh_table()
{
	for (unsigned int i = 0; i < EARLY_QRK_ENTRIES; i++) {
		table_copy[i] = early_qrk[i];
		table_copy[i].flags &= ~QFLAG_APPLIED;
	}
	return table_copy;
}

int host_bridges_seen, isa_bridges_seen;
int host_bridge_slot = -1, host_bridge_func = -1;

void saw_host_bridge(int, int slot, int func)
{
	host_bridges_seen++;
	host_bridge_slot = slot;
	host_bridge_func = func;
}

void saw_isa_bridge(int, int, int) { isa_bridges_seen++; }

u32 header32(const StandInFunction &f, u8 offset)
{
	u32 v;
	memcpy(&v, &f.header[offset], 4);
	return v;
}

} // namespace

KTEST(early_quirks, machine_bus0_walk_finds_the_host_bridge_and_the_isa_bridge)
{
	chipset table[] = {
		{0x8086, QUIRK_ANY, 0x0600, QUIRK_ANY, 0, saw_host_bridge},
		{0x8086, QUIRK_ANY, 0x0601, QUIRK_ANY, 0, saw_isa_bridge},
		{},
	};
	host_bridges_seen = isa_bridges_seen = 0;
	early_quirks_scan(table);
	// Both machines have one Intel host bridge at 0:0.0 and one Intel
	// ISA (or LPC) bridge: PIIX3 function 0 in slot 1, or ICH9 at 0:1f.0.
	KT_EXPECT_EQ(host_bridges_seen, 1);
	KT_EXPECT_EQ(host_bridge_slot, 0);
	KT_EXPECT_EQ(host_bridge_func, 0);
	KT_EXPECT_EQ(isa_bridges_seen, 1);
}

KTEST(early_quirks, qemu_chipsets_trigger_no_quirk_at_boot)
{
	for (unsigned int i = 0; i < EARLY_QRK_ENTRIES - 1; i++)
		KT_EXPECT_EQ(early_qrk[i].flags & QFLAG_APPLIED, 0u);
	KT_EXPECT(!early_qrk[EARLY_QRK_ENTRIES - 1].f);
}

KTEST(early_quirks, every_hypertransport_host_gets_extended_broadcast)
{
	StandInScope scope;
	StandInFunction &a = stand_in_add(0x18, 0, 0x1022, 0x1100, 0x0600, 0);
	StandInFunction &b = stand_in_add(0x19, 0, 0x1022, 0x1100, 0x0600, 0);
	StandInFunction &c = stand_in_add(0x1a, 0, 0x1022, 0x1100, 0x0600, 0);
	const u32 ext_ids = 1u << 18, broadcast = 1u << 17;
	memcpy(&a.header[0x68], &ext_ids, 4);
	memcpy(&b.header[0x68], &ext_ids, 4);
	// Without extended identifiers the register is left as it is.
	early_quirks_scan(fresh_table());
	KT_EXPECT_EQ(header32(a, 0x68), ext_ids | broadcast);
	KT_EXPECT_EQ(header32(b, 0x68), ext_ids | broadcast);
	KT_EXPECT_EQ(header32(c, 0x68), 0u);
	KT_EXPECT(table_copy[2].flags & QFLAG_APPLIED);
}

KTEST(early_quirks, unreliable_intel_parts_disable_hpet_and_remapping)
{
	RestoreOnExit<int> hpet(boot_hpet_disable), remap(irq_remap_broken);
	struct Case {
		u16 device;
		u8 revision;
		bool remap_broken;
	};
	const Case cases[] = {
		{0x3403, 0x13, true}, {0x3403, 0x14, false}, {0x3405, 0x22, true},
		{0x3405, 0x23, false}, {0x3406, 0x00, true},
	};
	for (const Case &c : cases) {
		StandInScope scope;
		irq_remap_broken = 0;
		stand_in_add(0, 0, 0x8086, c.device, 0x0600, c.revision);
		early_quirks_scan(fresh_table());
		KT_EXPECT_EQ(irq_remap_broken != 0, c.remap_broken);
	}
	StandInScope scope;
	boot_hpet_disable = 0;
	stand_in_add(0, 0, 0x8086, 0x0f00, 0x0600, 0);
	early_quirks_scan(fresh_table());
	KT_EXPECT_EQ(boot_hpet_disable, 1);
}

KTEST(early_quirks, sb600_from_revision_0x40_fixes_pin2_polarity)
{
	RestoreOnExit<int> pin2(acpi_fix_pin2_polarity), skip(acpi_skip_timer_override);
	StandInScope scope;
	acpi_fix_pin2_polarity = 0;
	stand_in_add(0x14, 0, 0x1002, 0x4385, 0x0c05, 0x40);
	early_quirks_scan(fresh_table());
	KT_EXPECT_EQ(acpi_fix_pin2_polarity, 1);
	KT_EXPECT_EQ(acpi_skip_timer_override, skip.saved());
}

KTEST(early_quirks, sb4x0_below_revision_0x82_ignores_the_timer_override)
{
	RestoreOnExit<int> skip(acpi_skip_timer_override);
	StandInScope scope;
	acpi_skip_timer_override = 0;
	StandInFunction &f = stand_in_add(0x14, 0, 0x1002, 0x4372, 0x0c05, 0x80);
	f.header[0xac] = 0xff;
	early_quirks_scan(fresh_table());
	KT_EXPECT_EQ(acpi_skip_timer_override, 1);
	// The registers were unhidden before the revision was read.
	KT_EXPECT_EQ(f.header[0xac], 0xdf);
	KT_EXPECT(header32(f, 0x70) & 0x100);
}

KTEST(early_quirks, nvidia_bridge_keeps_the_override_when_an_hpet_table_exists)
{
	// QEMU's firmware always provides an "HPET" table.
	RestoreOnExit<int> skip(acpi_skip_timer_override);
	StandInScope scope;
	acpi_skip_timer_override = 0;
	stand_in_add(2, 0, 0x10de, 0x0050, 0x0604, 0);
	stand_in_add(3, 0, 0x10de, 0x0051, 0x0604, 0);
	early_quirks_scan(fresh_table());
	KT_EXPECT_EQ(acpi_skip_timer_override, 0);
	KT_EXPECT(table_copy[0].flags & QFLAG_APPLIED);
}

KTEST(early_quirks, stolen_memory_ranges_of_graphics_generations)
{
	struct Case {
		u16 device;
		u16 ctrl;	   // the graphics device's word at 0x50
		u32 bdsm;	   // its dword at 0x5c
		u64 start, size;
	};
	const Case cases[] = {
		{0x1602, 0x4000, 0x800fffff, 0x80000000, 2048 * MiB}, // gen8, field 0x40
		{0x0102, 0x0010, 0x7b800000, 0x7b800000, 64 * MiB},   // gen6, field 2
		{0x22b0, 0x11 << 3, 0x7f000000, 0x7f000000, 8 * MiB}, // Cherryview
		{0x22b0, 0x17 << 3, 0x7f000000, 0x7f000000, 36 * MiB},
	};
	for (const Case &c : cases) {
		StandInScope scope;
		StandInFunction &f = stand_in_add(2, 0, 0x8086, c.device, 0x0300, 0);
		memcpy(&f.header[0x50], &c.ctrl, 2);
		memcpy(&f.header[0x5c], &c.bdsm, 4);
		u64 start = 0, size = 0;
		KT_EXPECT(early_quirks_stolen_range(0, 2, 0, &start, &size));
		KT_EXPECT_EQ(start, c.start);
		KT_EXPECT_EQ(size, c.size);
	}

	// The i830 places its range below TSEG at the top of memory.
	StandInScope scope;
	StandInFunction &host = stand_in_add(0, 0, 0x8086, 0x3575, 0x0600, 0);
	host.header[0x52] = 0x30; // 1 MiB
	host.header[0x63] = 0x10; // 512 MiB of memory
	host.header[0x91] = 0x03; // 1 MiB TSEG
	stand_in_add(2, 0, 0x8086, 0x3577, 0x0300, 0);
	u64 start = 0, size = 0;
	KT_EXPECT(early_quirks_stolen_range(0, 2, 0, &start, &size));
	KT_EXPECT_EQ(start, 510 * MiB);
	KT_EXPECT_EQ(size, 1 * MiB);

	// A device not in the table, or one with no size, reserves nothing.
	stand_in_add(3, 0, 0x8086, 0x1234, 0x0300, 0);
	KT_EXPECT(!early_quirks_stolen_range(0, 3, 0, &start, &size));
	host.header[0x52] = 0x00;
	KT_EXPECT(!early_quirks_stolen_range(0, 2, 0, &start, &size));
}
