// System-call audit contexts: their life on the test task, the stamp a
// call's records share, the rule decisions against a stand-in call, and
// the records written at exit. Records are read back from the kernel log
// (no daemon is registered while these run).
#include "audit.h"
#include "auditsc_ktest_context.h"

#include <asm/audit_classes.h>
#include <asm/thread_info.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_cred.h>
#include <varno/ktest_files.h>
#include <varno/ktest_printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// A call number no real program makes, so that its records are ours.
constexpr int test_call = 2000;

void enter(struct audit_context *)
{
	__audit_syscall_entry(static_cast<int>(AUDIT_ARCH_X86_64), test_call, 1, 2, 3, 4);
}

// One field of a stand-in rule.
struct audit_field stand_in_field(u32 type, u32 val)
{
	struct audit_field f = {};
	f.type = type;
	f.val = val;
	f.uid = KUIDT_INIT(val);
	f.gid = KGIDT_INIT(val);
	f.op = auditfilter_rules::AuditOp::Audit_equal;
	return f;
}

} // namespace

KTEST(auditsc, context_is_made_at_fork_and_freed_at_exit)
{
	AuditContextGuard guard;
	// Auditing never enabled: no context and no flag.
	audit_ever_enabled = 0;
	KT_ASSERT_EQ(audit_alloc(current), 0);
	KT_EXPECT(current->audit_context == nullptr);
	KT_EXPECT(!test_tsk_thread_flag(current, TIF_SYSCALL_AUDIT));
	audit_ever_enabled = 1;
	KT_ASSERT_EQ(audit_alloc(current), 0);
	struct audit_context *ctx = current->audit_context;
	KT_ASSERT(ctx);
	KT_EXPECT(test_tsk_thread_flag(current, TIF_SYSCALL_AUDIT));
	KT_EXPECT_EQ(ctx->fds[0], -1);
	KT_EXPECT_EQ(ctx->in_syscall, 0);
	KT_EXPECT(list_empty(&ctx->names_list));
	// Outside a call there is no list of postponed trees; inside, an
	// empty one.
	KT_EXPECT(audit_killed_trees() == nullptr);
	__audit_syscall_entry(static_cast<int>(AUDIT_ARCH_X86_64), test_call, 0, 0, 0, 0);
	KT_ASSERT(audit_killed_trees() != nullptr);
	KT_EXPECT(list_empty(audit_killed_trees()));
	__audit_syscall_exit(1, 0);
	__audit_free(current);
	KT_EXPECT(current->audit_context == nullptr);
}

KTEST(auditsc, call_without_records_is_not_recorded_and_restart_codes_become_eintr)
{
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	const int before = ktest_log_count("syscall=2000 ");
	enter(ctx);
	KT_EXPECT_EQ(ctx->in_syscall, 1);
	KT_EXPECT_EQ(ctx->major, test_call);
	KT_EXPECT_EQ(ctx->argv[3], 4UL);
	__audit_syscall_exit(0, -512);
	KT_EXPECT_EQ(ctx->in_syscall, 0);
	KT_EXPECT_EQ(ctx->return_code, -4L);
	KT_EXPECT_EQ(ctx->return_valid, 2);
	KT_EXPECT_EQ(ktest_log_count("syscall=2000 "), before);
	enter(ctx);
	__audit_syscall_exit(0, -515);
	KT_EXPECT_EQ(ctx->return_code, -515L);
	// Auditing off: the call is not followed at all.
	audit_enabled = 0;
	enter(ctx);
	KT_EXPECT_EQ(ctx->in_syscall, 0);
}

