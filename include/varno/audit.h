// The audit identity of tasks: the login user and session that the
// per-process loginuid file shows and sets.
#pragma once

#include <varno/audit.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <varno/stdarg.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <uapi/varno/audit.h>
#ifndef VARNO_HOST_TEST
#include <varno/sched.h>
#endif

struct task_struct;
struct audit_buffer;
struct audit_context;
struct path;
struct inode;

// System-call classes: each a bit map of call numbers, AUDIT_BITMASK_SIZE
// 32-bit words (the size of a rule's mask); a class list ends with
// AUDIT_CLASS_END.
inline constexpr int AUDIT_BITMASK_SIZE = AUDIT_BITMASK_WORDS;
inline constexpr int AUDIT_SYSCALL_CLASSES = 16;
inline constexpr u32 AUDIT_CLASS_END = 0xffffffff;
// Call numbers a class may hold: the top word's last 16 bits stand for
// the classes themselves in a rule's mask.
inline constexpr u32 AUDIT_CLASS_MAX_CALL = AUDIT_BITMASK_SIZE * 32 - AUDIT_SYSCALL_CLASSES;

// The architecture's system-call classes (even: native, odd: 32-bit).
enum audit_class_number {
	AUDIT_CLASS_DIR_WRITE = 0,
	AUDIT_CLASS_DIR_WRITE_32 = 1,
	AUDIT_CLASS_CHATTR = 2,
	AUDIT_CLASS_CHATTR_32 = 3,
	AUDIT_CLASS_READ = 4,
	AUDIT_CLASS_READ_32 = 5,
	AUDIT_CLASS_WRITE = 6,
	AUDIT_CLASS_WRITE_32 = 7,
	AUDIT_CLASS_SIGNAL = 8,
	AUDIT_CLASS_SIGNAL_32 = 9,
};

// Record type of kernel messages ("initialized" at start-up).
inline constexpr int AUDIT_KERNEL = 2000;

extern "C" {
// Fills mask (AUDIT_BITMASK_SIZE words, cleared first) from a class list:
// 0, or -EINVAL for a call number of AUDIT_CLASS_MAX_CALL or more.
int audit_class_fill(u32 *mask, const u32 *list);
// True when the call number is in the class's mask.
bool audit_class_has(const u32 *mask, u32 syscall);

// Registers a class at start-up: 0, -ENOMEM, or -EINVAL (a class of
// AUDIT_SYSCALL_CLASSES or more, one already registered, or a bad list).
int audit_register_class(int cls, const u32 *list);
// Non-zero when the call number belongs to the class; 0 for numbers
// beyond the bit map and for unregistered classes.
int audit_match_class(int cls, unsigned int syscall);

// Sets the current task's login user and starts a new session for a valid
// one: 0, or -EPERM when the caller may not change it.
int audit_set_loginuid(kuid_t loginuid);

// Whether auditing is on: 0 off, 1 on, 2 on and locked. Subsystems write
// their records only while it is on.
extern int audit_enabled;

// A record of type, or NULL before start-up or after "audit=0", when the
// backlog is full or memory is short (the loss is counted);
// fields are appended with audit_log_format (each a blank, a name, "="
// and a value), the current task's security context with
// audit_log_task_context, and audit_log_end sends it. All take NULL.
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
__printf(2, 3) void audit_log_format(struct audit_buffer *ab, const char *fmt, ...);
__printf(2, 0) void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args);
// The bytes in double quotes.
void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t len);
void audit_log_string(struct audit_buffer *ab, const char *string);
// The bytes as upper-case hexadecimal, two digits a byte, no quotes.
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
// Non-zero when a byte is a blank or below, a double quote, or 0x7f or
// above: such text could not be told apart from the fields around it.
int audit_string_contains_control(const char *string, size_t len);
// Text from users or names: quoted when it is plain, else in hexadecimal.
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len);
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
// The prefix (if any) and the path name, "<no_memory>" or "<too_long>".
void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path);
// " key=" and the key, or "(null)".
void audit_log_key(struct audit_buffer *ab, const char *key);
// The link-protection denial of op ("follow_link", "linkat") on link.
void audit_log_link_denied(const char *operation, const struct path *link);
// Counts a lost record and reports it by the failure policy.
void audit_log_lost(const char *message);
int audit_log_task_context(struct audit_buffer *ab);
void audit_log_end(struct audit_buffer *ab);
// One record of a single formatted text.
__printf(4, 5) void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...);
}

// System-call auditing (kernel/auditsc.cpp).
struct kern_ipc_perm;
struct varno_binprm;
struct mq_attr;
struct sigevent;
struct timespec;
struct cred;
extern "C" {
// At fork: 0, or -ENOMEM (the fork fails).
int audit_alloc(struct task_struct *tsk);
// At task exit and on fork failure.
void __audit_free(struct task_struct *tsk);
// From the system-call entry and exit work, with TIF_SYSCALL_AUDIT set.
void __audit_syscall_entry(int arch, int major, unsigned long a1, unsigned long a2, unsigned long a3,
			   unsigned long a4);
void __audit_syscall_exit(int success, long return_code);
// True when the current task has no context or its call is not filtered:
// callers of the collectors below skip their work then.
int audit_dummy_context(void);
struct list_head *audit_killed_trees(void);

// Names and inodes of a call. A name recorded by __audit_getname is
// released at the call's end (audit_putname leaves it); __audit_inode
// fills the entry of a looked-up name (flags: AUDIT_INODE_PARENT for the
// parent of the last component, AUDIT_INODE_HIDDEN to leave it out of
// the records).
struct filename;
struct dentry;
void __audit_getname(struct filename *name);
void audit_putname(struct filename *name);
struct filename *__audit_reusename(const char __user *uptr);
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags);
// A directory entry of parent created (AUDIT_TYPE_CHILD_CREATE) or about to
// be deleted (AUDIT_TYPE_CHILD_DELETE).
void __audit_inode_child(const struct inode *parent, const struct dentry *dentry, unsigned char type);

