/* The socket-diagnostics netlink protocol (NETLINK_SOCK_DIAG): the request
 * header every family's request starts with, the request type by family,
 * and the memory-usage attribute the family handlers report. */
#ifndef _UAPI_VARNO_SOCK_DIAG_H
#define _UAPI_VARNO_SOCK_DIAG_H

#include <stdint.h>

/* The one request type dispatched by family; 18 and 19 are the older
 * INET requests. */
#define SOCK_DIAG_BY_FAMILY 20

struct sock_diag_req {
	uint8_t sdiag_family;
	uint8_t sdiag_protocol;
};
#ifdef __cplusplus
static_assert(sizeof(struct sock_diag_req) == 2, "sock_diag_req is 2 bytes");
#else
_Static_assert(sizeof(struct sock_diag_req) == 2, "sock_diag_req is 2 bytes");
#endif

/* Indexes of the memory-usage attribute's u32 values. */
enum {
	SK_MEMINFO_RMEM_ALLOC,
	SK_MEMINFO_RCVBUF,
	SK_MEMINFO_WMEM_ALLOC,
	SK_MEMINFO_SNDBUF,
	SK_MEMINFO_FWD_ALLOC,
	SK_MEMINFO_WMEM_QUEUED,
	SK_MEMINFO_OPTMEM,
	SK_MEMINFO_BACKLOG,
	SK_MEMINFO_VARS,
};

#endif