KTEST(auditsc, a_record_during_a_call_records_the_call_with_its_stamp)
{
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	struct timespec t;
	unsigned int serial = 0;
	// Outside a call the stamp is refused: the record takes the time.
	KT_EXPECT_EQ(auditsc_get_stamp(ctx, &t, &serial), 0);
	enter(ctx);
	KT_EXPECT_EQ(ctx->serial, 0U);
	const int syscalls = ktest_log_count("syscall=2000 success=no exit=-4 a0=1 a1=2 a2=3 a3=4 items=0");
	const int titles = ktest_log_count("type=1327 ");
	audit_log(ctx, GFP_KERNEL, AUDIT_KERNEL, "auditsc_marker");
	const unsigned int first = ctx->serial;
	KT_EXPECT(first != 0);
	KT_EXPECT_EQ(ctx->current_state, auditsc_rules::AUDIT_RECORD_CONTEXT);
	KT_ASSERT_EQ(auditsc_get_stamp(ctx, &t, &serial), 1);
	KT_EXPECT_EQ(serial, first);
	KT_EXPECT_EQ(t.tv_sec, ctx->ctime.tv_sec);
	__audit_syscall_exit(0, -514);
	KT_EXPECT_EQ(ktest_log_count("syscall=2000 success=no exit=-4 a0=1 a1=2 a2=3 a3=4 items=0"), syscalls + 1);
	// A kernel thread has no command line: its title is "(null)".
	KT_EXPECT_EQ(ktest_log_count("type=1327 "), titles + 1);
	KT_EXPECT(ktest_log_count("proctitle=(null)") > 0);
	// The next call starts afresh.
	KT_EXPECT_EQ(ctx->prio, 0ULL);
	KT_EXPECT_EQ(ctx->type, 0);
}

KTEST(auditsc, rule_decisions_over_a_stand_in_call)
{
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	enter(ctx);
	struct audit_field fields[2] = {stand_in_field(AUDIT_PID, static_cast<u32>(task_pid_nr(current))),
					stand_in_field(AUDIT_ARG1, 2)};
	struct audit_krule rule = {};
	rule.fields = fields;
	rule.field_count = 2;
	rule.action = AUDIT_ALWAYS;
	rule.prio = 10;
	char key[] = "auditsc_key";
	rule.filterkey = key;
	auditsc_rules::audit_state state = auditsc_rules::AUDIT_BUILD_CONTEXT;
	KT_ASSERT_EQ(audit_filter_rules(current, &rule, ctx, nullptr, &state), 1);
	KT_EXPECT_EQ(state, auditsc_rules::AUDIT_RECORD_CONTEXT);
	KT_EXPECT_EQ(ctx->prio, 10ULL);
	KT_ASSERT(ctx->filterkey);
	KT_EXPECT_STREQ(ctx->filterkey, "auditsc_key");
	KT_EXPECT(ctx->filterkey != key);
	// A rule of no higher priority does not override the decision.
	struct audit_krule lower = rule;
	lower.action = AUDIT_NEVER;
	lower.prio = 10;
	KT_EXPECT_EQ(audit_filter_rules(current, &lower, ctx, nullptr, &state), 0);
	lower.prio = 11;
	KT_EXPECT_EQ(audit_filter_rules(current, &lower, ctx, nullptr, &state), 1);
	KT_EXPECT_EQ(state, auditsc_rules::AUDIT_DISABLED);
	// A refusing field ends the match.
	fields[1] = stand_in_field(AUDIT_ARG1, 3);
	lower.prio = 12;
	KT_EXPECT_EQ(audit_filter_rules(current, &lower, ctx, nullptr, &state), 0);
	// The object fields see a given name.
	struct audit_names name = {};
	name.ino = 77;
	struct audit_field inode = stand_in_field(AUDIT_INODE, 77);
	struct audit_krule by_inode = {};
	by_inode.fields = &inode;
	by_inode.field_count = 1;
	by_inode.action = AUDIT_ALWAYS;
	by_inode.prio = 13;
	KT_EXPECT_EQ(audit_filter_rules(current, &by_inode, ctx, nullptr, &state), 0);
	KT_EXPECT_EQ(audit_filter_rules(current, &by_inode, ctx, &name, &state), 1);
	// Without a context (the task rules), call fields refuse.
	struct audit_field arg = stand_in_field(AUDIT_ARG0, 1);
	struct audit_krule task_rule = {};
	task_rule.fields = &arg;
	task_rule.field_count = 1;
	task_rule.action = AUDIT_ALWAYS;
	KT_EXPECT_EQ(audit_filter_rules(current, &task_rule, nullptr, nullptr, &state), 0);
	__audit_syscall_exit(1, 0);
}

