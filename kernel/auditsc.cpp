// System-call auditing: the per-task context from fork to exit, the rule
// filters at fork, entry and exit, the time stamp shared by the records of
// one call, the collectors other subsystems leave data through, and the
// records written when a call is to be recorded. Also the audit identity
// of tasks (login user and session).
//
// A context is touched only by its own task (the task rules at fork run
// before the child runs), so nothing here locks it. The rule lists are
// read under RCU, which is why keys are copied without sleeping.
#include "audit.h"

#include <asm/audit_classes.h>
#include <asm/syscall.h>
#include <varno/atomic.h>
#include <varno/audit.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs_struct.h>
#include <varno/ipc.h>
#include <varno/mm.h>
#include <varno/namei.h>
#include <varno/dcache.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/mqueue.h>
#include <uapi/varno/sigevent.h>

#include "auditsc_rules.h"

using auditsc_rules::AUDIT_BUILD_CONTEXT;
using auditsc_rules::AUDIT_DISABLED;
using auditsc_rules::AUDIT_RECORD_CONTEXT;
using auditsc_rules::audit_state;

// Who last sent the daemon a signal that ends or reloads it.
constinit pid_t audit_sig_pid = -1;
constinit kuid_t audit_sig_uid = INVALID_UID;
constinit u32 audit_sig_sid = 0;

namespace {
// Session numbers: the first login session is 1.
constinit atomic_t session_id = ATOMIC_INIT(0);

int audit_set_loginuid_perm(kuid_t loginuid)
{
	// A task whose login user is unset may set it once.
	if (!uid_valid(audit_get_loginuid(current)))
		return 0;
	if (is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE))
		return -EPERM;
	if (!capable(CAP_AUDIT_CONTROL))
		return -EPERM;
	if (is_audit_feature_set(AUDIT_FEATURE_ONLY_UNSET_LOGINUID) && uid_valid(loginuid))
		return -EPERM;
	return 0;
}

constexpr u64 prio_task_rules = ~0ULL;

bool is_daemon(struct task_struct *tsk)
{
	return audit_pid && audit_pid == task_tgid_nr(tsk);
}

// The task's identity and the call, as the rules see them.
auditsc_rules::AuditSubject subject_of(struct task_struct *tsk, const struct audit_context *ctx)
{
	RcuReadGuard rcu;
	const struct cred *cred = __task_cred(tsk);
	auditsc_rules::AuditSubject s = {};
	s.has_context = ctx != nullptr;
	s.pid = static_cast<u32>(task_pid_nr(tsk));
	s.uid = cred->uid;
	s.euid = cred->euid;
	s.suid = cred->suid;
	s.fsuid = cred->fsuid;
	s.gid = cred->gid;
	s.egid = cred->egid;
	s.sgid = cred->sgid;
	s.fsgid = cred->fsgid;
	s.loginuid = audit_get_loginuid(tsk);
	s.personality = tsk->personality;
	if (ctx) {
		s.arch = static_cast<u32>(ctx->arch);
		s.return_valid = ctx->return_valid;
		s.return_code = ctx->return_code;
		for (int i = 0; i < 4; i++)
			s.argv[i] = ctx->argv[i];
		s.major = static_cast<unsigned long>(ctx->major);
		s.call_kind = audit_classify_syscall(ctx->arch, static_cast<unsigned int>(ctx->major));
	}
	return s;
}

// ---- Tree chunk references ----
//
// The chunks met above a call's names, each with a reference, in blocks
// of AUDIT_TREE_REFS_PER_BLOCK kept between calls. A position is a block
// and its count of free slots; slots fill from the last one down.

constexpr int TREE_REFS_LAST = AUDIT_TREE_REFS_PER_BLOCK - 1;

// Stores the chunk in the next free slot: false when every block is full.
bool put_tree_ref(struct audit_context *ctx, struct audit_chunk *chunk)
{
	struct audit_tree_refs *p = ctx->trees;
	int left = ctx->tree_count;
	if (left) {
		p->c[--left] = chunk;
		ctx->tree_count = left;
		return true;
	}
	if (!p)
		return false;
	p = p->next;
	if (!p)
		return false;
	p->c[TREE_REFS_LAST] = chunk;
	ctx->trees = p;
	ctx->tree_count = TREE_REFS_LAST;
	return true;
}

// One more block after the current one; the old state stays when memory
// is short.
bool grow_tree_refs(struct audit_context *ctx)
{
	struct audit_tree_refs *p = ctx->trees;
	auto *block = static_cast<struct audit_tree_refs *>(kzalloc(sizeof(struct audit_tree_refs), GFP_KERNEL));
	if (!block)
		return false;
	if (p)
		p->next = block;
	else
		ctx->first_trees = block;
	ctx->trees = block;
	ctx->tree_count = AUDIT_TREE_REFS_PER_BLOCK;
	return true;
}

// Drops every reference stored after the position (p, count) and makes it
// the current one; with no block, from the start of the first (all).
void unroll_tree_refs(struct audit_context *ctx, struct audit_tree_refs *p, int count)
{
	if (!p) {
		p = ctx->first_trees;
		count = AUDIT_TREE_REFS_PER_BLOCK;
		if (!p)
			return;
	}
	int n = count;
	struct audit_tree_refs *q;
	for (q = p; q != ctx->trees; q = q->next, n = AUDIT_TREE_REFS_PER_BLOCK) {
		while (n--) {
			audit_put_chunk(q->c[n]);
			q->c[n] = nullptr;
		}
	}
	while (n-- > ctx->tree_count) {
		audit_put_chunk(q->c[n]);
		q->c[n] = nullptr;
	}
	ctx->trees = p;
	ctx->tree_count = count;
}

void free_tree_refs(struct audit_context *ctx)
{
	struct audit_tree_refs *p = ctx->first_trees;
	while (p) {
		struct audit_tree_refs *q = p->next;
		kfree(p);
		p = q;
	}
	ctx->first_trees = ctx->trees = nullptr;
	ctx->tree_count = 0;
}

bool match_tree_refs(const struct audit_context *ctx, const struct audit_tree *tree)
{
	if (!tree)
		return false;
	const struct audit_tree_refs *p;
	for (p = ctx->first_trees; p != ctx->trees; p = p->next) {
		for (int n = 0; n < AUDIT_TREE_REFS_PER_BLOCK; n++) {
			if (audit_tree_match(p->c[n], tree))
				return true;
		}
	}
	if (p) {
		for (int n = ctx->tree_count; n < AUDIT_TREE_REFS_PER_BLOCK; n++) {
			if (audit_tree_match(p->c[n], tree))
				return true;
		}
	}
	return false;
}

