/* The SEVarno status page: one record at the start of a page that the
 * control file system's "status" file lets processes read or map
 * read-only, so that object managers notice enforcing changes and policy
 * loads with a memory read. Native (little-endian) byte order; the rest of
 * the page is zero. */
#ifndef _UAPI_VARNO_SEVARNO_STATUS_H
#define _UAPI_VARNO_SEVARNO_STATUS_H

#include <stdint.h>

#define SEVARNO_KERNEL_STATUS_VERSION 1

/* A reader takes sequence, reads the fields and retries when that value
 * was odd (an update in progress) or sequence has changed meanwhile. */
struct sevarno_kernel_status {
	uint32_t version;      /* SEVARNO_KERNEL_STATUS_VERSION */
	uint32_t sequence;     /* odd while an update is in progress */
	uint32_t enforcing;    /* 0 permissive, 1 enforcing */
	uint32_t policyload;   /* sequence number of the last load or boolean commit */
	uint32_t deny_unknown; /* 1: the policy denies unknown classes and permissions */
};

#ifdef __cplusplus
static_assert(sizeof(struct sevarno_kernel_status) == 20);
static_assert(__builtin_offsetof(struct sevarno_kernel_status, version) == 0);
static_assert(__builtin_offsetof(struct sevarno_kernel_status, sequence) == 4);
static_assert(__builtin_offsetof(struct sevarno_kernel_status, enforcing) == 8);
static_assert(__builtin_offsetof(struct sevarno_kernel_status, policyload) == 12);
static_assert(__builtin_offsetof(struct sevarno_kernel_status, deny_unknown) == 16);
#else
_Static_assert(sizeof(struct sevarno_kernel_status) == 20, "status record size");
_Static_assert(__builtin_offsetof(struct sevarno_kernel_status, policyload) == 12, "policyload offset");
_Static_assert(__builtin_offsetof(struct sevarno_kernel_status, deny_unknown) == 16, "deny_unknown offset");
#endif

#endif