KTEST(auditsc, collected_data_is_written_in_the_event_order)
{
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_RECORD_CONTEXT);
	KT_ASSERT(ctx);
	enter(ctx);
	KT_EXPECT_EQ(ctx->current_state, auditsc_rules::AUDIT_RECORD_CONTEXT);
	unsigned long args[7] = {1, 0x10, 0x20, 3, 4, 5, 6};
	KT_EXPECT_EQ(__audit_socketcall(7, args), -EINVAL);
	KT_EXPECT_EQ(__audit_socketcall(0, args), -EINVAL);
	KT_EXPECT_EQ(__audit_socketcall(2, nullptr), -EINVAL);
	KT_ASSERT_EQ(__audit_socketcall(3, args), 0);
	__audit_fd_pair(5, 6);
	unsigned char addr[4] = {0x01, 0x00, 0xab, 0xcd};
	KT_ASSERT_EQ(__audit_sockaddr(sizeof(addr), addr), 0);
	// Seventeen targets: sixteen on the chain, then the first.
	for (int i = 0; i < 17; i++)
		KT_ASSERT_EQ(__audit_signal_info(SIGUSR1, current), 0);
	const struct {
		const char *needle;
		int more;
	} want[] = {
		{"syscall=2000 success=yes exit=0 a0=1", 1},
		{"type=1304 ", 1},
		{"nargs=3 a0=1 a1=10 a2=20", 1},
		{"type=1317 ", 1},
		{"fd0=5 fd1=6", 1},
		{"saddr=0100ABCD", 1},
		{"type=1318 ", 17},
		{"type=1327 ", 1},
	};
	int before[sizeof(want) / sizeof(want[0])];
	for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++)
		before[i] = ktest_log_count(want[i].needle);
	__audit_syscall_exit(1, 0);
	for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++)
		KT_EXPECT_EQ(ktest_log_count(want[i].needle), before[i] + want[i].more);
	// The call's data is gone, the address area kept for the next.
	KT_EXPECT_EQ(ctx->type, 0);
	KT_EXPECT_EQ(ctx->fds[0], -1);
	KT_EXPECT_EQ(ctx->sockaddr_len, 0);
	KT_EXPECT_EQ(ctx->target_pid, 0);
	KT_EXPECT(ctx->aux_pids == nullptr);
	KT_EXPECT(ctx->sockaddr != nullptr);
}

KTEST(auditsc, the_daemons_own_calls_are_never_filtered)
{
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	audit_pid = task_tgid_nr(current);
	enter(ctx);
	struct audit_names name = {};
	name.ino = 1;
	list_add_tail(&name.list, &ctx->names_list);
	// The inode rules are skipped for the daemon: the state stays.
	const auditsc_rules::audit_state was = ctx->current_state;
	audit_filter_inodes(current, ctx);
	KT_EXPECT_EQ(ctx->current_state, was);
	list_del(&name.list);
	audit_pid = 0;
	__audit_syscall_exit(1, 0);
}

KTEST(auditsc, names_past_the_preallocated_five_are_allocated_and_released_at_exit)
{
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	enter(ctx);
	struct filename *names[6];
	for (auto &name : names) {
		name = getname_kernel("/");
		KT_ASSERT(!IS_ERR(name));
		__audit_getname(name);
		// Kept by the call: released with its names.
		audit_putname(name);
	}
	KT_EXPECT_EQ(ctx->name_count, 6);
	KT_EXPECT(names[0]->aname == &ctx->preallocated_names[0]);
	KT_ASSERT(names[5]->aname);
	KT_EXPECT(names[5]->aname->should_free);
	KT_EXPECT(ctx->pwd.dentry != nullptr);
	// A lookup of a collected name fills its own entry; a name nobody
	// collected (a kernel caller's) gets an entry without it.
	struct path root;
	get_fs_root(current->fs, &root);
	PathGuard pin(root);
	__audit_inode(names[0], root.dentry, 0);
	KT_EXPECT_EQ(names[0]->aname->type, AUDIT_TYPE_NORMAL);
	KT_EXPECT_EQ(names[0]->aname->ino, root.dentry->d_inode->i_ino);
	struct filename on_stack = {"/", nullptr, nullptr, false};
	__audit_inode(&on_stack, root.dentry, AUDIT_INODE_PARENT | AUDIT_INODE_HIDDEN);
	KT_EXPECT_EQ(ctx->name_count, 7);
	const auto *last = list_last_entry(&ctx->names_list, struct audit_names, list);
	KT_EXPECT(last->name == nullptr);
	KT_EXPECT(last->hidden);
	KT_EXPECT_EQ(last->type, AUDIT_TYPE_PARENT);
	__audit_syscall_exit(1, 0);
	KT_EXPECT_EQ(ctx->name_count, 0);
	KT_EXPECT(list_empty(&ctx->names_list));
	KT_EXPECT(ctx->pwd.dentry == nullptr);
}