// Forces the call to be recorded: a lost tree reference may have hidden
// a match.
void audit_set_auditable(struct audit_context *ctx)
{
	if (!ctx->prio) {
		ctx->prio = 1;
		ctx->current_state = AUDIT_RECORD_CONTEXT;
	}
}

auditsc_rules::AuditObject object_of(const struct audit_names *n)
{
	return {n->ino, n->dev, n->rdev, n->mode, n->uid, n->gid, n->osid};
}

// What the rule evaluation asks the kernel for.
struct KernelEnv {
	struct task_struct *tsk;
	struct audit_context *ctx;
	const struct audit_names *name;

	u32 ppid()
	{
		if (!ctx->ppid) {
			RcuReadGuard rcu;
			ctx->ppid = pid_alive(tsk) ? task_tgid_nr(rcu_dereference(tsk->real_parent)) : 0;
		}
		return static_cast<u32>(ctx->ppid);
	}
	bool in_group(kgid_t gid) { return in_group_p(gid); }
	bool in_egroup(kgid_t gid) { return in_egroup_p(gid); }
	template <typename F>
	bool for_each_object(F f)
	{
		if (name)
			return f(object_of(name));
		if (!ctx)
			return false;
		const struct audit_names *n;
		list_for_each_entry(n, &ctx->names_list, list) {
			if (f(object_of(n)))
				return true;
		}
		return false;
	}
	u32 task_sid = 0;
	bool task_sid_known = false;
	bool lsm_subject(const struct audit_field &f)
	{
		if (!f.lsm_rule)
			return false;
		if (!task_sid_known) {
			security_task_getsecid(tsk, &task_sid);
			task_sid_known = true;
		}
		return security_audit_rule_match(task_sid, f.type, static_cast<u32>(f.op), f.lsm_rule, ctx) > 0;
	}
	bool lsm_object(const struct audit_field &f, const auditsc_rules::AuditObject &o)
	{
		return f.lsm_rule && o.osid &&
		       security_audit_rule_match(o.osid, f.type, static_cast<u32>(f.op), f.lsm_rule, ctx) > 0;
	}
	bool ipc_lsm_object(const struct audit_field &f)
	{
		return f.lsm_rule && ctx && ctx->type == AUDIT_IPC && ctx->ipc.osid &&
		       security_audit_rule_match(ctx->ipc.osid, f.type, static_cast<u32>(f.op), f.lsm_rule, ctx) > 0;
	}
	// The watch against the given name only: the per-name pass of the
	// inode rules gives one, and the call-wide pass does not. The tree
	// against the chunks collected above the call's names.
	bool watch_matches(const struct audit_krule &rule)
	{
		return rule.watch && name && audit_watch_compare(rule.watch, name->ino, name->dev);
	}
	bool tree_matches(const struct audit_krule &rule) { return ctx && match_tree_refs(ctx, rule.tree); }
	bool in_class(int cls) { return audit_match_class(cls, static_cast<unsigned int>(ctx->major)); }
	void missing_compare() { WARN(1, "Missing AUDIT_COMPARE define.  Report as a bug\n"); }
};

} // namespace

// Whether every field of the rule accepts; with a context, a rule of no
// higher priority than the one that decided already does not match, and a
// match sets the key and priority. state takes the rule's action.
int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
		       const struct audit_names *name, auditsc_rules::audit_state *state)
{
	const auditsc_rules::AuditSubject s = subject_of(tsk, ctx);
	KernelEnv env = {tsk, ctx, name};
	if (!auditsc_rules::audit_fields_match(*rule, s, env))
		return 0;
	if (ctx) {
		if (rule->prio <= ctx->prio)
			return 0;
		if (rule->filterkey) {
			kfree(ctx->filterkey);
			ctx->filterkey = kstrdup(rule->filterkey, GFP_ATOMIC);
		}
		ctx->prio = rule->prio;
	}
	*state = (auditsc_rules::audit_state_of_action(rule->action));
	return 1;
}

namespace {

// The task rules at fork: the state of the first match, else build.
audit_state audit_filter_task(struct task_struct *tsk, char **key)
{
	RcuReadGuard rcu;
	struct audit_entry *e;
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_TASK], list) {
		auditsc_rules::audit_state state;
		if (audit_filter_rules(tsk, &e->rule, nullptr, nullptr, &state)) {
			if (state == AUDIT_RECORD_CONTEXT)
				*key = e->rule.filterkey ? kstrdup(e->rule.filterkey, GFP_ATOMIC) : nullptr;
			return static_cast<audit_state>(state);
		}
	}
	return AUDIT_BUILD_CONTEXT;
}

// The entry or exit list: the first rule whose mask holds the call and
// that matches gives the call's state.
audit_state audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx, struct list_head *list)
{
	if (is_daemon(tsk))
		return AUDIT_DISABLED;
	RcuReadGuard rcu;
	struct audit_entry *e;
	list_for_each_entry_rcu(e, list, list) {
		auditsc_rules::audit_state state;
		if (auditsc_rules::audit_in_mask(e->rule.mask, static_cast<u64>(ctx->major)) &&
		    audit_filter_rules(tsk, &e->rule, ctx, nullptr, &state)) {
			ctx->current_state = static_cast<audit_state>(state);
			return static_cast<audit_state>(state);
		}
	}
	return AUDIT_BUILD_CONTEXT;
}

// The filter of one name against its inode-hash bucket.
bool audit_filter_inode_name(struct task_struct *tsk, struct audit_context *ctx, const struct audit_names *n)
{
	struct list_head *bucket = &audit_inode_hash[audit_hash_ino(static_cast<u32>(n->ino))];
	struct audit_entry *e;
	list_for_each_entry_rcu(e, bucket, list) {
		auditsc_rules::audit_state state;
		if (auditsc_rules::audit_in_mask(e->rule.mask, static_cast<u64>(ctx->major)) &&
		    audit_filter_rules(tsk, &e->rule, ctx, n, &state)) {
			ctx->current_state = static_cast<audit_state>(state);
			return true;
		}
	}
	return false;
}

} // namespace

extern "C" void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx)
{
	if (is_daemon(tsk))
		return;
	RcuReadGuard rcu;
	const struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (audit_filter_inode_name(tsk, ctx, n))
			return;
	}
}

