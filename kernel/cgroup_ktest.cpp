// Control-group membership seen from inside: tasks that ran before the
// first mount are listed after it and exiting ones are not; tasks in the
// same groups share one css_set, a move makes a new one and exits give
// the references back; a controller refusing a move is the last one
// asked, and only the ones asked before it hear the cancellation, and a
// refusal with -EAGAIN reaches the writer instead of being retried; a
// directory's or file's node locks its cgroup while it is online and
// gives nothing, holding nothing, once it is removed or released.
//
// Each case mounts a named hierarchy of its own on a directory of the
// start-up root and drives it through its files, as user space would.
// On the default hierarchy: a css is found by its ID, the controller lists
// read without waiting for cgroup_mutex, and a controller whose files
// cannot all be made leaves none behind in the child it failed in.
//
// The first case must see the machine before any hierarchy was mounted,
// so it runs only when named, in a boot of its own
// (boot.ktest_cgroup_first_mount).
#include <uapi/varno/fcntl.h>
#include <uapi/varno/wait.h>
#include <varno/cgroup.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_files.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/syscalls.h>

#include "cgroup_internal.h"
#include "exit.h"

namespace {



long move_task(const char *tasks_file, pid_t pid)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", pid);
	return ktest_write_text(tasks_file, text);
}

// Whether the PID list of a "tasks" file holds pid: 1 or 0, or the error
// of reading it.
int tasks_list(const char *path, pid_t pid)
{
	constexpr size_t size = 16384;
	char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0) {
		kfree(buf);
		return static_cast<int>(fd);
	}
	size_t len = 0;
	long n;
	while (len < size - 1 && (n = sys_read(static_cast<unsigned int>(fd), buf + len, size - 1 - len)) > 0)
		len += static_cast<size_t>(n);
	sys_close(static_cast<unsigned int>(fd));
	buf[len] = '\0';
	int found = 0;
	char *cursor = buf;
	char *line;
	while ((line = strsep(&cursor, "\n"))) {
		int value;
		if (*line && !kstrtoint(line, 10, &value) && value == pid)
			found = 1;
	}
	kfree(buf);
	return found;
}

struct css_set *css_set_of(struct task_struct *t)
{
	RcuReadGuard guard;
	return rcu_dereference(t->cgroups);
}

int sleep_until_stopped(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

// A kernel thread asleep until the test stops it; the test keeps a
// reference so that it can look at the task after its exit.
struct Sleeper {
	struct task_struct *task = nullptr;

	bool start(const char *name)
	{
		struct task_struct *t = kthread_run(sleep_until_stopped, nullptr, "%s", name);
		if (IS_ERR(t))
			return false;
		get_task_struct(t);
		task = t;
		return true;
	}
	void stop()
	{
		if (task) {
			kthread_stop(task);
			put_task_struct(task);
			task = nullptr;
		}
	}
	~Sleeper() { stop(); }
};

// A hierarchy mounted on a directory of the start-up root. The test
// makes and removes its child cgroups; unmounting lets the hierarchy go.
struct Hierarchy {
	// Mount options passed as they are.
	struct Options {
		const char *text;
	};

	char dir[48];
	long mounted = -1;

	Hierarchy(const char *name, Options options) { mount(name, options.text); }
	// A hierarchy called `name` with `controllers` ("" for none).
	Hierarchy(const char *name, const char *controllers)
	{
		char options[128];
		snprintf(options, sizeof(options), "%s%sname=%s", controllers, *controllers ? "," : "none,", name);
		mount(name, options);
	}
	// Path of a file in the hierarchy; one buffer, overwritten by the next
	// call.
	const char *path(const char *name)
	{
		snprintf(path_, sizeof(path_), "%s/%s", dir, name);
		return path_;
	}
	bool exists(const char *name)
	{
		struct path p;
		if (kern_path(path(name), 0, &p))
			return false;
		path_put(&p);
		return true;
	}
	long unmount()
	{
		// A kernel thread's closed files are released by a work item:
		// they hold the mount until then.
		flush_delayed_fput();
		long ret = mounted == 0 ? sys_umount(dir, 0) : 0;
		if (ret == 0)
			mounted = -1;
		sys_rmdir(dir);
		return ret;
	}
	~Hierarchy() { unmount(); }

private:
	void mount(const char *name, const char *options)
	{
		snprintf(dir, sizeof(dir), "/ktest_cgroup_%s", name);
		if (sys_mkdir(dir, 0755) == 0)
			mounted = sys_mount(const_cast<char *>("cgroup"), dir, const_cast<char *>("cgroup"), 0,
					    const_cast<char *>(options));
	}

	char path_[96];
};

int exit_at_once(void *)
{
	do_exit(0);
}

} // namespace

