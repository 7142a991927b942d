// Code patching: alternative records applied to a buffer (padding, the
// relative-call fix-up, an absent feature), an alternative site of the
// image, the patched feature tests (static_cpu_has) before and after
// patching, and live rewriting with text_poke_bp.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <varno/cpu.h>
#include <asm/processor.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/string.h>

extern "C" {
// Returns 1, from a 5-byte "mov $1, %eax" that the test rewrites.
int ktest_poke_target(void);
// An alternative of the image: a 3-byte NOP, stac with SMAP.
extern const unsigned char ktest_alt_stac_site[];
// The jumps of a patched feature test without its records: never patched
// where it stands, it answers for the feature number in %edi from the
// feature words. Position-independent, so that a copy runs anywhere.
bool ktest_unpatched_has(unsigned int feature);
extern const unsigned char ktest_unpatched_has_end[];
// A patched feature test of the image for the always-present feature.
bool ktest_image_has_always(void);
}

asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl ktest_unpatched_has\n"
    "ktest_unpatched_has:\n"
    "\t" STATIC_CPU_HAS_JUMPS("1f", "2f")
    "\tmovl $1, %eax\n"
    "\tret\n"
    "2:\txorl %eax, %eax\n"
    "\tret\n"
    "1:\tmovabsq $__static_cpu_has_safe, %rax\n"
    "\tjmp *%rax\n"
    ".globl ktest_unpatched_has_end\n"
    "ktest_unpatched_has_end:\n"
    ".balign 16\n"
    ".globl ktest_image_has_always\n"
    "ktest_image_has_always:\n"
    "\t" STATIC_CPU_HAS_JUMPS("1f", "2f") STATIC_CPU_HAS_RECORDS("(3 * 32 + 21)", "(3 * 32 + 21)")
    "\tmovl $1, %eax\n"
    "\tret\n"
    "2:\txorl %eax, %eax\n"
    "\tret\n"
    "1:\tmovabsq $__static_cpu_has_safe, %rax\n"
    "\tmovl $(3 * 32 + 21), %edi\n"
    "\tjmp *%rax\n"
    ".popsection\n");

static_assert(X86_FEATURE_ALWAYS == 3 * 32 + 21);

asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl ktest_poke_target\n"
    "ktest_poke_target:\n"
    "\tmovl $1, %eax\n"
    "\tret\n"
    ".balign 16\n"
    ".globl ktest_alt_stac_site\n"
    "ktest_alt_stac_site:\n"
    "\t" ALTERNATIVE(".byte 0x0f, 0x1f, 0x00", ".byte 0x0f, 0x01, 0xcb", "(9 * 32 + 20)")
    "\tret\n"
    ".popsection\n");

static_assert(X86_FEATURE_SMAP == 9 * 32 + 20);

namespace {

// A site, and a replacement 0x1000 bytes above it; the record lies near
// them, as its 32-bit offsets need.
alignas(16) u8 patch_area[0x1000 + 16];
struct alt_instr rec;

struct alt_instr make_record(struct alt_instr *slot, const u8 *site, const u8 *repl, u16 cpuid, u8 instrlen,
			     u8 repllen)
{
	slot->instr_offset = static_cast<s32>(site - reinterpret_cast<u8 *>(&slot->instr_offset));
	slot->repl_offset = static_cast<s32>(repl - reinterpret_cast<u8 *>(&slot->repl_offset));
	slot->cpuid = cpuid;
	slot->instrlen = instrlen;
	slot->replacementlen = repllen;
	return *slot;
}

u16 absent_feature()
{
	for (u16 f = 0; f < NCAPINTS * 32; f++)
		if (!boot_cpu_has(f))
			return f;
	return 0;
}

void poke_mov(int value)
{
	const u8 insn[5] = {0xb8, static_cast<u8>(value), 0, 0, 0};
	OnlineCpusGuard cpus;
	MutexGuard guard(text_mutex);
	text_poke_bp(reinterpret_cast<void *>(ktest_poke_target), insn, sizeof(insn),
		     reinterpret_cast<u8 *>(ktest_poke_target) + sizeof(insn));
}

// The patched test of the image for a constant feature, as code uses it.
template <u16 Feature>
bool image_has()
{
	return static_cpu_has(Feature);
}

struct ConstantFeature {
	u16 feature;
	bool (*has)();
};

} // namespace

KTEST(alternatives, records_pad_fix_calls_and_skip_absent_features)
{
	const u8 *nop5 = ideal_nops[5];

	// A 7-byte site with a 2-byte replacement: the replacement, then the
	// 5-byte NOP.
	memset(patch_area, 0xcc, sizeof(patch_area));
	const u8 repl2[2] = {0x31, 0xc0};
	memcpy(patch_area + 0x1000, repl2, sizeof(repl2));
	make_record(&rec, patch_area, patch_area + 0x1000, X86_FEATURE_FPU, 7, 2);
	apply_alternatives(&rec, &rec + 1);
	KT_EXPECT_EQ(memcmp(patch_area, repl2, 2), 0);
	KT_EXPECT_EQ(memcmp(patch_area + 2, nop5, 5), 0);
	KT_EXPECT_EQ(patch_area[7], 0xcc);

	// A relative call 0x1000 bytes above its site keeps its target.
	memset(patch_area, 0xcc, sizeof(patch_area));
	const u8 call[5] = {0xe8, 0x10, 0x00, 0x00, 0x00};
	memcpy(patch_area + 0x1000, call, sizeof(call));
	make_record(&rec, patch_area, patch_area + 0x1000, X86_FEATURE_FPU, 5, 5);
	apply_alternatives(&rec, &rec + 1);
	const u8 moved[5] = {0xe8, 0x10, 0x10, 0x00, 0x00};
	KT_EXPECT_EQ(memcmp(patch_area, moved, 5), 0);

	// A feature the processor lacks leaves the site alone.
	memset(patch_area, 0xcc, sizeof(patch_area));
	memcpy(patch_area + 0x1000, repl2, sizeof(repl2));
	make_record(&rec, patch_area, patch_area + 0x1000, absent_feature(), 4, 2);
	apply_alternatives(&rec, &rec + 1);
	KT_EXPECT_EQ(patch_area[0], 0xcc);
	KT_EXPECT_EQ(patch_area[3], 0xcc);
}

