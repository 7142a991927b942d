// The audit record buffer and the pieces of the record path that its
// in-kernel tests look at; other subsystems see only include/varno/audit.h.
#pragma once

#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/wait.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <uapi/varno/mqueue.h>
#include <uapi/varno/time.h>
#include <uapi/varno/audit.h>
#include <uapi/varno/limits.h>

#include "auditfilter_rules.h"
#include "auditsc_rules.h"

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
inline constexpr int AUDIT_ANOM_LINK = 1702;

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

// ---- System-call contexts ----

// Extra records of a call, newest first on their chain.
struct audit_aux_data {
	struct audit_aux_data *next;
	int type;
};

// File capabilities of an exec and the task's sets around it.
struct audit_aux_data_bprm_fcaps {
	struct audit_aux_data d;
	struct audit_cap_data fcap;
	unsigned int fcap_ver;
	struct audit_cap_data old_pcap;
	struct audit_cap_data new_pcap;
};

// Signalled processes past the first target of a call.
inline constexpr int AUDIT_AUX_PIDS = 16;
struct audit_aux_data_pids {
	struct audit_aux_data d;
	pid_t target_pid[AUDIT_AUX_PIDS];
	kuid_t target_auid[AUDIT_AUX_PIDS];
	kuid_t target_uid[AUDIT_AUX_PIDS];
	unsigned int target_sessionid[AUDIT_AUX_PIDS];
	u32 target_sid[AUDIT_AUX_PIDS];
	char target_comm[AUDIT_AUX_PIDS][TASK_COMM_LEN];
	int pid_count;
};

inline constexpr size_t AUDITSC_SOCKADDR_SIZE = 128;
inline constexpr int AUDITSC_SOCKETCALL_ARGS = 6;
inline constexpr size_t AUDITSC_PROCTITLE_LEN = 128;
inline constexpr int AUDIT_NAMES = 5;

struct audit_proctitle {
	size_t len;
	char *value; // owned; kept for the life of the context
};

struct audit_chunk;
inline constexpr int AUDIT_TREE_REFS_PER_BLOCK = 31;
// One block of chunk references of a call; kept between calls.
struct audit_tree_refs {
	struct audit_tree_refs *next;
	struct audit_chunk *c[AUDIT_TREE_REFS_PER_BLOCK];
};

// One audited task's calls; used only by that task.
struct audit_context {
	int dummy; // no system-call rules at entry: nothing is filtered
	int in_syscall;
	auditsc_rules::audit_state state;	  // from the task rules, fixed at fork
	auditsc_rules::audit_state current_state; // of this call
	unsigned int serial; // 0 until the call's first record
	int major;
	struct timespec ctime;
	unsigned long argv[4];
	long return_code;
	u64 prio; // of the deciding rule; all ones when the task rules record
	int return_valid; // 0 unknown, 1 success, 2 failure
	struct audit_names preallocated_names[AUDIT_NAMES];
	int name_count;
	struct list_head names_list;
	char *filterkey; // owned, or none
	struct path pwd;
	struct audit_aux_data *aux;
	struct audit_aux_data *aux_pids;
	void *sockaddr; // AUDITSC_SOCKADDR_SIZE bytes once used
	int sockaddr_len;
	pid_t ppid; // cached for the parent field, 0 until asked
	unsigned long personality;
	int arch;
	pid_t target_pid;
	kuid_t target_auid;
	kuid_t target_uid;
	unsigned int target_sessionid;
	u32 target_sid;
	char target_comm[TASK_COMM_LEN];
	struct list_head killed_trees;
	// The chunks of the trees above the call's names, each referenced:
	// blocks chained from first_trees, filled from the last slot down;
	// trees is the block being filled and tree_count its free slots.
	struct audit_tree_refs *trees;
	struct audit_tree_refs *first_trees;
	int tree_count;
	int type; // the special record of this call, 0 none
	union {
		struct {
			int nargs;
			unsigned long args[AUDITSC_SOCKETCALL_ARGS];
		} socketcall;
		struct {
			kuid_t uid;
			kgid_t gid;
			umode_t mode;
			u32 osid;
			int has_perm;
			uid_t perm_uid;
			gid_t perm_gid;
			umode_t perm_mode;
			unsigned long qbytes;
		} ipc;
		struct {
			int mqdes;
			struct mq_attr mqstat;
		} mq_getsetattr;
		struct {
			int mqdes;
			int sigev_signo;
		} mq_notify;
		struct {
			int mqdes;
			size_t msg_len;
			unsigned int msg_prio;
			struct timespec abs_timeout;
		} mq_sendrecv;
		struct {
			int oflag;
			umode_t mode;
			struct mq_attr attr;
		} mq_open;
		struct {
			pid_t pid;
			struct audit_cap_data cap;
		} capset;
		struct {
			int fd;
			int flags;
		} mmap;
		struct {
			int argc;
		} execve;
	};
	int fds[2];
	struct audit_proctitle proctitle;
};