KTEST_MANUAL(cgroup, tasks_running_before_the_first_mount_are_listed_and_exiting_ones_are_not)
{
	if (cgroup_task_links_enabled())
		KT_SKIP("a hierarchy was mounted before this case ran");
	KtestPrivateFiles files;
	Sleeper sleeper;
	KT_ASSERT(sleeper.start("ktest_cg_before"));
	// A child left unreaped: it has exited and is still on the task list.
	long zombie_pid = kernel_thread(exit_at_once, nullptr, 0);
	KT_ASSERT(zombie_pid > 0);
	struct task_struct *zombie;
	{
		RcuReadGuard guard;
		zombie = find_task_by_pid_ns(static_cast<int>(zombie_pid), &init_pid_ns);
		if (zombie)
			get_task_struct(zombie);
	}
	KT_ASSERT(zombie);
	ktest_wait_until([&] { return __atomic_load_n(&zombie->exit_state, __ATOMIC_ACQUIRE) != 0; });

	{
		Hierarchy h("first", "");
		KT_EXPECT_EQ(h.mounted, 0L);
		KT_EXPECT(cgroup_task_links_enabled());
		KT_EXPECT_EQ(tasks_list(h.path("tasks"), current->pid), 1);
		KT_EXPECT_EQ(tasks_list(h.path("tasks"), sleeper.task->pid), 1);
		KT_EXPECT_EQ(tasks_list(h.path("tasks"), static_cast<pid_t>(zombie_pid)), 0);
		KT_EXPECT(list_empty(&zombie->cg_list));
		KT_EXPECT_EQ(h.unmount(), 0L);
	}
	int status;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(zombie_pid), &status, __WALL, nullptr), zombie_pid);
	put_task_struct(zombie);
}

KTEST(cgroup, tasks_in_the_same_groups_share_one_css_set_until_a_move_or_an_exit)
{
	KtestPrivateFiles files;
	Hierarchy h("share", "");
	KT_ASSERT_EQ(h.mounted, 0L);
	KT_ASSERT_EQ(sys_mkdir(h.path("a"), 0755), 0L);
	KT_ASSERT_EQ(sys_mkdir(h.path("b"), 0755), 0L);
	Sleeper one, two;
	KT_ASSERT(one.start("ktest_cg_one"));
	KT_ASSERT(two.start("ktest_cg_two"));
	int base = cgroup_css_set_count();

	KT_EXPECT(move_task(h.path("a/tasks"), one.task->pid) > 0);
	KT_EXPECT_EQ(cgroup_css_set_count(), base + 1);
	KT_EXPECT(move_task(h.path("a/tasks"), two.task->pid) > 0);
	// The second task finds the first one's css_set.
	KT_EXPECT_EQ(cgroup_css_set_count(), base + 1);
	struct css_set *shared = css_set_of(one.task);
	KT_ASSERT(css_set_of(two.task) == shared);
	KT_EXPECT_EQ(atomic_read(&shared->refcount), 2);

	KT_EXPECT(move_task(h.path("b/tasks"), two.task->pid) > 0);
	KT_EXPECT_EQ(cgroup_css_set_count(), base + 2);
	KT_EXPECT(css_set_of(two.task) != shared);
	KT_EXPECT(css_set_of(one.task) == shared);
	KT_EXPECT_EQ(atomic_read(&shared->refcount), 1);
	KT_EXPECT_EQ(atomic_read(&css_set_of(two.task)->refcount), 1);

	// Back again: the css_set of b had its last task and is gone.
	KT_EXPECT(move_task(h.path("a/tasks"), two.task->pid) > 0);
	KT_EXPECT_EQ(cgroup_css_set_count(), base + 1);
	KT_ASSERT(css_set_of(two.task) == shared);
	KT_EXPECT_EQ(atomic_read(&shared->refcount), 2);

	// Each exit gives its reference back.
	struct task_struct *first = one.task;
	get_task_struct(first);
	one.stop();
	ktest_wait_until([&] { return atomic_read(&shared->refcount) == 1; });
	KT_EXPECT(css_set_of(first) == &init_css_set);
	KT_EXPECT(list_empty(&first->cg_list));
	put_task_struct(first);
	KT_EXPECT_EQ(tasks_list(h.path("a/tasks"), two.task->pid), 1);
	two.stop();
	KT_EXPECT(ktest_wait_bounded([&] { return cgroup_css_set_count() == base; }));
	KT_EXPECT_EQ(sys_rmdir(h.path("a")), 0L);
	KT_EXPECT_EQ(sys_rmdir(h.path("b")), 0L);
	KT_EXPECT_EQ(h.unmount(), 0L);
}

