// Processor identification from CPUID: register dumps captured from QEMU's
// qemu64, max and Skylake-Client models, and synthetic tables for the edge
// cases (missing leaves, padded brand strings, descriptor-only caches).
#include "kapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpuid_dumps.h"
#include "kapi_rename_on.h"
#include "../../arch/x86/kernel/cpu/cpu.h"
#include <asm/cpu_device_id.h>
#include "kapi_rename_off.h"

namespace {

const cpuid_record *cur_table;
std::size_t cur_len;
std::vector<std::string> messages;

template <std::size_t N>
void use_table(const cpuid_record (&t)[N])
{
	cur_table = t;
	cur_len = N;
}

// Vendor descriptions with only the identification strings: the hooks
// (which touch MSRs) are not exercised here.
const cpu_dev test_intel = {"Intel", {"GenuineIntel", nullptr}, nullptr, nullptr, nullptr, nullptr, nullptr, X86_VENDOR_INTEL};
const cpu_dev test_amd = {"AMD", {"AuthenticAMD", nullptr}, nullptr, nullptr, nullptr, nullptr, nullptr, X86_VENDOR_AMD};
const cpu_dev test_centaur = {"Centaur", {"CentaurHauls", nullptr}, nullptr, nullptr, nullptr, nullptr, nullptr, X86_VENDOR_CENTAUR};

} // namespace

extern "C" void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	u32 leaf = *eax, sub = *ecx;
	const cpuid_record *fallback = nullptr;
	for (std::size_t i = 0; i < cur_len; i++) {
		const cpuid_record &r = cur_table[i];
		if (r.leaf != leaf)
			continue;
		if (r.sub == sub) {
			fallback = &r;
			break;
		}
		if (r.sub == 0 && !fallback)
			fallback = &r;
	}
	// Leaves with sub-leaves answer zeros past the captured ones.
	bool has_subleaves = leaf == 4 || leaf == 7 || leaf == 0xb || leaf == 0xd || leaf == 0x8000001d;
	if (!fallback || (has_subleaves && fallback->sub != sub)) {
		*eax = *ebx = *ecx = *edx = 0;
		return;
	}
	*eax = fallback->eax;
	*ebx = fallback->ebx;
	*ecx = fallback->ecx;
	*edx = fallback->edx;
}

// The L3 tests' northbridge: a register file, a log of the writes and of
// the cache flushes between them.
std::vector<std::string> nb_log;

extern "C" int wbinvd_on_cpu(int cpu)
{
	nb_log.push_back("wbinvd " + std::to_string(cpu));
	return 0;
}

extern "C" int printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	messages.emplace_back(buf);
	return n;
}

namespace {

class Cpuid : public ::testing::Test {
protected:
	cpuinfo_x86 c{};

	void SetUp() override
	{
		messages.clear();
		memset(cpu_devs, 0, sizeof(cpu_devs));
		cpu_devs[0] = &test_intel;
		cpu_devs[1] = &test_amd;
		cpu_devs[2] = &test_centaur;
		memset(cpu_caps_cleared, 0, sizeof(cpu_caps_cleared));
		memset(cpu_caps_set, 0, sizeof(cpu_caps_set));
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		num_cache_leaves = 0;
		cpu_llc_id = BAD_APICID;
	}

