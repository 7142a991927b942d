// Hypervisor selection and the decoding of the VMware backdoor's and
// Hyper-V's answers.
#include <asm/hypervisor_rules.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace hypervisor_rules;

namespace {

// The signature's 12 bytes as EBX, ECX, EDX.
struct sig_regs {
	u32 ebx, ecx, edx;
};

sig_regs regs_of(const char *s)
{
	sig_regs r{};
	std::memcpy(&r.ebx, s, 4);
	std::memcpy(&r.ecx, s + 4, 4);
	std::memcpy(&r.edx, s + 8, 4);
	return r;
}

TEST(HypervisorSelection, HighestWinsEarlierKeepsTiesZeroNeverWins)
{
	struct {
		u32 p[4];
		int expect;
	} cases[] = {
		{{0, 0, 0, 0}, -1},
		// Xen answering higher than VMware's signature leaf: Xen.
		{{0x40000100, 0x40000000, 0, 0}, 0},
		{{0, 0x40000000, 0, 0}, 1},
		// Equal answers: the earlier entry stays.
		{{0, 0x40000000, 0x40000000, 0}, 1},
		{{0, 0x40000000, 0, 0x40000100}, 3},
		{{1, 0, 0, 0}, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pick_hypervisor(c.p, 4), c.expect);
}

TEST(HypervisorSignature, AllTwelveBytesCount)
{
	auto v = regs_of("VMwareVMware");
	EXPECT_TRUE(signature_is(v.ebx, v.ecx, v.edx, VMWARE_SIGNATURE));
	EXPECT_FALSE(signature_is(v.ebx, v.ecx, v.edx ^ 0x01000000, VMWARE_SIGNATURE));
	const char kvm[12] = {'K', 'V', 'M', 'K', 'V', 'M', 'K', 'V', 'M', 0, 0, 0};
	auto k = regs_of(kvm);
	constexpr char kvm_sig[13] = "KVMKVMKVM\0\0\0";
	EXPECT_TRUE(signature_is(k.ebx, k.ecx, k.edx, kvm_sig));
	EXPECT_FALSE(signature_is(k.ebx, k.ecx, k.edx | 0x100, kvm_sig));
}

TEST(HypervisorHyperV, MaximumLeafMustCoverTheLeavesRead)
{
	auto h = regs_of("Microsoft Hv");
	struct {
		u32 max;
		bool expect;
	} cases[] = {
		{0x40000004, false}, {0x40000005, true}, {0x4000ffff, true}, {0x40010000, false}, {0, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ms_hyperv_answers(c.max, h.ebx, h.ecx, h.edx), c.expect) << std::hex << c.max;
	auto v = regs_of("VMwareVMware");
	EXPECT_FALSE(ms_hyperv_answers(0x40000010, v.ebx, v.ecx, v.edx));
	EXPECT_EQ(ms_hyperv_lapic_per_tick(200000000, 250), 800000u);
}

TEST(HypervisorVmware, BackdoorAnswers)
{
	EXPECT_TRUE(vmware_version_answers({6, VMWARE_HYPERVISOR_MAGIC, 0, 0}));
	EXPECT_FALSE(vmware_version_answers({0xffffffff, VMWARE_HYPERVISOR_MAGIC, 0, 0}));
	// Hardware without the port: all ones in EAX, EBX as it went in.
	EXPECT_FALSE(vmware_version_answers({0xffffffff, 0xffffffff, 10, VMWARE_HYPERVISOR_PORT}));

	EXPECT_FALSE(vmware_tsc_hz_available({0, 0xffffffff, 0, 0}));
	// 2.5 GHz in EAX alone, and 5 GHz across EBX:EAX.
	u32 khz = 0;
	ASSERT_TRUE(vmware_tsc_khz({2500000000u, 0, 0, 0}, &khz));
	EXPECT_EQ(khz, 2500000u);
	ASSERT_TRUE(vmware_tsc_khz({705032704u, 1, 0, 0}, &khz));
	EXPECT_EQ(khz, 5000000u);
	// A kHz value past 32 bits is refused, not truncated.
	EXPECT_FALSE(vmware_tsc_khz({0, 0xfffffffe, 0, 0}, &khz));
	EXPECT_EQ(lpj_from_khz(2500000, 250), 10000000ul);

	EXPECT_TRUE(vmware_legacy_x2apic({VCPU_LEGACY_X2APIC, 0, 0, 0}));
	EXPECT_FALSE(vmware_legacy_x2apic({VCPU_LEGACY_X2APIC | VCPU_RESERVED, 0, 0, 0}));
	EXPECT_FALSE(vmware_legacy_x2apic({0, 0, 0, 0}));
	EXPECT_FALSE(vmware_legacy_x2apic({0xffffffff, 0, 0, 0}));
}

TEST(HypervisorVsmp, FirstBoardCpusFromTopology)
{
	struct {
		u32 topology;
		unsigned int expect;
	} cases[] = {
		// Shift 0 means 8: the low byte counts the processors less one.
		{0x00000003, 4},
		{0x000000ff, 256},
		{0x00020005, 2},
		{0x00070000, 1},
		{0x0007007f, 128},
	};
	for (const auto &c : cases)
		EXPECT_EQ(vsmp_first_board_cpus(c.topology), c.expect) << std::hex << c.topology;
}

} // namespace

namespace {

TEST(HypervisorVsmp, AlignmentCheckFlagIsTheInterruptMask)
{
	constexpr unsigned long IF = X86_EFLAGS_IF, AC = X86_EFLAGS_AC, other = 0x46;
	struct {
		unsigned long in, saved, restored;
	} cases[] = {
		// IF set and AC clear is the only state reported as enabled.
		{other | IF, other | IF, other | IF},
		{other | IF | AC, other | AC, other | IF},
		{other, other, other | AC},
		{other | AC, other | AC, other | AC},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(vsmp_saved_flags(c.in), c.saved) << std::hex << c.in;
		EXPECT_EQ(vsmp_restored_flags(c.in), c.restored) << std::hex << c.in;
	}
	EXPECT_EQ(vsmp_disabled_flags(other | IF), other | AC);
	EXPECT_EQ(vsmp_enabled_flags(other | AC), other | IF);
}

} // namespace

namespace {

// A CPUID with Xen's signature at one base (0: none), reporting `extra`
// leaves after it; every other leaf reads zero, or another signature.
struct FakeCpuid {
	u32 xen_base;
	u32 extra;
	u32 other_base;
	void operator()(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) const
	{
		*eax = *ebx = *ecx = *edx = 0;
		const char *sig = leaf == xen_base ? "XenVMMXenVMM" : leaf == other_base ? "KVMKVMKVM\0\0\0" : nullptr;
		if (!sig)
			return;
		sig_regs r = regs_of(sig);
		*eax = leaf + extra;
		*ebx = r.ebx;
		*ecx = r.ecx;
		*edx = r.edx;
	}
};

} // namespace

TEST(XenCpuidBase, FoundAtAnyStepWithTwoFurtherLeavesAndNowhereElse)
{
	struct {
		FakeCpuid cpuid;
		u32 expect;
	} cases[] = {
		{{0x40000000, 2, 0}, 0x40000000},
		{{0x40000100, 4, 0x40000000}, 0x40000100},
		{{0x4000ff00, 2, 0}, 0x4000ff00},
		// Too few leaves after the signature.
		{{0x40000000, 1, 0}, 0},
		{{0x40000000, 0, 0}, 0},
		// Beyond the last base, or between two steps.
		{{0x40010000, 2, 0}, 0},
		{{0x40000080, 2, 0}, 0},
		// Another hypervisor's signature alone.
		{{0, 2, 0x40000000}, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(xen_cpuid_base(c.cpuid), c.expect) << std::hex << c.cpuid.xen_base;
}

TEST(XenCpuidBase, HighestLeafBelowTheBaseIsRefused)
{
	const sig_regs r = regs_of("XenVMMXenVMM");
	EXPECT_FALSE(xen_cpuid_leaf_accepted(0x40000100, 0x40000000, r.ebx, r.ecx, r.edx));
	EXPECT_TRUE(xen_cpuid_leaf_accepted(0x40000100, 0x40000102, r.ebx, r.ecx, r.edx));
	EXPECT_FALSE(xen_cpuid_leaf_accepted(0x40000100, 0x40000102, r.ebx ^ 1, r.ecx, r.edx));
}
