/* IPv6 addresses as user programs pass them. */
#ifndef _UAPI_VARNO_IN6_H
#define _UAPI_VARNO_IN6_H

#include <stdint.h>

/* An address in network byte order. */
struct in6_addr {
	union {
		uint8_t u6_addr8[16];
		uint16_t u6_addr16[8];
		uint32_t u6_addr32[4];
	} in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

/* A socket address of family 10; 28 bytes. Port and flow information are
 * in network byte order; the flow label is the low 20 bits of the flow
 * information. */
struct sockaddr_in6 {
	unsigned short sin6_family;
	uint16_t sin6_port;
	uint32_t sin6_flowinfo;
	struct in6_addr sin6_addr;
	uint32_t sin6_scope_id;
};

#ifdef __cplusplus
static_assert(sizeof(struct in6_addr) == 16, "in6_addr layout");
static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_flowinfo) == 4, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_scope_id) == 24, "sockaddr_in6 layout");
#endif

#endif