	// The CPUID-only steps of identification in their order.
	void identify()
	{
		c.x86_clflush_size = 64;
		c.x86_phys_bits = 36;
		c.x86_virt_bits = 48;
		c.x86_cache_alignment = 64;
		c.x86_cache_size = -1;
		cpu_detect(&c);
		get_cpu_vendor(&c);
		get_cpu_cap(&c);
		get_model_name(&c);
		filter_cpuid_features(&c, true);
	}
};

struct model_case {
	const char *name;
	const cpuid_record *table;
	std::size_t len;
	const char *vendor_id;
	u8 vendor;
	u8 family, model, stepping;
	const char *model_id;
	u8 phys_bits, virt_bits;
	u32 words[NCAPINTS];
};

const model_case model_cases[] = {
	{"qemu64", cpuid_qemu64, std::size(cpuid_qemu64), "AuthenticAMD", X86_VENDOR_AMD, 0xf, 0x6b, 1,
	 "QEMU Virtual CPU version 2.5+", 40, 48,
	 {0x078bfbfd, 0x2193fbfd, 0, 0, 0x80002001, 0, 0x00000005, 0, 0, 0}},
	{"max", cpuid_max, std::size(cpuid_max), "AuthenticAMD", X86_VENDOR_AMD, 0xf, 0x6b, 1,
	 "QEMU TCG CPU version 2.5+", 40, 57,
	 // Word 7: arat (leaf 6 EAX bit 2) and xsaveopt (leaf 0xD.1 EAX bit 0);
	 // word 8: npt (leaf 0x8000000A EDX bit 0).
	 {0x0fcbfbfd, 0xedd3fbfd, 0, 0, 0xf6d8320b, 0, 0x00000075, 0x12, 0x20, 0x01d843a9}},
	{"Skylake-Client", cpuid_skylake_client, std::size(cpuid_skylake_client), "GenuineIntel",
	 X86_VENDOR_INTEL, 6, 0x5e, 3, "Intel Core Processor (Skylake)", 40, 48,
	 {0x078bfbfd, 0x28100800, 0, 0, 0xf6d83203, 0, 0x00000021, 0x12, 0, 0x001803a9}},
};

TEST_F(Cpuid, CapturedModelsDecodeToTheirIdentity)
{
	for (const model_case &m : model_cases) {
		SCOPED_TRACE(m.name);
		cur_table = m.table;
		cur_len = m.len;
		c = {};
		identify();
		EXPECT_STREQ(c.x86_vendor_id, m.vendor_id);
		EXPECT_EQ(c.x86_vendor, m.vendor);
		EXPECT_EQ(c.x86, m.family);
		EXPECT_EQ(c.x86_model, m.model);
		EXPECT_EQ(c.x86_mask, m.stepping);
		EXPECT_STREQ(c.x86_model_id, m.model_id);
		EXPECT_EQ(c.x86_phys_bits, m.phys_bits);
		EXPECT_EQ(c.x86_virt_bits, m.virt_bits);
		EXPECT_EQ(c.x86_clflush_size, 64);
		EXPECT_EQ(c.x86_cache_alignment, 64);
		EXPECT_EQ(c.cpuid_level, 0xd);
		for (int w = 0; w < NCAPINTS; w++)
			EXPECT_EQ(c.x86_capability[w], m.words[w]) << "word " << w;
		EXPECT_TRUE(messages.empty());
	}
}

TEST_F(Cpuid, FeatureTestsReadTheWords)
{
	use_table(cpuid_max);
	identify();
	for (u16 f : {X86_FEATURE_PSE, X86_FEATURE_PGE, X86_FEATURE_NX, X86_FEATURE_GBPAGES, X86_FEATURE_SMEP,
		      X86_FEATURE_SMAP, X86_FEATURE_RDRAND, X86_FEATURE_XSAVE, X86_FEATURE_ARAT, X86_FEATURE_LM})
		EXPECT_TRUE(cpu_has(&c, f)) << x86_cap_flags[f];

	use_table(cpuid_qemu64);
	c = {};
	identify();
	for (u16 f : {X86_FEATURE_SMEP, X86_FEATURE_GBPAGES, X86_FEATURE_RDRAND, X86_FEATURE_XSAVE})
		EXPECT_FALSE(cpu_has(&c, f)) << x86_cap_flags[f];
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_NX));
}

TEST_F(Cpuid, LegacyCacheLeavesGiveL2SizeAndTlbEntries)
{
	use_table(cpuid_qemu64);
	identify();
	cpu_detect_cache_sizes(&c);
	EXPECT_EQ(c.x86_cache_size, 512);  // 0x80000006 ECX[31:16]
	EXPECT_EQ(c.x86_tlbsize, 1024);    // 512 + 512 from 0x80000006 EBX
}

TEST_F(Cpuid, DeterministicCacheLeavesGiveTheLastLevel)
{
	use_table(cpuid_skylake_client);
	identify();
	EXPECT_EQ(init_intel_cacheinfo(&c), 4096u);  // L2 in KB
	EXPECT_EQ(num_cache_leaves, 4u);
	EXPECT_EQ(c.x86_cache_size, 16384);            // L3 in KB
	EXPECT_EQ(cpu_llc_id, 0);                      // L3 id of APIC id 0
}

