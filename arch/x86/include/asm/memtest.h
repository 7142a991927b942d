// The boot memory test's pure parts: the pattern of each pass and the
// search for runs of words that did not hold their pattern. Shared by the
// test itself and its host tests.
#pragma once

#include <varno/types.h>

// Patterns in the table; the first is 0, so the last pass leaves zeros.
inline constexpr unsigned int MEMTEST_PATTERNS = 17;

extern "C" {
// The pattern of the pass numbered i (passes run from count - 1 down to 0).
u64 memtest_pattern_of_pass(unsigned int i);
// Reads count words from words (at physical address phys) and calls
// report(context, pattern, start, end) for every run of consecutive words
// that do not hold pattern, [first bad address, last bad address + 8).
void memtest_find_bad_runs(const volatile u64 *words, unsigned long count, u64 phys, u64 pattern,
			   void (*report)(void *context, u64 pattern, u64 start, u64 end), void *context);
}