namespace {

void audit_free_names(struct audit_context *ctx)
{
	struct audit_names *n, *next;
	list_for_each_entry_safe(n, next, &ctx->names_list, list) {
		list_del(&n->list);
		if (n->name && n->name_put)
			final_putname(n->name);
		if (n->should_free)
			kfree(n);
	}
	ctx->name_count = 0;
	path_put(&ctx->pwd);
	ctx->pwd.mnt = nullptr;
	ctx->pwd.dentry = nullptr;
}

void audit_free_aux(struct audit_context *ctx)
{
	while (struct audit_aux_data *aux = ctx->aux) {
		ctx->aux = aux->next;
		kfree(aux);
	}
	while (struct audit_aux_data *aux = ctx->aux_pids) {
		ctx->aux_pids = aux->next;
		kfree(aux);
	}
}

// What a finished call leaves for the next: nothing of its own.
void audit_reset_context(struct audit_context *ctx)
{
	ctx->in_syscall = 0;
	ctx->prio = ctx->state == AUDIT_RECORD_CONTEXT ? prio_task_rules : 0;
	audit_free_names(ctx);
	unroll_tree_refs(ctx, nullptr, 0);
	audit_free_aux(ctx);
	ctx->target_pid = 0;
	ctx->target_sid = 0;
	ctx->sockaddr_len = 0;
	ctx->type = 0;
	ctx->fds[0] = -1;
	if (ctx->state != AUDIT_RECORD_CONTEXT) {
		kfree(ctx->filterkey);
		ctx->filterkey = nullptr;
	}
}

// The context detached from the task while its call is finished, with the
// exit and inode rules applied.
struct audit_context *audit_take_context(struct task_struct *tsk, int return_valid, long return_code)
{
	struct audit_context *ctx = tsk->audit_context;
	if (!ctx)
		return nullptr;
	ctx->return_valid = return_valid;
	ctx->return_code = auditsc_rules::audit_stored_return_code(return_code);
	if (ctx->in_syscall && !ctx->dummy) {
		audit_filter_syscall(tsk, ctx, &audit_filter_list[AUDIT_FILTER_EXIT]);
		audit_filter_inodes(tsk, ctx);
	}
	tsk->audit_context = nullptr;
	return ctx;
}

} // namespace

extern "C" int audit_alloc(struct task_struct *tsk)
{
	// The child's record is a copy of its parent's: it owns no context yet.
	tsk->audit_context = nullptr;
	clear_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT);
	if (!audit_ever_enabled)
		return 0;
	char *key = nullptr;
	const audit_state state = audit_filter_task(tsk, &key);
	if (state == AUDIT_DISABLED)
		return 0;
	auto *ctx = static_cast<struct audit_context *>(kzalloc(sizeof(struct audit_context), GFP_KERNEL));
	if (!ctx) {
		kfree(key);
		audit_log_lost("out of memory in audit_alloc");
		return -ENOMEM;
	}
	ctx->state = state;
	ctx->prio = state == AUDIT_RECORD_CONTEXT ? prio_task_rules : 0;
	ctx->filterkey = key;
	INIT_LIST_HEAD(&ctx->names_list);
	INIT_LIST_HEAD(&ctx->killed_trees);
	ctx->fds[0] = -1;
	tsk->audit_context = ctx;
	set_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT);
	return 0;
}

extern "C" void __audit_free(struct task_struct *tsk)
{
	struct audit_context *ctx = audit_take_context(tsk, auditsc_rules::AUDITSC_RESULT_UNKNOWN, 0);
	if (!ctx)
		return;
	// A call that never returns (the final exit) is recorded here.
	if (ctx->in_syscall && ctx->current_state == AUDIT_RECORD_CONTEXT)
		audit_log_exit(ctx, tsk);
	if (!list_empty(&ctx->killed_trees))
		audit_kill_trees(&ctx->killed_trees);
	audit_free_names(ctx);
	unroll_tree_refs(ctx, nullptr, 0);
	free_tree_refs(ctx);
	audit_free_aux(ctx);
	kfree(ctx->filterkey);
	kfree(ctx->sockaddr);
	kfree(ctx->proctitle.value);
	kfree(ctx);
}

extern "C" void __audit_syscall_entry(int arch, int major, unsigned long a1, unsigned long a2, unsigned long a3,
				      unsigned long a4)
{
	struct audit_context *ctx = current->audit_context;
	if (!ctx)
		return;
	WARN_ON(ctx->in_syscall || ctx->name_count);
	if (!audit_enabled)
		return;
	ctx->arch = arch;
	ctx->major = major;
	ctx->argv[0] = a1;
	ctx->argv[1] = a2;
	ctx->argv[2] = a3;
	ctx->argv[3] = a4;
	ctx->dummy = !audit_n_rules;
	audit_state state = ctx->state;
	if (!ctx->dummy && state == AUDIT_BUILD_CONTEXT) {
		ctx->prio = 0;
		state = audit_filter_syscall(current, ctx, &audit_filter_list[AUDIT_FILTER_ENTRY]);
	}
	if (state == AUDIT_DISABLED)
		return;
	ctx->serial = 0;
	getnstimeofday(&ctx->ctime);
	ctx->in_syscall = 1;
	ctx->current_state = state;
	ctx->ppid = 0;
}

extern "C" void __audit_syscall_exit(int success, long return_code)
{
	struct task_struct *tsk = current;
	struct audit_context *ctx = audit_take_context(
		tsk, success ? auditsc_rules::AUDITSC_SUCCESS : auditsc_rules::AUDITSC_FAILURE, return_code);
	if (!ctx)
		return;
	if (ctx->in_syscall && ctx->current_state == AUDIT_RECORD_CONTEXT)
		audit_log_exit(ctx, tsk);
	// Trees whose root went during the call die now that its records
	// are out.
	if (!list_empty(&ctx->killed_trees))
		audit_kill_trees(&ctx->killed_trees);
	audit_reset_context(ctx);
	tsk->audit_context = ctx;
}

// ---- Names and inodes of a call ----

