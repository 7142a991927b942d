// The audit record buffer and the pieces of the record path that its
// in-kernel tests look at; other subsystems see only include/varno/audit.h.
#pragma once

#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/list.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/wait.h>
#include <uapi/varno/audit.h>
#include <uapi/varno/limits.h>

// Text room of a fresh record, and the least a record grows by.
inline constexpr size_t AUDIT_BUFSIZ = 1024;
// Buffers kept for reuse: a freed buffer is kept while the free list holds
// no more than this many.
inline constexpr unsigned int AUDIT_MAXFREE = 1024;
// Room for a path name: the path limit and the suffix of a deleted file.
inline constexpr size_t AUDIT_PATH_ROOM = PATH_MAX + 11;

// One record under construction, written by the thread that started it.
// text always holds a NUL at text[len], outside the record, for printing.
struct audit_buffer {
	struct list_head list; // on audit_freelist while unused
	char *text;	       // owned until the record is ended; none on the free list
	size_t len;	       // text bytes of the record
	size_t size;	       // bytes allocated at text
	int type;
	u32 portid; // the sender a user message came from, 0 for the kernel
	struct audit_context *ctx;
	gfp_t gfp_mask; // used for every growth of this record
};

// The serial number after prev: counts up from 1 and never gives 0, so
// that 0 can stand for "no serial" in a context.
constexpr unsigned int audit_next_serial(unsigned int prev)
{
	const unsigned int next = prev + 1;
	return next ? next : 1;
}
static_assert(audit_next_serial(0) == 1 && audit_next_serial(0xffffffffU) == 1);

struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp_mask, int type);
void audit_buffer_free(struct audit_buffer *ab);
unsigned int audit_serial(void);
// The number of records lost since boot.
unsigned int audit_lost_count(void);

// Record types of the common fields.
inline constexpr int AUDIT_PATH = 1302;
inline constexpr int AUDIT_EOE = 1320;
inline constexpr int AUDIT_ANOM_LINK = 1702;

// What a name entry stands for, as its path record prints it.
inline constexpr unsigned char AUDIT_TYPE_UNKNOWN = 0;
inline constexpr unsigned char AUDIT_TYPE_NORMAL = 1;
inline constexpr unsigned char AUDIT_TYPE_PARENT = 2;
inline constexpr unsigned char AUDIT_TYPE_CHILD_DELETE = 3;
inline constexpr unsigned char AUDIT_TYPE_CHILD_CREATE = 4;

// An inode number that records no inode.
inline constexpr unsigned long AUDIT_INO_UNSET = ~0UL;

// Capability sets of a file (fE, its effective bit) or a task (effective).
struct audit_cap_data {
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
	union {
		unsigned int fE;
		kernel_cap_t effective;
	};
};

// One path name or inode touched by a system call.
struct audit_names {
	struct list_head list;
	struct filename *name;
	int name_len; // -1 the whole name, 0 relative to the working directory, else the directory part
	bool hidden;
	bool name_put;
	unsigned long ino; // AUDIT_INO_UNSET when none
	dev_t dev;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	dev_t rdev;
	u32 osid;
	struct audit_cap_data fcap;
	unsigned int fcap_ver;
	unsigned char type;
	bool should_free;
};

extern "C" {
void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk);
void audit_log_session_info(struct audit_buffer *ab);
void audit_log_secctx(struct audit_buffer *ab, u32 secid);
void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap);
void audit_log_fcaps(struct audit_buffer *ab, const struct audit_names *name);
void audit_copy_inode(struct audit_names *name, const struct dentry *dentry, const struct inode *inode);
void audit_log_name(struct audit_context *context, const struct audit_names *n, const struct path *path,
		    int record_num, int *call_panic);
}

// The record path's state, shared with the control path and looked at by
// the in-kernel tests. Written under audit_cmd_mutex (and by the delivery
// path when the daemon goes); the record path reads the words unlocked.
struct sk_buff;
struct sk_buff_head;
struct sock;
struct mutex;
extern int audit_initialized; // -1 off until reboot, 0 not started, 1 started
extern int audit_default;     // auditing turned on at boot
extern int audit_ever_enabled;
extern int audit_failure; // 0 silent, 1 log, 2 halt
extern int audit_pid;	  // the registered daemon, 0 none
extern u32 audit_nlk_portid;
extern struct sock *audit_sock;
extern unsigned int audit_rate_limit;
extern unsigned int audit_backlog_limit;
extern u32 audit_backlog_wait_time_configured;
extern u32 audit_backlog_wait_time;
extern struct sk_buff_head audit_skb_queue;
extern struct sk_buff_head audit_skb_hold_queue;
extern struct task_struct *kauditd_task;
// Producers waiting for room in audit_skb_queue, one woken at a time.
extern wait_queue_head_t audit_backlog_wait;
extern struct mutex audit_cmd_mutex;

// A reply to the sender of request, sent once the request is finished;
// dropped when it cannot be made.
void audit_send_reply(struct sk_buff *request, u32 seq, int type, int done, int multi, const void *payload,
		      int size);
// Non-zero when feature bit i (AUDIT_FEATURE_*) is set.
int is_audit_feature_set(int i);

// The rule side of the control path.
// The least payload of a rule change.
inline constexpr size_t AUDIT_RULE_DATA_MIN = 1040;
// Non-zero when records of the type are excluded.
int audit_filter_type(int type);
// 1 when a user message of the type is to be logged.
int audit_filter_user(int type);
int audit_rule_change(int type, u32 portid, u32 seq, const void *data, size_t datasz);
int audit_list_rules_send(struct sk_buff *request, u32 seq);
