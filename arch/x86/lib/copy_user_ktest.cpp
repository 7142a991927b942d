// The user-copy bodies: each copies every length at every alignment of
// source and destination, and a copy that runs into an unmapped page
// returns the exact count left, with the rest of the destination zeroed
// when the source faulted.
#include <asm/copy_user.h>
#include <asm/cpufeature.h>
#include <asm/timex.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

namespace {

using copy_body = unsigned long (*)(void *, const void *, unsigned long);

// The call the start-up patcher chose, in a function of its own.
noinline unsigned long chosen_copy(void *to, const void *from, unsigned long len)
{
	return copy_user_generic(to, from, len);
}

// The body the first relative call in fn leads to, among the three.
copy_body called_body(const void *fn)
{
	const copy_body candidates[] = {copy_user_generic_unrolled, copy_user_generic_string,
					copy_user_enhanced_fast_string};
	const auto *code = static_cast<const unsigned char *>(fn);
	for (int i = 0; i < 64; i++) {
		if (code[i] != 0xe8)
			continue;
		s32 disp;
		memcpy(&disp, code + i + 1, sizeof(disp));
		const unsigned long target = reinterpret_cast<unsigned long>(code + i + 5) + static_cast<long>(disp);
		for (copy_body c : candidates) {
			if (reinterpret_cast<unsigned long>(c) == target)
				return c;
		}
	}
	return nullptr;
}

const struct {
	const char *name;
	copy_body copy;
} bodies[] = {
	{"unrolled", copy_user_generic_unrolled},
	{"string", copy_user_generic_string},
	{"enhanced string", copy_user_enhanced_fast_string},
	{"non-temporal", __copy_user_nocache},
	{"chosen", chosen_copy},
};

constexpr unsigned long MAX_LEN = 300;

} // namespace

KTEST(copy_user, every_body_copies_every_length_and_alignment)
{
	static unsigned char src[MAX_LEN + 16], dst[MAX_LEN + 32];
	for (unsigned long i = 0; i < sizeof(src); i++)
		src[i] = static_cast<unsigned char>(i * 7 + 1);
	for (const auto &b : bodies) {
		int bad = 0;
		for (unsigned long len = 0; len <= MAX_LEN; len++) {
			for (unsigned int sa = 0; sa < 8; sa++) {
				for (unsigned int da = 0; da < 8; da++) {
					memset(dst, 0xee, sizeof(dst));
					bad += b.copy(dst + 8 + da, src + sa, len) != 0;
					// Nothing outside the destination range moves.
					for (unsigned long i = 0; i < sizeof(dst); i++) {
						const unsigned long at = i - 8 - da;
						const unsigned char want =
							(i >= 8 + da && at < len) ? src[sa + at] : 0xee;
						bad += dst[i] != want;
					}
				}
			}
		}
		if (bad)
			ktest_fail(KT_CURRENT, __FILE__, __LINE__, b.name);
	}
}

// A vmalloc area ends at a guard page that is never mapped: copies run
// into it as into the end of a user mapping.
KTEST(copy_user, faulting_tails_leave_the_exact_count)
{
	static constexpr struct {
		unsigned long len, mapped;
	} cases[] = {
		{1, 0},	  {7, 3},     {8, 0},	  {8, 5},     {9, 8},	  {15, 9},    {16, 8},	  {63, 62},
		{64, 1},  {64, 63},   {65, 64},	  {100, 37},  {130, 64},  {130, 72},  {200, 100}, {255, 254},
		{300, 0}, {300, 257},
	};
	char *area = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(area);
	char *end = area + PAGE_SIZE;
	for (const auto &b : bodies) {
		int bad = 0;
		for (const auto &c : cases) {
			for (unsigned int align = 0; align < 8; align++) {
				// Source faults: the copied part, then zeroes.
				char *from = end - c.mapped;
				for (unsigned long i = 0; i < c.mapped; i++)
					from[i] = static_cast<char>(i + 1);
				static char buf[MAX_LEN + 16];
				memset(buf, 0x5a, sizeof(buf));
				bad += b.copy(buf + align, from, c.len) != c.len - c.mapped;
				for (unsigned long i = 0; i < c.len; i++) {
					const char want = i < c.mapped ? static_cast<char>(i + 1) : 0;
					bad += buf[align + i] != want;
				}
				bad += buf[align + c.len] != 0x5a;

				// Destination faults: the mapped part written.
				char *to = end - c.mapped;
				for (unsigned long i = 0; i < sizeof(buf); i++)
					buf[i] = static_cast<char>(0x80 | i);
				memset(area, 0, PAGE_SIZE);
				bad += b.copy(to, buf + align, c.len) != c.len - c.mapped;
				for (unsigned long i = 0; i < c.mapped; i++)
					bad += to[i] != static_cast<char>(0x80 | (i + align));
				bad += c.mapped < PAGE_SIZE && area[PAGE_SIZE - c.mapped - 1] != 0;
			}
		}
		if (bad)
			ktest_fail(KT_CURRENT, __FILE__, __LINE__, b.name);
	}
	vfree(area);
}

KTEST(copy_user, the_chosen_body_follows_the_processor)
{
	const copy_body expected = boot_cpu_has(X86_FEATURE_ERMS)	  ? copy_user_enhanced_fast_string
				   : boot_cpu_has(X86_FEATURE_REP_GOOD) ? copy_user_generic_string
									: copy_user_generic_unrolled;
	KT_EXPECT(called_body(reinterpret_cast<const void *>(chosen_copy)) == expected);
	// Through the range checks, with the limit widened to pass kernel
	// buffers.
	static const char text[] = "chosen body";
	char buf[sizeof(text)] = {};
	unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	unsigned long left = copy_from_user(buf, text, sizeof(text));
	set_fs(old);
	KT_EXPECT_EQ(left, 0UL);
	KT_EXPECT_STREQ(buf, "chosen body");
}

// Guest instructions per 4 KiB copy with each body, asked for by name
// (ktest=copy_user_bench.page_copies) and printed, never judged: under
// QEMU's -icount a time-stamp counter tick is one guest instruction.
KTEST_MANUAL(copy_user_bench, page_copies)
{
	constexpr unsigned long rounds = 2000;
	static char from[PAGE_SIZE] __aligned(PAGE_SIZE), to[PAGE_SIZE] __aligned(PAGE_SIZE);
	for (const auto &b : bodies) {
		b.copy(to, from, PAGE_SIZE);
		const u64 start = get_cycles();
		for (unsigned long i = 0; i < rounds; i++)
			b.copy(to, from, PAGE_SIZE);
		const u64 ticks = get_cycles() - start;
		printk("bench: 4 KiB copy, %s body: %llu instructions per copy\n", b.name,
		       static_cast<unsigned long long>(ticks / rounds));
	}
	// The whole copy_to_user, range check included, with the limit
	// widened so that a kernel page stands for the user one.
	const unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	const u64 start = get_cycles();
	for (unsigned long i = 0; i < rounds; i++)
		(void)copy_to_user(to, from, PAGE_SIZE);
	const u64 ticks = get_cycles() - start;
	set_fs(old);
	printk("bench: copy_to_user 4 KiB: %llu instructions per copy\n", static_cast<unsigned long long>(ticks / rounds));
	KT_EXPECT(true);
}
