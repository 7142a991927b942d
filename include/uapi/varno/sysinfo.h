/* System-wide figures reported by sysinfo. */
#ifndef _UAPI_VARNO_SYSINFO_H
#define _UAPI_VARNO_SYSINFO_H

#define SI_LOAD_SHIFT 16

struct sysinfo {
	long uptime;             /* seconds since boot */
	unsigned long loads[3];  /* 1, 5 and 15 minute load averages */
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;    /* number of threads */
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;   /* bytes per unit of the memory figures */
	/* then padding to 112 bytes */
};
static_assert(sizeof(struct sysinfo) == 112);
static_assert(__builtin_offsetof(struct sysinfo, loads) == 8);
static_assert(__builtin_offsetof(struct sysinfo, totalram) == 32);
static_assert(__builtin_offsetof(struct sysinfo, freeswap) == 72);
static_assert(__builtin_offsetof(struct sysinfo, procs) == 80);
static_assert(__builtin_offsetof(struct sysinfo, pad) == 82);
static_assert(__builtin_offsetof(struct sysinfo, totalhigh) == 88);
static_assert(__builtin_offsetof(struct sysinfo, freehigh) == 96);
static_assert(__builtin_offsetof(struct sysinfo, mem_unit) == 104);

#endif
