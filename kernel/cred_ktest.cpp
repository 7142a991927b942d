// Credentials in the kernel: installation and overrides, the set*id calls
// and their rules, capabilities across user namespaces, supplementary
// groups, per-user records, namespace sets, limits, prctl and host names.
//
// Each case that changes credentials or namespaces runs in a kernel thread
// of its own, whose credentials are a private copy (copy_creds at fork).
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sprintf.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/utsname.h>
#include <uapi/varno/prctl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sched.h>

extern "C" {
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim);
extern int unprivileged_userns_clone;
}

namespace {

// Credentials prepared with a new user namespace below the current one,
// put when the scope ends. error() is what making the namespace returned
// (-ENOMEM when there were no credentials to prepare).
class NewUserNs {
public:
	NewUserNs() : cred_(prepare_creds()), error_(cred_ ? create_user_ns(cred_) : -ENOMEM) {}
	~NewUserNs()
	{
		if (cred_)
			put_cred(cred_);
	}
	NewUserNs(const NewUserNs &) = delete;
	NewUserNs &operator=(const NewUserNs &) = delete;
	int error() const { return error_; }
	struct cred *cred() const { return cred_; }

private:
	struct cred *const cred_;
	const int error_;
};

struct cred_thread {
	struct ktest *kt;
	void (*body)(struct ktest *);
	struct completion done;
};

int cred_thread_fn(void *arg)
{
	auto *c = static_cast<struct cred_thread *>(arg);
	c->body(c->kt);
	complete(&c->done);
	ktest_sleep_until_stopped();
	return 0;
}

// Runs body in a new kernel thread and waits for it.
void run_in_thread(struct ktest *__kt, void (*body)(struct ktest *))
{
	struct cred_thread c;
	c.kt = __kt;
	c.body = body;
	init_completion(&c.done);
	struct task_struct *k = kthread_run(cred_thread_fn, &c, "credtest");
	KT_ASSERT(!IS_ERR(k));
	wait_for_completion(&c.done);
	kthread_stop(k);
}

// Makes the current thread an ordinary user: all IDs `id`, no
// capabilities.
void become_user(struct ktest *__kt, u32 id)
{
	struct cred *new_cred = prepare_creds();
	KT_ASSERT(new_cred);
	new_cred->uid = new_cred->euid = new_cred->suid = new_cred->fsuid = KUIDT_INIT(id);
	new_cred->gid = new_cred->egid = new_cred->sgid = new_cred->fsgid = KGIDT_INIT(id);
	new_cred->cap_permitted = new_cred->cap_effective = CAP_EMPTY_SET;
	KT_EXPECT_EQ(commit_creds(new_cred), 0);
}

void commit_override_revert_body(struct ktest *__kt)
{
	const struct cred *orig = current->cred;
	KT_ASSERT(orig == current->real_cred);

	struct cred *over = prepare_creds();
	KT_ASSERT(over);
	over->fsuid = KUIDT_INIT(4321);
	const struct cred *saved = override_creds(over);
	KT_EXPECT(saved == orig);
	KT_EXPECT(current->cred == over);
	KT_EXPECT(current->real_cred == orig);
	KT_EXPECT_EQ(__kuid_val(current_fsuid()), 4321u);
	// Overrides nest in stack order.
	struct cred *inner = prepare_creds();
	KT_ASSERT(inner);
	inner->fsuid = KUIDT_INIT(99);
	const struct cred *saved_inner = override_creds(inner);
	KT_EXPECT(saved_inner == over);
	revert_creds(saved_inner);
	KT_EXPECT(current->cred == over);
	revert_creds(saved);
	KT_EXPECT(current->cred == orig);
	KT_EXPECT(current->real_cred == orig);
	put_cred(inner);
	put_cred(over);

	// A commit installs the set as both pointers, each holding a
	// reference.
	struct cred *next = prepare_creds();
	KT_ASSERT(next);
	KT_EXPECT_EQ(atomic_read(&next->usage), 1);
	next->uid = KUIDT_INIT(7);
	KT_EXPECT_EQ(commit_creds(next), 0);
	KT_EXPECT(current->cred == next && current->real_cred == next);
	KT_EXPECT_EQ(atomic_read(&next->usage), 2);
	KT_EXPECT_EQ(__kuid_val(current_uid()), 7u);

	// get_task_cred hands out a reference of its own.
	const struct cred *got = get_task_cred(current);
	KT_EXPECT(got == next);
	KT_EXPECT_EQ(atomic_read(&next->usage), 3);
	put_cred(got);
}

KTEST(cred, commit_override_and_revert)
{
	run_in_thread(__kt, commit_override_revert_body);
}

void pdeath_signal_body(struct ktest *__kt)
{
	// Only the supplementary groups change: the parent-death signal stays.
	current->pdeath_signal = 10;
	struct cred *new_cred = prepare_creds();
	KT_ASSERT(new_cred);
	struct group_info *gi = groups_alloc(1);
	KT_ASSERT(gi);
	GROUP_AT(gi, 0) = KGIDT_INIT(44);
	set_groups(new_cred, gi);
	put_group_info(gi);
	commit_creds(new_cred);
	KT_EXPECT_EQ(current->pdeath_signal, 10);
	KT_EXPECT(in_group_p(KGIDT_INIT(44)));
	KT_EXPECT(!in_group_p(KGIDT_INIT(45)));

	// A new effective user ID clears it.
	new_cred = prepare_creds();
	KT_ASSERT(new_cred);
	new_cred->euid = KUIDT_INIT(1000);
	commit_creds(new_cred);
	KT_EXPECT_EQ(current->pdeath_signal, 0);

	// So does a gain in permitted capabilities with the IDs unchanged.
	current->pdeath_signal = 10;
	new_cred = prepare_creds();
	KT_ASSERT(new_cred);
	new_cred->cap_permitted = CAP_EMPTY_SET;
	commit_creds(new_cred);
	KT_EXPECT_EQ(current->pdeath_signal, 10);
	new_cred = prepare_creds();
	KT_ASSERT(new_cred);
	cap_raise(new_cred->cap_permitted, CAP_KILL);
	commit_creds(new_cred);
	KT_EXPECT_EQ(current->pdeath_signal, 0);
}

KTEST(cred, privilege_changes_clear_the_parent_death_signal)
{
	run_in_thread(__kt, pdeath_signal_body);
}

// The set*id calls from one starting state, with and without privilege.
void setid_table_body(struct ktest *__kt)
{
	// Privileged: setresuid to three IDs, then as the plain user the
	// rules apply.
	KT_EXPECT_EQ(sys_setresuid(1000, 2000, 3000), 0);
	const struct cred *c = current_cred();
	KT_EXPECT_EQ(__kuid_val(c->uid), 1000u);
	KT_EXPECT_EQ(__kuid_val(c->euid), 2000u);
	KT_EXPECT_EQ(__kuid_val(c->suid), 3000u);
	KT_EXPECT_EQ(__kuid_val(c->fsuid), 2000u);
	// Leaving root dropped every capability.
	KT_EXPECT(cap_isclear(current_cred()->cap_effective));
	KT_EXPECT(cap_isclear(current_cred()->cap_permitted));
	KT_EXPECT(!capable(CAP_SETUID));

	struct {
		const char *what;
		long (*call)(void);
		long result;
		u32 uid, euid, suid, fsuid;
	} cases[] = {
		{"setuid to a stranger", [] { return sys_setuid(5); }, -EPERM, 1000, 2000, 3000, 2000},
		{"setreuid -1,-1 re-derives fsuid", [] { return sys_setreuid(-1, -1); }, 0, 1000, 2000, 3000, 2000},
		{"setreuid -1,real keeps saved", [] { return sys_setreuid(-1, 1000); }, 0, 1000, 1000, 3000, 1000},
		{"setreuid -1,saved sets saved", [] { return sys_setreuid(-1, 3000); }, 0, 1000, 3000, 3000, 3000},
		{"setfsuid -1 changes nothing", [] { return sys_setfsuid(-1); }, 3000, 1000, 3000, 3000, 3000},
		{"setfsuid to the real id", [] { return sys_setfsuid(1000); }, 3000, 1000, 3000, 3000, 1000},
		{"setfsuid to a stranger is ignored", [] { return sys_setfsuid(9); }, 1000, 1000, 3000, 3000, 1000},
		{"setuid to the real id", [] { return sys_setuid(1000); }, 0, 1000, 1000, 3000, 1000},
		{"setresuid with a stranger", [] { return sys_setresuid(-1, 77, -1); }, -EPERM, 1000, 1000, 3000, 1000},
		{"setresuid rotates", [] { return sys_setresuid(3000, -1, 1000); }, 0, 3000, 1000, 1000, 1000},
	};
	for (const auto &tc : cases) {
		long r = tc.call();
		if (r != tc.result)
			ktest_fail_values(__kt, __FILE__, __LINE__, tc.what, r, tc.result);
		c = current_cred();
		if (__kuid_val(c->uid) != tc.uid || __kuid_val(c->euid) != tc.euid ||
		    __kuid_val(c->suid) != tc.suid || __kuid_val(c->fsuid) != tc.fsuid)
			ktest_fail(__kt, __FILE__, __LINE__, tc.what);
	}
	// The get calls report the IDs as the caller's namespace sees them.
	KT_EXPECT_EQ(sys_getuid(), 3000);
	KT_EXPECT_EQ(sys_geteuid(), 1000);
	// An ID without a mapping is refused.
	KT_EXPECT_EQ(sys_setuid(-1), -EINVAL);
}

KTEST(cred, setid_rules)
{
	run_in_thread(__kt, setid_table_body);
}

void setuid_over_nproc_body(struct ktest *__kt)
{
	struct rlimit lim = {0, RLIM_INFINITY};
	struct rlimit old;
	KT_ASSERT_EQ(do_prlimit(current, RLIMIT_NPROC, nullptr, &old), 0);
	KT_ASSERT_EQ(do_prlimit(current, RLIMIT_NPROC, &lim, nullptr), 0);
	// The new user has no processes, which is already at a limit of 0:
	// the change succeeds and exec is told.
	current->flags &= ~PF_NPROC_EXCEEDED;
	KT_EXPECT_EQ(sys_setuid(4242), 0);
	KT_EXPECT(current->flags & PF_NPROC_EXCEEDED);
	KT_EXPECT_EQ(__kuid_val(current_uid()), 4242u);
	KT_EXPECT(current_user()->uid.val == 4242u);
	do_prlimit(current, RLIMIT_NPROC, &old, nullptr);
}

KTEST(cred, setuid_over_the_process_limit_marks_the_task)
{
	run_in_thread(__kt, setuid_over_nproc_body);
}

void sessions_body(struct ktest *__kt)
{
	pid_t me = task_tgid_vnr(current);
	KT_EXPECT_EQ(sys_setpgid(0, -1), -EINVAL);
	KT_EXPECT_EQ(sys_setpgid(0x3fffffff, 0), -ESRCH);
	// kthreadd is neither this thread nor its child.
	KT_EXPECT_EQ(sys_setpgid(2, 0), -ESRCH);
	KT_EXPECT_EQ(sys_setsid(), me);
	KT_EXPECT_EQ(sys_getsid(0), me);
	KT_EXPECT_EQ(sys_getpgid(0), me);
	KT_EXPECT_EQ(sys_getsid(me), me);
	// A session leader can neither start another session nor change
	// its group.
	KT_EXPECT_EQ(sys_setsid(), -EPERM);
	KT_EXPECT_EQ(sys_setpgid(0, 0), -EPERM);
	KT_EXPECT_EQ(sys_getpgid(0x3fffffff), -ESRCH);
}

KTEST(cred, sessions_and_process_groups)
{
	run_in_thread(__kt, sessions_body);
}

void user_namespace_capabilities_body(struct ktest *__kt)
{
	become_user(__kt, 1000);
	NewUserNs made;
	KT_ASSERT_EQ(made.error(), 0);
	struct cred *child = made.cred();
	struct user_namespace *ns = child->user_ns;
	KT_EXPECT(ns->parent == &init_user_ns);
	KT_EXPECT_EQ(ns->level, 1);
	KT_EXPECT_EQ(__kuid_val(ns->owner), 1000u);
	// Full capabilities inside, none outside.
	KT_EXPECT(cap_equal(child->cap_effective, CAP_FULL_SET));
	KT_EXPECT_EQ(security_capable(child, ns, CAP_SYS_ADMIN), 0);
	KT_EXPECT_EQ(security_capable(child, &init_user_ns, CAP_SYS_ADMIN), -EPERM);
	// The owner in the parent holds every capability in the child even
	// with an empty effective set.
	KT_EXPECT_EQ(security_capable(current_cred(), ns, CAP_SYS_ADMIN), 0);
	// A new map is empty: nothing maps until it is written.
	KT_EXPECT_EQ(from_kuid(ns, KUIDT_INIT(1000)), static_cast<uid_t>(-1));
	KT_EXPECT_EQ(from_kuid_munged(ns, KUIDT_INIT(1000)), 65534u);
	KT_EXPECT(!userns_may_setgroups(ns));
}

KTEST(cred, capabilities_across_user_namespaces)
{
	run_in_thread(__kt, user_namespace_capabilities_body);
}

void nesting_limit_body(struct ktest *__kt)
{
	// Levels 0 to 33 can exist.
	struct cred *c = prepare_creds();
	KT_ASSERT(c);
	int created = 0;
	int err = 0;
	while ((err = create_user_ns(c)) == 0) {
		created++;
		// Map every ID through, so that the creator's IDs map in the
		// next parent (a fresh namespace maps nothing).
		struct user_namespace *ns = c->user_ns;
		ns->uid_map.extent[0] = {0, 0, 4294967295u};
		ns->gid_map.extent[0] = {0, 0, 4294967295u};
		ns->uid_map.nr_extents = ns->gid_map.nr_extents = 1;
	}
	KT_EXPECT_EQ(err, -EUSERS);
	KT_EXPECT_EQ(created, 33);
	KT_EXPECT_EQ(c->user_ns->level, 33);
	put_cred(c);
}

KTEST(cred, user_namespaces_nest_33_deep)
{
	run_in_thread(__kt, nesting_limit_body);
}

KTEST(cred, supplementary_groups_sort_and_search)
{
	struct group_info *gi = groups_alloc(3);
	KT_ASSERT(gi);
	GROUP_AT(gi, 0) = KGIDT_INIT(300);
	GROUP_AT(gi, 1) = KGIDT_INIT(5);
	GROUP_AT(gi, 2) = KGIDT_INIT(70000);
	groups_sort(gi);
	KT_EXPECT_EQ(__kgid_val(GROUP_AT(gi, 0)), 5u);
	KT_EXPECT_EQ(__kgid_val(GROUP_AT(gi, 1)), 300u);
	KT_EXPECT_EQ(__kgid_val(GROUP_AT(gi, 2)), 70000u);
	KT_EXPECT(groups_search(gi, KGIDT_INIT(300)));
	KT_EXPECT(!groups_search(gi, KGIDT_INIT(301)));
	KT_EXPECT(!groups_search(nullptr, KGIDT_INIT(5)));
	put_group_info(gi);

	// Past 32 groups the list lives in pages of 1024 IDs.
	constexpr int n = 2500;
	gi = groups_alloc(n);
	KT_ASSERT(gi);
	KT_EXPECT_EQ(gi->nblocks, 3);
	KT_EXPECT(gi->blocks[0] != gi->small_block);
	for (int i = 0; i < n; i++)
		GROUP_AT(gi, i) = KGIDT_INIT(static_cast<gid_t>((i * 7919u) % 100003u) | 0x80000000u);
	groups_sort(gi);
	bool sorted = true;
	for (int i = 1; i < n; i++)
		sorted &= __kgid_val(GROUP_AT(gi, i - 1)) <= __kgid_val(GROUP_AT(gi, i));
	KT_EXPECT(sorted);
	KT_EXPECT(groups_search(gi, KGIDT_INIT((1234u * 7919u) % 100003u | 0x80000000u)));
	KT_EXPECT(!groups_search(gi, KGIDT_INIT(1)));
	put_group_info(gi);
}

KTEST(cred, per_user_records_are_shared_and_freed)
{
	kuid_t uid = KUIDT_INIT(123457);
	KT_EXPECT(find_user(uid) == nullptr);
	struct user_struct *a = alloc_uid(uid);
	KT_ASSERT(a);
	struct user_struct *b = alloc_uid(uid);
	KT_EXPECT(a == b);
	KT_EXPECT_EQ(atomic_read(&a->__count), 2);
	struct user_struct *c = find_user(uid);
	KT_EXPECT(c == a);
	free_uid(c);
	free_uid(b);
	free_uid(a);
	KT_EXPECT(find_user(uid) == nullptr);
	struct user_struct *root = find_user(GLOBAL_ROOT_UID);
	KT_EXPECT(root == &root_user);
	free_uid(root);
}

void unshare_body(struct ktest *__kt)
{
	KT_EXPECT_EQ(sys_unshare(0), 0);
	KT_EXPECT_EQ(sys_unshare(0x80000000UL), -EINVAL);
	KT_EXPECT_EQ(sys_unshare(1UL << 32), -EINVAL);

	struct uts_namespace *before = current_uts_ns();
	KT_ASSERT_EQ(sys_unshare(CLONE_NEWUTS), 0);
	struct uts_namespace *mine = current_uts_ns();
	KT_EXPECT(mine != before);
	KT_EXPECT_STREQ(mine->name.sysname, "Varno");
	KT_EXPECT_STREQ(mine->name.nodename, before->name.nodename);
	// The name changes only in this namespace.
	down_write(&uts_sem);
	strcpy(mine->name.nodename, "credtest");
	up_write(&uts_sem);
	KT_EXPECT(strcmp(init_uts_ns.name.nodename, "credtest") != 0);
	KT_EXPECT_STREQ(utsname()->nodename, "credtest");

	// setns with the wrong type, then into the initial namespace.
	KT_EXPECT_EQ(do_setns(&utsns_operations, &init_uts_ns, static_cast<int>(CLONE_NEWPID)), -EINVAL);
	KT_EXPECT_EQ(do_setns(&utsns_operations, &init_uts_ns, 0), 0);
	KT_EXPECT(current_uts_ns() == &init_uts_ns);
	// Entering one's own user namespace is refused.
	KT_EXPECT_EQ(do_setns(&userns_operations, current_user_ns(), 0), -EINVAL);

	// Unprivileged: a new UTS namespace alone is refused, with a new
	// user namespace it is granted.
	become_user(__kt, 1000);
	KT_EXPECT_EQ(sys_unshare(CLONE_NEWUTS), -EPERM);
	int saved = unprivileged_userns_clone;
	unprivileged_userns_clone = 1;
	KT_EXPECT_EQ(sys_unshare(CLONE_NEWUSER | CLONE_NEWUTS), 0);
	unprivileged_userns_clone = saved;
	KT_EXPECT(current_user_ns() != &init_user_ns);
	KT_EXPECT(current_uts_ns() != &init_uts_ns);
	KT_EXPECT(current_uts_ns()->user_ns == current_user_ns());
}

KTEST(cred, unshare_and_setns)
{
	run_in_thread(__kt, unshare_body);
}

void setns_user_body(struct ktest *__kt)
{
	NewUserNs made;
	KT_ASSERT_EQ(made.error(), 0);
	struct cred *other = made.cred();
	struct user_namespace *ns = other->user_ns;
	// This thread shares its root and working directory with kthreadd.
	KT_EXPECT(current->fs->users > 1);
	KT_EXPECT_EQ(do_setns(&userns_operations, ns, static_cast<int>(CLONE_NEWUSER)), -EINVAL);
	KT_EXPECT(current_user_ns() == &init_user_ns);
	// With a context of its own it may enter.
	KT_ASSERT_EQ(sys_unshare(CLONE_FS), 0);
	KT_EXPECT_EQ(current->fs->users, 1);
	KT_EXPECT_EQ(do_setns(&userns_operations, ns, static_cast<int>(CLONE_NEWUSER)), 0);
	KT_EXPECT(current_user_ns() == ns);
}

KTEST(cred, setns_into_a_user_namespace_needs_an_unshared_fs_context)
{
	run_in_thread(__kt, setns_user_body);
}

void unshare_files_body(struct ktest *__kt)
{
	// This thread shares its descriptor table with kthreadd.
	struct files_struct *shared = current->files;
	KT_ASSERT(shared);
	KT_EXPECT(atomic_read(&shared->count) > 1);

	// As exec does: a private copy, the shared table handed back.
	struct files_struct *displaced = nullptr;
	KT_ASSERT_EQ(unshare_files(&displaced), 0);
	KT_EXPECT(displaced == shared);
	KT_EXPECT(current->files != shared);
	KT_EXPECT_EQ(atomic_read(&current->files->count), 1);
	// Put back, as a failed exec does.
	reset_files_struct(displaced);
	KT_EXPECT(current->files == shared);

	KT_ASSERT_EQ(sys_unshare(CLONE_FILES), 0);
	struct files_struct *mine = current->files;
	KT_EXPECT(mine != shared);
	KT_EXPECT_EQ(atomic_read(&mine->count), 1);
	// A private table stays as it is.
	KT_EXPECT_EQ(sys_unshare(CLONE_FILES), 0);
	KT_EXPECT(current->files == mine);
	KT_EXPECT_EQ(unshare_files(&displaced), 0);
	KT_EXPECT(displaced == nullptr);
	KT_EXPECT(current->files == mine);
}

KTEST(cred, unshare_gives_a_private_descriptor_table)
{
	run_in_thread(__kt, unshare_files_body);
}

void limits_body(struct ktest *__kt)
{
	struct rlimit old;
	KT_ASSERT_EQ(do_prlimit(current, RLIMIT_CPU, nullptr, &old), 0);
	struct rlimit cpu = {0, 100};
	KT_EXPECT_EQ(do_prlimit(current, RLIMIT_CPU, &cpu, nullptr), 0);
	struct rlimit now;
	do_prlimit(current, RLIMIT_CPU, nullptr, &now);
	KT_EXPECT_EQ(now.rlim_cur, 1UL);
	KT_EXPECT_EQ(now.rlim_max, 100UL);

	struct rlimit bad = {10, 5};
	KT_EXPECT_EQ(do_prlimit(current, RLIMIT_CPU, &bad, nullptr), -EINVAL);
	KT_EXPECT_EQ(do_prlimit(current, RLIM_NLIMITS, nullptr, &now), -EINVAL);
	struct rlimit files = {10, static_cast<unsigned long>(sysctl_nr_open) + 1};
	KT_EXPECT_EQ(do_prlimit(current, RLIMIT_NOFILE, &files, nullptr), -EPERM);

	// Without the resource capability a hard limit only goes down.
	become_user(__kt, 1000);
	struct rlimit higher = {1, 200};
	KT_EXPECT_EQ(do_prlimit(current, RLIMIT_CPU, &higher, nullptr), -EPERM);
	struct rlimit lower = {1, 50};
	KT_EXPECT_EQ(do_prlimit(current, RLIMIT_CPU, &lower, nullptr), 0);
	do_prlimit(current, RLIMIT_CPU, nullptr, &now);
	KT_EXPECT_EQ(now.rlim_max, 50UL);
}

KTEST(cred, resource_limits)
{
	run_in_thread(__kt, limits_body);
}

void priority_body(struct ktest *__kt)
{
	KT_EXPECT_EQ(sys_setpriority(3, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_setpriority(0, 0, 40), 0);
	KT_EXPECT_EQ(task_nice(current), 19);
	KT_EXPECT_EQ(sys_getpriority(0, 0), 1);
	KT_EXPECT_EQ(sys_getpriority(0, 0x3fffffff), -ESRCH);
	KT_EXPECT_EQ(sys_setpriority(2, 77777, 0), -ESRCH);
}

KTEST(cred, priorities)
{
	run_in_thread(__kt, priority_body);
}

void prctl_body(struct ktest *__kt)
{
	KT_EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 65, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 9, 0, 0, 0), 0);
	KT_EXPECT_EQ(current->pdeath_signal, 9);
	KT_EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(current->pdeath_signal, 0);
	KT_EXPECT_EQ(sys_prctl(PR_SET_DUMPABLE, 2, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_TIMING, 1, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_GET_TIMING, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(43, 0, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_NO_NEW_PRIVS, 2, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 1);
	KT_EXPECT_EQ(sys_prctl(PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_TIMERSLACK, 12345, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 12345);
	KT_EXPECT_EQ(sys_prctl(PR_SET_TIMERSLACK, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0),
		     static_cast<long>(current->default_timer_slack_ns));
	// Memory-error kill policy.
	KT_EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_DEFAULT);
	KT_EXPECT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_EARLY);
	KT_EXPECT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_SET, 7, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_CLEAR, 1, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_DEFAULT);
	// The capability module's options.
	KT_EXPECT_EQ(sys_prctl(PR_CAPBSET_READ, 38, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0), 1);
	KT_EXPECT_EQ(sys_prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
	// Locking keep-caps (bit 5) then changing it is refused.
	KT_EXPECT_EQ(sys_prctl(PR_SET_SECUREBITS, 0x30, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_SET_SECUREBITS, 0x20, 0, 0, 0), -EPERM);
	KT_EXPECT_EQ(sys_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 0x30);
	// Keep-caps: a setuid away from root keeps the permitted set.
	KT_EXPECT_EQ(sys_setuid(1000), 0);
	KT_EXPECT(!cap_isclear(current_cred()->cap_permitted));
	KT_EXPECT(cap_isclear(current_cred()->cap_effective));
}

KTEST(cred, prctl_options)
{
	run_in_thread(__kt, prctl_body);
}

void hostname_body(struct ktest *__kt)
{
	KT_EXPECT_STREQ(utsname()->sysname, "Varno");
	KT_EXPECT_STREQ(utsname()->machine, "x86_64");
	KT_EXPECT_EQ(sys_sethostname(nullptr, 65), -EINVAL);
	KT_EXPECT_EQ(sys_sethostname(nullptr, -1), -EINVAL);
	become_user(__kt, 1000);
	KT_EXPECT_EQ(sys_sethostname(nullptr, 4), -EPERM);
}

KTEST(cred, host_name_checks)
{
	run_in_thread(__kt, hostname_body);
}

} // namespace