namespace {

// The next entry of the call: a preallocated one while any is free, else
// one of its own; none when memory is short (the name is lost).
struct audit_names *audit_alloc_name(struct audit_context *ctx, unsigned char type)
{
	struct audit_names *n;
	if (ctx->name_count < AUDIT_NAMES) {
		n = &ctx->preallocated_names[ctx->name_count];
		memset(n, 0, sizeof(*n));
	} else {
		n = static_cast<struct audit_names *>(kzalloc(sizeof(*n), GFP_NOFS));
		if (!n)
			return nullptr;
		n->should_free = true;
	}
	n->ino = AUDIT_INO_UNSET;
	n->type = type;
	list_add_tail(&n->list, &ctx->names_list);
	ctx->name_count++;
	return n;
}

// Collects the chunks of every marked directory from dentry up to its
// file system's root. A rename meanwhile, or a full store, makes the walk
// start again from where it began, with a new block in the second case.
void handle_path(struct audit_context *ctx, const struct dentry *dentry)
{
	struct audit_tree_refs *const p = ctx->trees;
	const int count = ctx->tree_count;
	for (;;) {
		struct audit_chunk *drop = nullptr;
		bool raced;
		{
			RcuReadGuard rcu;
			const unsigned int seq = read_seqbegin(&rename_lock);
			for (const struct dentry *d = dentry;; d = d->d_parent) {
				const struct inode *inode = d->d_inode;
				if (inode && !hlist_empty(&inode->i_fsnotify_marks)) {
					struct audit_chunk *chunk = audit_tree_lookup(inode);
					if (chunk && !put_tree_ref(ctx, chunk)) {
						drop = chunk;
						break;
					}
				}
				if (d->d_parent == d)
					break;
			}
			raced = read_seqretry(&rename_lock, seq);
		}
		if (!drop) {
			if (!raced)
				return;
			unroll_tree_refs(ctx, p, count);
			continue;
		}
		audit_put_chunk(drop);
		const bool grown = grow_tree_refs(ctx);
		unroll_tree_refs(ctx, p, count);
		if (grown)
			continue;
		printk(KERN_WARNING "auditsc: out of memory, audit has lost a tree reference\n");
		audit_set_auditable(ctx);
		return;
	}
}

// Collects the chunk of one inode (a created or deleted child).
void handle_one(struct audit_context *ctx, const struct inode *inode)
{
	if (hlist_empty(&inode->i_fsnotify_marks))
		return;
	struct audit_tree_refs *const p = ctx->trees;
	const int count = ctx->tree_count;
	struct audit_chunk *chunk;
	{
		RcuReadGuard rcu;
		chunk = audit_tree_lookup(inode);
	}
	if (!chunk || put_tree_ref(ctx, chunk))
		return;
	if (grow_tree_refs(ctx) && put_tree_ref(ctx, chunk))
		return;
	printk(KERN_WARNING "auditsc: out of memory, audit has lost a tree reference\n");
	audit_set_auditable(ctx);
	audit_put_chunk(chunk);
	unroll_tree_refs(ctx, p, count);
}

} // namespace

extern "C" void __audit_getname(struct filename *name)
{
	struct audit_context *ctx = current->audit_context;
	if (!ctx || !ctx->in_syscall)
		return;
	struct audit_names *n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
	if (!n)
		return;
	n->name = name;
	n->name_len = -1;
	n->name_put = true;
	name->aname = n;
	if (!ctx->pwd.dentry)
		get_fs_pwd(current->fs, &ctx->pwd);
}

extern "C" void audit_putname(struct filename *name)
{
	const struct audit_context *ctx = current->audit_context;
	// A collected name is released with the call's names at exit.
	if (!ctx || !ctx->in_syscall || !name->aname)
		final_putname(name);
}

extern "C" struct filename *__audit_reusename(const char __user *uptr)
{
	struct audit_context *ctx = current->audit_context;
	if (!ctx || !ctx->in_syscall)
		return nullptr;
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->name && n->name->uptr == uptr)
			return n->name;
	}
	return nullptr;
}

extern "C" void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
	struct audit_context *ctx = current->audit_context;
	if (!ctx || !ctx->in_syscall)
		return;
	const bool parent = flags & AUDIT_INODE_PARENT;
	auto fits = [parent](const struct audit_names *n) {
		return parent ? n->type == AUDIT_TYPE_PARENT || n->type == AUDIT_TYPE_UNKNOWN
			      : n->type != AUDIT_TYPE_PARENT;
	};
	struct audit_names *n = nullptr;
	if (name) {
		if (name->aname && fits(name->aname)) {
			n = name->aname;
		} else {
			struct audit_names *e;
			list_for_each_entry_reverse(e, &ctx->names_list, list) {
				if (e->name && e->name->name == name->name && fits(e)) {
					n = e;
					break;
				}
			}
		}
	}
	if (!n) {
		n = audit_alloc_name(ctx, AUDIT_TYPE_NORMAL);
		if (!n)
			return;
		// Only a collected name lives to the end of the call: any other
		// (a kernel caller's name on its stack) is not kept.
		if (name && name->aname) {
			n->name = name->aname->name;
			n->name_put = false;
		}
	}
	if (parent) {
		n->name_len = n->name ? parent_len(n->name->name) : -1;
		n->type = AUDIT_TYPE_PARENT;
		if (flags & AUDIT_INODE_HIDDEN)
			n->hidden = true;
	} else {
		n->name_len = -1;
		n->type = AUDIT_TYPE_NORMAL;
	}
	handle_path(ctx, dentry);
	audit_copy_inode(n, dentry, d_inode(dentry));
}

extern "C" void __audit_inode_child(const struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	struct audit_context *ctx = current->audit_context;
	if (!ctx || !ctx->in_syscall)
		return;
	const struct inode *inode = d_inode(dentry);
	const char *dname = reinterpret_cast<const char *>(dentry->d_name.name);
	if (inode)
		handle_one(ctx, inode);
	// The parent as a lookup of the child's name collected it.
	struct audit_names *found_parent = nullptr;
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (!n->name || n->type != AUDIT_TYPE_PARENT)
			continue;
		if (n->ino == parent->i_ino && !audit_compare_dname_path(dname, n->name->name, n->name_len)) {
			found_parent = n;
			break;
		}
	}
	struct audit_names *found_child = nullptr;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (!n->name || n->type != type)
			continue;
		// Below a found parent, only an entry of the same name.
		if (found_parent && n->name != found_parent->name)
			continue;
		if (!strcmp(dname, n->name->name) ||
		    !audit_compare_dname_path(dname, n->name->name, found_parent ? found_parent->name_len : -1)) {
			found_child = n;
			break;
		}
	}
	if (!found_parent) {
		// An anonymous parent, known by its inode alone.
		n = audit_alloc_name(ctx, AUDIT_TYPE_PARENT);
		if (!n)
			return;
		audit_copy_inode(n, nullptr, parent);
	}
	if (!found_child) {
		found_child = audit_alloc_name(ctx, type);
		if (!found_child)
			return;
		// The parent's name serves the child; it is released once, with
		// the parent's entry.
		if (found_parent) {
			found_child->name = found_parent->name;
			found_child->name_len = -1;
			found_child->name_put = false;
		}
	}
	if (inode)
		audit_copy_inode(found_child, dentry, inode);
	else
		found_child->ino = AUDIT_INO_UNSET;
}

extern "C" int audit_dummy_context(void)
{
	const struct audit_context *ctx = current->audit_context;
	return !ctx || ctx->dummy;
}

extern "C" int auditsc_get_stamp(struct audit_context *ctx, struct timespec *t, unsigned int *serial)
{
	if (!ctx->in_syscall)
		return 0;
	if (!ctx->serial)
		ctx->serial = audit_serial();
	*t = ctx->ctime;
	*serial = ctx->serial;
	// Any record written during a call makes the call itself recorded.
	audit_set_auditable(ctx);
	return 1;
}

