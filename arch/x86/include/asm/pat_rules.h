// Memory types on plain values: their names, the type granted when PAT
// is off, whether a caller may live with a type other than the one it
// asked for, the protection an I/O mapping of each type gets, and the
// rule that lays a new reservation over the ones already made. The
// kernel runs these over its reservation tree; host tests over arrays.
#pragma once

namespace pat_rules {

using u64 = __UINT64_TYPE__;

// Memory types as page-entry bits (PWT 0x8, PCD 0x10).
inline constexpr unsigned long MT_WB = 0x0;
inline constexpr unsigned long MT_WC = 0x8;
inline constexpr unsigned long MT_UC_MINUS = 0x10;
inline constexpr unsigned long MT_UC = 0x18;
inline constexpr unsigned long MT_MASK = 0x18;

// The PAT register's value: entries 0-3 write-back, write-combining,
// uncached-minus, uncached; entries 4-7 repeat them.
inline constexpr u64 PAT_VALUE = 0x0007010600070106ULL;

constexpr const char *memtype_name(unsigned long type)
{
	switch (type) {
	case MT_UC:
		return "uncached";
	case MT_UC_MINUS:
		return "uncached-minus";
	case MT_WB:
		return "write-back";
	case MT_WC:
		return "write-combining";
	default:
		return "broken";
	}
}

// Without PAT there is no write-combining: it becomes uncached-minus.
constexpr unsigned long memtype_without_pat(unsigned long req)
{
	req &= MT_MASK;
	return req == MT_WC ? MT_UC_MINUS : req;
}

// Whether a mapping asked as req may take the granted type: an uncached
// or write-combining request of a tracked range may never end up
// write-back (that would cache device memory).
constexpr bool memtype_change_allowed(bool tracked, unsigned long req, unsigned long granted)
{
	if (!tracked)
		return true;
	if ((req == MT_UC_MINUS || req == MT_WC) && granted == MT_WB)
		return false;
	return true;
}

// The kernel protection of an I/O mapping of the granted type (bit 10
// marks it as I/O memory; the kernel masks that away when writing).
constexpr u64 ioremap_prot_bits(unsigned long type)
{
	constexpr u64 base = 0x8000000000000563ULL;
	switch (type) {
	case MT_WB:
		return base;
	case MT_WC:
		return base | MT_WC;
	case MT_UC_MINUS:
		return base | MT_UC_MINUS;
	default:
		return base | MT_UC;
	}
}

constexpr bool ranges_overlap(u64 s1, u64 e1, u64 s2, u64 e2)
{
	return s1 < e2 && e1 > s2;
}

// One reservation as the rule sees it: [start, end) of a type.
struct memtype_span {
	u64 start;
	u64 end;
	unsigned long type;
};

// The outcome of a new reservation: granted type, or a conflict with the
// type of the reservation that refused it.
struct memtype_verdict {
	bool conflict;
	unsigned long granted;
	unsigned long conflicting_type;
	// The first overlap's type was adopted (the caller accepts a change).
	bool adopted;
	u64 adopted_start;
	u64 adopted_end;
};

// Lays [start, end) of type req over the reservations overlapping it.
// first is the overlapping one with the lowest start (or none); next(s)
// gives the reservation after s in start order (or none). A caller that
// does not accept a changed type (accept false) conflicts with any
// overlap of another type; one that does takes the first overlap's type,
// and every later overlap must then agree with it.
template <typename Next>
constexpr memtype_verdict memtype_check(u64 start, u64 end, unsigned long req, bool accept,
					const memtype_span *first, Next next)
{
	memtype_verdict v{false, req, 0, false, 0, 0};
	if (!first)
		return v;
	if (first->type != req && !accept) {
		v.conflict = true;
		v.conflicting_type = first->type;
		return v;
	}
	v.granted = first->type;
	v.adopted = true;
	v.adopted_start = first->start;
	v.adopted_end = first->end;
	for (const memtype_span *s = next(first); s && s->start < end; s = next(s)) {
		if (ranges_overlap(start, end, s->start, s->end) && s->type != v.granted) {
			v.conflict = true;
			v.conflicting_type = s->type;
			return v;
		}
	}
	return v;
}

} // namespace pat_rules
