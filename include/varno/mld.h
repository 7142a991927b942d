// Multicast Listener Discovery messages as they are on the wire, and the
// arithmetic of their codes and of version 2 report building, free of
// kernel state so that the host tests run the code the kernel runs.
// Every multi-byte field is in network order.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/igmp_rules.h>
#include <varno/types.h>

// A version 1 query, report or done message; 24 bytes.
struct mld_msg {
	u8 mld_type;
	u8 mld_code;
	u16 mld_cksum;
	u16 mld_maxdelay; // milliseconds; 0 in reports
	u16 mld_reserved;
	struct in6_addr mld_mca;
};
static_assert(sizeof(struct mld_msg) == 24);
static_assert(__builtin_offsetof(struct mld_msg, mld_maxdelay) == 4);
static_assert(__builtin_offsetof(struct mld_msg, mld_mca) == 8);

// A version 2 query, followed by its sources; 28 bytes before them.
struct mld2_query {
	u8 mld2q_type;
	u8 mld2q_code;
	u16 mld2q_cksum;
	u16 mld2q_mrc; // the maximum response code
	u16 mld2q_resv1;
	struct in6_addr mld2q_mca; // all zero: a general query
	u8 mld2q_qrv : 3, mld2q_suppress : 1, mld2q_resv2 : 4;
	u8 mld2q_qqic;
	u16 mld2q_nsrcs;
	struct in6_addr mld2q_srcs[];
};
static_assert(sizeof(struct mld2_query) == 28);
static_assert(__builtin_offsetof(struct mld2_query, mld2q_mca) == 8);
static_assert(__builtin_offsetof(struct mld2_query, mld2q_qqic) == 25);
static_assert(__builtin_offsetof(struct mld2_query, mld2q_nsrcs) == 26);

// A group record of a version 2 report, followed by its sources.
struct mld2_grec {
	u8 grec_type;
	u8 grec_auxwords;
	u16 grec_nsrcs;
	struct in6_addr grec_mca;
	struct in6_addr grec_src[];
};
static_assert(sizeof(struct mld2_grec) == 20);
static_assert(__builtin_offsetof(struct mld2_grec, grec_mca) == 4);

// A version 2 report, followed by its group records.
struct mld2_report {
	u8 mld2r_type;
	u8 mld2r_resv1;
	u16 mld2r_cksum;
	u16 mld2r_resv2;
	u16 mld2r_ngrec;
	struct mld2_grec mld2r_grec[];
};
static_assert(sizeof(struct mld2_report) == 8);
static_assert(__builtin_offsetof(struct mld2_report, mld2r_ngrec) == 6);

// Record types; the numbers are IGMPv3's, so one rule lists the sources
// of both.
enum : int {
	MLD2_MODE_IS_INCLUDE = 1,
	MLD2_MODE_IS_EXCLUDE = 2,
	MLD2_CHANGE_TO_INCLUDE = 3,
	MLD2_CHANGE_TO_EXCLUDE = 4,
	MLD2_ALLOW_NEW_SOURCES = 5,
	MLD2_BLOCK_OLD_SOURCES = 6,
};
static_assert(int(MLD2_MODE_IS_INCLUDE) == int(IGMPV3_MODE_IS_INCLUDE) &&
	      int(MLD2_CHANGE_TO_EXCLUDE) == int(IGMPV3_CHANGE_TO_EXCLUDE) &&
	      int(MLD2_ALLOW_NEW_SOURCES) == int(IGMPV3_ALLOW_NEW_SOURCES) &&
	      int(MLD2_BLOCK_OLD_SOURCES) == int(IGMPV3_BLOCK_OLD_SOURCES));

// ICMPv6 payload lengths that tell the versions' queries apart.
inline constexpr unsigned int MLD_V1_QUERY_LEN = 24;
inline constexpr unsigned int MLD_V2_QUERY_LEN = 28;
// The smallest query or report looked at.
inline constexpr unsigned int MLD_MIN_LEN = 16;

// The robustness, query interval and query response interval a device
// starts with (jiffies are converted by the caller).
inline constexpr unsigned char MLD_QRV_DEFAULT = 2;
inline constexpr unsigned int MLD_QI_DEFAULT_SECONDS = 125;
inline constexpr unsigned int MLD_QRI_DEFAULT_SECONDS = 10;

// The maximum response code of a version 2 query in milliseconds: below
// 32768 the value itself, from there a floating-point form with a 12-bit
// mantissa and a 3-bit exponent.
constexpr unsigned long mldv2_mrc_ms(u16 code) { return multicast_float_code<12>(code); }

// The querier's query interval code in seconds: below 128 the value
// itself, from there a 4-bit mantissa and a 3-bit exponent.
constexpr unsigned long mldv2_qqi_seconds(u8 code) { return multicast_float_code<4>(code); }

// Report building: a record header and a source take these many bytes.
inline constexpr int MLD2_GREC_BYTES = sizeof(struct mld2_grec);
inline constexpr int MLD2_SOURCE_BYTES = sizeof(struct in6_addr);

// What adding the next source of a record does with `room` bytes left
// (the rule IGMPv3 follows, with MLD's sizes).
constexpr igmpv3_source_fit mld2_fit_source(int type, bool first_of_record, bool first_overall, int room)
{
	return multicast_fit_source(type, first_of_record, first_overall, room, MLD2_GREC_BYTES, MLD2_SOURCE_BYTES);
}

// Whether a truncated-type record must start in a fresh packet.
constexpr bool mld2_start_fresh(int type, bool packet_has_records, int room, unsigned int listed)
{
	return multicast_start_fresh(type, packet_has_records, room, listed, MLD2_GREC_BYTES, MLD2_SOURCE_BYTES);
}

// Whether a source is listed in a record of the given type.
constexpr bool mld2_source_listed(const igmp_source_view &s, int type, bool gdeleted, bool sdeleted)
{
	return igmpv3_source_listed(s, type, gdeleted, sdeleted);
}

// The room a new report packet offers: the device MTU, but no more than
// a buffer of one page less its shared information gives (3,776 bytes)
// after the link-layer reserve and tail room.
inline constexpr unsigned int MLD_REPORT_BUFFER_MAX = 3776;
constexpr unsigned int mld_report_size(unsigned int mtu, unsigned int ll_reserve, unsigned int tailroom)
{
	const unsigned int want = mtu + ll_reserve + tailroom;
	return want < MLD_REPORT_BUFFER_MAX ? want : MLD_REPORT_BUFFER_MAX;
}