extern "C" struct list_head *audit_killed_trees(void)
{
	struct audit_context *ctx = current->audit_context;
	if (!ctx || !ctx->in_syscall)
		return nullptr;
	return &ctx->killed_trees;
}

// ---- Collectors ----

extern "C" void __audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
	struct audit_context *ctx = current->audit_context;
	ctx->ipc.uid = ipcp->uid;
	ctx->ipc.gid = ipcp->gid;
	ctx->ipc.mode = ipcp->mode;
	ctx->ipc.has_perm = 0;
	security_ipc_getsecid(ipcp, &ctx->ipc.osid);
	ctx->type = AUDIT_IPC;
}

extern "C" void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
	struct audit_context *ctx = current->audit_context;
	ctx->ipc.qbytes = qbytes;
	ctx->ipc.perm_uid = uid;
	ctx->ipc.perm_gid = gid;
	ctx->ipc.perm_mode = mode;
	ctx->ipc.has_perm = 1;
}

extern "C" void __audit_bprm(struct varno_binprm *bprm)
{
	struct audit_context *ctx = current->audit_context;
	ctx->type = AUDIT_EXECVE;
	ctx->execve.argc = bprm->argc;
}

extern "C" int __audit_socketcall(int nargs, unsigned long *args)
{
	struct audit_context *ctx = current->audit_context;
	if (nargs <= 0 || nargs > AUDITSC_SOCKETCALL_ARGS || !args)
		return -EINVAL;
	ctx->type = AUDIT_SOCKETCALL;
	ctx->socketcall.nargs = nargs;
	memcpy(ctx->socketcall.args, args, static_cast<size_t>(nargs) * sizeof(unsigned long));
	return 0;
}

extern "C" void __audit_fd_pair(int fd1, int fd2)
{
	struct audit_context *ctx = current->audit_context;
	ctx->fds[0] = fd1;
	ctx->fds[1] = fd2;
}

extern "C" int __audit_sockaddr(int len, void *addr)
{
	struct audit_context *ctx = current->audit_context;
	if (!ctx->sockaddr) {
		ctx->sockaddr = kmalloc(AUDITSC_SOCKADDR_SIZE, GFP_KERNEL);
		if (!ctx->sockaddr)
			return -ENOMEM;
	}
	ctx->sockaddr_len = len;
	memcpy(ctx->sockaddr, addr, static_cast<size_t>(len));
	return 0;
}

extern "C" void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
	struct audit_context *ctx = current->audit_context;
	if (attr)
		ctx->mq_open.attr = *attr;
	else
		memset(&ctx->mq_open.attr, 0, sizeof(ctx->mq_open.attr));
	ctx->mq_open.oflag = oflag;
	ctx->mq_open.mode = mode;
	ctx->type = AUDIT_MQ_OPEN;
}

extern "C" void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
				    const struct timespec *abs_timeout)
{
	struct audit_context *ctx = current->audit_context;
	if (abs_timeout)
		ctx->mq_sendrecv.abs_timeout = *abs_timeout;
	else
		memset(&ctx->mq_sendrecv.abs_timeout, 0, sizeof(ctx->mq_sendrecv.abs_timeout));
	ctx->mq_sendrecv.mqdes = mqdes;
	ctx->mq_sendrecv.msg_len = msg_len;
	ctx->mq_sendrecv.msg_prio = msg_prio;
	ctx->type = AUDIT_MQ_SENDRECV;
}

extern "C" void __audit_mq_notify(int mqdes, const struct sigevent *notification)
{
	struct audit_context *ctx = current->audit_context;
	ctx->mq_notify.sigev_signo = notification ? notification->sigev_signo : 0;
	ctx->mq_notify.mqdes = mqdes;
	ctx->type = AUDIT_MQ_NOTIFY;
}

extern "C" void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
	struct audit_context *ctx = current->audit_context;
	ctx->mq_getsetattr.mqdes = mqdes;
	ctx->mq_getsetattr.mqstat = *mqstat;
	ctx->type = AUDIT_MQ_GETSETATTR;
}

extern "C" void __audit_log_capset(const struct cred *new_cred, const struct cred *)
{
	struct audit_context *ctx = current->audit_context;
	ctx->capset.pid = task_pid_nr(current);
	ctx->capset.cap.effective = new_cred->cap_effective;
	ctx->capset.cap.inheritable = new_cred->cap_inheritable;
	ctx->capset.cap.permitted = new_cred->cap_permitted;
	ctx->type = AUDIT_CAPSET;
}

extern "C" void __audit_mmap_fd(int fd, int flags)
{
	struct audit_context *ctx = current->audit_context;
	ctx->mmap.fd = fd;
	ctx->mmap.flags = flags;
	ctx->type = AUDIT_MMAP;
}

extern "C" int __audit_log_bprm_fcaps(struct varno_binprm *bprm, const struct cred *new_cred,
				      const struct cred *old)
{
	struct audit_context *ctx = current->audit_context;
	auto *ax = static_cast<struct audit_aux_data_bprm_fcaps *>(
		kzalloc(sizeof(struct audit_aux_data_bprm_fcaps), GFP_KERNEL));
	if (!ax)
		return -ENOMEM;
	ax->d.type = AUDIT_BPRM_FCAPS;
	ax->d.next = ctx->aux;
	ctx->aux = &ax->d;
	struct cpu_vfs_cap_data vcaps;
	if (bprm->file && !get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps)) {
		ax->fcap.permitted = vcaps.permitted;
		ax->fcap.inheritable = vcaps.inheritable;
		ax->fcap.fE = !!(vcaps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE);
		ax->fcap_ver = (vcaps.magic_etc & VFS_CAP_REVISION_MASK) >> 24;
	}
	ax->old_pcap.permitted = old->cap_permitted;
	ax->old_pcap.inheritable = old->cap_inheritable;
	ax->old_pcap.effective = old->cap_effective;
	ax->new_pcap.permitted = new_cred->cap_permitted;
	ax->new_pcap.inheritable = new_cred->cap_inheritable;
	ax->new_pcap.effective = new_cred->cap_effective;
	return 0;
}