// Cache leaves as the cache directories show them: {type, level, line
// size, partitions, ways, sets, size in KB}.
struct leaf_case {
	unsigned int type, level, line, partitions, ways;
	unsigned long sets, kb;
};

void expect_leaves(const cpuinfo_x86 &c, const leaf_case *want, std::size_t n)
{
	for (std::size_t i = 0; i <= n; i++) {
		SCOPED_TRACE(i);
		_cpuid4_info_regs leaf{};
		int rc = cpuid4_lookup_for(&c, static_cast<int>(i), &leaf);
		if (i == n) {
			EXPECT_EQ(rc, -5); // past the last leaf: -EIO
			break;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(cpuid4_type(leaf), want[i].type);
		EXPECT_EQ(cpuid4_level(leaf), want[i].level);
		EXPECT_EQ(cpuid4_line_size(leaf), want[i].line);
		EXPECT_EQ(cpuid4_partitions(leaf), want[i].partitions);
		EXPECT_EQ(cpuid4_ways(leaf), want[i].ways);
		EXPECT_EQ(cpuid4_sets(leaf), want[i].sets);
		EXPECT_EQ(leaf.size / 1024, want[i].kb);
		EXPECT_EQ(cpuid4_threads_sharing(leaf), 1u);
	}
}

// AMD's legacy leaves built for c as a processor of one core: as many as
// count, each as want lists it.
template <std::size_t N>
void expect_amd_legacy_leaves(cpuinfo_x86 &c, unsigned int count, const leaf_case (&want)[N])
{
	c.x86_max_cores = 1;
	boot_cpu_data = c;
	init_amd_cacheinfo(&c);
	EXPECT_EQ(num_cache_leaves, count);
	expect_leaves(c, want, N);
}

TEST_F(Cpuid, IntelCacheLeavesDecode)
{
	use_table(cpuid_skylake_client);
	identify();
	boot_cpu_data = c;
	static const leaf_case want[] = {
		{1, 1, 64, 1, 8, 64, 32},
		{2, 1, 64, 1, 8, 64, 32},
		{3, 2, 64, 1, 16, 4096, 4096},
		{3, 3, 64, 1, 16, 16384, 16384},
	};
	expect_leaves(c, want, std::size(want));
}

TEST_F(Cpuid, AmdLegacyLeavesBuildDeterministicLeaves)
{
	use_table(cpuid_qemu64);
	identify();
	cpu_detect_cache_sizes(&c);
	// Four, as 0x80000006 EDX reports an L3. L1: 64 KB, 2 ways, 64-byte
	// lines; L2: the identified 512 KB, code 8 (16 ways); L3: 32 x 512 KB,
	// 16 ways.
	static const leaf_case want[] = {
		{1, 1, 64, 1, 2, 512, 64},
		{2, 1, 64, 1, 2, 512, 64},
		{3, 2, 64, 1, 16, 512, 512},
		{3, 3, 64, 1, 16, 16384, 16384},
	};
	expect_amd_legacy_leaves(c, 4, want);
}

TEST_F(Cpuid, AmdLegacyLeavesEdgeCases)
{
	// No L3 (EDX 0): three leaves. An L2 with line size 0 cannot be divided
	// into sets and ends the list after the two L1 leaves.
	static const cpuid_record t[] = {
		{0, 0, 1, 0x68747541, 0x444d4163, 0x69746e65},
		{1, 0, 0x00060fb1, 0x00000800, 0, 0},
		{0x80000000, 0, 0x80000006, 0, 0, 0},
		{0x80000005, 0, 0, 0, 0x20040140, 0x20040140},
		{0x80000006, 0, 0, 0, 0x0200f100, 0},
	};
	use_table(t);
	identify();
	c.x86_cache_size = 512;
	static const leaf_case want[] = {
		{1, 1, 64, 1, 4, 128, 32},
		{2, 1, 64, 1, 4, 128, 32},
	};
	expect_amd_legacy_leaves(c, 3, want);
}

TEST_F(Cpuid, DescriptorLeafCountsWhenThereIsNoLeaf4)
{
	static const cpuid_record t[] = {
		{0, 0, 2, 0x756e6547, 0x6c65746e, 0x49656e69},
		{1, 0, 0x000006f6, 0x00000800, 0, 0},
		{2, 0, 0x00302c01, 0, 0, 0}, // descriptors 0x2c (L1d 32K), 0x30 (L1i 32K)
		{0x80000000, 0, 0x80000000, 0, 0, 0},
	};
	use_table(t);
	identify();
	EXPECT_EQ(init_intel_cacheinfo(&c), 0u);
	EXPECT_EQ(c.x86_cache_size, 64);
}

TEST_F(Cpuid, NoExtendedRangeLeavesWordsOneAndSixEmpty)
{
	static const cpuid_record t[] = {
		{0, 0, 1, 0x756e6547, 0x6c65746e, 0x49656e69},
		{1, 0, 0x000006f6, 0x00000800, 0xffffffff, 0xffffffff},
		{0x80000000, 0, 0x00000004, 0, 0, 0},
		{0x80000001, 0, 0, 0, 0xffffffff, 0xffffffff},
	};
	use_table(t);
	identify();
	EXPECT_EQ(c.x86_capability[1], 0u);
	EXPECT_EQ(c.x86_capability[6], 0u);
	EXPECT_EQ(c.x86_phys_bits, 36);
	EXPECT_EQ(c.x86_virt_bits, 48);
}

TEST_F(Cpuid, FeaturesNeedingMissingLeavesAreRemovedWithAWarning)
{
	// monitor, dca and xsave set, but only leaves up to 4 reported.
	static const cpuid_record t[] = {
		{0, 0, 4, 0x756e6547, 0x6c65746e, 0x49656e69},
		{1, 0, 0x000006f6, 0x00000800, (1u << 3) | (1u << 18) | (1u << 26), 0},
		{0x80000000, 0, 0x80000000, 0, 0, 0},
	};
	use_table(t);
	identify();
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_MWAIT));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_DCA));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_XSAVE));
	ASSERT_EQ(messages.size(), 3u);
	EXPECT_EQ(messages[0], "\0014CPU: CPU feature monitor disabled, no CPUID level 0x5\n");
	EXPECT_EQ(messages[2], "\0014CPU: CPU feature xsave disabled, no CPUID level 0xd\n");
}