namespace {

constexpr int LENT = 3;

// What the three lent controllers were asked, in order: "c1" for the
// first one's can_attach, "x1" for its cancel_attach, "a1" for its attach.
struct AttachLog {
	int ssid[LENT];
	int refusing; // 1 to 3, 0 for none
	struct task_struct *mover;
	bool saw_mover;
	char calls[64];
} attach_log;

int position_of(struct cgroup_subsys_state *css)
{
	for (int i = 0; i < LENT; i++)
		if (attach_log.ssid[i] == css->ss->id)
			return i + 1;
	return 0;
}

void note(char what, struct cgroup_subsys_state *css)
{
	char entry[3] = {what, static_cast<char>('0' + position_of(css)), '\0'};
	strlcat(attach_log.calls, entry, sizeof(attach_log.calls));
}

constexpr int REFUSAL = -ENOSPC;

int test_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	note('c', css);
	if (cgroup_taskset_first(tset) == attach_log.mover && !cgroup_taskset_next(tset))
		attach_log.saw_mover = true;
	return position_of(css) == attach_log.refusing ? REFUSAL : 0;
}

void test_cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *)
{
	note('x', css);
}

void test_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *)
{
	note('a', css);
}

// A controller asked in a move, the first from ID `from` on: a stand-in
// of the table when it is unbuilt, else a built controller on no mounted
// hierarchy that has no can_attach or cancel_attach of its own, which
// lends those hooks (and attach, when it has none either) until the case
// is over. attach_lent says whether the lent attach is the one called.
struct AttachHooks {
	struct cgroup_subsys *ss = nullptr;
	bool borrowed = false;
	bool attach_lent = false;

	AttachHooks(const struct cgroup_subsys &ops, int from)
	{
		for (int i = from; i < CGROUP_SUBSYS_COUNT && !ss; i++) {
			ss = cgroup_lend_unbuilt_subsys(i, &ops);
			if (ss) {
				attach_lent = ops.attach != nullptr;
				return;
			}
			MutexGuard guard(cgroup_mutex);
			struct cgroup_subsys *c = cgroup_subsys[i];
			if (c->disabled || c->can_attach || c->cancel_attach || c->root != &cgrp_dfl_root)
				continue;
			c->can_attach = ops.can_attach;
			c->cancel_attach = ops.cancel_attach;
			if (!c->attach && ops.attach) {
				c->attach = ops.attach;
				attach_lent = true;
			}
			ss = c;
			borrowed = true;
		}
	}
	AttachHooks(const AttachHooks &) = delete;
	AttachHooks &operator=(const AttachHooks &) = delete;

	// Once the case's hierarchy is gone and the controller is back on the
	// default hierarchy.
	bool give_back()
	{
		if (!ss)
			return true;
		if (!borrowed) {
			if (!cgroup_return_unbuilt_subsys(ss->id))
				return false;
			ss = nullptr;
			return true;
		}
		MutexGuard guard(cgroup_mutex);
		if (ss->root != &cgrp_dfl_root)
			return false;
		ss->can_attach = nullptr;
		ss->cancel_attach = nullptr;
		if (attach_lent)
			ss->attach = nullptr;
		ss = nullptr;
		return true;
	}
	// A case that skipped mounted nothing with the controller; one whose
	// hierarchy is still mounted leaves the hooks lent with it.
	~AttachHooks() { give_back(); }
};

} // namespace

