// Signal numbers, signal sets, actions, alternate stacks and the signal
// information record as user programs see them (x86-64).
#pragma once

// Host tests read this beside the C library's <signal.h>, whose macros
// of the same names differ in spelling: the kernel's replace them there.
#ifdef VARNO_HOST_TEST
#undef sa_handler
#undef sa_sigaction
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGBUS
#undef SIGFPE
#undef SIGKILL
#undef SIGUSR1
#undef SIGSEGV
#undef SIGUSR2
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGCHLD
#undef SIGCONT
#undef SIGSTOP
#undef SIGTSTP
#undef SIGTTIN
#undef SIGTTOU
#undef SIGURG
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGWINCH
#undef SIGIO
#undef SIGPOLL
#undef SIGSYS
#undef SIGRTMIN
#undef SIGRTMAX
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_ERR
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_RESTORER
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef SI_USER
#undef SI_KERNEL
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_TKILL
#undef __SI_KILL
#undef __SI_TIMER
#undef __SI_POLL
#undef __SI_FAULT
#undef __SI_CHLD
#undef __SI_RT
#undef __SI_MESGQ
#undef __SI_SYS
#undef ILL_ILLOPN
#undef FPE_INTDIV
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_MCEERR_AR
#undef BUS_MCEERR_AO
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef TRAP_HWBKPT
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef si_pid
#undef si_uid
#undef si_tid
#undef si_overrun
#undef si_sys_private
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_int
#undef si_ptr
#undef si_addr
#undef si_addr_lsb
#undef si_band
#undef si_fd
#undef si_call_addr
#undef si_syscall
#undef si_arch
#endif

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26 // ITIMER_VIRTUAL expired
#define SIGPROF 27 // ITIMER_PROF expired
#define SIGWINCH 28
#define SIGIO 29
#define SIGPOLL SIGIO
#define SIGSYS 31
// The first real-time signal as the kernel counts them; the last is 64.
#define SIGRTMIN 32
#define SIGRTMAX 64

// Handlers with a meaning of their own.
typedef void (*__sighandler_t)(int);
typedef void (*__sigrestore_t)(void);
#define SIG_DFL (reinterpret_cast<__sighandler_t>(0))
#define SIG_IGN (reinterpret_cast<__sighandler_t>(1))
#define SIG_ERR (reinterpret_cast<__sighandler_t>(-1))

// Action flags (sa_flags).
#define SA_NOCLDSTOP 0x00000001UL
#define SA_NOCLDWAIT 0x00000002UL
#define SA_SIGINFO 0x00000004UL
#define SA_RESTORER 0x04000000UL
#define SA_ONSTACK 0x08000000UL
#define SA_RESTART 0x10000000UL
#define SA_NODEFER 0x40000000UL
#define SA_RESETHAND 0x80000000UL

// How rt_sigprocmask changes the mask.
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

// Alternate signal stack flags and the smallest stack accepted.
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048

// A set of signals as system calls pass it: one 64-bit word, bit n - 1
// for signal n.
typedef struct {
	unsigned long sig[1];
} sigset_t;
static_assert(sizeof(sigset_t) == 8);

// The action record of rt_sigaction.
struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	__sigrestore_t sa_restorer;
	sigset_t sa_mask;
};
static_assert(sizeof(struct sigaction) == 32);
static_assert(__builtin_offsetof(struct sigaction, sa_flags) == 8);
static_assert(__builtin_offsetof(struct sigaction, sa_restorer) == 16);
static_assert(__builtin_offsetof(struct sigaction, sa_mask) == 24);

// The alternate signal stack (sigaltstack).
typedef struct sigaltstack {
	void *ss_sp;
	int ss_flags;
	unsigned long ss_size;
} stack_t;
static_assert(sizeof(stack_t) == 24);
static_assert(__builtin_offsetof(stack_t, ss_flags) == 8);
static_assert(__builtin_offsetof(stack_t, ss_size) == 16);

typedef union sigval {
	int sival_int;
	void *sival_ptr;
} sigval_t;

// Codes (si_code) of signals sent by user programs and the kernel.
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_TIMER (-2)
#define SI_MESGQ (-3)
#define SI_TKILL (-6)

// The kernel keeps a class in the upper 16 bits of a non-negative si_code;
// it is stripped when the record is copied to a user program.
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
#define __SI_SYS (7 << 16)

// Codes of the fault signals, with their class.
#define ILL_ILLOPN (__SI_FAULT | 2)
#define FPE_INTDIV (__SI_FAULT | 1)
#define FPE_FLTDIV (__SI_FAULT | 3)
#define FPE_FLTOVF (__SI_FAULT | 4)
#define FPE_FLTUND (__SI_FAULT | 5)
#define FPE_FLTRES (__SI_FAULT | 6)
#define FPE_FLTINV (__SI_FAULT | 7)
#define SEGV_MAPERR (__SI_FAULT | 1)
#define SEGV_ACCERR (__SI_FAULT | 2)
#define BUS_ADRALN (__SI_FAULT | 1)
#define BUS_ADRERR (__SI_FAULT | 2)
#define BUS_MCEERR_AR (__SI_FAULT | 4)
#define BUS_MCEERR_AO (__SI_FAULT | 5)
#define TRAP_BRKPT (__SI_FAULT | 1)
#define TRAP_TRACE (__SI_FAULT | 2)
#define TRAP_HWBKPT (__SI_FAULT | 4)

// Codes of SIGCHLD.
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

// The signal information record, 128 bytes: a header and a union whose
// member the code's class selects.
typedef struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int __pad0;
	union {
		int _pad[28];
		// Sent by kill, and classes the kernel does not know.
		struct {
			int _pid;
			unsigned int _uid;
		} _kill;
		// POSIX timers.
		struct {
			int _tid;
			int _overrun;
			sigval_t _sigval;
			int _sys_private;
		} _timer;
		// Real-time signals and message queues.
		struct {
			int _pid;
			unsigned int _uid;
			sigval_t _sigval;
		} _rt;
		// SIGCHLD.
		struct {
			int _pid;
			unsigned int _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		// SIGILL, SIGFPE, SIGSEGV, SIGBUS.
		struct {
			void *_addr;
			short _addr_lsb;
		} _sigfault;
		// SIGPOLL.
		struct {
			long _band;
			int _fd;
		} _sigpoll;
		// SIGSYS.
		struct {
			void *_call_addr;
			int _syscall;
			unsigned int _arch;
		} _sigsys;
	} _sifields;
} siginfo_t;
static_assert(sizeof(siginfo_t) == 128);
static_assert(__builtin_offsetof(siginfo_t, si_errno) == 4);
static_assert(__builtin_offsetof(siginfo_t, si_code) == 8);
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 16);
static_assert(__builtin_offsetof(siginfo_t, _sifields._kill._uid) == 20);
static_assert(__builtin_offsetof(siginfo_t, _sifields._timer._overrun) == 20);
static_assert(__builtin_offsetof(siginfo_t, _sifields._timer._sigval) == 24);
static_assert(__builtin_offsetof(siginfo_t, _sifields._timer._sys_private) == 32);
static_assert(__builtin_offsetof(siginfo_t, _sifields._rt._sigval) == 24);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigchld._status) == 24);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigchld._utime) == 32);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigchld._stime) == 40);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigfault._addr_lsb) == 24);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigpoll._fd) == 24);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigsys._syscall) == 24);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigsys._arch) == 28);

#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall _sifields._sigsys._syscall
#define si_arch _sifields._sigsys._arch