KTEST(alternatives, nops_fill_longest_first)
{
	u8 buf[12];
	add_nops(buf, sizeof(buf));
	KT_EXPECT_EQ(memcmp(buf, ideal_nops[8], 8), 0);
	KT_EXPECT_EQ(memcmp(buf + 8, ideal_nops[4], 4), 0);
}

KTEST(alternatives, image_site_holds_stac_exactly_with_smap)
{
	const u8 stac[3] = {0x0f, 0x01, 0xcb};
	const u8 nop3[3] = {0x0f, 0x1f, 0x00};
	const u8 *want = boot_cpu_has(X86_FEATURE_SMAP) ? stac : nop3;
	KT_EXPECT_EQ(memcmp(ktest_alt_stac_site, want, 3), 0);
}

// The code's own mapping is read-only once start-up is over: the bytes go
// in through the text-poke alias, and every processor is serialised.
KTEST(alternatives, text_poke_bp_rewrites_live_code)
{
	KT_ASSERT_EQ(ktest_poke_target(), 1);
	for (int i = 0; i < 20; i++) {
		poke_mov(2);
		KT_EXPECT_EQ(ktest_poke_target(), 2);
		poke_mov(1);
		KT_EXPECT_EQ(ktest_poke_target(), 1);
	}
}

// Before its code is patched, a feature test answers from the feature
// words; after, with the same answers, from the code alone.
KTEST(alternatives, static_cpu_has_answers_as_the_feature_words_before_and_after_patching)
{
	// Unpatched: every feature and bug number.
	for (unsigned int f = 0; f < (NCAPINTS + NBUGINTS) * 32; f++)
		KT_EXPECT_EQ(ktest_unpatched_has(f), boot_cpu_has(f));

	// A copy in module memory, patched by its records for a present and
	// an absent feature.
	const auto *code = reinterpret_cast<const u8 *>(ktest_unpatched_has);
	const size_t len = static_cast<size_t>(ktest_unpatched_has_end - code);
	const u16 tested[] = {X86_FEATURE_FPU, absent_feature()};
	for (u16 feature : tested) {
		auto *copy = static_cast<u8 *>(module_alloc(PAGE_SIZE));
		KT_ASSERT(copy != nullptr);
		memcpy(copy, code, len);
		auto *recs = reinterpret_cast<struct alt_instr *>(copy + 0x800);
		make_record(&recs[0], copy, copy, X86_FEATURE_ALWAYS, 5, 0);
		make_record(&recs[1], copy + 5, copy, feature, 5, 0);
		auto *has = reinterpret_cast<bool (*)(unsigned int)>(copy);
		const bool want = boot_cpu_has(feature);
		KT_EXPECT_EQ(has(feature), want);
		apply_alternatives(recs, recs + 2);
		KT_EXPECT_EQ(memcmp(copy, ideal_nops[5], 5), 0);
		KT_EXPECT_EQ(memcmp(copy + 5, ideal_nops[5], 5) == 0, want);
		// The answer no longer depends on the number passed.
		KT_EXPECT_EQ(has(feature), want);
		KT_EXPECT_EQ(has(X86_FEATURE_ALWAYS), want);
		module_memfree(copy);
	}

	// The image's own tests were patched at start-up.
	KT_EXPECT(ktest_image_has_always());
	const auto *site = reinterpret_cast<const u8 *>(ktest_image_has_always);
	KT_EXPECT_EQ(memcmp(site, ideal_nops[5], 5), 0);
	KT_EXPECT_EQ(memcmp(site + 5, ideal_nops[5], 5), 0);
	static constexpr ConstantFeature constants[] = {
		{X86_FEATURE_ALWAYS, image_has<X86_FEATURE_ALWAYS>},
		{X86_FEATURE_FPU, image_has<X86_FEATURE_FPU>},
		{X86_FEATURE_LM, image_has<X86_FEATURE_LM>},
		{X86_FEATURE_IA64, image_has<X86_FEATURE_IA64>},
		{X86_FEATURE_SMAP, image_has<X86_FEATURE_SMAP>},
		{X86_FEATURE_XSAVE, image_has<X86_FEATURE_XSAVE>},
		{X86_FEATURE_HYPERVISOR, image_has<X86_FEATURE_HYPERVISOR>},
		{X86_FEATURE_EAGER_FPU, image_has<X86_FEATURE_EAGER_FPU>},
		{X86_BUG_AMD_TLB_MMATCH, image_has<X86_BUG_AMD_TLB_MMATCH>},
	};
	for (const ConstantFeature &c : constants) {
		KT_EXPECT_EQ(c.has(), boot_cpu_has(c.feature));
		KT_EXPECT_EQ(static_cpu_has_safe(c.feature), boot_cpu_has(c.feature));
	}
}