namespace {

struct TargetIdentity {
	pid_t pid;
	kuid_t auid;
	kuid_t uid;
	unsigned int sessionid;
	u32 sid;
	char comm[TASK_COMM_LEN];
};

TargetIdentity target_of(struct task_struct *t, pid_t pid)
{
	TargetIdentity id = {};
	id.pid = pid;
	id.auid = audit_get_loginuid(t);
	id.uid = task_uid(t);
	id.sessionid = audit_get_sessionid(t);
	security_task_getsecid(t, &id.sid);
	memcpy(id.comm, t->comm, TASK_COMM_LEN);
	return id;
}

void set_first_target(struct audit_context *ctx, const TargetIdentity &id)
{
	ctx->target_pid = id.pid;
	ctx->target_auid = id.auid;
	ctx->target_uid = id.uid;
	ctx->target_sessionid = id.sessionid;
	ctx->target_sid = id.sid;
	memcpy(ctx->target_comm, id.comm, TASK_COMM_LEN);
}

} // namespace

extern "C" void __audit_ptrace(struct task_struct *t)
{
	set_first_target(current->audit_context, target_of(t, task_pid_nr(t)));
}

extern "C" int __audit_signal_info(int sig, struct task_struct *t)
{
	struct task_struct *tsk = current;
	struct audit_context *ctx = tsk->audit_context;
	if (audit_pid && task_tgid_nr(t) == audit_pid) {
		if (sig == SIGTERM || sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2) {
			audit_sig_pid = task_pid_nr(tsk);
			const kuid_t auid = audit_get_loginuid(tsk);
			audit_sig_uid = uid_valid(auid) ? auid : current_uid();
			security_task_getsecid(tsk, &audit_sig_sid);
		}
		if (!audit_signals || audit_dummy_context())
			return 0;
	}
	if (!ctx)
		return 0;
	const TargetIdentity id = target_of(t, task_tgid_nr(t));
	if (!ctx->target_pid) {
		set_first_target(ctx, id);
		return 0;
	}
	auto *axp = reinterpret_cast<struct audit_aux_data_pids *>(ctx->aux_pids);
	if (!axp || axp->pid_count == AUDIT_AUX_PIDS) {
		axp = static_cast<struct audit_aux_data_pids *>(kzalloc(sizeof(*axp), GFP_ATOMIC));
		if (!axp)
			return -ENOMEM;
		axp->d.type = AUDIT_OBJ_PID;
		axp->d.next = ctx->aux_pids;
		ctx->aux_pids = &axp->d;
	}
	const int i = axp->pid_count++;
	axp->target_pid[i] = id.pid;
	axp->target_auid[i] = id.auid;
	axp->target_uid[i] = id.uid;
	axp->target_sessionid[i] = id.sessionid;
	axp->target_sid[i] = id.sid;
	memcpy(axp->target_comm[i], id.comm, TASK_COMM_LEN);
	return 0;
}

extern "C" int audit_signal_info(int sig, struct task_struct *t)
{
	if ((audit_pid && task_tgid_nr(t) == audit_pid) || (audit_signals && !audit_dummy_context()))
		return __audit_signal_info(sig, t);
	return 0;
}

// ---- Records ----

namespace {

void audit_log_pid_context(struct audit_context *ctx, pid_t pid, kuid_t auid, kuid_t uid, unsigned int sessionid,
			   u32 sid, const char *comm, int *call_panic)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_OBJ_PID);
	if (!ab)
		return;
	audit_log_format(ab, "opid=%d oauid=%d ouid=%d oses=%d", pid,
			 static_cast<int>(from_kuid(&init_user_ns, auid)), static_cast<int>(from_kuid(&init_user_ns, uid)),
			 static_cast<int>(sessionid));
	if (sid) {
		char *s = nullptr;
		u32 len = 0;
		if (security_secid_to_secctx(sid, &s, &len)) {
			audit_log_format(ab, " obj=(none)");
			*call_panic = 1;
		} else {
			audit_log_format(ab, " obj=%s", s);
			security_release_secctx(s, len);
		}
	}
	audit_log_format(ab, " ocomm=");
	audit_log_untrustedstring(ab, comm);
	audit_log_end(ab);
}

// One argument, possibly in pieces over several records. Returns false
// when argument logging is to stop.
bool audit_log_single_execve_arg(struct audit_context *ctx, struct audit_buffer **ab, int arg_num, long *len_sent,
				 const char __user *p, char *buf)
{
	using namespace auditsc_rules;
	const long overhead = audit_execve_overhead(arg_num);
	const long len = strnlen_user(p, MAX_ARG_STRLEN_AUDIT + 1) - 1;
	if (WARN_ON_ONCE(len < 0 || len > MAX_ARG_STRLEN_AUDIT)) {
		send_sig(SIGKILL, current, 0);
		return false;
	}
	bool has_cntl = false;
	for (long done = 0; done < len;) {
		const long to_send = min<long>(MAX_EXECVE_AUDIT_LEN, len - done);
		if (copy_from_user(buf, p + done, static_cast<unsigned long>(to_send))) {
			WARN_ON_ONCE(1);
			send_sig(SIGKILL, current, 0);
			return false;
		}
		if (audit_string_contains_control(buf, static_cast<size_t>(to_send))) {
			has_cntl = true;
			break;
		}
		done += to_send;
	}
	const long piece_size = audit_execve_piece_size(has_cntl);
	const bool too_long = len > piece_size;
	long rest = len;
	for (int j = 0; rest > 0 || (j == 0 && len == 0); j++) {
		const long piece = min(rest, piece_size);
		if (!audit_execve_fits(overhead, *len_sent, piece, has_cntl)) {
			*len_sent = 0;
			audit_log_end(*ab);
			*ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EXECVE);
			if (!*ab)
				return false;
		}
		if (too_long && j == 0)
			audit_log_format(*ab, " a%d_len=%zu", arg_num, static_cast<size_t>(has_cntl ? 2 * len : len));
		bool hex = has_cntl;
		// What is written is what is checked here: the user may change
		// the bytes between the scan and this copy.
		if (copy_from_user(buf, p + (len - rest), static_cast<unsigned long>(piece))) {
			WARN_ON_ONCE(1);
			send_sig(SIGKILL, current, 0);
			return false;
		}
		buf[piece] = '\0';
		if (!hex && audit_string_contains_control(buf, static_cast<size_t>(piece)))
			hex = true;
		audit_log_format(*ab, " a%d", arg_num);
		if (too_long)
			audit_log_format(*ab, "[%d]", j);
		audit_log_format(*ab, "=");
		if (hex)
			audit_log_n_hex(*ab, reinterpret_cast<const unsigned char *>(buf), static_cast<size_t>(piece));
		else
			audit_log_string(*ab, buf);
		*len_sent += audit_execve_piece_cost(overhead, piece, hex);
		rest -= piece;
		if (len == 0)
			break;
	}
	return true;
}

