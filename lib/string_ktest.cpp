// The string and formatting routines as the kernel itself is compiled: the
// block moves must not have become calls to themselves, and the formatter's
// argument walk must work with the kernel's register-only calling flags.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Called through pointers the compiler cannot see through, so the real
// routines run rather than inline expansions of the builtins.
void *(*volatile copy_fn)(void *, const void *, size_t) = memcpy;
void *(*volatile move_fn)(void *, const void *, size_t) = memmove;
void *(*volatile fill_fn)(void *, int, size_t) = memset;

constexpr size_t AREA = 96;

void pattern(u8 *area)
{
	for (size_t i = 0; i < AREA; i++)
		area[i] = static_cast<u8>(i * 7 + 1);
}

bool direction_flag_clear()
{
	return !(native_save_fl() & X86_EFLAGS_DF);
}

} // namespace

KTEST(string, block_moves_at_every_length_and_overlap)
{
	u8 area[AREA], expect[AREA];
	int bad = 0;

	for (size_t len = 0; len <= 40; len++) {
		// Fill, and copy between separate areas at odd alignments.
		for (size_t off = 0; off < 8; off++) {
			pattern(area);
			fill_fn(area + off, 0x5a, len);
			for (size_t i = 0; i < AREA; i++)
				expect[i] = static_cast<u8>(i * 7 + 1);
			for (size_t i = 0; i < len; i++)
				expect[off + i] = 0x5a;
			bad += memcmp(area, expect, AREA) != 0;

			pattern(area);
			u8 src[AREA];
			for (size_t i = 0; i < AREA; i++)
				src[i] = static_cast<u8>(0xff - i);
			copy_fn(area + off, src + 3, len);
			for (size_t i = 0; i < len; i++)
				bad += area[off + i] != src[3 + i];
			bad += area[off + len] != static_cast<u8>((off + len) * 7 + 1);
		}
		// Moves with the destination below, on and above the source.
		for (size_t from = 0; from < 16; from++) {
			for (size_t to = 0; to < 16; to++) {
				pattern(area);
				for (size_t i = 0; i < AREA; i++)
					expect[i] = area[i];
				for (size_t i = 0; i < len; i++)
					expect[to + i] = static_cast<u8>((from + i) * 7 + 1);
				KT_EXPECT(move_fn(area + to, area + from, len) == area + to);
				bad += memcmp(area, expect, AREA) != 0;
			}
		}
	}
	KT_EXPECT_EQ(bad, 0);
	KT_EXPECT(direction_flag_clear());
}

KTEST(string, formatting_in_the_kernel_build)
{
	char buf[64];

	KT_EXPECT_EQ(snprintf(buf, sizeof(buf), "%d %s %llx %+d %#08x", -5, "abc",
			      0x1122334455667788ULL, 0, 255U), 35);
	KT_EXPECT_STREQ(buf, "-5 abc 1122334455667788 +0 0x0000ff");
	KT_EXPECT_EQ(snprintf(buf, sizeof(buf), "%p|%p", reinterpret_cast<void *>(0xffffffff81000000UL),
			      static_cast<void *>(nullptr)), 33);
	KT_EXPECT_STREQ(buf, "ffffffff81000000|          (null)");

	// Truncation stores what fits and reports the whole length.
	KT_EXPECT_EQ(snprintf(buf, 4, "%s", "0123456789"), 10);
	KT_EXPECT_STREQ(buf, "012");

	int a = 0;
	char word[8];
	KT_EXPECT_EQ(sscanf("12345 xyz", "%3d%*d %s", &a, word), 2);
	KT_EXPECT_EQ(a, 123);
	KT_EXPECT_STREQ(word, "xyz");
}
