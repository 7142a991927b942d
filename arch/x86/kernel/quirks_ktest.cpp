// The HPET-forcing and scrub fix-ups, and the forced HPET's resume, on a
// stand-in PCI function: QEMU emulates none of the chipsets they are for.
// The machine's own HPET comes from the firmware table, so each test
// hides hpet_address for its run and puts it back.
#include "quirks_internal.h"
#include <asm/hpet.h>
#include <varno/interrupt.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/mmzone.h>
#include <varno/pci.h>
#include <varno/string.h>

extern "C" bool noirqdebug;

namespace {

// One function's configuration space; with `frozen` writes are dropped,
// as on a chipset whose enable bit does not stick.
struct StandInSpace {
	u8 bytes[256];
	bool frozen;
};

// The device under test, and one other function of its bus (at
// other_devfn, when other_present) that some fix-ups consult.
StandInSpace space, other;
bool other_present;
unsigned int other_devfn;

StandInSpace *space_of(unsigned int devfn);

int stand_in_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	StandInSpace *s = space_of(devfn);
	*val = s ? 0 : 0xffffffffu;
	if (s)
		memcpy(val, &s->bytes[where], static_cast<size_t>(size));
	return 0;
}

int stand_in_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
	StandInSpace *s = space_of(devfn);
	if (s && !s->frozen)
		memcpy(&s->bytes[where], &val, static_cast<size_t>(size));
	return 0;
}

struct pci_ops stand_in_ops = {stand_in_read, stand_in_write};
struct pci_bus stand_in_bus;
struct pci_dev stand_in_dev;

StandInSpace *space_of(unsigned int devfn)
{
	if (devfn == stand_in_dev.devfn)
		return &space;
	if (other_present && devfn == other_devfn)
		return &other;
	return nullptr;
}

u32 reg32(int where)
{
	u32 v;
	memcpy(&v, &space.bytes[where], 4);
	return v;
}

void set_reg32(int where, u32 v) { memcpy(&space.bytes[where], &v, 4); }

// No firmware HPET and none forced for the test's run; the forced state
// the test leaves is dropped again.
struct HpetScope {
	RestoreOnExit<unsigned long> address{hpet_address}, forced{force_hpet_address};
	RestoreOnExit<int> force_option{boot_hpet_force};
	explicit HpetScope(bool hpet_force)
	{
		hpet_address = 0;
		force_hpet_address = 0;
		boot_hpet_force = hpet_force;
		memset(&space, 0, sizeof(space));
		memset(&other, 0, sizeof(other));
		other_present = false;
		stand_in_bus.ops = &stand_in_ops;
		stand_in_dev.bus = &stand_in_bus;
		stand_in_dev.devfn = PCI_DEVFN(0x1f, 0);
	}
	~HpetScope() { force_hpet_forget(); }
	HpetScope(const HpetScope &) = delete;
	HpetScope &operator=(const HpetScope &) = delete;
};

ForceHpetResume resume_type()
{
	struct pci_dev *dev;
	return force_hpet_resume_state(&dev);
}

} // namespace

KTEST(x86_quirks, nvidia_hpet_forced_with_option_is_rewritten_on_resume)
{
	HpetScope scope(true);
	nvidia_force_enable_hpet(&stand_in_dev);
	KT_EXPECT_EQ(force_hpet_address, 0xfed00000ul);
	KT_EXPECT_EQ(reg32(0x44), 0xfed00001u);
	KT_ASSERT(resume_type() == ForceHpetResume::nvidia);
	// The chipset lost the register over a suspend.
	set_reg32(0x44, 0);
	force_hpet_resume();
	KT_EXPECT_EQ(reg32(0x44), 0xfed00001u);
}

KTEST(x86_quirks, guessed_chipsets_are_left_alone_without_hpet_force)
{
	HpetScope scope(false);
	nvidia_force_enable_hpet(&stand_in_dev);
	vt8237_force_enable_hpet(&stand_in_dev);
	old_ich_force_enable_hpet_user(&stand_in_dev);
	KT_EXPECT_EQ(force_hpet_address, 0ul);
	KT_EXPECT_EQ(reg32(0x44), 0u);
	KT_EXPECT_EQ(reg32(0x68), 0u);
	KT_EXPECT_EQ(reg32(0xd0), 0u);
	KT_EXPECT(resume_type() == ForceHpetResume::none);
}

KTEST(x86_quirks, firmware_hpet_stops_every_forcing)
{
	HpetScope scope(true);
	hpet_address = 0xfed00000ul;
	nvidia_force_enable_hpet(&stand_in_dev);
	old_ich_force_enable_hpet(&stand_in_dev);
	e6xx_force_enable_hpet(&stand_in_dev);
	KT_EXPECT_EQ(force_hpet_address, 0ul);
	KT_EXPECT_EQ(reg32(0x44), 0u);
	KT_EXPECT_EQ(reg32(0xd0), 0u);
}