TEST_F(Cpuid, PaddedBrandStringIsMovedToTheFront)
{
	// "   Padded" then NULs, as three leaves of 16 bytes.
	static const cpuid_record t[] = {
		{0, 0, 1, 0x756e6547, 0x6c65746e, 0x49656e69},
		{0x80000000, 0, 0x80000004, 0, 0, 0},
		{0x80000002, 0, 0x50202020, 0x65646461, 0x00000064, 0},
		{0x80000003, 0, 0, 0, 0, 0},
		{0x80000004, 0, 0, 0, 0, 0},
	};
	use_table(t);
	memset(c.x86_model_id, 'x', sizeof(c.x86_model_id));
	identify();
	EXPECT_STREQ(c.x86_model_id, "Padded");
	for (int i = 6; i <= 48; i++)
		EXPECT_EQ(c.x86_model_id[i], '\0') << i;
}

TEST_F(Cpuid, RecordWithoutBrandStringIsNamedByFamilyAndModel)
{
	// Family 6, model 0x3a (extended model 3, model 0xa), no extended range.
	static const cpuid_record t[] = {
		{0, 0, 1, 0x756e6547, 0x6c65746e, 0x49656e69},
		{1, 0, 0x000306a9, 0, 0, 0},
		{0x80000000, 0, 0x00000004, 0, 0, 0},
	};
	use_table(t);
	identify();
	default_model_name(&c);
	EXPECT_STREQ(c.x86_model_id, "06/3a");

	// A brand string is kept.
	strcpy(c.x86_model_id, "Named");
	default_model_name(&c);
	EXPECT_STREQ(c.x86_model_id, "Named");
}

