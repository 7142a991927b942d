/* Netlink attributes: the type-length-value records that carry the
 * variable part of every netlink message, in host byte order. */
#ifndef _UAPI_VARNO_NETLINK_H
#define _UAPI_VARNO_NETLINK_H

#include <stdint.h>

/* One attribute header; the payload follows it, then zero padding up to
 * the next multiple of 4. nla_len counts header and payload, not the
 * padding. */
struct nlattr {
	uint16_t nla_len;
	uint16_t nla_type;
};

/* Flag bits of nla_type: a nested attribute, and a payload in network byte
 * order. Parsing, finding and validation ignore both. */
#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER) & 0xffff)

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

#ifdef __cplusplus
static_assert(sizeof(struct nlattr) == 4, "nlattr is 4 bytes");
static_assert(__builtin_offsetof(struct nlattr, nla_len) == 0, "nla_len at 0");
static_assert(__builtin_offsetof(struct nlattr, nla_type) == 2, "nla_type at 2");
static_assert(NLA_HDRLEN == 4, "attribute header is 4 bytes");
#else
_Static_assert(sizeof(struct nlattr) == 4, "nlattr is 4 bytes");
_Static_assert(__builtin_offsetof(struct nlattr, nla_len) == 0, "nla_len at 0");
_Static_assert(__builtin_offsetof(struct nlattr, nla_type) == 2, "nla_type at 2");
#endif

#endif