namespace {

void restricted_pointer_body(struct ktest *__kt)
{
	static int object;
	char shown[32], expected[32];
	int saved = kptr_restrict;
	snprintf(expected, sizeof(expected), "%p", static_cast<void *>(&object));

	// Level 1: shown to a reader holding CAP_SYSLOG with its real IDs.
	kptr_restrict = 1;
	snprintf(shown, sizeof(shown), "%pK", static_cast<void *>(&object));
	KT_EXPECT_STREQ(shown, expected);

	// Not with an effective ID other than the real one, even privileged.
	struct cred *c = prepare_creds();
	KT_ASSERT(c);
	c->euid = KUIDT_INIT(5);
	commit_creds(c);
	snprintf(shown, sizeof(shown), "%pK", static_cast<void *>(&object));
	KT_EXPECT_STREQ(shown, "0000000000000000");

	// Nor without the capability.
	become_user(__kt, 1000);
	snprintf(shown, sizeof(shown), "%pK", static_cast<void *>(&object));
	KT_EXPECT_STREQ(shown, "0000000000000000");

	// Level 0 shows it to anyone.
	kptr_restrict = 0;
	snprintf(shown, sizeof(shown), "%pK", static_cast<void *>(&object));
	KT_EXPECT_STREQ(shown, expected);
	kptr_restrict = saved;
}

} // namespace