TEST_F(Cpuid, SecondaryWithoutAFeatureRemovesItSystemWide)
{
	cpuinfo_x86 boot{}, secondary{};
	memset(boot.x86_capability, 0xff, sizeof(u32) * NCAPINTS);
	memset(secondary.x86_capability, 0xff, sizeof(u32) * NCAPINTS);
	clear_cpu_cap(&secondary, X86_FEATURE_SMEP);
	set_cpu_cap(&boot, X86_BUG_AMD_APIC_C1E);

	merge_secondary_caps(&boot, &secondary);
	EXPECT_FALSE(cpu_has(&boot, X86_FEATURE_SMEP));
	EXPECT_TRUE(cpu_has(&boot, X86_FEATURE_SMAP));
	// The secondary inherits the system-wide bugs and keeps its own words.
	EXPECT_TRUE(cpu_has(&secondary, X86_BUG_AMD_APIC_C1E));
	EXPECT_FALSE(cpu_has(&secondary, X86_FEATURE_SMEP));
	for (int i = 0; i < NCAPINTS; i++)
		EXPECT_EQ(boot.x86_capability[i], secondary.x86_capability[i]) << i;
}

struct topology_case {
	const char *what;
	u32 core_level_ebx; // logical processors at the core level
	u32 apicid;
	u16 core_id, package, max_cores;
};

TEST_F(Cpuid, ExtendedTopologySplitsTheApicId)
{
	// Two threads a core (shift 1), up to 16 logical processors a package
	// (shift 4).
	const topology_case cases[] = {
		{"eight logical processors", 8, 0x13, 1, 1, 4},
		{"first processor", 8, 0x00, 0, 0, 4},
		// Fewer at the core level than at the thread level: still a core.
		{"core level below thread level", 1, 0x13, 1, 1, 1},
	};
	for (const topology_case &k : cases) {
		SCOPED_TRACE(k.what);
		const cpuid_record t[] = {
			{0, 0, 0xb, 0x756e6547, 0x6c65746e, 0x49656e69},
			{0xb, 0, 1, 2, 0x100, k.apicid},
			{0xb, 1, 4, k.core_level_ebx, 0x201, k.apicid},
			{0xb, 2, 0, 0, 0x2, k.apicid},
		};
		use_table(t);
		c = {};
		c.x86_max_cores = 1;
		cpu_detect(&c);
		detect_extended_topology(&c);
		EXPECT_TRUE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));
		EXPECT_EQ(c.initial_apicid, k.apicid);
		EXPECT_EQ(c.cpu_core_id, k.core_id);
		EXPECT_EQ(c.phys_proc_id, k.package);
		EXPECT_EQ(c.x86_max_cores, k.max_cores);
		EXPECT_EQ(smp_num_siblings, 2);
	}
}

TEST_F(Cpuid, LegacyHyperThreadingSurvivesAZeroCoreCount)
{
	// CPUID 1: HT, 4 logical processors, initial APIC id 5; no leaf 0xB.
	static const cpuid_record t[] = {
		{0, 0, 1, 0x756e6547, 0x6c65746e, 0x49656e69},
		{1, 0, 0x000306a9, 0x05040800, 0, 1U << 28},
		{0x80000000, 0, 0x80000000, 0, 0, 0},
	};
	use_table(t);
	identify();
	c.initial_apicid = 5;
	for (u16 cores : {u16(0), u16(2)}) {
		SCOPED_TRACE(cores);
		c.x86_max_cores = cores;
		detect_ht(&c);
		EXPECT_EQ(c.phys_proc_id, 1); // 5 >> order(4)
		if (cores == 2) {
			EXPECT_EQ(smp_num_siblings, 2);
			EXPECT_EQ(c.cpu_core_id, 0); // (5 >> 1) & 1
		} else {
			EXPECT_EQ(smp_num_siblings, 4);
		}
	}
}

TEST_F(Cpuid, UnknownVendorUsesTheGenericDescriptionAndSaysSoOnce)
{
	static const cpuid_record t[] = {
		{0, 0, 1, 0x6e6b6e55, 0x6f646e65, 0x566e776f}, // "UnknownVendo"
		{0x80000000, 0, 0, 0, 0, 0},
	};
	use_table(t);
	identify();
	EXPECT_EQ(c.x86_vendor, X86_VENDOR_UNKNOWN);
	EXPECT_EQ(this_cpu, &default_cpu);
	c = {};
	identify();
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_NE(messages[0].find("CPU: vendor_id 'UnknownVendo' unknown, using generic init.\n"
				   "CPU: Your system may be unstable.\n"),
		  std::string::npos) << messages[0];
}