// Collectors: called inside an audited call (audit_dummy_context false).
void __audit_ipc_obj(struct kern_ipc_perm *ipcp);
void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode);
void __audit_bprm(struct varno_binprm *bprm);
// 0, or -EINVAL for a count outside 1 to 6 or no arguments.
int __audit_socketcall(int nargs, unsigned long *args);
void __audit_fd_pair(int fd1, int fd2);
// len is at most 128 (the caller's check): 0 or -ENOMEM.
int __audit_sockaddr(int len, void *addr);
void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr);
void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio, const struct timespec *abs_timeout);
void __audit_mq_notify(int mqdes, const struct sigevent *notification);
void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat);
void __audit_log_capset(const struct cred *new_cred, const struct cred *old);
void __audit_mmap_fd(int fd, int flags);
int __audit_log_bprm_fcaps(struct varno_binprm *bprm, const struct cred *new_cred, const struct cred *old);
void __audit_ptrace(struct task_struct *t);
int __audit_signal_info(int sig, struct task_struct *t);
// From the signal code for every user-sent signal: 0 or -ENOMEM.
int audit_signal_info(int sig, struct task_struct *t);
void audit_core_dumps(long signr);
void __audit_seccomp(unsigned long syscall, long signr, int code);
}

inline constexpr unsigned int AUDIT_INODE_PARENT = 0x1;
inline constexpr unsigned int AUDIT_INODE_HIDDEN = 0x2;

// What a name entry stands for, as its path record prints it.
inline constexpr unsigned char AUDIT_TYPE_UNKNOWN = 0;
inline constexpr unsigned char AUDIT_TYPE_NORMAL = 1;
inline constexpr unsigned char AUDIT_TYPE_PARENT = 2;
inline constexpr unsigned char AUDIT_TYPE_CHILD_DELETE = 3;
inline constexpr unsigned char AUDIT_TYPE_CHILD_CREATE = 4;

// Whether the current call is audited, for the name hooks that every
// path lookup runs: a task that owns no context (every task while audit
// has never been enabled) is answered from its one pointer in line; one
// that owns a context asks audit_dummy_context, which stays the one place
// that decides.
static __always_inline bool audit_call_audited()
{
#ifndef VARNO_HOST_TEST
	if (likely(!current->audit_context))
		return false;
#endif
	return !audit_dummy_context();
}

inline void audit_getname(struct filename *name)
{
	if (audit_call_audited())
		__audit_getname(name);
}
inline void audit_inode(struct filename *name, const struct dentry *dentry, unsigned int parent)
{
	if (audit_call_audited())
		__audit_inode(name, dentry, parent ? AUDIT_INODE_PARENT : 0);
}
inline void audit_inode_child(const struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	if (audit_call_audited())
		__audit_inode_child(parent, dentry, type);
}

// The collectors as other subsystems call them: nothing unless the current
// call is filtered.
inline void audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
	if (!audit_dummy_context())
		__audit_ipc_obj(ipcp);
}
inline void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
	if (!audit_dummy_context())
		__audit_ipc_set_perm(qbytes, uid, gid, mode);
}
inline void audit_fd_pair(int fd1, int fd2)
{
	if (!audit_dummy_context())
		__audit_fd_pair(fd1, fd2);
}
inline int audit_sockaddr(int len, void *addr)
{
	return audit_dummy_context() ? 0 : __audit_sockaddr(len, addr);
}
inline void audit_log_capset(const struct cred *new_cred, const struct cred *old)
{
	if (!audit_dummy_context())
		__audit_log_capset(new_cred, old);
}
inline void audit_mmap_fd(int fd, int flags)
{
	if (!audit_dummy_context())
		__audit_mmap_fd(fd, flags);
}
inline void audit_ptrace(struct task_struct *t)
{
	if (!audit_dummy_context())
		__audit_ptrace(t);
}
inline void audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
	if (!audit_dummy_context())
		__audit_mq_open(oflag, mode, attr);
}
inline void audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio, const struct timespec *abs_timeout)
{
	if (!audit_dummy_context())
		__audit_mq_sendrecv(mqdes, msg_len, msg_prio, abs_timeout);
}
inline void audit_mq_notify(int mqdes, const struct sigevent *notification)
{
	if (!audit_dummy_context())
		__audit_mq_notify(mqdes, notification);
}
inline void audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
	if (!audit_dummy_context())
		__audit_mq_getsetattr(mqdes, mqstat);
}
inline void audit_seccomp(unsigned long syscall, long signr, int code)
{
	if (!audit_dummy_context())
		__audit_seccomp(syscall, signr, code);
}

kuid_t audit_get_loginuid(const struct task_struct *tsk);
unsigned int audit_get_sessionid(const struct task_struct *tsk);
