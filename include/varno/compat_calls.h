// The compatibility entries of the process, IPC and file calls, with the
// argument types their definitions take: the 32-bit system-call table
// and the in-kernel tests reach them through these.
#pragma once

#include <varno/compat_abi.h>
#include <varno/compiler.h>
#include <varno/types.h>

struct timezone;
struct msg_msg;
struct pollfd;
struct file_handle;
struct varno_dirent64;
struct compat_siginfo;

extern "C" {

// Memory placement: node masks of 32-bit words, arrays of 32-bit pointers.
// No table names compat_SyS_mbind, compat_sys_set_mempolicy or
// compat_sys_migrate_pages: the 32-bit table runs the native calls.
long compat_sys_get_mempolicy(int __user *policy, compat_ulong_t __user *nmask, compat_ulong_t maxnode, compat_ulong_t addr, compat_ulong_t flags);
long compat_sys_set_mempolicy(int mode, compat_ulong_t __user *nmask, compat_ulong_t maxnode);
long compat_SyS_mbind(compat_ulong_t start, compat_ulong_t len, compat_ulong_t mode, compat_ulong_t __user *nmask, compat_ulong_t maxnode, compat_ulong_t flags);
long compat_sys_migrate_pages(compat_pid_t pid, compat_ulong_t maxnode, const compat_ulong_t __user *old_nodes, const compat_ulong_t __user *new_nodes);
long compat_sys_move_pages(pid_t pid, compat_ulong_t nr_pages, compat_uptr_t __user *pages32, const int __user *nodes, int __user *status, int flags);

// Time, timers, limits, usage, old signal masks, scheduling.
long compat_sys_gettimeofday(struct compat_timeval __user *tv, struct timezone __user *tz);
long compat_sys_settimeofday(struct compat_timeval __user *tv, struct timezone __user *tz);
long compat_sys_time(compat_time_t __user *tloc);
long compat_sys_stime(compat_time_t __user *tptr);
long compat_sys_nanosleep(struct compat_timespec __user *rqtp, struct compat_timespec __user *rmtp);
long compat_sys_clock_nanosleep(compat_clockid_t which_clock, int flags, struct compat_timespec __user *rqtp, struct compat_timespec __user *rmtp);
long compat_sys_clock_gettime(compat_clockid_t which_clock, struct compat_timespec __user *tp);
long compat_sys_clock_settime(compat_clockid_t which_clock, struct compat_timespec __user *tp);
long compat_sys_clock_getres(compat_clockid_t which_clock, struct compat_timespec __user *tp);
long compat_sys_adjtimex(struct compat_timex __user *utp);
long compat_sys_clock_adjtime(compat_clockid_t which_clock, struct compat_timex __user *utp);
long compat_sys_getitimer(int which, struct compat_itimerval __user *it);
long compat_sys_setitimer(int which, struct compat_itimerval __user *in, struct compat_itimerval __user *out);
long compat_sys_timer_create(compat_clockid_t which_clock, struct compat_sigevent __user *timer_event_spec, compat_timer_t __user *created_timer_id);
long compat_sys_timer_settime(compat_timer_t timer_id, int flags, struct compat_itimerspec __user *new_setting, struct compat_itimerspec __user *old_setting);
long compat_sys_timer_gettime(compat_timer_t timer_id, struct compat_itimerspec __user *setting);
long compat_sys_getrlimit(unsigned int resource, struct compat_rlimit __user *rlim);
long compat_sys_setrlimit(unsigned int resource, struct compat_rlimit __user *rlim);
long compat_sys_old_getrlimit(unsigned int resource, struct compat_rlimit __user *rlim);
long compat_sys_getrusage(int who, struct compat_rusage __user *ru);
long compat_sys_wait4(compat_pid_t pid, int __user *stat_addr, int options, struct compat_rusage __user *ru);
long compat_sys_waitid(int which, compat_pid_t pid, struct compat_siginfo __user *uinfo, int options, struct compat_rusage __user *uru);
long compat_sys_times(struct compat_tms __user *tbuf);
long compat_sys_sysinfo(struct compat_sysinfo __user *info);
long compat_sys_sigpending(compat_ulong_t __user *set);
long compat_sys_sigprocmask(int how, compat_ulong_t __user *nset, compat_ulong_t __user *oset);
// The 8-byte set of a 32-bit program is a native set; no table names these
// two, since the 32-bit table runs the native calls.
long compat_sys_rt_sigprocmask(int how, compat_sigset_t __user *nset, compat_sigset_t __user *oset, compat_size_t sigsetsize);
long compat_sys_rt_sigsuspend(compat_sigset_t __user *unewset, compat_size_t sigsetsize);
long compat_sys_sched_setaffinity(compat_pid_t pid, unsigned int len, compat_ulong_t __user *user_mask_ptr);
long compat_sys_sched_getaffinity(compat_pid_t pid, unsigned int len, compat_ulong_t __user *user_mask_ptr);
long compat_sys_sched_rr_get_interval(compat_pid_t pid, struct compat_timespec __user *interval);

// Futexes.
long compat_sys_futex(u32 __user *uaddr, int op, u32 val, struct compat_timespec __user *utime, u32 __user *uaddr2, u32 val3);

// System v ipc.
long compat_do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz);
long compat_sys_msgctl(int first, int second, void __user *uptr);
long do_compat_semctl(int semid, int semnum, int cmd, u32 pad);
long compat_sys_shmctl(int first, int second, void __user *uptr);
long compat_sys_ipc(u32 call, int first, int second, u32 third, compat_uptr_t ptr, u32 fifth);