void audit_log_execve_info(struct audit_context *ctx, struct audit_buffer **ab)
{
	audit_log_format(*ab, "argc=%d", ctx->execve.argc);
	auto *buf = static_cast<char *>(kmalloc(auditsc_rules::MAX_EXECVE_AUDIT_LEN + 1, GFP_KERNEL));
	if (!buf) {
		audit_panic("out of memory for argv string");
		return;
	}
	const struct mm_struct *mm = current->mm;
	const char __user *p = mm ? reinterpret_cast<const char __user *>(mm->arg_start) : nullptr;
	long len_sent = 0;
	for (int i = 0; p && i < ctx->execve.argc; i++) {
		if (!audit_log_single_execve_arg(ctx, ab, i, &len_sent, p, buf))
			break;
		const long len = strnlen_user(p, auditsc_rules::MAX_ARG_STRLEN_AUDIT + 1);
		if (len <= 0)
			break;
		p += len;
	}
	kfree(buf);
}

void show_special(struct audit_context *ctx, int *call_panic)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, ctx->type);
	if (!ab)
		return;
	switch (ctx->type) {
	case AUDIT_SOCKETCALL:
		audit_log_format(ab, "nargs=%d", ctx->socketcall.nargs);
		for (int i = 0; i < ctx->socketcall.nargs; i++)
			audit_log_format(ab, " a%d=%lx", i, ctx->socketcall.args[i]);
		break;
	case AUDIT_IPC: {
		audit_log_format(ab, "ouid=%u ogid=%u mode=%#ho", from_kuid(&init_user_ns, ctx->ipc.uid),
				 from_kgid(&init_user_ns, ctx->ipc.gid), static_cast<unsigned short>(ctx->ipc.mode));
		if (const u32 osid = ctx->ipc.osid) {
			char *s = nullptr;
			u32 len = 0;
			if (security_secid_to_secctx(osid, &s, &len)) {
				audit_log_format(ab, " osid=%u", osid);
				*call_panic = 1;
			} else {
				audit_log_format(ab, " obj=%s", s);
				security_release_secctx(s, len);
			}
		}
		if (ctx->ipc.has_perm) {
			audit_log_end(ab);
			ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_IPC_SET_PERM);
			if (!ab)
				return;
			audit_log_format(ab, "qbytes=%lx ouid=%u ogid=%u mode=%#ho", ctx->ipc.qbytes, ctx->ipc.perm_uid,
					 ctx->ipc.perm_gid, static_cast<unsigned short>(ctx->ipc.perm_mode));
		}
		break;
	}
	case AUDIT_MQ_OPEN:
		audit_log_format(ab, "oflag=0x%x mode=%#ho mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld",
				 ctx->mq_open.oflag, static_cast<unsigned short>(ctx->mq_open.mode),
				 ctx->mq_open.attr.mq_flags, ctx->mq_open.attr.mq_maxmsg, ctx->mq_open.attr.mq_msgsize,
				 ctx->mq_open.attr.mq_curmsgs);
		break;
	case AUDIT_MQ_SENDRECV:
		audit_log_format(ab, "mqdes=%d msg_len=%zd msg_prio=%u abs_timeout_sec=%ld abs_timeout_nsec=%ld",
				 ctx->mq_sendrecv.mqdes, static_cast<ssize_t>(ctx->mq_sendrecv.msg_len),
				 ctx->mq_sendrecv.msg_prio, static_cast<long>(ctx->mq_sendrecv.abs_timeout.tv_sec),
				 static_cast<long>(ctx->mq_sendrecv.abs_timeout.tv_nsec));
		break;
	case AUDIT_MQ_NOTIFY:
		audit_log_format(ab, "mqdes=%d sigev_signo=%d", ctx->mq_notify.mqdes, ctx->mq_notify.sigev_signo);
		break;
	case AUDIT_MQ_GETSETATTR: {
		const struct mq_attr &attr = ctx->mq_getsetattr.mqstat;
		audit_log_format(ab, "mqdes=%d mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld ",
				 ctx->mq_getsetattr.mqdes, attr.mq_flags, attr.mq_maxmsg, attr.mq_msgsize,
				 attr.mq_curmsgs);
		break;
	}
	case AUDIT_CAPSET:
		audit_log_format(ab, "pid=%d", ctx->capset.pid);
		audit_log_cap(ab, "cap_pi", &ctx->capset.cap.inheritable);
		audit_log_cap(ab, "cap_pp", &ctx->capset.cap.permitted);
		audit_log_cap(ab, "cap_pe", &ctx->capset.cap.effective);
		break;
	case AUDIT_MMAP:
		audit_log_format(ab, "fd=%d flags=0x%x", ctx->mmap.fd, ctx->mmap.flags);
		break;
	case AUDIT_EXECVE:
		audit_log_execve_info(ctx, &ab);
		break;
	default:
		break;
	}
	audit_log_end(ab);
}

bool is_print_byte(unsigned char c)
{
	return isprint(c);
}

void audit_log_proctitle(struct task_struct *tsk, struct audit_context *ctx)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_PROCTITLE);
	if (!ab)
		return;
	audit_log_format(ab, "proctitle=");
	if (!ctx->proctitle.value) {
		auto *buf = static_cast<char *>(kmalloc(AUDITSC_PROCTITLE_LEN, GFP_KERNEL));
		if (buf) {
			const int res = get_cmdline(tsk, buf, static_cast<int>(AUDITSC_PROCTITLE_LEN));
			const size_t len = res > 0 ? auditsc_rules::audit_proctitle_rtrim(
							     reinterpret_cast<const unsigned char *>(buf),
							     static_cast<size_t>(res), is_print_byte)
						   : 0;
			if (len) {
				ctx->proctitle.value = buf;
				ctx->proctitle.len = len;
			} else {
				kfree(buf);
			}
		}
	}
	if (ctx->proctitle.value)
		audit_log_n_untrustedstring(ab, ctx->proctitle.value, ctx->proctitle.len);
	else
		audit_log_format(ab, "(null)");
	audit_log_end(ab);
}

} // namespace