KTEST(x86_quirks, old_ich_enable_field)
{
	struct Case {
		u32 gen_cntl;
		bool frozen;
		unsigned long forced;
		u32 after;
	};
	const Case cases[] = {
		// Off: written as enabled with select 0; other bits kept.
		{0x00000001, false, 0xfed00000ul, 0x00020001},
		// On already at select 2: reported, nothing forced.
		{0x00030000, false, 0, 0x00030000},
		// Off, and the enable does not stick: nothing forced.
		{0x00008000, true, 0, 0x00008000},
	};
	for (const Case &c : cases) {
		HpetScope scope(false);
		set_reg32(0xd0, c.gen_cntl);
		space.frozen = c.frozen;
		old_ich_force_enable_hpet(&stand_in_dev);
		KT_EXPECT_EQ(force_hpet_address, c.forced);
		KT_EXPECT_EQ(reg32(0xd0), c.after);
		KT_EXPECT(resume_type() == (c.forced ? ForceHpetResume::old_ich : ForceHpetResume::none));
	}
}

KTEST(x86_quirks, vt8237_forced_and_restored_on_resume)
{
	{
		HpetScope scope(true);
		set_reg32(0x68, 0xfed01080u);
		vt8237_force_enable_hpet(&stand_in_dev);
		KT_EXPECT_EQ(force_hpet_address, 0xfed01000ul);
		KT_EXPECT(resume_type() == ForceHpetResume::none);
	}
	HpetScope scope(true);
	vt8237_force_enable_hpet(&stand_in_dev);
	KT_EXPECT_EQ(force_hpet_address, 0xfed00000ul);
	KT_ASSERT(resume_type() == ForceHpetResume::vt8237);
	set_reg32(0x68, 0);
	force_hpet_resume();
	KT_EXPECT_EQ(reg32(0x68), 0xfed00080u);
}

KTEST(x86_quirks, e6xx_hpet_is_fixed_and_needs_no_resume)
{
	HpetScope scope(false);
	e6xx_force_enable_hpet(&stand_in_dev);
	KT_EXPECT_EQ(force_hpet_address, 0xfed00000ul);
	KT_EXPECT(resume_type() == ForceHpetResume::none);
	force_hpet_resume();
	for (unsigned int i = 0; i < sizeof(space.bytes); i++)
		KT_ASSERT_EQ(space.bytes[i], 0);
}

KTEST(x86_quirks, old_sb4x0_revision_is_not_forced)
{
	HpetScope scope(true);
	space.bytes[0x08] = 0x81;
	space.bytes[0xac] = 0xff;
	ati_force_enable_hpet(&stand_in_dev);
	KT_EXPECT_EQ(force_hpet_address, 0ul);
	KT_EXPECT_EQ(reg32(0x14), 0u);
	// The preparation the early quirk makes was applied.
	KT_EXPECT_EQ(space.bytes[0xac], 0xdf);
	KT_EXPECT_EQ(reg32(0x70), 0x100u);
}

KTEST(x86_quirks, amd_scrub_and_redirect_bits_cleared)
{
	HpetScope scope(false);
	set_reg32(0x58, 0xffff001fu);
	set_reg32(0x5c, 0x3u);
	amd_disable_seq_and_redirect_scrub(&stand_in_dev);
	KT_EXPECT_EQ(reg32(0x58), 0xffff0000u);
	KT_EXPECT_EQ(reg32(0x5c), 0x2u);
}

KTEST(x86_quirks, sb600_hpet_msi_disabled)
{
	RestoreOnExit<int> msi(hpet_msi_disable);
	hpet_msi_disable = 0;
	force_disable_hpet_msi(&stand_in_dev);
	KT_EXPECT_EQ(hpet_msi_disable, 1);
}

KTEST(x86_quirks, e7520_irqbalance_forbids_affinity_only_when_device8_says_so)
{
	RestoreOnExit<bool> debug(noirqdebug);
	RestoreOnExit<int> affinity(no_irq_affinity);
	struct Case {
		u8 revision;
		u8 f4;		// the device's byte at 0xF4 before
		u16 device8_4c; // device 8's word at 0x4C
		bool forbidden;
	};
	const Case cases[] = {
		{0x09, 0x00, 0x0000, true},
		{0x09, 0x00, 0x2000, false},
		{0x0a, 0x00, 0x0000, false},
		{0x00, 0x02, 0x0000, true},
	};
	for (const Case &c : cases) {
		HpetScope scope(false);
		noirqdebug = false;
		no_irq_affinity = 0;
		stand_in_dev.revision = c.revision;
		space.bytes[0xf4] = c.f4;
		other_present = true;
		other_devfn = PCI_DEVFN(8, 0);
		memcpy(&other.bytes[0x4c], &c.device8_4c, 2);
		quirk_intel_irqbalance(&stand_in_dev);
		KT_EXPECT_EQ(no_irq_affinity, c.forbidden ? 1 : 0);
		KT_EXPECT_EQ(noirqdebug, c.forbidden);
		// The access-enable bit is put back as it was.
		KT_EXPECT_EQ(space.bytes[0xf4], c.f4);
	}
	stand_in_dev.revision = 0;
}