namespace {

char child_file[] = "/ktest_auditsc_child";

// The file made for a child entry, gone at the end.
struct ChildFile {
	bool made;
	ChildFile() : made(ktest_write_file(child_file, "", 0, 0644)) {}
	~ChildFile() { sys_unlink(child_file); }
};

const struct audit_names *entry_at(const struct audit_context *ctx, int i)
{
	const struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (!i--)
			return n;
	}
	return nullptr;
}

} // namespace

KTEST(auditsc, a_created_child_of_an_unnamed_parent_gets_an_anonymous_parent_entry)
{
	KtestPrivateFiles files;
	ChildFile file;
	KT_ASSERT(file.made);
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	struct path child;
	KT_ASSERT_EQ(kern_path(child_file, 0, &child), 0);
	PathGuard release(child);
	const struct inode *dir = child.dentry->d_parent->d_inode;
	enter(ctx);
	__audit_inode_child(dir, child.dentry, AUDIT_TYPE_CHILD_CREATE);
	KT_ASSERT_EQ(ctx->name_count, 2);
	const struct audit_names *parent = entry_at(ctx, 0);
	const struct audit_names *created = entry_at(ctx, 1);
	KT_ASSERT(parent && created);
	KT_EXPECT_EQ(parent->type, AUDIT_TYPE_PARENT);
	KT_EXPECT(parent->name == nullptr);
	KT_EXPECT_EQ(parent->ino, dir->i_ino);
	KT_EXPECT_EQ(created->type, AUDIT_TYPE_CHILD_CREATE);
	KT_EXPECT(created->name == nullptr);
	KT_EXPECT_EQ(created->ino, child.dentry->d_inode->i_ino);
	__audit_syscall_exit(1, 0);
	KT_EXPECT_EQ(ctx->name_count, 0);
}

// The creation's checks collect the child before the directory is
// changed; its announcement afterwards fills in the same entry.
KTEST(auditsc, a_created_name_is_collected_once_with_its_new_inode)
{
	KtestPrivateFiles files;
	char made[] = "/ktest_auditsc_made";
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	enter(ctx);
	// Collected as when a rule is loaded, which the entry checks.
	ctx->dummy = false;
	KT_ASSERT_EQ(sys_mkdir(made, 0755), 0L);
	int children = 0;
	unsigned long ino = AUDIT_INO_UNSET;
	const struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->type == AUDIT_TYPE_CHILD_CREATE) {
			children++;
			ino = n->ino;
		}
	}
	__audit_syscall_exit(1, 0);
	struct path p;
	KT_ASSERT_EQ(kern_path(made, 0, &p), 0);
	const unsigned long made_ino = p.dentry->d_inode->i_ino;
	path_put(&p);
	KT_EXPECT_EQ(sys_rmdir(made), 0L);
	KT_EXPECT_EQ(children, 1);
	KT_EXPECT_EQ(ino, made_ino);
}

