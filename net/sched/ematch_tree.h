// Running an ematch tree: matches in order, each result inverted when
// its invert flag is set; AND with true or OR with false goes on to the
// next match, anything else ends the sequence with that result. A
// container runs the sub-sequence it points to (forward only, so there
// is no loop) and continues after itself with that result as its own.
// Shared with the host tests.
#pragma once

namespace ematch {

constexpr unsigned int rel_end = 0;
constexpr unsigned int rel_and = 1;
constexpr unsigned int rel_or = 2;
constexpr unsigned int rel_mask = 3;
constexpr unsigned int invert = 4;
constexpr unsigned int simple = 8;

// Nesting deeper than this many containers is refused while running.
constexpr int stack_size = 32;
// What the walk yields when the stack overflows.
constexpr int overflow = -1;

constexpr bool early_end(unsigned int flags, int result)
{
	switch (flags & rel_mask) {
	case rel_and:
		return !result;
	case rel_or:
		return result != 0;
	default:
		return true;
	}
}

// m[0..n) have members ops (none for a container), data (a container's
// first sub-match) and flags; match(m[i]) runs a non-container match.
template <typename Match, typename Fn>
constexpr int tree_match(const Match *m, unsigned int n, Fn &&match)
{
	int stack[stack_size] = {};
	int stackp = 0;
	unsigned int idx = 0;
	int res = 0;
	for (;;) {
		while (idx < n) {
			const Match &cur = m[idx];
			if (!cur.ops) {
				if (stackp >= stack_size)
					return overflow;
				stack[stackp++] = static_cast<int>(idx);
				idx = static_cast<unsigned int>(cur.data);
				continue;
			}
			res = match(cur) ? 1 : 0;
			if (cur.flags & invert)
				res = !res;
			if (early_end(cur.flags, res))
				break;
			idx++;
		}
		// Back in the sequence of the innermost container.
		bool resumed = false;
		while (stackp > 0) {
			idx = static_cast<unsigned int>(stack[--stackp]);
			const Match &cur = m[idx];
			if (cur.flags & invert)
				res = !res;
			if (!early_end(cur.flags, res)) {
				idx++;
				resumed = true;
				break;
			}
		}
		if (!resumed)
			return res;
	}
}

} // namespace ematch