extern "C" {
void audit_log_exit(struct audit_context *ctx, struct task_struct *tsk);
void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx);
int auditsc_get_stamp(struct audit_context *ctx, struct timespec *t, unsigned int *serial);
}
int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
		       const struct audit_names *name, auditsc_rules::audit_state *state);
// Who last signalled the daemon to end or reload, for the control path.
extern pid_t audit_sig_pid;
extern kuid_t audit_sig_uid;
extern u32 audit_sig_sid;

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

// One field of a loaded rule.
struct audit_field {
	u32 type;
	u32 val; // as given; for string fields the string's length
	kuid_t uid; // user-id fields, converted at load; else invalid
	kgid_t gid; // group-id fields, converted at load; else invalid
	auditfilter_rules::AuditOp op;
	char *lsm_str;	// the label of a security field, owned
	void *lsm_rule; // the security module's matcher, or none
};

struct audit_watch;
struct audit_tree;

// A loaded rule. Everything but the links is fixed once the rule is on
// its lists; a change is made on a copy (audit_dupe_rule).
struct audit_krule {
	u32 vers_ops;
	u32 pflags; // AUDIT_LOGINUID_LEGACY
	u32 flags;  // AUDIT_FILTER_PREPEND while the rule is being added first
	u32 listnr;
	u32 action;
	u32 mask[AUDIT_BITMASK_SIZE]; // class bits already expanded
	u32 buflen;
	u32 field_count;
	char *filterkey; // owned, or none
	struct audit_field *fields;
	struct audit_field *arch_f;  // the architecture field, if any
	struct audit_field *inode_f; // the inode-number field, if the rule is placed by inode
	struct audit_watch *watch;
	struct audit_tree *tree;
	struct list_head rlist; // on the watch's or tree's rule list
	struct list_head list;	// on audit_rules_list[listnr], audit_filter_mutex
	u64 prio;
};

// One watched path. The path is followed through its parent directory's
// notification mark: dev and ino name the file now at the path, all ones
// while there is none. Changed under audit_filter_mutex, except count.
struct audit_parent;
inline constexpr dev_t AUDIT_DEV_UNSET = static_cast<dev_t>(~0U);
struct audit_watch {
	atomic_t count;
	dev_t dev;
	char *path; // owned, absolute
	unsigned long ino;
	struct audit_parent *parent; // with a parent reference while attached
	struct list_head wlist;	     // in the parent's watches
	struct list_head rules;	     // audit_krule.rlist
};

// A rule on a filter list or an inode-hash bucket, read under RCU.
struct audit_entry {
	struct list_head list;
	struct rcu_head rcu;
	struct audit_krule rule;
};

inline constexpr int AUDIT_INODE_BUCKETS = 32;
constexpr int audit_hash_ino(u32 ino)
{
	return static_cast<int>(ino & (AUDIT_INODE_BUCKETS - 1));
}

// The rule sets, for the filters and their tests. The lists are read
// under RCU; every writer holds audit_filter_mutex.
extern struct list_head audit_filter_list[AUDIT_NR_FILTERS];
extern struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
extern struct list_head audit_rules_list[AUDIT_NR_FILTERS];
extern struct mutex audit_filter_mutex;
// Rules outside the user and type lists; 0: system-call auditing has
// nothing to filter.
extern int audit_n_rules;
// Rules whose mask holds a call of the signal class.
extern int audit_signals;