extern "C" void audit_log_exit(struct audit_context *ctx, struct task_struct *tsk)
{
	int call_panic = 0;
	ctx->personality = tsk->personality;

	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SYSCALL);
	if (!ab)
		return;
	audit_log_format(ab, "arch=%x syscall=%d", static_cast<u32>(ctx->arch), ctx->major);
	if (ctx->personality)
		audit_log_format(ab, " per=%lx", ctx->personality);
	if (ctx->return_valid)
		audit_log_format(ab, " success=%s exit=%ld",
				 ctx->return_valid == auditsc_rules::AUDITSC_SUCCESS ? "yes" : "no", ctx->return_code);
	audit_log_format(ab, " a0=%lx a1=%lx a2=%lx a3=%lx items=%d", ctx->argv[0], ctx->argv[1], ctx->argv[2],
			 ctx->argv[3], ctx->name_count);
	audit_log_task_info(ab, tsk);
	audit_log_key(ab, ctx->filterkey);
	audit_log_end(ab);

	for (struct audit_aux_data *aux = ctx->aux; aux; aux = aux->next) {
		ab = audit_log_start(ctx, GFP_KERNEL, aux->type);
		if (!ab)
			continue;
		if (aux->type == AUDIT_BPRM_FCAPS) {
			auto *axs = reinterpret_cast<struct audit_aux_data_bprm_fcaps *>(aux);
			audit_log_format(ab, "fver=%x", axs->fcap_ver);
			audit_log_cap(ab, "fp", &axs->fcap.permitted);
			audit_log_cap(ab, "fi", &axs->fcap.inheritable);
			audit_log_format(ab, " fe=%d", axs->fcap.fE);
			audit_log_cap(ab, "old_pp", &axs->old_pcap.permitted);
			audit_log_cap(ab, "old_pi", &axs->old_pcap.inheritable);
			audit_log_cap(ab, "old_pe", &axs->old_pcap.effective);
			audit_log_cap(ab, "new_pp", &axs->new_pcap.permitted);
			audit_log_cap(ab, "new_pi", &axs->new_pcap.inheritable);
			audit_log_cap(ab, "new_pe", &axs->new_pcap.effective);
		}
		audit_log_end(ab);
	}

	if (ctx->type)
		show_special(ctx, &call_panic);

	if (ctx->fds[0] >= 0) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_FD_PAIR);
		if (ab) {
			audit_log_format(ab, "fd0=%d fd1=%d", ctx->fds[0], ctx->fds[1]);
			audit_log_end(ab);
		}
	}

	if (ctx->sockaddr_len) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SOCKADDR);
		if (ab) {
			audit_log_format(ab, "saddr=");
			audit_log_n_hex(ab, static_cast<const unsigned char *>(ctx->sockaddr),
					static_cast<size_t>(ctx->sockaddr_len));
			audit_log_end(ab);
		}
	}

	for (struct audit_aux_data *aux = ctx->aux_pids; aux; aux = aux->next) {
		auto *axs = reinterpret_cast<struct audit_aux_data_pids *>(aux);
		for (int i = 0; i < axs->pid_count; i++)
			audit_log_pid_context(ctx, axs->target_pid[i], axs->target_auid[i], axs->target_uid[i],
					      axs->target_sessionid[i], axs->target_sid[i], axs->target_comm[i],
					      &call_panic);
	}
	if (ctx->target_pid)
		audit_log_pid_context(ctx, ctx->target_pid, ctx->target_auid, ctx->target_uid, ctx->target_sessionid,
				      ctx->target_sid, ctx->target_comm, &call_panic);

	if (ctx->pwd.dentry && ctx->pwd.mnt) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_CWD);
		if (ab) {
			audit_log_d_path(ab, " cwd=", &ctx->pwd);
			audit_log_end(ab);
		}
	}

	int i = 0;
	const struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->hidden)
			continue;
		audit_log_name(ctx, n, nullptr, i++, &call_panic);
	}

	audit_log_proctitle(tsk, ctx);

	ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EOE);
	if (ab)
		audit_log_end(ab);
	if (call_panic)
		audit_panic("error converting sid to string");
}

namespace {

// The short task group of the stand-alone records.
void audit_log_task(struct audit_buffer *ab)
{
	const struct cred *cred = current_cred();
	audit_log_format(ab, "auid=%u uid=%u gid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
			 audit_get_sessionid(current));
	audit_log_task_context(ab);
	char comm[TASK_COMM_LEN];
	audit_log_format(ab, " pid=%d comm=", task_pid_nr(current));
	audit_log_untrustedstring(ab, get_task_comm(comm, current));
	if (struct mm_struct *mm = current->mm) {
		if (struct file *exe = get_mm_exe_file(mm)) {
			audit_log_d_path(ab, " exe=", &exe->f_path);
			fput(exe);
		}
	} else {
		audit_log_format(ab, " exe=(null)");
	}
}

} // namespace

extern "C" void audit_core_dumps(long signr)
{
	if (!audit_enabled || signr == SIGQUIT)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_ANOM_ABEND);
	if (!ab)
		return;
	audit_log_task(ab);
	audit_log_format(ab, " sig=%ld", signr);
	audit_log_end(ab);
}
EXPORT_SYMBOL(audit_core_dumps);

extern "C" void __audit_seccomp(unsigned long syscall, long signr, int code)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_SECCOMP);
	if (!ab)
		return;
	audit_log_task(ab);
	const bool compat = test_ti_thread_flag(current_thread_info(), TIF_IA32) || (syscall & __X32_SYSCALL_BIT);
	audit_log_format(ab, " sig=%ld syscall=%ld compat=%d ip=0x%lx code=0x%x", signr, syscall, compat ? 1 : 0,
			 task_pt_regs(current)->ip, code);
	audit_log_end(ab);
}

// ---- Audit identity ----

kuid_t audit_get_loginuid(const struct task_struct *tsk)
{
	return tsk->loginuid;
}

unsigned int audit_get_sessionid(const struct task_struct *tsk)
{
	return tsk->sessionid;
}

namespace {

// A change of the login identity, made or refused (rc).
void audit_log_set_loginuid(kuid_t old_loginuid, kuid_t loginuid, unsigned int old_sessionid,
			    unsigned int sessionid, int rc)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_LOGIN);
	if (!ab)
		return;
	audit_log_format(ab, "pid=%d uid=%u", task_pid_nr(current), from_kuid(&init_user_ns, current_uid()));
	audit_log_task_context(ab);
	audit_log_format(ab, " old-auid=%u auid=%u old-ses=%u ses=%u res=%d", from_kuid(&init_user_ns, old_loginuid),
			 from_kuid(&init_user_ns, loginuid), old_sessionid, sessionid, !rc);
	audit_log_end(ab);
}

} // namespace

extern "C" int audit_set_loginuid(kuid_t loginuid)
{
	const kuid_t old_loginuid = audit_get_loginuid(current);
	const unsigned int old_sessionid = audit_get_sessionid(current);
	unsigned int sessionid = ~0U;
	const int rc = audit_set_loginuid_perm(loginuid);
	if (!rc) {
		if (uid_valid(loginuid))
			sessionid = static_cast<unsigned int>(atomic_inc_return(&session_id));
		current->sessionid = sessionid;
		current->loginuid = loginuid;
	}
	// A refused change is recorded too.
	audit_log_set_loginuid(old_loginuid, loginuid, old_sessionid, sessionid, rc);
	return rc;
}
