/* IPv4 addresses as user programs pass them. */
#ifndef _UAPI_VARNO_IN_H
#define _UAPI_VARNO_IN_H

#include <stdint.h>

/* An address in network byte order. */
struct in_addr {
	uint32_t s_addr;
};

/* A socket address of family 2; 16 bytes. Port and address are in network
 * byte order; the tail is zero. */
struct sockaddr_in {
	unsigned short sin_family;
	uint16_t sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[8];
};

#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in layout");
static_assert(__builtin_offsetof(struct sockaddr_in, sin_port) == 2, "sockaddr_in layout");
static_assert(__builtin_offsetof(struct sockaddr_in, sin_addr) == 4, "sockaddr_in layout");
#endif

#endif
