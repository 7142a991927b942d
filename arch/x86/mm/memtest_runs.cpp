// The boot memory test's patterns and bad-run search (see <asm/memtest.h>).
#include <asm/memtest.h>

namespace {

constexpr u64 patterns[MEMTEST_PATTERNS] = {
	0x0000000000000000ULL, 0xffffffffffffffffULL, 0x5555555555555555ULL, 0xaaaaaaaaaaaaaaaaULL,
	0x1111111111111111ULL, 0x2222222222222222ULL, 0x4444444444444444ULL, 0x8888888888888888ULL,
	0x3333333333333333ULL, 0x6666666666666666ULL, 0x9999999999999999ULL, 0xccccccccccccccccULL,
	0x7777777777777777ULL, 0xbbbbbbbbbbbbbbbbULL, 0xddddddddddddddddULL, 0xeeeeeeeeeeeeeeeeULL,
	0x7a6c724f4e524156ULL, // "VARNOrlz" in memory order
};
static_assert(patterns[0] == 0, "the last pass must leave the memory zeroed");

} // namespace

extern "C" u64 memtest_pattern_of_pass(unsigned int i)
{
	return patterns[i % MEMTEST_PATTERNS];
}

extern "C" void memtest_find_bad_runs(const volatile u64 *words, unsigned long count, u64 phys, u64 pattern,
				      void (*report)(void *context, u64 pattern, u64 start, u64 end),
				      void *context)
{
	constexpr u64 incr = sizeof(u64);
	u64 start_bad = 0, last_bad = 0;
	bool in_run = false;
	for (unsigned long i = 0; i < count; i++, phys += incr) {
		if (words[i] == pattern)
			continue;
		if (in_run && phys == last_bad + incr) {
			last_bad = phys;
			continue;
		}
		if (in_run)
			report(context, pattern, start_bad, last_bad + incr);
		start_bad = last_bad = phys;
		in_run = true;
	}
	if (in_run)
		report(context, pattern, start_bad, last_bad + incr);
}
