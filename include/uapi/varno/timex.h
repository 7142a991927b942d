// The clock-adjustment record of adjtimex and clock_adjtime (x86-64).
#pragma once

#include <uapi/varno/time.h>

struct timex {
	unsigned int modes; // ADJ_* bits: what to change
	long offset;        // time offset (microseconds or nanoseconds)
	long freq;          // frequency offset, ppm scaled by 2^16
	long maxerror;      // maximum error (microseconds)
	long esterror;      // estimated error (microseconds)
	int status;         // STA_* bits
	long constant;      // PLL time constant
	long precision;     // clock precision (read only)
	long tolerance;     // clock frequency tolerance (read only)
	struct timeval time; // current time (read only, except for ADJ_SETOFFSET)
	long tick;          // microseconds between ticks, at 100 ticks a second
	long ppsfreq;       // the pulse-per-second fields: always 0 here
	long jitter;
	int shift;
	long stabil;
	long jitcnt;
	long calcnt;
	long errcnt;
	long stbcnt;
	int tai;            // TAI offset (read only)
	int reserved[11];
};
static_assert(sizeof(struct timex) == 208);
static_assert(__builtin_offsetof(struct timex, offset) == 8 && __builtin_offsetof(struct timex, status) == 40 &&
	      __builtin_offsetof(struct timex, constant) == 48 && __builtin_offsetof(struct timex, time) == 72 &&
	      __builtin_offsetof(struct timex, tick) == 88 && __builtin_offsetof(struct timex, shift) == 112 &&
	      __builtin_offsetof(struct timex, stbcnt) == 152 && __builtin_offsetof(struct timex, tai) == 160);

// Mode bits.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001 // the adjtime slew
#define ADJ_OFFSET_SS_READ 0xa001    // read the remaining adjtime slew

// Status bits.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
// Bits callers may not change.
#define STA_RONLY (STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR | \
		   STA_NANO | STA_MODE | STA_CLK)

// Clock states (adjtimex results).
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5
