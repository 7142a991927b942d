/* IGMP messages as they are on the wire: the 8-byte version 1 and 2
 * message, the version 3 query and the version 3 report with its group
 * records. Every multi-byte field is in network order. */
#ifndef _UAPI_VARNO_IGMP_H
#define _UAPI_VARNO_IGMP_H

#include <stdint.h>

/* Version 1 and 2 query, report and leave. */
struct igmphdr {
	uint8_t type;
	uint8_t code; /* maximum response time, tenths of a second (version 2) */
	uint16_t csum;
	uint32_t group;
};

/* A group record of a version 3 report, followed by its sources. */
struct igmpv3_grec {
	uint8_t grec_type;
	uint8_t grec_auxwords;
	uint16_t grec_nsrcs;
	uint32_t grec_mca;
	uint32_t grec_src[];
};

/* A version 3 report, followed by its group records. */
struct igmpv3_report {
	uint8_t type;
	uint8_t resv1;
	uint16_t csum;
	uint16_t resv2;
	uint16_t ngrec;
	struct igmpv3_grec grec[];
};

/* A version 3 query, followed by its sources. */
struct igmpv3_query {
	uint8_t type;
	uint8_t code; /* maximum response code */
	uint16_t csum;
	uint32_t group;
	uint8_t qrv : 3, suppress : 1, resv : 4;
	uint8_t qqic;
	uint16_t nsrcs;
	uint32_t srcs[];
};

/* Message types. */
enum {
	IGMP_HOST_MEMBERSHIP_QUERY = 0x11,
	IGMP_HOST_MEMBERSHIP_REPORT = 0x12,
	IGMP_DVMRP = 0x13,
	IGMP_PIM = 0x14,
	IGMP_TRACE = 0x15,
	IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16,
	IGMP_HOST_LEAVE_MESSAGE = 0x17,
	IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22,
	IGMP_MTRACE_RESP = 0x1e,
	IGMP_MTRACE = 0x1f,
};

/* Group record types of a version 3 report. */
enum {
	IGMPV3_MODE_IS_INCLUDE = 1,
	IGMPV3_MODE_IS_EXCLUDE = 2,
	IGMPV3_CHANGE_TO_INCLUDE = 3,
	IGMPV3_CHANGE_TO_EXCLUDE = 4,
	IGMPV3_ALLOW_NEW_SOURCES = 5,
	IGMPV3_BLOCK_OLD_SOURCES = 6,
};

#ifdef __cplusplus
static_assert(sizeof(struct igmphdr) == 8, "igmphdr layout");
static_assert(__builtin_offsetof(struct igmphdr, csum) == 2, "igmphdr layout");
static_assert(__builtin_offsetof(struct igmphdr, group) == 4, "igmphdr layout");
static_assert(sizeof(struct igmpv3_grec) == 8, "igmpv3_grec layout");
static_assert(__builtin_offsetof(struct igmpv3_grec, grec_nsrcs) == 2, "igmpv3_grec layout");
static_assert(__builtin_offsetof(struct igmpv3_grec, grec_mca) == 4, "igmpv3_grec layout");
static_assert(sizeof(struct igmpv3_report) == 8, "igmpv3_report layout");
static_assert(__builtin_offsetof(struct igmpv3_report, ngrec) == 6, "igmpv3_report layout");
static_assert(sizeof(struct igmpv3_query) == 12, "igmpv3_query layout");
static_assert(__builtin_offsetof(struct igmpv3_query, qqic) == 9, "igmpv3_query layout");
static_assert(__builtin_offsetof(struct igmpv3_query, nsrcs) == 10, "igmpv3_query layout");
#endif

#endif
