// Pure rules of madvise: which advice values exist, which lock each
// needs, and the mapping flags the flag-changing advices compute. Shared
// with the host tests.
#ifndef VARNO_MM_MADVISE_ADVICE_H
#define VARNO_MM_MADVISE_ADVICE_H

#include <varno/errno.h>

#include "user_range.h"

inline constexpr int ADV_NORMAL = 0;
inline constexpr int ADV_RANDOM = 1;
inline constexpr int ADV_SEQUENTIAL = 2;
inline constexpr int ADV_WILLNEED = 3;
inline constexpr int ADV_DONTNEED = 4;
inline constexpr int ADV_REMOVE = 9;
inline constexpr int ADV_DONTFORK = 10;
inline constexpr int ADV_DOFORK = 11;
inline constexpr int ADV_MERGEABLE = 12;
inline constexpr int ADV_UNMERGEABLE = 13;
inline constexpr int ADV_HUGEPAGE = 14;
inline constexpr int ADV_NOHUGEPAGE = 15;
inline constexpr int ADV_DONTDUMP = 16;
inline constexpr int ADV_DODUMP = 17;
inline constexpr int ADV_HWPOISON = 100;
inline constexpr int ADV_SOFT_OFFLINE = 101;

namespace madvise_rules {

// The mapping bits the advices read and write (the values of the mapping
// flags in include/varno/mm.h, checked there against these).
inline constexpr unsigned long SEQ_READ = 0x8000;
inline constexpr unsigned long RAND_READ = 0x10000;
inline constexpr unsigned long DONT_COPY = 0x20000;
inline constexpr unsigned long DONT_DUMP = 0x4000000;
inline constexpr unsigned long IO = 0x4000;
inline constexpr unsigned long SPECIAL = 0x10044400;

constexpr bool advice_valid(int advice)
{
	switch (advice) {
	case ADV_NORMAL:
	case ADV_RANDOM:
	case ADV_SEQUENTIAL:
	case ADV_WILLNEED:
	case ADV_DONTNEED:
	case ADV_REMOVE:
	case ADV_DONTFORK:
	case ADV_DOFORK:
	case ADV_MERGEABLE:
	case ADV_UNMERGEABLE:
	case ADV_HUGEPAGE:
	case ADV_NOHUGEPAGE:
	case ADV_DONTDUMP:
	case ADV_DODUMP:
		return true;
	default:
		return false;
	}
}

// Advice that only reads or discards pages runs with mmap_sem shared.
constexpr bool advice_needs_write_lock(int advice)
{
	return advice != ADV_WILLNEED && advice != ADV_DONTNEED && advice != ADV_REMOVE;
}

// The page-rounded range of a call, or the error it gives: -EINVAL for
// a range past the end too. An empty range is not an error: the call
// returns 0.
constexpr user_range check_range(unsigned long start, unsigned long len)
{
	return round_user_range(start, len, -EINVAL);
}

// New flags of the simple flag-changing advices (the merge and huge-page
// advices are their owners' business), or an error.
struct flags_result {
	long error;
	unsigned long flags;
};

constexpr flags_result flag_advice(unsigned long flags, int advice)
{
	switch (advice) {
	case ADV_NORMAL:
		return {0, flags & ~(SEQ_READ | RAND_READ)};
	case ADV_RANDOM:
		return {0, (flags & ~SEQ_READ) | RAND_READ};
	case ADV_SEQUENTIAL:
		return {0, (flags & ~RAND_READ) | SEQ_READ};
	case ADV_DONTFORK:
		return {0, flags | DONT_COPY};
	case ADV_DOFORK:
		if (flags & IO)
			return {-EINVAL, flags};
		return {0, flags & ~DONT_COPY};
	case ADV_DONTDUMP:
		return {0, flags | DONT_DUMP};
	case ADV_DODUMP:
		if (flags & SPECIAL)
			return {-EINVAL, flags};
		return {0, flags & ~DONT_DUMP};
	default:
		return {0, flags};
	}
}

} // namespace madvise_rules

#endif
