/* Requests of the watchdog devices (/dev/watchdog, /dev/watchdogN). */
#ifndef _UAPI_VARNO_WATCHDOG_H
#define _UAPI_VARNO_WATCHDOG_H

/* Every argument but WDIOC_GETSUPPORT's is one int in user memory. */
#define WDIOC_GETSUPPORT 0x80285700    /* struct watchdog_info, out */
#define WDIOC_GETSTATUS 0x80045701     /* the driver's status, out */
#define WDIOC_GETBOOTSTATUS 0x80045702 /* the status at boot, out */
#define WDIOC_SETOPTIONS 0x80045704    /* WDIOS_* bits, in */
#define WDIOC_KEEPALIVE 0x80045705     /* a ping; the argument is unused */
#define WDIOC_SETTIMEOUT 0xC0045706    /* seconds, in; the timeout now, out */
#define WDIOC_GETTIMEOUT 0x80045707    /* seconds, out */
#define WDIOC_GETTIMELEFT 0x8004570A   /* seconds, out */

/* Bits of the WDIOC_SETOPTIONS value. */
#define WDIOS_DISABLECARD 0x0002 /* stop the timer */
#define WDIOS_ENABLECARD 0x0004  /* start the timer */

/* Capability bits of watchdog_info.options. */
#define WDIOF_SETTIMEOUT 0x0080     /* WDIOC_SETTIMEOUT works */
#define WDIOF_MAGICCLOSE 0x0100     /* a close stops the timer only after a 'V' was written */
#define WDIOF_KEEPALIVEPING 0x8000  /* WDIOC_KEEPALIVE works */

struct watchdog_info {
	unsigned int options;          /* WDIOF_* bits */
	unsigned int firmware_version;
	unsigned char identity[32];    /* text, NUL-padded */
};
static_assert(sizeof(struct watchdog_info) == 40);
static_assert(__builtin_offsetof(struct watchdog_info, options) == 0);
static_assert(__builtin_offsetof(struct watchdog_info, firmware_version) == 4);
static_assert(__builtin_offsetof(struct watchdog_info, identity) == 8);

#endif