KTEST(x86_quirks, amd_northbridge_function_takes_its_online_node)
{
	// Node 0 is always online; node 7 is not on these test machines. On a
	// bus without a node the function gets none.
	struct Case {
		bool function0;
		u32 node_id;
		bool bus_has_node;
		int node;
	};
	const Case cases[] = {{true, 0x0, true, 0}, {true, 0x7, true, -1}, {false, 0x0, true, -1}, {true, 0x0, false, -1}};
	for (const Case &c : cases) {
		HpetScope scope(false);
		struct pci_sysdata sd = {};
		stand_in_bus.sysdata = c.bus_has_node ? &sd : nullptr;
		KT_ASSERT(!node_online(7));
		stand_in_dev.devfn = PCI_DEVFN(0x18, 3);
		stand_in_dev.dev.numa_node = -1;
		other_present = c.function0;
		other_devfn = PCI_DEVFN(0x18, 0);
		const u32 id = 0x11001022u;
		memcpy(&other.bytes[0x00], &id, 4);
		memcpy(&other.bytes[0x60], &c.node_id, 4);
		quirk_amd_nb_node(&stand_in_dev);
		stand_in_bus.sysdata = nullptr;
		KT_EXPECT_EQ(stand_in_dev.dev.numa_node, c.node);
	}
	stand_in_dev.dev.numa_node = -1;
}

namespace {

// How many entries of a phase's run call hook.
int entries_for(const struct pci_fixup *start, const struct pci_fixup *end, void (*hook)(struct pci_dev *))
{
	int n = 0;
	for (const struct pci_fixup *f = start; f < end; f++)
		n += f->hook == hook;
	return n;
}

} // namespace

// Each chipset fix-up sits in its phase's run once per device id, and in
// no other run.
KTEST(x86_quirks, fix_ups_are_registered_in_their_phase)
{
	using Hook = void (*)(struct pci_dev *);
	struct Row {
		Hook hook;
		int header, final_;
	};
	const Row rows[] = {
		{force_disable_hpet_msi, 1, 0},
		{e6xx_force_enable_hpet, 1, 0},
		{nvidia_force_enable_hpet, 11, 0},
		{ati_force_enable_hpet, 1, 0},
		{vt8237_force_enable_hpet, 3, 0},
		{old_ich_force_enable_hpet, 2, 0},
		{old_ich_force_enable_hpet_user, 5, 0},
		{ich_force_enable_hpet, 10, 0},
		{amd_disable_seq_and_redirect_scrub, 0, 1},
		{quirk_amd_nb_node, 0, 15},
		{quirk_intel_irqbalance, 0, 3},
	};
	for (const Row &r : rows) {
		KT_EXPECT_EQ(entries_for(__start_pci_fixups_header, __end_pci_fixups_header, r.hook), r.header);
		KT_EXPECT_EQ(entries_for(__start_pci_fixups_final, __end_pci_fixups_final, r.hook), r.final_);
		// The runs lie back to back: the rest of the table is the
		// early run and what follows the final one.
		KT_EXPECT_EQ(entries_for(__start_pci_fixups_early, __end_pci_fixups_early, r.hook), 0);
		KT_EXPECT_EQ(entries_for(__start_pci_fixups_enable, __end_pci_fixups_suspend_late, r.hook), 0);
	}
}

// The table runs a fix-up for its chipset's ids in its own phase only.
KTEST(x86_quirks, nvidia_hpet_forced_from_the_header_phase)
{
	HpetScope scope(true);
	stand_in_dev.vendor = 0x10de;
	stand_in_dev.device = 0x0364;
	pci_fixup_device(pci_fixup_final, &stand_in_dev);
	pci_fixup_device(pci_fixup_enable, &stand_in_dev);
	KT_EXPECT_EQ(force_hpet_address, 0ul);
	pci_fixup_device(pci_fixup_header, &stand_in_dev);
	KT_EXPECT_EQ(force_hpet_address, 0xfed00000ul);
	KT_EXPECT(resume_type() == ForceHpetResume::nvidia);
	stand_in_dev.vendor = 0;
	stand_in_dev.device = 0;
}

KTEST(x86_quirks, amd_scrub_cleared_from_the_final_phase)
{
	HpetScope scope(false);
	stand_in_dev.vendor = 0x1022;
	stand_in_dev.device = 0x1533;
	set_reg32(0x58, 0xffff001fu);
	pci_fixup_device(pci_fixup_header, &stand_in_dev);
	KT_EXPECT_EQ(reg32(0x58), 0xffff001fu);
	pci_fixup_device(pci_fixup_final, &stand_in_dev);
	KT_EXPECT_EQ(reg32(0x58), 0xffff0000u);
	stand_in_dev.vendor = 0;
	stand_in_dev.device = 0;
}
