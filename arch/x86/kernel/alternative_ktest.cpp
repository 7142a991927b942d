// Code patching: alternative records applied to a buffer (padding, the
// relative-call fix-up, an absent feature), an alternative site of the
// image, and live rewriting with text_poke_bp.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <varno/cpu.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/string.h>

extern "C" {
// Returns 1, from a 5-byte "mov $1, %eax" that the test rewrites.
int ktest_poke_target(void);
// An alternative of the image: a 3-byte NOP, stac with SMAP.
extern const unsigned char ktest_alt_stac_site[];
}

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
