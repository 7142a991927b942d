/* The connector: messages between kernel components and programs over the
 * NETLINK_CONNECTOR unit. Each message is a connector header behind the
 * netlink header, in host byte order; the identifier selects the kernel
 * component and, for the kernel's sends, the multicast group (its idx). */
#ifndef _UAPI_VARNO_CONNECTOR_H
#define _UAPI_VARNO_CONNECTOR_H

#include <stdint.h>

struct cb_id {
	uint32_t idx;
	uint32_t val;
};

struct cn_msg {
	struct cb_id id;
	uint32_t seq;   /* chosen by the sender */
	uint32_t ack;
	uint16_t len;   /* bytes of data */
	uint16_t flags; /* 0 */
	uint8_t data[];
};

#ifdef __cplusplus
static_assert(sizeof(struct cb_id) == 8, "cb_id is 8 bytes");
static_assert(sizeof(struct cn_msg) == 20, "cn_msg header is 20 bytes");
static_assert(__builtin_offsetof(struct cn_msg, id) == 0, "id at 0");
static_assert(__builtin_offsetof(struct cn_msg, seq) == 8, "seq at 8");
static_assert(__builtin_offsetof(struct cn_msg, ack) == 12, "ack at 12");
static_assert(__builtin_offsetof(struct cn_msg, len) == 16, "len at 16");
static_assert(__builtin_offsetof(struct cn_msg, flags) == 18, "flags at 18");
static_assert(__builtin_offsetof(struct cn_msg, data) == 20, "data at 20");
#else
_Static_assert(sizeof(struct cb_id) == 8, "cb_id is 8 bytes");
_Static_assert(sizeof(struct cn_msg) == 20, "cn_msg header is 20 bytes");
_Static_assert(__builtin_offsetof(struct cn_msg, id) == 0, "id at 0");
_Static_assert(__builtin_offsetof(struct cn_msg, seq) == 8, "seq at 8");
_Static_assert(__builtin_offsetof(struct cn_msg, ack) == 12, "ack at 12");
_Static_assert(__builtin_offsetof(struct cn_msg, len) == 16, "len at 16");
_Static_assert(__builtin_offsetof(struct cn_msg, flags) == 18, "flags at 18");
_Static_assert(__builtin_offsetof(struct cn_msg, data) == 20, "data at 20");
#endif

#endif
