/* Requests of the HPET device (/dev/hpet): one comparator of a High
 * Precision Event Timer per open file. */
#ifndef _UAPI_VARNO_HPET_H
#define _UAPI_VARNO_HPET_H

#define HPET_IE_ON 0x6801        /* enable the comparator's interrupts */
#define HPET_IE_OFF 0x6802       /* disable them */
#define HPET_INFO 0x80186803     /* struct hpet_info, out */
#define HPET_PERIODIC_ON 0x6804  /* interrupt periodically (once enabled) */
#define HPET_PERIODIC_OFF 0x6805 /* interrupt by one-shots re-armed in the handler */
#define HPET_IRQFREQ 0x40086806  /* the interrupt rate in Hz: the argument itself */

/* hpet_info.hi_flags: the comparator can run periodically. */
#define HPET_INFO_PERIODIC 0x0010

struct hpet_info {
	unsigned long hi_ireqfreq; /* the interrupt rate in Hz; 0 when none is set */
	unsigned long hi_flags;    /* HPET_INFO_PERIODIC or 0 */
	unsigned short hi_hpet;    /* the block's number */
	unsigned short hi_timer;   /* the comparator's index in the block */
};
#ifdef __LP64__
static_assert(sizeof(struct hpet_info) == 24);
static_assert(__builtin_offsetof(struct hpet_info, hi_ireqfreq) == 0);
static_assert(__builtin_offsetof(struct hpet_info, hi_flags) == 8);
static_assert(__builtin_offsetof(struct hpet_info, hi_hpet) == 16);
static_assert(__builtin_offsetof(struct hpet_info, hi_timer) == 18);
#else
static_assert(sizeof(struct hpet_info) == 12);
#endif

#endif
