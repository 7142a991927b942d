/* Process times as the times call reports them, in clock ticks. */
#ifndef _UAPI_VARNO_TIMES_H
#define _UAPI_VARNO_TIMES_H

struct tms {
	long tms_utime;
	long tms_stime;
	long tms_cutime;
	long tms_cstime;
};
static_assert(sizeof(struct tms) == 32);
static_assert(__builtin_offsetof(struct tms, tms_cstime) == 24);

#endif