KTEST(cgroup, a_controller_refusing_a_move_cancels_only_the_controllers_asked_before_it)
{
	KtestPrivateFiles files;
	struct cgroup_subsys ops = {};
	ops.can_attach = test_can_attach;
	ops.cancel_attach = test_cancel_attach;
	ops.attach = test_attach;
	AttachHooks first(ops, 0);
	AttachHooks second(ops, first.ss ? first.ss->id + 1 : CGROUP_SUBSYS_COUNT);
	AttachHooks third(ops, second.ss ? second.ss->id + 1 : CGROUP_SUBSYS_COUNT);
	AttachHooks *hooks[LENT] = {&first, &second, &third};
	char controllers[64] = "";
	for (int i = 0; i < LENT; i++) {
		if (!hooks[i]->ss)
			KT_SKIP("fewer than three controllers can lend their attach hooks");
		attach_log.ssid[i] = hooks[i]->ss->id;
		if (controllers[0])
			strlcat(controllers, ",", sizeof(controllers));
		strlcat(controllers, hooks[i]->ss->name, sizeof(controllers));
	}
	// A borrowed controller's own attach is not logged.
	char moved_calls[32] = "c1c2c3";
	for (int i = 0; i < LENT; i++) {
		if (hooks[i]->attach_lent) {
			char entry[3] = {'a', static_cast<char>('1' + i), '\0'};
			strlcat(moved_calls, entry, sizeof(moved_calls));
		}
	}

	static const struct {
		int refusing;
		const char *calls;
	} cases[] = {
		{3, "c1c2c3x1x2"},
		{2, "c1c2x1"},
		{1, "c1"},
		// The last case moves the task.
		{0, nullptr},
	};
	bool unmounted = false, dst_removed = false;
	{
		Hierarchy h("attach", controllers);
		KT_EXPECT_EQ(h.mounted, 0L);
		if (h.mounted != 0)
			dst_removed = true; // nothing was made
		else if (sys_mkdir(h.path("dst"), 0755) == 0) {
			Sleeper mover;
			KT_EXPECT(mover.start("ktest_cg_mover"));
			if (mover.task) {
				attach_log.mover = mover.task;
				int base = cgroup_css_set_count();
				struct css_set *before = css_set_of(mover.task);
				for (const auto &c : cases) {
					attach_log.refusing = c.refusing;
					attach_log.saw_mover = false;
					attach_log.calls[0] = '\0';
					long ret = move_task(h.path("dst/tasks"), mover.task->pid);
					KT_EXPECT_STREQ(attach_log.calls, c.calls ? c.calls : moved_calls);
					KT_EXPECT(attach_log.saw_mover);
					KT_EXPECT_EQ(tasks_list(h.path("dst/tasks"), mover.task->pid), c.refusing ? 0 : 1);
					if (c.refusing) {
						KT_EXPECT_EQ(ret, static_cast<long>(REFUSAL));
						KT_EXPECT(css_set_of(mover.task) == before);
					} else {
						KT_EXPECT(ret > 0);
						KT_EXPECT(css_set_of(mover.task) != before);
					}
				}
				mover.stop();
				KT_EXPECT(ktest_wait_bounded([&] { return cgroup_css_set_count() == base; }));
			}
			dst_removed = sys_rmdir(h.path("dst")) == 0;
			KT_EXPECT(dst_removed);
		}
		unmounted = h.unmount() == 0 && dst_removed;
		KT_EXPECT(unmounted);
	}
	// The hierarchy goes away after its last reference, from a work item:
	// the controllers are back on the default hierarchy then. A hierarchy
	// still mounted keeps them.
	for (int i = 0; i < LENT && unmounted; i++)
		ktest_wait_until([&] { return hooks[i]->give_back(); });
}

namespace {

// A controller that refuses its first move with -EAGAIN and takes the
// ones after it: a writer that retried on the refusal would move the task.
int again_refusals;

int refuse_once_with_eagain(struct cgroup_subsys_state *css, struct cgroup_taskset *)
{
	note('c', css);
	return again_refusals-- > 0 ? -EAGAIN : 0;
}

} // namespace

