/* SEVarno notifications: messages the kernel multicasts on netlink protocol
 * NETLINK_SEVARNO, group SELNLGRP_AVC, when the enforcing mode changes or a
 * policy is loaded. Each is a netlink header followed by one 4-byte payload
 * in host byte order. */
#ifndef _UAPI_VARNO_SEVARNO_NETLINK_H
#define _UAPI_VARNO_SEVARNO_NETLINK_H

#include <stdint.h>

/* Message types. */
#define SELNL_MSG_SETENFORCE 0x10
#define SELNL_MSG_POLICYLOAD 0x11
#define SELNL_MSG_MAX 0x12

/* Multicast groups; bit (n - 1) of nl_groups subscribes to group n. */
#define SELNLGRP_NONE 0
#define SELNLGRP_AVC 1
#define SELNLGRP_MAX 1

struct selnl_msg_setenforce {
	int32_t val; /* the new enforcing value */
};

struct selnl_msg_policyload {
	uint32_t seqno; /* the new policy sequence number */
};

#ifdef __cplusplus
static_assert(sizeof(struct selnl_msg_setenforce) == 4, "setenforce payload is 4 bytes");
static_assert(sizeof(struct selnl_msg_policyload) == 4, "policyload payload is 4 bytes");
#else
_Static_assert(sizeof(struct selnl_msg_setenforce) == 4, "setenforce payload is 4 bytes");
_Static_assert(sizeof(struct selnl_msg_policyload) == 4, "policyload payload is 4 bytes");
#endif

#endif
