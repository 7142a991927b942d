// Taskstats arithmetic and wire layout that needs no kernel state: the
// sums that fall to 0 when they wrap, the rounding of I/O counters and of
// memory integrals, the
// layout of one reply part and the parsing of a CPU list attribute. The
// kernel calls these; the host tests table them.
#pragma once

#include <varno/types.h>
#include <uapi/varno/taskstats.h>

namespace taskstats_rules {

// A sum of delay or time figures that comes out smaller than before,
// compared as signed 64-bit, is reported as 0.
constexpr u64 add_or_zero_signed(u64 total, u64 add)
{
	const s64 before = static_cast<s64>(total);
	const s64 after = static_cast<s64>(total + add);
	return after < before ? 0 : static_cast<u64>(after);
}

// The same for totals compared unsigned.
constexpr u64 add_or_zero_unsigned(u64 total, u64 add)
{
	const u64 after = total + add;
	return after < total ? 0 : after;
}

// I/O counters are reported in whole KiB.
constexpr u64 round_down_kib(u64 value) { return value & ~static_cast<u64>(1023); }

// A memory integral kept in pages times microseconds, in MiB times
// microseconds. The page divides the MiB, so the integral is divided
// rather than first multiplied by the page size: a product would wrap for
// a GiB resident over a few hours.
template <u64 PageBytes>
constexpr u64 page_usecs_to_mib_usecs(u64 page_usecs)
{
	static_assert((1024 * 1024) % PageBytes == 0);
	return page_usecs / ((1024 * 1024) / PageBytes);
}

// The CPUs a list attribute may name, and its longest accepted text.
inline constexpr unsigned int TASKSTATS_CPULIST_CPUS = 512;
inline constexpr int TASKSTATS_CPUMASK_MAXLEN = 100 + 6 * static_cast<int>(TASKSTATS_CPULIST_CPUS);
static_assert(TASKSTATS_CPUMASK_MAXLEN == 3172);

// One reply part: a nest (4 or 5) holding the ID attribute (1 or 2, u32)
// and the record attribute (3).
inline constexpr int TASKSTATS_NLA_HDRLEN = 4;
inline constexpr int TASKSTATS_ID_ATTR_SIZE = TASKSTATS_NLA_HDRLEN + 4;
inline constexpr int TASKSTATS_STATS_ATTR_SIZE = TASKSTATS_NLA_HDRLEN + static_cast<int>(sizeof(struct taskstats));
inline constexpr int TASKSTATS_PART_SIZE = TASKSTATS_NLA_HDRLEN + TASKSTATS_ID_ATTR_SIZE + TASKSTATS_STATS_ATTR_SIZE;
static_assert(TASKSTATS_PART_SIZE == 344 && TASKSTATS_STATS_ATTR_SIZE % 4 == 0);

} // namespace taskstats_rules

extern "C" {
// Lays out one part at buf (TASKSTATS_PART_SIZE bytes, 4-byte aligned):
// nest `aggr` (TASKSTATS_TYPE_AGGR_PID or _TGID) with attribute `id_type`
// holding id, then the record. The record in a message is only 4-byte
// aligned, so it is copied, never filled in place.
void taskstats_put_part(void *buf, int aggr, int id_type, u32 id, const struct taskstats *stats);
// Parses a CPU list attribute's payload (len bytes, not necessarily
// NUL-terminated) into a map of TASKSTATS_CPULIST_CPUS bits: -E2BIG when
// longer than TASKSTATS_CPUMASK_MAXLEN, -EINVAL when empty, -ENOMEM, or the
// list parser's error.
int taskstats_parse_cpulist(const void *data, int len, unsigned long *bits);
}