struct clearcpuid_case {
	const char *arg;
	int handled;
	int bit; // -1: nothing cleared
};

TEST_F(Cpuid, ClearcpuidTakesNumbersUpTo319)
{
	const clearcpuid_case cases[] = {
		{"319", 1, 319}, {"0x13f", 1, 319}, {"017", 1, 15},  {"0", 1, 0},
		{"320", 0, -1},  {"-1", 0, -1},     {"", 0, -1},     {"junk", 0, -1},
		// Values beyond an int must not wrap onto a small feature number.
		{"4294967296", 0, -1}, {"0x100000001", 0, -1}, {"18446744073709551616", 0, -1},
	};
	for (const clearcpuid_case &k : cases) {
		SCOPED_TRACE(k.arg);
		memset(cpu_caps_cleared, 0, sizeof(cpu_caps_cleared));
		memset(boot_cpu_data.x86_capability, 0xff, sizeof(boot_cpu_data.x86_capability));
		char buf[32];
		strcpy(buf, k.arg);
		EXPECT_EQ(setup_clearcpuid(buf), k.handled);
		for (int b = 0; b < NCAPINTS * 32; b++) {
			bool cleared = (cpu_caps_cleared[b / 32] >> (b % 32)) & 1;
			EXPECT_EQ(cleared, b == k.bit) << b;
			EXPECT_EQ(boot_cpu_has(b), b != k.bit) << b;
		}
	}
}

TEST_F(Cpuid, ClearedFeaturesStayOffForLaterProcessors)
{
	char arg[] = "";
	EXPECT_EQ(setup_nosmep(arg), 1);
	use_table(cpuid_max);
	identify();
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SMEP));
	apply_forced_caps(&c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_SMEP));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SMAP));
}

TEST_F(Cpuid, NoxsaveWithAValueIsRefused)
{
	memset(boot_cpu_data.x86_capability, 0xff, sizeof(boot_cpu_data.x86_capability));
	char with_value[] = "=1";
	EXPECT_EQ(setup_noxsave(with_value), 0);
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_XSAVE));
	char bare[] = "";
	EXPECT_EQ(setup_noxsave(bare), 1);
	for (u16 f : {X86_FEATURE_XSAVE, X86_FEATURE_XSAVEOPT, X86_FEATURE_AVX, X86_FEATURE_AVX2})
		EXPECT_FALSE(boot_cpu_has(f)) << x86_cap_flags[f];
}

TEST_F(Cpuid, ShowMsrTakesOnlyPositiveNumbers)
{
	show_msr = 0;
	const std::pair<const char *, int> cases[] = {{"2", 2}, {"0", 2}, {"-3", 2}, {"x", 2}, {"0x10", 16},
						       {"4294967298", 16}};
	for (auto [arg, expect] : cases) {
		char buf[16];
		strcpy(buf, arg);
		EXPECT_EQ(setup_show_msr(buf), 1);
		EXPECT_EQ(show_msr, expect) << arg;
	}
	show_msr = 0;
}

TEST_F(Cpuid, MatchTablesFindTheFirstMatchingEntry)
{
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	boot_cpu_data.x86 = 6;
	boot_cpu_data.x86_model = 0x3a;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_PGE);

	const x86_cpu_id any_family6[] = {{X86_VENDOR_ANY, 6, 0, 0, 1}, {}};
	EXPECT_EQ(x86_match_cpu(any_family6), &any_family6[0]);

	const x86_cpu_id several[] = {{X86_VENDOR_INTEL, 6, 0, 0, 1},
				      {X86_VENDOR_AMD, 6, 0x3a, X86_FEATURE_SMEP, 2},
				      {X86_VENDOR_AMD, 0, 0x3a, X86_FEATURE_PGE, 3},
				      {}};
	EXPECT_EQ(x86_match_cpu(several), &several[2]);

	const x86_cpu_id empty[] = {{}, {X86_VENDOR_ANY, 6, 0, 0, 1}};
	EXPECT_EQ(x86_match_cpu(empty), nullptr);
}