KTEST(auditsc, a_named_parent_lends_its_name_to_the_child_and_to_the_object_lookup)
{
	KtestPrivateFiles files;
	ChildFile file;
	KT_ASSERT(file.made);
	AuditContextGuard guard;
	struct audit_context *ctx = guard.attach(auditsc_rules::AUDIT_BUILD_CONTEXT);
	KT_ASSERT(ctx);
	struct path child;
	KT_ASSERT_EQ(kern_path(child_file, 0, &child), 0);
	PathGuard release(child);
	struct dentry *dir = child.dentry->d_parent;
	// The same name looked up as the parent, then as the object: two
	// entries, one name.
	enter(ctx);
	struct filename *name = getname_kernel(child_file);
	KT_ASSERT(!IS_ERR(name));
	__audit_getname(name);
	audit_putname(name);
	__audit_inode(name, dir, AUDIT_INODE_PARENT);
	__audit_inode(name, child.dentry, 0);
	KT_ASSERT_EQ(ctx->name_count, 2);
	KT_EXPECT_EQ(entry_at(ctx, 0)->type, AUDIT_TYPE_PARENT);
	KT_EXPECT_EQ(entry_at(ctx, 0)->name_len, 1);
	KT_EXPECT_EQ(entry_at(ctx, 1)->type, AUDIT_TYPE_NORMAL);
	KT_EXPECT(entry_at(ctx, 1)->name == name);
	KT_EXPECT(!entry_at(ctx, 1)->name_put);
	__audit_syscall_exit(1, 0);
	// A parent lookup, then the deletion of its child: the child entry
	// shares the parent's name and does not release it.
	enter(ctx);
	name = getname_kernel(child_file);
	KT_ASSERT(!IS_ERR(name));
	__audit_getname(name);
	audit_putname(name);
	__audit_inode(name, dir, AUDIT_INODE_PARENT);
	__audit_inode_child(dir->d_inode, child.dentry, AUDIT_TYPE_CHILD_DELETE);
	KT_ASSERT_EQ(ctx->name_count, 2);
	const struct audit_names *deleted = entry_at(ctx, 1);
	KT_EXPECT_EQ(deleted->type, AUDIT_TYPE_CHILD_DELETE);
	KT_EXPECT(deleted->name == name);
	KT_EXPECT(!deleted->name_put);
	KT_EXPECT_EQ(deleted->name_len, -1);
	KT_EXPECT_EQ(deleted->ino, child.dentry->d_inode->i_ino);
	// Reported again, the same child entry is found, not a third one.
	__audit_inode_child(dir->d_inode, child.dentry, AUDIT_TYPE_CHILD_DELETE);
	KT_EXPECT_EQ(ctx->name_count, 2);
	__audit_syscall_exit(1, 0);
}

KTEST(auditsc, login_uid_is_set_once_then_refused_without_the_capability_and_both_are_recorded)
{
	AuditContextGuard guard;
	const kuid_t saved_uid = current->loginuid;
	const unsigned int saved_ses = current->sessionid;
	current->loginuid = INVALID_UID;
	current->sessionid = ~0U;
	KT_EXPECT_EQ(audit_set_loginuid(KUIDT_INIT(4242)), 0);
	const unsigned int ses = current->sessionid;
	KT_EXPECT(ses != ~0U && ses != 0);
	KT_EXPECT(uid_eq(current->loginuid, KUIDT_INIT(4242)));
	char made[160];
	snprintf(made, sizeof(made), " old-auid=4294967295 auid=4242 old-ses=4294967295 ses=%u res=1", ses);
	KT_EXPECT_EQ(ktest_log_count(made), 1);
	int refused = 1;
	ktest_without_capabilities([&] { refused = audit_set_loginuid(KUIDT_INIT(4243)); });
	KT_EXPECT_EQ(refused, -EPERM);
	KT_EXPECT(uid_eq(current->loginuid, KUIDT_INIT(4242)));
	KT_EXPECT_EQ(current->sessionid, ses);
	char denied[160];
	snprintf(denied, sizeof(denied), " old-auid=4242 auid=4243 old-ses=%u ses=4294967295 res=0", ses);
	KT_EXPECT_EQ(ktest_log_count(denied), 1);
	// With the capability a new login gets the next session.
	KT_EXPECT_EQ(audit_set_loginuid(KUIDT_INIT(4244)), 0);
	KT_EXPECT_EQ(current->sessionid, ses + 1);
	current->loginuid = saved_uid;
	current->sessionid = saved_ses;
}
