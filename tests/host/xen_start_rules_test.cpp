// The Xen guest's start: the search for the hypervisor's CPUID leaves, the
// version comparison, the paravirtual CPUID filter and the MONITOR/MWAIT
// decision, and the initial domain's console description.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "../../arch/x86/xen/enlighten_rules.h"
#include "../../arch/x86/xen/vga_rules.h"

using namespace xen_start_rules;

namespace {

struct leaf {
	u32 eax;
	const char *sig;
};

// A processor whose hypervisor leaves are the given ones; every other leaf
// reads zeros.
struct fake_cpuid {
	std::map<u32, leaf> leaves;
	std::vector<u32> asked;
	void operator()(u32 l, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
	{
		asked.push_back(l);
		*eax = *ebx = *ecx = *edx = 0;
		auto it = leaves.find(l);
		if (it == leaves.end())
			return;
		*eax = it->second.eax;
		std::memcpy(ebx, it->second.sig, 4);
		std::memcpy(ecx, it->second.sig + 4, 4);
		std::memcpy(edx, it->second.sig + 8, 4);
	}
};

TEST(XenCpuidBase, FirstBaseWithTheSignatureAndTwoMoreLeaves)
{
	struct {
		const char *name;
		std::map<u32, leaf> leaves;
		u32 expect;
	} cases[] = {
		{"no hypervisor", {}, 0},
		{"xen at the first base", {{0x40000000, {0x40000002, "XenVMMXenVMM"}}}, 0x40000000},
		{"xen with more leaves", {{0x40000000, {0x40000005, "XenVMMXenVMM"}}}, 0x40000000},
		{"too few leaves", {{0x40000000, {0x40000001, "XenVMMXenVMM"}}}, 0},
		{"maximum leaf below the base", {{0x40000100, {0x40000002, "XenVMMXenVMM"}}}, 0},
		{"another hypervisor first, xen behind it",
		 {{0x40000000, {0x40000010, "Microsoft Hv"}}, {0x40000100, {0x40000102, "XenVMMXenVMM"}}},
		 0x40000100},
		{"the last base searched", {{0x4000ff00, {0x4000ff03, "XenVMMXenVMM"}}}, 0x4000ff00},
		{"wrong signature", {{0x40000000, {0x40000002, "XenVMMXenVMm"}}}, 0},
	};
	for (auto &c : cases) {
		fake_cpuid cpu{c.leaves, {}};
		EXPECT_EQ(find_cpuid_base([&](u32 l, u32 *a, u32 *b, u32 *cx, u32 *d) { cpu(l, a, b, cx, d); }), c.expect)
			<< c.name;
	}
}

TEST(XenCpuidBase, SearchStopsBelowTheEndInStepsOf0x100)
{
	fake_cpuid cpu;
	EXPECT_EQ(find_cpuid_base([&](u32 l, u32 *a, u32 *b, u32 *c, u32 *d) { cpu(l, a, b, c, d); }), 0u);
	ASSERT_EQ(cpu.asked.size(), 256u);
	EXPECT_EQ(cpu.asked.front(), 0x40000000u);
	EXPECT_EQ(cpu.asked[1], 0x40000100u);
	EXPECT_EQ(cpu.asked.back(), 0x4000ff00u);
}

TEST(XenVersion, MajorThenMinor)
{
	EXPECT_EQ(version_major(0x00040002), 4u);
	EXPECT_EQ(version_minor(0x00040002), 2u);
	EXPECT_TRUE(version_at_least(0x00040002, 4, 2));
	EXPECT_TRUE(version_at_least(0x00040003, 4, 2));
	EXPECT_TRUE(version_at_least(0x00050000, 4, 2));
	EXPECT_FALSE(version_at_least(0x00040001, 4, 2));
	EXPECT_FALSE(version_at_least(0x0003ffff, 4, 2));
}

TEST(XenCpuidFilter, NeverShowsX2apicMtrrThermalAndOutsideDom0NoAcpi)
{
	const u32 all = 0xffffffff;
	EXPECT_EQ(leaf1_edx_mask(true), 0xdfffefffu);
	EXPECT_EQ(leaf1_edx_mask(false), 0xdfbfefffu);
	EXPECT_EQ(all & leaf1_edx_mask(true) & (X86_FEATURE_MTRR_EDX | X86_FEATURE_TM_EDX), 0u);
	EXPECT_NE(all & leaf1_edx_mask(true) & X86_FEATURE_ACPI_EDX, 0u);
	EXPECT_EQ(all & leaf1_edx_mask(false) & X86_FEATURE_ACPI_EDX, 0u);
	for (u32 ecx : {0u, all, X86_FEATURE_XSAVE_ECX, X86_FEATURE_OSXSAVE_ECX})
		EXPECT_EQ(ecx & leaf1_ecx_mask(ecx) & X86_FEATURE_X2APIC_ECX, 0u) << ecx;
	// XSAVE and OSXSAVE stay only together.
	EXPECT_EQ(leaf1_ecx_mask(all), ~X86_FEATURE_X2APIC_ECX);
	EXPECT_EQ(leaf1_ecx_mask(X86_FEATURE_XSAVE_ECX),
		  ~(X86_FEATURE_X2APIC_ECX | X86_FEATURE_XSAVE_ECX | X86_FEATURE_OSXSAVE_ECX));
	EXPECT_EQ(leaf1_ecx_mask(X86_FEATURE_OSXSAVE_ECX),
		  ~(X86_FEATURE_X2APIC_ECX | X86_FEATURE_XSAVE_ECX | X86_FEATURE_OSXSAVE_ECX));
}

TEST(XenMwait, InitialDomainOn42WithMonitorAndSpeedStep)
{
	struct {
		bool dom0;
		u32 version;
		u32 ecx;
		bool expect;
	} cases[] = {
		{true, 0x00040001, 0x88, false}, {true, 0x00040002, 0x88, true}, {true, 0x00050000, 0xff, true},
		{false, 0x00040002, 0x88, false}, {true, 0x00040002, 0x08, false}, {true, 0x00040002, 0x80, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(mwait_possible(c.dom0, c.version, c.ecx), c.expect) << c.version << " " << c.ecx;
	EXPECT_TRUE(mwait_states_confirmed(0x100));
	EXPECT_TRUE(mwait_states_confirmed(0x200));
	EXPECT_TRUE(mwait_states_confirmed(0xb3b));
	EXPECT_FALSE(mwait_states_confirmed(0x0ff));
}

// The record in a buffer of exactly size bytes, so that a read past its
// end is caught.
struct sized_record {
	std::vector<unsigned char> bytes;
	sized_record(const dom0_vga_console_info &info, size_t size) : bytes(size ? size : 1)
	{
		std::memcpy(bytes.data(), &info, size < sizeof(info) ? size : sizeof(info));
	}
	const dom0_vga_console_info *get() const
	{
		return reinterpret_cast<const dom0_vga_console_info *>(bytes.data());
	}
};

void expect_text_preset(const screen_info &si)
{
	EXPECT_EQ(si.orig_video_mode, 3);
	EXPECT_EQ(si.orig_video_isVGA, 1);
	EXPECT_EQ(si.orig_video_lines, 25);
	EXPECT_EQ(si.orig_video_cols, 80);
	EXPECT_EQ(si.orig_video_ega_bx, 3);
	EXPECT_EQ(si.orig_video_points, 16);
	EXPECT_EQ(si.orig_y, 24);
	EXPECT_EQ(si.orig_x, 0);
	EXPECT_EQ(si.lfb_base, 0u);
}

dom0_vga_console_info text_record()
{
	dom0_vga_console_info info{};
	info.video_type = XEN_VGATYPE_TEXT_MODE_3;
	info.u.text_mode_3 = {14, 7, 11, 50, 132};
	return info;
}

dom0_vga_console_info lfb_record(u8 type)
{
	dom0_vga_console_info info{};
	info.video_type = type;
	auto &l = info.u.vesa_lfb;
	l.width = 1024;
	l.height = 768;
	l.bytes_per_line = 4096;
	l.bits_per_pixel = 32;
	l.lfb_base = 0xfd000000;
	l.lfb_size = 0x300;
	l.red_pos = 16;
	l.red_size = 8;
	l.green_pos = 8;
	l.green_size = 8;
	l.blue_pos = 0;
	l.blue_size = 8;
	l.rsvd_pos = 24;
	l.rsvd_size = 8;
	l.gbl_caps = 0x5;
	l.mode_attrs = 0x9b;
	return info;
}

TEST(XenVga, ShortTextRecordKeepsThePreset)
{
	screen_info si;
	std::memset(&si, 0xaa, sizeof(si));
	sized_record r(text_record(), 13);
	xen_vga_rules::fill_screen_info(&si, r.get(), 13);
	expect_text_preset(si);
}

TEST(XenVga, TextRecordSetsGeometryCursorAndFont)
{
	screen_info si{};
	sized_record r(text_record(), 14);
	xen_vga_rules::fill_screen_info(&si, r.get(), 14);
	EXPECT_EQ(si.orig_video_lines, 50);
	EXPECT_EQ(si.orig_video_cols, 132);
	EXPECT_EQ(si.orig_x, 7);
	EXPECT_EQ(si.orig_y, 11);
	EXPECT_EQ(si.orig_video_points, 14);
	EXPECT_EQ(si.orig_video_isVGA, 1);
}

TEST(XenVga, VesaRecordOfThirtyBytesSetsTheFrameBufferButNoCapabilities)
{
	screen_info si{};
	sized_record r(lfb_record(XEN_VGATYPE_VESA_LFB), 30);
	xen_vga_rules::fill_screen_info(&si, r.get(), 30);
	EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_VLFB);
	EXPECT_EQ(si.lfb_width, 1024);
	EXPECT_EQ(si.lfb_height, 768);
	EXPECT_EQ(si.lfb_depth, 32);
	EXPECT_EQ(si.lfb_base, 0xfd000000u);
	EXPECT_EQ(si.lfb_size, 0x300u);
	EXPECT_EQ(si.lfb_linelength, 4096);
	EXPECT_EQ(si.red_pos, 16);
	EXPECT_EQ(si.green_pos, 8);
	EXPECT_EQ(si.rsvd_pos, 24);
	EXPECT_EQ(si.rsvd_size, 8);
	EXPECT_EQ(si.capabilities, 0u);
	EXPECT_EQ(si.vesa_attributes, 0);
}

TEST(XenVga, VesaCapabilitiesFromThirtyTwoBytesAttributesFromThirtyFour)
{
	for (size_t size : {32u, 34u, 36u}) {
		screen_info si{};
		sized_record r(lfb_record(XEN_VGATYPE_VESA_LFB), size);
		xen_vga_rules::fill_screen_info(&si, r.get(), size);
		EXPECT_EQ(si.capabilities, 5u) << size;
		EXPECT_EQ(si.vesa_attributes, size >= 34 ? 0x9b : 0) << size;
	}
}

TEST(XenVga, EfiRecordSetsTheFrameBufferAndReadsNoMore)
{
	screen_info si{};
	sized_record r(lfb_record(XEN_VGATYPE_EFI_LFB), 36);
	xen_vga_rules::fill_screen_info(&si, r.get(), 36);
	EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_EFI);
	EXPECT_EQ(si.lfb_width, 1024);
	EXPECT_EQ(si.capabilities, 0u);
	EXPECT_EQ(si.vesa_attributes, 0);
}

TEST(XenVga, ShortFrameBufferOrUnknownKindKeepsThePreset)
{
	for (u8 type : {XEN_VGATYPE_VESA_LFB, XEN_VGATYPE_EFI_LFB}) {
		screen_info si{};
		sized_record r(lfb_record(type), 27);
		xen_vga_rules::fill_screen_info(&si, r.get(), 27);
		expect_text_preset(si);
	}
	screen_info si{};
	sized_record r(lfb_record(0x42), 36);
	xen_vga_rules::fill_screen_info(&si, r.get(), 36);
	expect_text_preset(si);
	sized_record empty(lfb_record(XEN_VGATYPE_VESA_LFB), 0);
	xen_vga_rules::fill_screen_info(&si, empty.get(), 0);
	expect_text_preset(si);
}

} // namespace
