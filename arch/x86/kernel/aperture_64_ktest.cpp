// The GART aperture's early check and fix-up over the early-quirks
// stand-in configuration space (QEMU has neither an AMD northbridge nor an
// AGP bridge): two northbridge nodes at 00:18.3 and 00:19.3 and, where a
// test asks, an AGP host bridge at 00:01.0. The apertures lie at
// 0xd0000000 and above, which is no RAM on a 256 MiB machine.
#include "early_quirks_internal.h"
#include "pci-gart_64_internal.h"
#include <asm/amd_nb.h>
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/pci_x86.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/string.h>

using namespace amd_nb_rules;

namespace {

struct Function {
	u8 slot, func;
	u8 header[256];
};

constexpr int MAX_FUNCTIONS = 3;
Function functions[MAX_FUNCTIONS];
int function_count;

u8 *space_of(u8 bus, u8 slot, u8 func)
{
	if (bus)
		return nullptr;
	for (int i = 0; i < function_count; i++)
		if (functions[i].slot == slot && functions[i].func == func)
			return functions[i].header;
	return nullptr;
}

u32 read32(u8 bus, u8 slot, u8 func, u8 off)
{
	const u8 *h = space_of(bus, slot, func);
	u32 v = 0xffffffff;
	if (h)
		memcpy(&v, h + (off & ~3), 4);
	return v;
}
u16 read16(u8 bus, u8 slot, u8 func, u8 off)
{
	const u8 *h = space_of(bus, slot, func);
	u16 v = 0xffff;
	if (h)
		memcpy(&v, h + (off & ~1), 2);
	return v;
}
u8 read8(u8 bus, u8 slot, u8 func, u8 off)
{
	const u8 *h = space_of(bus, slot, func);
	return h ? h[off] : 0xff;
}
void write32(u8 bus, u8 slot, u8 func, u8 off, u32 v)
{
	if (u8 *h = space_of(bus, slot, func))
		memcpy(h + (off & ~3), &v, 4);
}
void write16(u8 bus, u8 slot, u8 func, u8 off, u16 v)
{
	if (u8 *h = space_of(bus, slot, func))
		memcpy(h + (off & ~1), &v, 2);
}
void write8(u8 bus, u8 slot, u8 func, u8 off, u8 v)
{
	if (u8 *h = space_of(bus, slot, func))
		h[off] = v;
}

constinit const struct early_config_ops stand_in_ops = {read32, read16, read8,
							write32, write16, write8};

Function &add(u8 slot, u8 func, u32 id)
{
	Function &f = functions[function_count++];
	memset(&f, 0, sizeof(f));
	f.slot = slot;
	f.func = func;
	memcpy(f.header, &id, 4);
	return f;
}

void set32(Function &f, u8 off, u32 v) { memcpy(f.header + off, &v, 4); }
u32 get32(const Function &f, u8 off)
{
	u32 v;
	memcpy(&v, f.header + off, 4);
	return v;
}

Function *node[2];

// Two northbridges with the given aperture control and base registers.
void add_nodes(u32 ctl0, u32 base0, u32 ctl1, u32 base1)
{
	node[0] = &add(0x18, 3, 0x12031022);
	node[1] = &add(0x19, 3, 0x12031022);
	set32(*node[0], AMD64_GARTAPERTURECTL, ctl0);
	set32(*node[0], AMD64_GARTAPERTUREBASE, base0);
	set32(*node[1], AMD64_GARTAPERTURECTL, ctl1);
	set32(*node[1], AMD64_GARTAPERTUREBASE, base1);
}

// An AGP host bridge whose aperture starts at base with the given APSIZE.
void add_agp_bridge(u32 base, u16 apsize)
{
	Function &f = add(0x01, 0, 0x70061022);
	set32(f, 0x08, 0x06000000);	     // host bridge
	f.header[0x06] = 0x10;		     // capability list
	f.header[0x34] = 0x50;
	f.header[0x50] = 0x02;		     // AGP
	f.header[0x51] = 0x00;
	memcpy(f.header + 0x50 + 0x14, &apsize, 2);
	set32(f, 0x10, base);
}

// Puts the stand-in in place and brings back every switch the checks set.
// Early access is allowed for the stand-in's lifetime: once MMCONFIG has
// taken over (q35), the probe word no longer has the type 1 bit and the
// checks would refuse to look at the stand-in at all.
struct StandInScope {
	const early_config_ops *old_ops;
	unsigned int saved_probe = pci_probe;
	int saved[8] = {iommu_detected,	  gart_iommu_aperture, fix_aperture, fallback_aper_force,
			gart_iommu_aperture_disabled, printed_gart_size_msg, force_iommu, no_iommu};
	int (*saved_init)(void) = x86_init.iommu.iommu_init;
	gart_internal::ResumeState saved_resume = gart_internal::resume_state;
	StandInScope() : old_ops(early_quirks_set_config_ops(&stand_in_ops))
	{
		function_count = 0;
		fix_aperture = 1;
		fallback_aper_force = 0;
		gart_iommu_aperture_disabled = 0;
		force_iommu = 0;
		pci_probe = (pci_probe | PCI_PROBE_CONF1) & ~PCI_PROBE_NOEARLY;
	}
	~StandInScope()
	{
		pci_probe = saved_probe;
		early_quirks_set_config_ops(old_ops);
		iommu_detected = saved[0], gart_iommu_aperture = saved[1], fix_aperture = saved[2];
		fallback_aper_force = saved[3], gart_iommu_aperture_disabled = saved[4];
		printed_gart_size_msg = saved[5], force_iommu = saved[6], no_iommu = saved[7];
		x86_init.iommu.iommu_init = saved_init;
		gart_internal::resume_state = saved_resume;
	}
};

constexpr u32 BASE_E0 = 0xe0000000u >> 25;
constexpr u32 BASE_D0 = 0xd0000000u >> 25;
constexpr u32 ORDER1_ON = (1u << 1) | GARTEN; // 64 MiB, translating

} // namespace