struct audit_entry *audit_data_to_entry(const struct audit_rule_data *data, size_t datasz);
struct audit_rule_data *audit_krule_to_data(const struct audit_krule *krule);
struct audit_entry *audit_dupe_rule(const struct audit_krule *old);
void audit_free_rule_rcu(struct rcu_head *head);
char *audit_unpack_string(const char **bufp, size_t *remain, size_t len);
int audit_compare_rule(const struct audit_krule *a, const struct audit_krule *b);
int audit_match_signal(const struct audit_entry *entry);
void audit_update_lsm_rules(void);
extern "C" {
// The length of a path's directory part, its final slash included.
int parent_len(const char *path);
// 0 when the last component of path past parentlen bytes (-1: past its
// directory part) is dname.
int audit_compare_dname_path(const char *dname, const char *path, int parentlen);
}
// File watches (audit_watch.cpp). All but the path and compare helpers
// are called under audit_filter_mutex; audit_add_watch lets go of it
// (filter holds it) for the path lookup and retakes it. When the lookup
// succeeds, dir holds the watch's directory, and the caller puts it only
// after letting go of the mutex: the last put of a lazily unmounted mount
// sends the unmount to the watch and tree groups, whose handlers take the
// mutex.
int audit_to_watch(struct audit_krule *krule, char *path, int len, auditfilter_rules::AuditOp op);
char *audit_watch_path(const struct audit_watch *watch);
int audit_watch_compare(const struct audit_watch *watch, unsigned long ino, dev_t dev);
void audit_get_watch(struct audit_watch *watch);
void audit_put_watch(struct audit_watch *watch);
int audit_add_watch(struct audit_krule *krule, struct list_head **list, MutexGuard &filter, struct path *dir);
void audit_remove_watch_rule(struct audit_krule *krule);
// Takes a rule off its lists and out of the counts, RCU readers aside.
void audit_unlist_rule(struct audit_entry *entry);

// Directory trees (audit_tree.cpp). A tree rule's tree is shared by every
// rule on the same path; the chunks on the root inodes of the mounts below
// it say which trees own them. Adding and removing rules happens under
// audit_filter_mutex; audit_add_tree_rule lets go of it (filter holds it)
// while it tags.
int audit_make_tree(struct audit_krule *rule, char *pathname, auditfilter_rules::AuditOp op);
const char *audit_tree_path(const struct audit_tree *tree);
void audit_put_tree(struct audit_tree *tree);
int audit_add_tree_rule(struct audit_krule *rule, MutexGuard &filter);
int audit_remove_tree_rule(struct audit_krule *rule);
// The chunk of the inode, with a reference, or none; under RCU.
struct audit_chunk *audit_tree_lookup(const struct inode *inode);
bool audit_tree_match(const struct audit_chunk *chunk, const struct audit_tree *tree);
void audit_put_chunk(struct audit_chunk *chunk);
// Kills the trees whose root went during a call, once its records are out.
void audit_kill_trees(struct list_head *list);
// The trim and make-equivalent control requests.
void audit_trim_trees(void);
int audit_tag_tree(char *old_path, char *new_path);

// The least payload of a rule change.
inline constexpr size_t AUDIT_RULE_DATA_MIN = sizeof(struct audit_rule_data);
// Non-zero when records of the type are excluded.
int audit_filter_type(int type);
// 1 when a user message of the type is to be logged.
int audit_filter_user(int type);
int audit_rule_change(int type, u32 portid, u32 seq, const void *data, size_t datasz);
int audit_list_rules_send(struct sk_buff *request, u32 seq);

// The kernel audit socket of a network namespace, or none while the
// namespace is going.
struct net;
struct sock *audit_get_sk(const struct net *net);
// A control reply or listing packet to portid: NLMSG_DONE in place of type
// when done, NLM_F_MULTI when multi; none when memory is short.
struct sk_buff *audit_make_reply(u32 portid, u32 seq, int type, int done, int multi, const void *payload,
				 int size);
void audit_panic(const char *message);