KTEST(cred, restricted_pointers_follow_real_credentials)
{
	run_in_thread(__kt, restricted_pointer_body);
}

namespace {

ssize_t write_uid_map(struct user_namespace *ns, const struct cred *opener, const char *text)
{
	loff_t pos = 0;
	return map_write_kernel(ns, opener, text, strlen(text), &pos, CAP_SETUID, &ns->uid_map,
				&ns->parent->uid_map);
}

ssize_t write_gid_map(struct user_namespace *ns, const struct cred *opener, const char *text)
{
	loff_t pos = 0;
	return map_write_kernel(ns, opener, text, strlen(text), &pos, CAP_SETGID, &ns->gid_map,
				&ns->parent->gid_map);
}

ssize_t write_setgroups(struct user_namespace *ns, const char *text)
{
	loff_t pos = 0;
	return proc_setgroups_write_kernel(ns, text, strlen(text), &pos);
}

void id_map_body(struct ktest *__kt)
{
	// An unprivileged user 1000 creates a namespace and maps itself.
	become_user(__kt, 1000);
	const struct cred *opener = current_cred();
	NewUserNs made;
	KT_ASSERT_EQ(made.error(), 0);
	struct cred *inside = made.cred();
	struct user_namespace *ns = inside->user_ns;

	// More than the one ID needs CAP_SETUID in the parent.
	KT_EXPECT_EQ(write_uid_map(ns, opener, "0 1000 2\n"), static_cast<ssize_t>(-EPERM));
	// Another user's ID is not the owner's to map.
	KT_EXPECT_EQ(write_uid_map(ns, opener, "0 1001 1\n"), static_cast<ssize_t>(-EPERM));
	KT_EXPECT_EQ(write_uid_map(ns, opener, "0 1000 x\n"), static_cast<ssize_t>(-EINVAL));
	KT_EXPECT_EQ(write_uid_map(ns, opener, "0 1000 1\n"), 9);
	KT_EXPECT_EQ(from_kuid(ns, KUIDT_INIT(1000)), 0u);
	KT_EXPECT_EQ(__kuid_val(make_kuid(ns, 0)), 1000u);
	KT_EXPECT_EQ(from_kuid_munged(ns, KUIDT_INIT(0)), 65534u);
	// A map is written once.
	KT_EXPECT_EQ(write_uid_map(ns, opener, "0 1000 1\n"), static_cast<ssize_t>(-EPERM));

	// The group map needs setgroups denied first.
	KT_EXPECT_EQ(write_gid_map(ns, opener, "0 1000 1"), static_cast<ssize_t>(-EPERM));
	KT_EXPECT_EQ(write_setgroups(ns, "maybe"), static_cast<ssize_t>(-EINVAL));
	KT_EXPECT_EQ(write_setgroups(ns, "deny\n"), 5);
	KT_EXPECT_EQ(write_setgroups(ns, "allow"), static_cast<ssize_t>(-EPERM));
	KT_EXPECT_EQ(write_gid_map(ns, opener, "0 1000 1"), 8);
	KT_EXPECT(!userns_may_setgroups(ns));
	KT_EXPECT_EQ(__kgid_val(make_kgid(ns, 0)), 1000u);

	// Offsets and sizes of the write.
	loff_t pos = 1;
	KT_EXPECT_EQ(map_write_kernel(ns, opener, "0 0 1", 5, &pos, -1, &ns->projid_map,
				      &ns->parent->projid_map),
		     static_cast<ssize_t>(-EINVAL));
	pos = 0;
	KT_EXPECT_EQ(map_write_kernel(ns, opener, "0 0 1", 4096, &pos, -1, &ns->projid_map,
				      &ns->parent->projid_map),
		     static_cast<ssize_t>(-EINVAL));
	// Project IDs need no capability.
	KT_EXPECT_EQ(map_write_kernel(ns, opener, "0 5000 100\n", 11, &pos, -1, &ns->projid_map,
				      &ns->parent->projid_map),
		     11);
	KT_EXPECT_EQ(pos, 11);
	KT_EXPECT_EQ(from_kprojid(ns, KPROJIDT_INIT(5099)), 99u);
}

KTEST(cred, id_map_writes)
{
	run_in_thread(__kt, id_map_body);
}

void privileged_map_body(struct ktest *__kt)
{
	// With CAP_SETUID in the parent, five extents of a range.
	NewUserNs made;
	KT_ASSERT_EQ(made.error(), 0);
	struct cred *inside = made.cred();
	struct user_namespace *ns = inside->user_ns;
	const char *five = "0 100000 10\n10 200000 10\n20 300000 10\n30 400000 10\n40 500000 10\n";
	KT_EXPECT_EQ(write_uid_map(ns, current_cred(), five), static_cast<ssize_t>(strlen(five)));
	KT_EXPECT_EQ(ns->uid_map.nr_extents, 5u);
	KT_EXPECT_EQ(__kuid_val(make_kuid(ns, 45)), 500005u);
	// The initial namespace's maps cannot be written.
	loff_t pos = 0;
	KT_EXPECT_EQ(proc_uid_map_write(&init_user_ns, current_cred(), nullptr, 5, &pos),
		     static_cast<ssize_t>(-EPERM));
	// A nested namespace's lower IDs must lie inside the parent's map.
	struct cred *deeper = prepare_creds();
	KT_ASSERT(deeper);
	put_user_ns(deeper->user_ns);
	deeper->user_ns = get_user_ns(ns);
	deeper->euid = KUIDT_INIT(100000);
	deeper->egid = KGIDT_INIT(0);
	ns->gid_map.extent[0] = {0, 0, 1};
	ns->gid_map.nr_extents = 1;
	KT_ASSERT_EQ(create_user_ns(deeper), 0);
	struct user_namespace *inner = deeper->user_ns;
	KT_EXPECT_EQ(write_uid_map(inner, current_cred(), "0 5 5"), 5);
	KT_EXPECT_EQ(__kuid_val(make_kuid(inner, 3)), 100008u);
	put_cred(deeper);
}

KTEST(cred, privileged_id_map_writes)
{
	run_in_thread(__kt, privileged_map_body);
}

} // namespace