KTEST(cgroup, a_controller_refusing_with_eagain_is_reported_not_retried)
{
	KtestPrivateFiles files;
	struct cgroup_subsys ops = {};
	ops.can_attach = refuse_once_with_eagain;
	ops.cancel_attach = test_cancel_attach;
	AttachHooks hooks(ops, 0);
	struct cgroup_subsys *ss = hooks.ss;
	if (!ss)
		KT_SKIP("no controller can lend its attach hooks");
	attach_log.ssid[0] = ss->id;
	attach_log.ssid[1] = attach_log.ssid[2] = -1;

	bool unmounted = false, dst_removed = false;
	{
		Hierarchy h("again", ss->name);
		KT_EXPECT_EQ(h.mounted, 0L);
		if (h.mounted != 0)
			dst_removed = true;
		else if (sys_mkdir(h.path("dst"), 0755) == 0) {
			Sleeper mover;
			KT_EXPECT(mover.start("ktest_cg_again"));
			if (mover.task) {
				int base = cgroup_css_set_count();
				struct css_set *before = css_set_of(mover.task);
				// Both files: "cgroup.procs" restarts its lookup only when
				// the leader changed, never on the migration's own result.
				static const char *const files_to_write[] = {"dst/cgroup.procs", "dst/tasks"};
				for (const char *file : files_to_write) {
					again_refusals = 1;
					attach_log.calls[0] = '\0';
					KT_EXPECT_EQ(move_task(h.path(file), mover.task->pid), static_cast<long>(-EAGAIN));
					KT_EXPECT_STREQ(attach_log.calls, "c1");
					KT_EXPECT(css_set_of(mover.task) == before);
				}
				// Taken now; a move into the cgroup the task is already in
				// asks no controller.
				again_refusals = 0;
				const char *const moves[][2] = {{"dst/tasks", "c1"}, {"dst/tasks", ""}};
				for (const auto &m : moves) {
					attach_log.calls[0] = '\0';
					KT_EXPECT(move_task(h.path(m[0]), mover.task->pid) > 0);
					KT_EXPECT_STREQ(attach_log.calls, m[1]);
					KT_EXPECT(css_set_of(mover.task) != before);
				}
				KT_EXPECT_EQ(tasks_list(h.path("dst/tasks"), mover.task->pid), 1);
				mover.stop();
				KT_EXPECT(ktest_wait_bounded([&] { return cgroup_css_set_count() == base; }));
			}
			dst_removed = sys_rmdir(h.path("dst")) == 0;
			KT_EXPECT(dst_removed);
		}
		unmounted = h.unmount() == 0 && dst_removed;
		KT_EXPECT(unmounted);
	}
	// A hierarchy still mounted keeps the controller, and the hooks with it.
	if (unmounted)
		ktest_wait_until([&] { return hooks.give_back(); });
}

namespace {

// The kernfs node behind a path, with a node reference of its own.
struct kernfs_node *node_of(const char *name)
{
	struct path path;
	if (kern_path(name, 0, &path))
		return nullptr;
	auto *kn = static_cast<struct kernfs_node *>(path.dentry->d_fsdata);
	kernfs_get(kn);
	path_put(&path);
	return kn;
}

} // namespace

KTEST(cgroup, a_node_locks_its_cgroup_live_only_while_the_cgroup_is_online)
{
	KtestPrivateFiles files;
	Hierarchy h("live", "");
	KT_ASSERT_EQ(h.mounted, 0L);
	KT_ASSERT_EQ(sys_mkdir(h.path("c"), 0755), 0L);
	struct kernfs_node *dir = node_of(h.path("c"));
	struct kernfs_node *file = node_of(h.path("c/tasks"));
	KT_ASSERT(dir && file);

	struct cgroup *cgrp = cgroup_kn_lock_live(dir);
	KT_EXPECT(cgrp && cgrp->kn == dir);
	if (cgrp)
		cgroup_kn_unlock(dir);
	// A file's node stands for its directory's cgroup.
	struct cgroup *of_file = cgroup_kn_lock_live(file);
	KT_EXPECT(of_file == cgrp);
	if (of_file)
		cgroup_kn_unlock(file);

	KT_EXPECT_EQ(sys_rmdir(h.path("c")), 0L);
	// Dead but not yet released: still nothing to lock, nothing held
	// (the mkdir below would wait for cgroup_mutex forever otherwise).
	KT_EXPECT(!cgroup_kn_lock_live(dir));
	KT_EXPECT_EQ(sys_mkdir(h.path("d"), 0755), 0L);
	KT_EXPECT_EQ(sys_rmdir(h.path("d")), 0L);
	// Released: the node no longer names a cgroup.
	ktest_wait_until([&] { return rcu_access_pointer(dir->priv) == nullptr; });
	KT_EXPECT(!cgroup_kn_lock_live(dir));
	KT_EXPECT(!cgroup_kn_lock_live(file));
	// A removed cgroup is removed once: rmdir again is 0.
	KT_EXPECT_EQ(cgroup_rmdir(dir), 0);
	kernfs_put(file);
	kernfs_put(dir);
	KT_EXPECT_EQ(h.unmount(), 0L);
}

