/* IPv6 multicast routing: the records and numbers a routing daemon uses on
 * its raw ICMPv6 socket. */
#ifndef _UAPI_VARNO_MROUTE6_H
#define _UAPI_VARNO_MROUTE6_H

#include <stdint.h>
/* The kernel takes the address records from its own header; user programs
 * take them from <netinet/in.h>, included first. */
#ifdef __cplusplus
#include "in6.h"
#endif

/* Socket options of level 41 (IPPROTO_IPV6). */
enum {
	MR6_OPT_INIT = 200,           /* start routing: int */
	MR6_OPT_DONE = 201,           /* stop routing */
	MR6_OPT_ADD_MIF = 202,        /* struct mif6ctl */
	MR6_OPT_DEL_MIF = 203,        /* uint16_t index */
	MR6_OPT_ADD_MFC = 204,        /* struct mf6cctl, any parent */
	MR6_OPT_DEL_MFC = 205,        /* struct mf6cctl, any parent */
	MR6_OPT_VERSION = 206,        /* read only: 0x0305 */
	MR6_OPT_ASSERT = 207,         /* int */
	MR6_OPT_PIM = 208,            /* int */
	MR6_OPT_TABLE = 209,          /* uint32_t table number */
	MR6_OPT_ADD_MFC_PROXY = 210,  /* struct mf6cctl with its parent */
	MR6_OPT_DEL_MFC_PROXY = 211,  /* struct mf6cctl with its parent */
};

#define MAXMIFS 32

/* Interface flags (mif6c_flags and the kernel's record). */
enum {
	MIF6F_REGISTER = 0x1,
	MIF6F_STATIC = 0x8000, /* added by a socket other than the daemon's */
};

/* Cache entry flags. */
enum {
	MFC6F_STATIC = 0x1,
	MFC6F_NOTIFY = 0x2,
};

/* Upcall message types (im6_msgtype). */
enum {
	MR6_MSG_NOCACHE = 1,
	MR6_MSG_WRONGMIF = 2,
	MR6_MSG_WHOLEPKT = 3,
};

struct mif6ctl {
	uint16_t mif6c_mifi;
	uint8_t mif6c_flags;
	uint8_t vifc_threshold;
	uint16_t mif6c_pifi; /* interface index */
	uint16_t mif6c_pad;
	uint32_t vifc_rate_limit;
};

/* A set of output interfaces: bit i of the first word is MIF i. */
struct if_set6 {
	uint32_t ifs_bits[8];
};

struct mf6cctl {
	struct sockaddr_in6 mf6cc_origin;
	struct sockaddr_in6 mf6cc_mcastgrp;
	uint16_t mf6cc_parent;
	uint16_t mf6cc_pad;
	struct if_set6 mf6cc_ifset;
};

struct sioc_mif_req6 {
	uint16_t mifi;
	uint64_t icount; /* packets in */
	uint64_t ocount; /* packets out */
	uint64_t ibytes;
	uint64_t obytes;
};

struct sioc_sg_req6 {
	struct sockaddr_in6 src;
	struct sockaddr_in6 grp;
	uint64_t pktcnt;
	uint64_t bytecnt;
	uint64_t wrong_if;
};

/* An upcall, in front of a copied IPv6 header's payload or of a whole
 * packet. */
struct mrt6msg {
	uint8_t im6_mbz;
	uint8_t im6_msgtype;
	uint16_t im6_mif;
	uint32_t im6_pad;
	struct in6_addr im6_src;
	struct in6_addr im6_dst;
};

#ifdef __cplusplus
static_assert(sizeof(struct mif6ctl) == 12);
static_assert(__builtin_offsetof(struct mif6ctl, mif6c_pifi) == 4);
static_assert(__builtin_offsetof(struct mif6ctl, vifc_rate_limit) == 8);
static_assert(sizeof(struct mf6cctl) == 92);
static_assert(__builtin_offsetof(struct mf6cctl, mf6cc_mcastgrp) == 28);
static_assert(__builtin_offsetof(struct mf6cctl, mf6cc_parent) == 56);
static_assert(__builtin_offsetof(struct mf6cctl, mf6cc_ifset) == 60);
static_assert(sizeof(struct sioc_mif_req6) == 40);
static_assert(__builtin_offsetof(struct sioc_mif_req6, icount) == 8);
static_assert(__builtin_offsetof(struct sioc_mif_req6, obytes) == 32);
static_assert(sizeof(struct sioc_sg_req6) == 80);
static_assert(__builtin_offsetof(struct sioc_sg_req6, pktcnt) == 56);
static_assert(__builtin_offsetof(struct sioc_sg_req6, wrong_if) == 72);
static_assert(sizeof(struct mrt6msg) == 40);
static_assert(__builtin_offsetof(struct mrt6msg, im6_mif) == 2);
static_assert(__builtin_offsetof(struct mrt6msg, im6_src) == 8);
static_assert(__builtin_offsetof(struct mrt6msg, im6_dst) == 24);
#endif

#endif