TEST_F(Cpuid, FeatureNamesFollowTheirNumbers)
{
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE_SMEP], "smep");
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE_GBPAGES], "pdpe1gb");
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE_XMM3], "pni");
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE_NONSTOP_TSC_S3], "nonstop_tsc_s3");
	EXPECT_STREQ(x86_cap_flags[X86_FEATURE_AVX512CD], "avx512cd");
	EXPECT_EQ(x86_cap_flags[X86_FEATURE_ALWAYS], nullptr);
	EXPECT_EQ(X86_FEATURE_SMEP, 9 * 32 + 7);
	EXPECT_STREQ(x86_power_flags[8], "");
}

} // namespace

namespace {

struct fake_nb {
	amd_northbridge nb;
	u32 regs[0x200 / 4];
};

u32 fake_read(amd_northbridge *nb, int reg)
{
	return reinterpret_cast<fake_nb *>(nb)->regs[reg / 4];
}

void fake_write(amd_northbridge *nb, int reg, u32 value)
{
	reinterpret_cast<fake_nb *>(nb)->regs[reg / 4] = value;
	char line[32];
	snprintf(line, sizeof(line), "%x=%08x", reg, value);
	nb_log.emplace_back(line);
}

fake_nb make_nb(u32 subcache_reg)
{
	fake_nb f{};
	f.nb.misc_read = fake_read;
	f.nb.misc_write = fake_write;
	f.regs[0x1c4 / 4] = subcache_reg;
	return f;
}

} // namespace

TEST(AmdL3, SubcacheCountsGiveTheIndexLimit)
{
	struct {
		u32 reg;
		unsigned int family;
		u8 subcaches[4];
		u32 indices;
	} cases[] = {
		{0, 0x10, {1, 1, 2, 2}, 2047},
		{0, 0x15, {2, 2, 2, 2}, 2047},
		{0x3311, 0x10, {0, 0, 0, 0}, 0}, // everything disabled: no index
		{0x3300, 0x10, {1, 1, 0, 0}, 1023},
		{0x0022, 0x15, {1, 1, 2, 2}, 2047},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.reg);
		fake_nb f = make_nb(c.reg);
		amd_calc_l3_indices(&f.nb, c.family);
		EXPECT_EQ(0, memcmp(f.nb.l3_cache.subcaches, c.subcaches, 4));
		EXPECT_EQ(f.nb.l3_cache.indices, c.indices);
	}
}

TEST(AmdL3, DisableSlotsAreCheckedThenWrittenPerSubcache)
{
	fake_nb f = make_nb(0x3300); // subcaches 0 and 1 enabled: indices 0..1023
	amd_calc_l3_indices(&f.nb, 0x10);
	EXPECT_EQ(amd_get_l3_disable_slot(&f.nb, 0), -1); // free
	EXPECT_EQ(amd_get_l3_disable_slot(&f.nb, 1), -1);

	EXPECT_EQ(amd_set_l3_disable_slot(&f.nb, 3, 0, 1024), -22); // beyond indices
	nb_log.clear();
	EXPECT_EQ(amd_set_l3_disable_slot(&f.nb, 3, 1, 77), 0);
	const std::vector<std::string> want = {
		"1c0=4000004d", "wbinvd 3", "1c0=c000004d", // subcache 0
		"1c0=4010004d", "wbinvd 3", "1c0=c010004d", // subcache 1
	};
	EXPECT_EQ(nb_log, want);
	EXPECT_EQ(amd_get_l3_disable_slot(&f.nb, 1), 77);

	// The slot in use, and the same index in the other slot, are refused.
	EXPECT_EQ(amd_set_l3_disable_slot(&f.nb, 3, 1, 5), -17);
	EXPECT_EQ(amd_set_l3_disable_slot(&f.nb, 3, 0, 77), -17);
	EXPECT_EQ(amd_set_l3_disable_slot(&f.nb, 3, 0, 1023), 0);
	EXPECT_EQ(amd_get_l3_disable_slot(&f.nb, 0), 1023);
}