namespace {

// The default hierarchy, mounted on a directory of the start-up root. Its
// controllers are those no other hierarchy holds: the case waits until
// `ss` is back on it from a hierarchy an earlier case let go.
struct DefaultHierarchy : Hierarchy {
	explicit DefaultHierarchy(struct cgroup_subsys *ss) : Hierarchy("dfl", options_once_free(ss)) {}

private:
	static Options options_once_free(struct cgroup_subsys *ss)
	{
		ktest_wait_until([&] {
			MutexGuard guard(cgroup_mutex);
			return ss->root == &cgrp_dfl_root;
		});
		return {"__DEVEL__sane_behavior"};
	}
};

// The default hierarchy with the freezer, in a view of the files of the
// test's own, and one child "a" in it: made is 0 once a is there.
struct FreezerChild {
	KtestPrivateFiles files;
	DefaultHierarchy h{&freezer_cgrp_subsys};
	long made = h.mounted ? h.mounted : sys_mkdir(h.path("a"), 0755);
};

// The cgroup of a directory, by its node's pointer; valid while the
// directory is there.
struct cgroup *cgroup_of(const char *dir)
{
	struct kernfs_node *kn = node_of(dir);
	if (!kn)
		return nullptr;
	auto *cgrp = static_cast<struct cgroup *>(rcu_access_pointer(kn->priv));
	kernfs_put(kn);
	return cgrp;
}

} // namespace

KTEST(cgroup, a_css_is_found_by_its_id_until_it_is_gone)
{
	// Every controller's root css has ID 1.
	{
		RcuReadGuard rcu;
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
			KT_EXPECT(css_from_id(1, cgroup_subsys[i]) == init_css_set.subsys[i]);
		KT_EXPECT(css_from_id(0, &freezer_cgrp_subsys) == nullptr);
		KT_EXPECT(css_from_id(1 << 20, &freezer_cgrp_subsys) == nullptr);
	}
	FreezerChild child;
	KT_ASSERT_EQ(child.made, 0L);
	DefaultHierarchy &h = child.h;
	KT_ASSERT(ktest_write_text(h.path("cgroup.subtree_control"), "+freezer") > 0);
	struct cgroup *a = cgroup_of(h.path("a"));
	KT_ASSERT(a);
	int id;
	{
		RcuReadGuard rcu;
		struct cgroup_subsys_state *css = cgroup_css(a, &freezer_cgrp_subsys);
		KT_ASSERT(css);
		id = css->id;
		KT_EXPECT(id >= 2);
		KT_EXPECT(css_from_id(id, &freezer_cgrp_subsys) == css);
	}
	KT_EXPECT(ktest_write_text(h.path("cgroup.subtree_control"), "-freezer") > 0);
	// Released after it went offline: its ID names nothing.
	ktest_wait_until([&] {
		RcuReadGuard rcu;
		return css_from_id(id, &freezer_cgrp_subsys) == nullptr;
	});
	KT_EXPECT_EQ(sys_rmdir(h.path("a")), 0L);
}