// Posix message queues.
long compat_sys_mq_open(const char __user *u_name, int oflag, compat_mode_t mode, struct compat_mq_attr __user *u_attr);
long compat_sys_mq_timedsend(int mqdes, const char __user *u_msg_ptr, compat_size_t msg_len, unsigned int msg_prio, const struct compat_timespec __user *u_abs_timeout);
long compat_sys_mq_timedreceive(int mqdes, char __user *u_msg_ptr, compat_size_t msg_len, unsigned int __user *u_msg_prio, const struct compat_timespec __user *u_abs_timeout);
long compat_sys_mq_notify(int mqdes, const struct compat_sigevent __user *u_notification);
long compat_sys_mq_getsetattr(int mqdes, const struct compat_mq_attr __user *u_mqstat, struct compat_mq_attr __user *u_omqstat);

// Open, stat, statfs, times, fcntl.
long compat_sys_open(const char __user *filename, int flags, umode_t mode);
long compat_sys_openat(int dfd, const char __user *filename, int flags, umode_t mode);
long compat_sys_lseek(unsigned int fd, compat_off_t offset, unsigned int whence);
long compat_sys_newstat(const char __user *filename, struct compat_stat __user *statbuf);
long compat_sys_newlstat(const char __user *filename, struct compat_stat __user *statbuf);
long compat_sys_newfstatat(unsigned int dfd, const char __user *filename, struct compat_stat __user *statbuf, int flag);
long compat_sys_newfstat(unsigned int fd, struct compat_stat __user *statbuf);
long compat_sys_statfs(const char __user *pathname, struct compat_statfs __user *buf);
long compat_sys_fstatfs(unsigned int fd, struct compat_statfs __user *buf);
long compat_sys_statfs64(const char __user *pathname, compat_size_t sz, struct compat_statfs64 __user *buf);
long compat_sys_fstatfs64(unsigned int fd, compat_size_t sz, struct compat_statfs64 __user *buf);
long compat_sys_ustat(unsigned int dev, struct compat_ustat __user *u);
long compat_sys_utime(const char __user *filename, struct compat_utimbuf __user *t);
long compat_sys_futimesat(unsigned int dfd, const char __user *filename, struct compat_timeval __user *t);
long compat_sys_utimes(const char __user *filename, struct compat_timeval __user *t);
long compat_sys_utimensat(unsigned int dfd, const char __user *filename, struct compat_timespec __user *t, int flags);
long compat_sys_fcntl64(unsigned int fd, unsigned int cmd, compat_ulong_t arg);
long compat_sys_fcntl(unsigned int fd, unsigned int cmd, compat_ulong_t arg);

// Vectors and sendfile.
long compat_sys_readv(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen);
long compat_sys_writev(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen);
long compat_sys_preadv64(unsigned long fd, const struct compat_iovec __user *vec, unsigned long vlen, loff_t pos);
long compat_sys_pwritev64(unsigned long fd, const struct compat_iovec __user *vec, unsigned long vlen, loff_t pos);
long compat_sys_preadv(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen, u32 pos_low, u32 pos_high);
long compat_sys_pwritev(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen, u32 pos_low, u32 pos_high);
long compat_sys_sendfile(int out_fd, int in_fd, compat_off_t __user *offset, compat_size_t count);
long compat_sys_sendfile64(int out_fd, int in_fd, compat_loff_t __user *offset, compat_size_t count);

// Select and poll.
int compat_get_fd_set(unsigned long nr, compat_ulong_t __user *ufdset, unsigned long *fdset);
int compat_set_fd_set(unsigned long nr, compat_ulong_t __user *ufdset, unsigned long *fdset);
int compat_core_sys_select(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp, compat_ulong_t __user *exp, struct timespec *end_time);
long compat_sys_select(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp, compat_ulong_t __user *exp, struct compat_timeval __user *tvp);
long compat_sys_old_select(struct compat_sel_arg_struct __user *arg);
long compat_sys_pselect6(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp, compat_ulong_t __user *exp, struct compat_timespec __user *tsp, void __user *sig);
long compat_sys_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct compat_timespec __user *tsp, const compat_sigset_t __user *sigmask, compat_size_t sigsetsize);

// Directories.
long compat_sys_old_readdir(unsigned int fd, struct compat_old_varno_dirent __user *dirent, unsigned int);
long compat_sys_getdents(unsigned int fd, struct compat_varno_dirent __user *dirent, unsigned int count);
long compat_sys_getdents64(unsigned int fd, struct varno_dirent64 __user *dirent, unsigned int count);

// Handles.
long compat_sys_open_by_handle_at(int mountdirfd, struct file_handle __user *handle, int flags);
}