KTEST(aperture, matching_apertures_are_kept_with_translation_off)
{
	StandInScope scope;
	// As without memory above 4 GiB, whatever this machine has.
	no_iommu = 1;
	add_nodes(ORDER1_ON, BASE_E0, ORDER1_ON, BASE_E0);
	KT_EXPECT_EQ(gart_iommu_hole_init(), 1);
	KT_EXPECT_EQ(iommu_detected, 1);
	KT_EXPECT_EQ(gart_iommu_aperture, 1);
	for (Function *n : node) {
		KT_EXPECT_EQ(get32(*n, AMD64_GARTAPERTURECTL), 1u << 1);
		KT_EXPECT_EQ(get32(*n, AMD64_GARTAPERTUREBASE), BASE_E0);
	}
}

KTEST(aperture, disagreeing_nodes_below_4g_are_left_unprogrammed)
{
	StandInScope scope;
	// As without memory above 4 GiB, whatever this machine has.
	no_iommu = 1;
	add_nodes(ORDER1_ON, BASE_E0, ORDER1_ON, BASE_D0);
	KT_EXPECT_EQ(gart_iommu_hole_init(), 0);
	KT_EXPECT_EQ(get32(*node[0], AMD64_GARTAPERTUREBASE), BASE_E0);
	KT_EXPECT_EQ(get32(*node[1], AMD64_GARTAPERTUREBASE), BASE_D0);
}

KTEST(aperture, disagreeing_nodes_take_the_agp_aperture)
{
	StandInScope scope;
	add_nodes(ORDER1_ON, BASE_E0, 0, 0);
	// APSIZE 0x0003 widens to 0x0f03: six bits, order 1 (64 MiB).
	add_agp_bridge(0xd0000000, 0x0003);
	KT_EXPECT_EQ(gart_iommu_hole_init(), 1);
	for (Function *n : node) {
		KT_EXPECT_EQ(get32(*n, AMD64_GARTAPERTURECTL), 1u << 1);
		KT_EXPECT_EQ(get32(*n, AMD64_GARTAPERTUREBASE), BASE_D0);
	}
}

KTEST(aperture, small_aperture_shared_with_agp_stays)
{
	StandInScope scope;
	// 32 MiB on both nodes and on the bridge (APSIZE 0x0f3f: order 0).
	add_nodes(GARTEN, BASE_E0, GARTEN, BASE_E0);
	add_agp_bridge(0xe0000000, 0x0f3f);
	KT_EXPECT_EQ(gart_iommu_hole_init(), 1);
	KT_EXPECT_EQ(get32(*node[1], AMD64_GARTAPERTURECTL), 0u);
	KT_EXPECT_EQ(get32(*node[1], AMD64_GARTAPERTUREBASE), BASE_E0);
}

KTEST(aperture, noaperture_and_the_chipset_quirk_stop_the_check)
{
	StandInScope scope;
	add_nodes(ORDER1_ON, BASE_E0, ORDER1_ON, BASE_E0);
	fix_aperture = 0;
	KT_EXPECT_EQ(gart_iommu_hole_init(), -19);
	fix_aperture = 1;
	gart_iommu_aperture_disabled = 1;
	KT_EXPECT_EQ(gart_iommu_hole_init(), -19);
	// Nothing was touched.
	KT_EXPECT_EQ(get32(*node[0], AMD64_GARTAPERTURECTL), ORDER1_ON);
}

KTEST(aperture, early_check_turns_translation_off_without_agp)
{
	StandInScope scope;
	add_nodes(ORDER1_ON, BASE_E0, ORDER1_ON, BASE_D0);
	early_gart_iommu_check();
	KT_EXPECT_EQ(get32(*node[0], AMD64_GARTAPERTURECTL), 1u << 1);
	KT_EXPECT_EQ(get32(*node[1], AMD64_GARTAPERTURECTL), 1u << 1);
	KT_EXPECT_EQ(get32(*node[1], AMD64_GARTAPERTUREBASE), BASE_D0);
}

KTEST(aperture, early_check_leaves_translation_to_the_agp_driver)
{
	StandInScope scope;
	add_nodes(ORDER1_ON, BASE_E0, ORDER1_ON, BASE_E0);
	add_agp_bridge(0xe0000000, 0x0003);
	early_gart_iommu_check();
	KT_EXPECT_EQ(get32(*node[0], AMD64_GARTAPERTURECTL), ORDER1_ON);
}

KTEST(aperture, gart_fix_e820_option_words)
{
	const int saved = gart_fix_e820;
	struct Case {
		const char *value;
		int start, want;
	};
	const Case cases[] = {{"off", 1, 0}, {"on", 0, 1}, {"maybe", 1, 1}, {"maybe", 0, 0}};
	const obs_kernel_param *param = nullptr;
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, "gart_fix_e820"))
			param = p;
	KT_ASSERT(param != nullptr);
	for (const Case &c : cases) {
		char value[8];
		strlcpy(value, c.value, sizeof(value));
		gart_fix_e820 = c.start;
		KT_EXPECT_EQ(param->setup_func(value), 0);
		KT_EXPECT_EQ(gart_fix_e820, c.want);
	}
	KT_EXPECT_EQ(param->setup_func(nullptr), -22);
	gart_fix_e820 = saved;
}
