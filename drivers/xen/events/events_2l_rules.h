// The scan order of the two-level event-channel interface: which ports an
// upcall serves, in what order, and where the next upcall on the same CPU
// resumes. Pure arithmetic on 64-bit words; the kernel's scan calls it
// with accessors for the shared bitmaps.
#pragma once

#include <varno/types.h>

namespace evtchn_2l {

inline constexpr unsigned int BITS_PER_WORD = 64;
inline constexpr unsigned int NR_WORDS = 64;
inline constexpr unsigned int NR_CHANNELS = BITS_PER_WORD * NR_WORDS;

// Where the next scan starts: word and bit.
struct ResumePoint {
	unsigned int word_idx;
	unsigned int bit_idx;
};

// Bits of x at position `from` and above (from < 64).
constexpr u64 bits_from(u64 x, unsigned int from) { return x & (~0ull << from); }

constexpr unsigned int lowest_bit(u64 x) { return static_cast<unsigned int>(__builtin_ctzll(x)); }

// One upcall's scan. `pending_words` is the selector taken from the vCPU;
// active(w) reads word w's active ports (pending, not masked, bound to this
// CPU) once; dispatch(port) serves one port. The start word is scanned
// first from the resume bit and later again whole; the resume point moves
// past every port served, so a busy low port cannot starve higher ones.
template <typename Active, typename Dispatch>
void scan(u64 pending_words, ResumePoint &resume, Active active, Dispatch dispatch)
{
	const unsigned int start_word = resume.word_idx % NR_WORDS;
	const unsigned int start_bit = resume.bit_idx % BITS_PER_WORD;
	unsigned int w = start_word;
	for (unsigned int pass = 0; pending_words; pass++) {
		const u64 candidate_words = bits_from(pending_words, w);
		if (!candidate_words) {
			w = 0;
			continue;
		}
		w = lowest_bit(candidate_words);
		const u64 bits = active(w);
		const bool first_visit = pass == 0 && w == start_word;
		unsigned int from = first_visit ? start_bit : 0;
		for (;;) {
			const u64 candidates = bits_from(bits, from);
			if (!candidates)
				break;
			unsigned int b = lowest_bit(candidates);
			dispatch(w * BITS_PER_WORD + b);
			b = (b + 1) % BITS_PER_WORD;
			resume.word_idx = b ? w : (w + 1) % NR_WORDS;
			resume.bit_idx = b;
			if (!b)
				break;
			from = b;
		}
		if (!first_visit)
			pending_words &= ~(1ull << w);
		w = (w + 1) % NR_WORDS;
	}
}

} // namespace evtchn_2l