namespace {

// A reader of the two controller lists of one cgroup, in a thread of its
// own; it waits to be stopped after reading.
struct ListReader {
	char paths[2][96];
	long lengths[2];
	int done;
};

int read_lists(void *arg)
{
	auto *r = static_cast<ListReader *>(arg);
	for (int i = 0; i < 2; i++) {
		char buf[128];
		r->lengths[i] = ktest_read_file(r->paths[i], buf, sizeof(buf));
	}
	__atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

// Whether a task sleeps on a mutex's wait list.
bool waits_for(struct mutex *lock, struct task_struct *task)
{
	SpinLockIrqSaveGuard guard(lock->wait_lock);
	struct mutex_waiter *waiter;
	list_for_each_entry(waiter, &lock->wait_list, list) {
		if (waiter->task == task)
			return true;
	}
	return false;
}

} // namespace

// A reader holds its file's active reference, and rmdir waits for it under
// cgroup_mutex: a reader that took the mutex too would deadlock with it.
KTEST(cgroup, the_controller_lists_read_without_waiting_for_cgroup_mutex)
{
	FreezerChild child;
	KT_ASSERT_EQ(child.made, 0L);
	DefaultHierarchy &h = child.h;
	ListReader reader = {};
	strlcpy(reader.paths[0], h.path("a/cgroup.controllers"), sizeof(reader.paths[0]));
	strlcpy(reader.paths[1], h.path("a/cgroup.subtree_control"), sizeof(reader.paths[1]));
	struct task_struct *task;
	bool read_under_the_mutex;
	{
		MutexGuard guard(cgroup_mutex);
		task = kthread_run(read_lists, &reader, "ktest_cg_lists");
		KT_ASSERT(!IS_ERR(task));
		get_task_struct(task);
		ktest_wait_until([&] { return __atomic_load_n(&reader.done, __ATOMIC_ACQUIRE) || waits_for(&cgroup_mutex, task); });
		read_under_the_mutex = __atomic_load_n(&reader.done, __ATOMIC_ACQUIRE);
	}
	ktest_wait_until([&] { return __atomic_load_n(&reader.done, __ATOMIC_ACQUIRE) != 0; });
	kthread_stop(task);
	put_task_struct(task);
	KT_EXPECT(read_under_the_mutex);
	KT_EXPECT(reader.lengths[0] >= 0);
	// A new cgroup enables nothing for its children: an empty file.
	KT_EXPECT_EQ(reader.lengths[1], 0L);
	KT_EXPECT_EQ(sys_rmdir(h.path("a")), 0L);
}

namespace {

u64 read_zero(struct cgroup_subsys_state *, struct cftype *)
{
	return 0;
}

// A second array of the freezer's files for children only, whose second
// file has the name of one the freezer has already: the first of the two
// is made, the second fails with -EEXIST.
constinit struct cftype clashing_files[] = {
	{.name = "ktest_first", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = read_zero},
	{.name = "state", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = read_zero},
	{},
};

// An array of the freezer's files for children only, with no name the
// freezer has already.
constinit struct cftype child_files[] = {
	{.name = "ktest_child", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = read_zero},
	{},
};

} // namespace

KTEST(cgroup, a_css_whose_files_fail_halfway_leaves_no_file_in_its_cgroup)
{
	FreezerChild child;
	KT_ASSERT_EQ(child.made, 0L);
	DefaultHierarchy &h = child.h;
	// Only the root has the freezer's css, where the array has no file.
	KT_ASSERT_EQ(cgroup_add_cftypes(&freezer_cgrp_subsys, clashing_files), 0);
	KT_EXPECT_EQ(ktest_write_text(h.path("cgroup.subtree_control"), "+freezer"), static_cast<long>(-EEXIST));
	KT_EXPECT(!h.exists("a/freezer.state"));
	KT_EXPECT(!h.exists("a/freezer.ktest_first"));
	char buf[64];
	KT_EXPECT_EQ(ktest_read_text(h.path("cgroup.subtree_control"), buf, sizeof(buf)), 0L);
	KT_EXPECT_EQ(cgroup_rm_cftypes(clashing_files), 0);
	// Nothing is left in the way of the controller's own files: a file
	// left behind, never activated, would be out of sight and still hold
	// its name.
	KT_EXPECT(ktest_write_text(h.path("cgroup.subtree_control"), "+freezer") > 0);
	KT_EXPECT(h.exists("a/freezer.state"));
	KT_EXPECT(ktest_write_text(h.path("cgroup.subtree_control"), "-freezer") > 0);
	KT_EXPECT(!h.exists("a/freezer.state"));
	KT_EXPECT_EQ(sys_rmdir(h.path("a")), 0L);
}

KTEST(cgroup, a_registration_that_clashes_removes_no_file_it_did_not_make)
{
	FreezerChild child;
	KT_ASSERT_EQ(child.made, 0L);
	DefaultHierarchy &h = child.h;
	KT_ASSERT(ktest_write_text(h.path("cgroup.subtree_control"), "+freezer") > 0);
	KT_ASSERT(h.exists("a/freezer.state"));
	// a has the freezer's css: the array's second file clashes there with
	// the freezer's own, which stays.
	KT_EXPECT_EQ(cgroup_add_cftypes(&freezer_cgrp_subsys, clashing_files), -EEXIST);
	KT_EXPECT(h.exists("a/freezer.state"));
	char buf[64];
	KT_EXPECT(ktest_read_text(h.path("a/freezer.state"), buf, sizeof(buf)) > 0);
	// Not registered: nothing to take back.
	KT_EXPECT_EQ(cgroup_rm_cftypes(clashing_files), -ENOENT);
	KT_EXPECT(ktest_write_text(h.path("cgroup.subtree_control"), "-freezer") > 0);
	KT_EXPECT_EQ(sys_rmdir(h.path("a")), 0L);
}

KTEST(cgroup, a_registration_makes_no_file_for_a_killed_css)
{
	FreezerChild child;
	KT_ASSERT_EQ(child.made, 0L);
	DefaultHierarchy &h = child.h;
	KT_ASSERT(ktest_write_text(h.path("cgroup.subtree_control"), "+freezer") > 0);
	struct cgroup *a = cgroup_of(h.path("a"));
	KT_ASSERT(a);
	struct cgroup_subsys_state *css;
	{
		MutexGuard guard(cgroup_mutex);
		css = cgroup_css(a, &freezer_cgrp_subsys);
		KT_ASSERT(css);
		css_get(css);
	}
	// The reference keeps the killed css on a's children list: the walk
	// of a registration still meets it.
	ScopeExit put_css([css] { css_put(css); });
	KT_ASSERT(ktest_write_text(h.path("cgroup.subtree_control"), "-freezer") > 0);
	KT_ASSERT_EQ(cgroup_add_cftypes(&freezer_cgrp_subsys, child_files), 0);
	KT_EXPECT(!h.exists("a/freezer.ktest_child"));
	KT_EXPECT_EQ(cgroup_rm_cftypes(child_files), 0);
	// Nothing was left behind to clash with the next enable's files.
	KT_EXPECT(ktest_write_text(h.path("cgroup.subtree_control"), "+freezer") > 0);
	KT_EXPECT(h.exists("a/freezer.state"));
	KT_EXPECT(ktest_write_text(h.path("cgroup.subtree_control"), "-freezer") > 0);
	KT_EXPECT_EQ(sys_rmdir(h.path("a")), 0L);
}

KTEST(cgroup, files_that_fail_to_populate_take_back_only_what_they_made)
{
	FreezerChild child;
	KT_ASSERT_EQ(child.made, 0L);
	DefaultHierarchy &h = child.h;
	KT_ASSERT(ktest_write_text(h.path("cgroup.subtree_control"), "+freezer") > 0);
	KT_ASSERT(h.exists("a/freezer.state"));
	struct cgroup *a = cgroup_of(h.path("a"));
	KT_ASSERT(a);
	{
		// a has the freezer's files already: the first one clashes, and
		// the files that were there before stay.
		MutexGuard guard(cgroup_mutex);
		KT_EXPECT_EQ(cgroup_populate_dir(a, 1U << freezer_cgrp_subsys.id), -EEXIST);
	}
	KT_EXPECT(h.exists("a/freezer.state"));
	char buf[64];
	KT_EXPECT(ktest_read_text(h.path("a/freezer.state"), buf, sizeof(buf)) > 0);
	KT_EXPECT(ktest_write_text(h.path("cgroup.subtree_control"), "-freezer") > 0);
	KT_EXPECT(!h.exists("a/freezer.state"));
	KT_EXPECT_EQ(sys_rmdir(h.path("a")), 0L);
}
