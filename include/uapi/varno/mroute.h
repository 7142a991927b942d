/* IPv4 multicast routing: the records and numbers a routing daemon uses on
 * its raw IGMP socket. */
#ifndef _UAPI_VARNO_MROUTE_H
#define _UAPI_VARNO_MROUTE_H

#include <stdint.h>

/* Socket options of level 0 (IPPROTO_IP). */
enum {
	MRT_BASE = 200,
	MRT_INIT = MRT_BASE,          /* start routing: int 1 */
	MRT_DONE = MRT_BASE + 1,      /* stop routing */
	MRT_ADD_VIF = MRT_BASE + 2,   /* struct vifctl */
	MRT_DEL_VIF = MRT_BASE + 3,   /* struct vifctl */
	MRT_ADD_MFC = MRT_BASE + 4,   /* struct mfcctl */
	MRT_DEL_MFC = MRT_BASE + 5,   /* struct mfcctl */
	MRT_VERSION = MRT_BASE + 6,   /* read only */
	MRT_ASSERT = MRT_BASE + 7,    /* int */
	MRT_PIM = MRT_BASE + 8,       /* int */
	MRT_TABLE = MRT_BASE + 9,     /* u32 table id */
	MRT_ADD_MFC_PROXY = MRT_BASE + 10,
	MRT_DEL_MFC_PROXY = MRT_BASE + 11,
};

#define MAXVIFS 32

/* Interface flags. */
enum {
	VIFF_TUNNEL = 0x1,
	VIFF_REGISTER = 0x4,
	VIFF_USE_IFINDEX = 0x8,
	VIFF_STATIC = 0x8000,
};

/* Cache entry flags. */
enum {
	MFC_STATIC = 0x1,
	MFC_NOTIFY = 0x2,
};

/* Upcall message types (im_msgtype). */
enum {
	IGMPMSG_NOCACHE = 1,
	IGMPMSG_WRONGVIF = 2,
	IGMPMSG_WHOLEPKT = 3,
};

struct vifctl {
	uint16_t vifc_vifi;
	uint8_t vifc_flags;
	uint8_t vifc_threshold;
	uint32_t vifc_rate_limit;
	union {
		uint32_t vifc_lcl_addr; /* network order */
		int32_t vifc_lcl_ifindex; /* with VIFF_USE_IFINDEX */
	};
	uint32_t vifc_rmt_addr; /* network order */
};

struct mfcctl {
	uint32_t mfcc_origin;   /* network order */
	uint32_t mfcc_mcastgrp; /* network order */
	uint16_t mfcc_parent;
	uint8_t mfcc_ttls[MAXVIFS];
	uint32_t mfcc_pkt_cnt;
	uint32_t mfcc_byte_cnt;
	uint32_t mfcc_wrong_if;
	int32_t mfcc_expire;
};

struct sioc_vif_req {
	uint16_t vifi;
	uint64_t icount;
	uint64_t ocount;
	uint64_t ibytes;
	uint64_t obytes;
};

struct sioc_sg_req {
	uint32_t src;
	uint32_t grp;
	uint64_t pktcnt;
	uint64_t bytecnt;
	uint64_t wrong_if;
};

/* An upcall, laid over an IPv4 header. */
struct igmpmsg {
	uint32_t unused1, unused2;
	uint8_t im_msgtype;
	uint8_t im_mbz;
	uint8_t im_vif;
	uint8_t unused3;
	uint32_t im_src; /* network order */
	uint32_t im_dst; /* network order */
};

#ifdef __cplusplus
static_assert(sizeof(struct vifctl) == 16);
static_assert(__builtin_offsetof(struct vifctl, vifc_lcl_addr) == 8);
static_assert(__builtin_offsetof(struct vifctl, vifc_rmt_addr) == 12);
static_assert(sizeof(struct mfcctl) == 60);
static_assert(__builtin_offsetof(struct mfcctl, mfcc_parent) == 8);
static_assert(__builtin_offsetof(struct mfcctl, mfcc_ttls) == 10);
static_assert(__builtin_offsetof(struct mfcctl, mfcc_pkt_cnt) == 44);
static_assert(__builtin_offsetof(struct mfcctl, mfcc_expire) == 56);
static_assert(sizeof(struct sioc_vif_req) == 40);
static_assert(__builtin_offsetof(struct sioc_vif_req, icount) == 8);
static_assert(sizeof(struct sioc_sg_req) == 32);
static_assert(__builtin_offsetof(struct sioc_sg_req, pktcnt) == 8);
static_assert(sizeof(struct igmpmsg) == 20);
static_assert(__builtin_offsetof(struct igmpmsg, im_msgtype) == 8);
static_assert(__builtin_offsetof(struct igmpmsg, im_vif) == 10);
static_assert(__builtin_offsetof(struct igmpmsg, im_src) == 12);
#endif

#endif
