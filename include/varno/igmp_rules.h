// IGMP arithmetic and IGMPv3 source selection, free of kernel state so
// that the host tests run the same code the kernel runs.
#pragma once

#include <uapi/varno/igmp.h>
#include <varno/types.h>

// The per-device group hash: 512 buckets by a multiplicative hash of the
// group address as it lies in memory.
inline constexpr unsigned int IGMP_MC_HASH_BITS = 9;
inline constexpr unsigned int IGMP_MC_HASH_SIZE = 1U << IGMP_MC_HASH_BITS;
// A device gets its hash once it has this many groups.
inline constexpr int IGMP_MC_HASH_MIN_GROUPS = 4;

constexpr unsigned int igmp_mc_hash(u32 group)
{
	return static_cast<u32>(group * 0x9e370001U) >> (32 - IGMP_MC_HASH_BITS);
}

// The floating-point form of IGMPv3 and MLDv2 codes, with a mantissa of
// MantissaBits and a 3-bit exponent: a code below 1 << (MantissaBits + 3)
// is the value itself; above, the exponent bits follow the mantissa and
// the value is (mantissa | 1 << MantissaBits) << (exponent + 3).
template <unsigned int MantissaBits>
constexpr unsigned long multicast_float_code(unsigned int code)
{
	if (code < (1U << (MantissaBits + 3)))
		return code;
	const unsigned long mant = code & ((1U << MantissaBits) - 1);
	const unsigned int exp = (code >> MantissaBits) & 7;
	return (mant | (1UL << MantissaBits)) << (exp + 3);
}

// An IGMPv3 maximum response code in tenths of a second: below 128 the
// value itself, from 128 on a floating-point form with a 4-bit mantissa
// and a 3-bit exponent.
constexpr unsigned long igmpv3_mrc_tenths(u8 code) { return multicast_float_code<4>(code); }

// The filter counts that decide whether a source appears in a record.
struct igmp_source_view {
	unsigned long group_exclude;   // the group's exclude-mode filters
	unsigned long source_exclude;  // exclude-mode filters naming the source
	unsigned long source_include;  // include-mode filters naming the source
	bool include_mode;             // the group's merged mode is include
	bool gsquery;                  // a group-and-source query is pending
	bool gsresp;                   // the query named this source
	unsigned int crcount;          // change reports still to carry the source
};

// Whether a source is listed in a record of the given type.
constexpr bool igmpv3_source_listed(const igmp_source_view &s, int type, bool gdeleted, bool sdeleted)
{
	switch (type) {
	case IGMPV3_MODE_IS_INCLUDE:
	case IGMPV3_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (s.gsquery && !s.gsresp)
			return false;
		if (s.include_mode)
			return true;
		if (s.source_include)
			return type == IGMPV3_MODE_IS_INCLUDE;
		return s.group_exclude == s.source_exclude;
	case IGMPV3_CHANGE_TO_INCLUDE:
		if (gdeleted || sdeleted)
			return false;
		return s.source_include != 0;
	case IGMPV3_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (!s.group_exclude || s.source_include)
			return false;
		return s.group_exclude == s.source_exclude;
	case IGMPV3_ALLOW_NEW_SOURCES:
		if (gdeleted || !s.crcount)
			return false;
		return s.include_mode != sdeleted;
	case IGMPV3_BLOCK_OLD_SOURCES:
		if (s.include_mode)
			return gdeleted || (s.crcount && sdeleted);
		return s.crcount && !gdeleted && !sdeleted;
	default:
		return false;
	}
}

// Records whose source list is cut rather than split over packets: a
// mode-is-exclude or change-to-exclude record split in two would read as
// two different exclude lists.
constexpr bool igmpv3_truncated_type(int type)
{
	return type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
}

// What adding the next source of a record does with `room` bytes left,
// for a protocol whose record header and source take the given bytes
// (IGMPv3 8 and 4, MLDv2 20 and 16).
enum class igmpv3_source_fit { append, truncate, new_packet };

constexpr igmpv3_source_fit multicast_fit_source(int type, bool first_of_record, bool first_overall, int room,
						 int record_header, int source)
{
	// A record header comes with its first source.
	const int need = first_of_record ? record_header + source : source;
	if (room >= need)
		return igmpv3_source_fit::append;
	if (igmpv3_truncated_type(type) && !first_overall)
		return igmpv3_source_fit::truncate;
	return igmpv3_source_fit::new_packet;
}

constexpr igmpv3_source_fit igmpv3_fit_source(int type, bool first_of_record, bool first_overall, int room)
{
	return multicast_fit_source(type, first_of_record, first_overall, room, 8, 4);
}

// Whether a truncated-type record must start in a fresh packet: the
// current one holds records and has no room for the whole list.
constexpr bool multicast_start_fresh(int type, bool packet_has_records, int room, unsigned int listed,
				     int record_header, int source)
{
	return igmpv3_truncated_type(type) && packet_has_records &&
	       static_cast<long>(room) < record_header + source * static_cast<long>(listed);
}

constexpr bool igmpv3_start_fresh(int type, bool packet_has_records, int room, unsigned int listed)
{
	return multicast_start_fresh(type, packet_has_records, room, listed, 8, 4);
}
