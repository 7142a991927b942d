// The file-system context: copies, umask, and the redirection of tasks
// whose root or working directory is an old root.
#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs_struct.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/sched.h>

namespace {

long kmkdir(const char *name)
{
	unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	long r = sys_mkdir(name, 0755);
	set_fs(old);
	return r;
}

long krmdir(const char *name)
{
	unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	long r = sys_rmdir(name);
	set_fs(old);
	return r;
}

struct redirect_result {
	int unshared;
	bool moved, sub_kept, umask_old_ok, umask_masked;
	struct completion done;
};

int redirect_thread(void *arg)
{
	auto *r = static_cast<struct redirect_result *>(arg);
	struct path x, y, sub, pwd;
	r->unshared = unshare_fs_struct();
	if (r->unshared == 0 && kern_path("/ktfs_x", 0, &x) == 0) {
		if (kern_path("/ktfs_y", 0, &y) == 0) {
			if (kern_path("/ktfs_x/sub", 0, &sub) == 0) {
				set_fs_pwd(current->fs, &x);
				chroot_fs_refs(&x, &y);
				get_fs_pwd(current->fs, &pwd);
				r->moved = path_equal(&pwd, &y);
				path_put(&pwd);

				set_fs_pwd(current->fs, &sub);
				chroot_fs_refs(&x, &y);
				get_fs_pwd(current->fs, &pwd);
				r->sub_kept = path_equal(&pwd, &sub);
				path_put(&pwd);
				path_put(&sub);
			}
			path_put(&y);
		}
		path_put(&x);
	}
	// umask is private to this copy: the old value back, only 0777 kept.
	long old = sys_umask(0);
	r->umask_old_ok = old == current->fs->umask || old == 022;
	sys_umask(07777);
	r->umask_masked = sys_umask(022) == 0777;
	complete(&r->done);
	do_exit(0);
}

} // namespace

KTEST(fs_struct, a_copy_holds_the_same_places_and_mask)
{
	struct fs_struct *fs = current->fs;
	struct fs_struct *copy = copy_fs_struct(fs);
	KT_ASSERT(copy);
	KT_EXPECT_EQ(copy->users, 1);
	KT_EXPECT_EQ(copy->in_exec, 0);
	KT_EXPECT_EQ(copy->umask, fs->umask);
	KT_EXPECT(path_equal(&copy->root, &fs->root));
	KT_EXPECT(path_equal(&copy->pwd, &fs->pwd));
	free_fs_struct(copy);
	KT_EXPECT_EQ(init_fs.umask, 022);
}

KTEST(fs_struct, an_old_root_is_replaced_only_where_it_is_exact)
{
	KT_ASSERT_EQ(kmkdir("/ktfs_x"), 0L);
	KT_ASSERT_EQ(kmkdir("/ktfs_x/sub"), 0L);
	KT_ASSERT_EQ(kmkdir("/ktfs_y"), 0L);
	struct redirect_result r = {};
	init_completion(&r.done);
	struct task_struct *t = kthread_run(redirect_thread, &r, "ktest_fsredir");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&r.done);
	KT_EXPECT_EQ(r.unshared, 0);
	KT_EXPECT(r.moved);
	KT_EXPECT(r.sub_kept);
	KT_EXPECT(r.umask_old_ok);
	KT_EXPECT(r.umask_masked);
	KT_EXPECT_EQ(krmdir("/ktfs_x/sub"), 0L);
	KT_EXPECT_EQ(krmdir("/ktfs_x"), 0L);
	KT_EXPECT_EQ(krmdir("/ktfs_y"), 0L);
}

namespace {

struct share_result {
	struct fs_struct *ctx;
	int unshared, child_unshared;
	long child;
	bool child_shares, sees_child_chdir, keeps_pwd_after_unshare;
	int users_shared, users_after;
	struct completion chdir_done, go_unshare, unshare_done, done;
};

// Shares its parent's context: moves the working directory, then takes a
// private copy and moves again.
int share_child(void *arg)
{
	auto *r = static_cast<struct share_result *>(arg);
	struct path sub, other;
	r->child_shares = current->fs == r->ctx;
	if (kern_path("/ktfs_s/sub", 0, &sub) == 0) {
		set_fs_pwd(current->fs, &sub);
		path_put(&sub);
	}
	complete(&r->chdir_done);
	wait_for_completion(&r->go_unshare);
	r->child_unshared = unshare_fs_struct();
	if (kern_path("/ktfs_s/other", 0, &other) == 0) {
		set_fs_pwd(current->fs, &other);
		path_put(&other);
	}
	complete(&r->unshare_done);
	do_exit(0);
}

int share_parent(void *arg)
{
	auto *r = static_cast<struct share_result *>(arg);
	r->unshared = unshare_fs_struct();
	r->ctx = current->fs;
	r->child = r->unshared ? -1 : kernel_thread(share_child, r, CLONE_FS);
	if (r->child > 0) {
		wait_for_completion(&r->chdir_done);
		r->users_shared = r->ctx->users;
		struct path sub, pwd;
		if (kern_path("/ktfs_s/sub", 0, &sub) == 0) {
			get_fs_pwd(current->fs, &pwd);
			r->sees_child_chdir = path_equal(&pwd, &sub);
			path_put(&pwd);
			complete(&r->go_unshare);
			wait_for_completion(&r->unshare_done);
			r->users_after = r->ctx->users;
			get_fs_pwd(current->fs, &pwd);
			r->keeps_pwd_after_unshare = path_equal(&pwd, &sub);
			path_put(&pwd);
			path_put(&sub);
		} else {
			complete(&r->go_unshare);
			wait_for_completion(&r->unshare_done);
		}
	}
	complete(&r->done);
	do_exit(0);
}

struct umask_result {
	bool on_init_fs;
	int umask;
	struct completion done;
};

int umask_thread(void *arg)
{
	auto *r = static_cast<struct umask_result *>(arg);
	r->on_init_fs = current->fs == &init_fs;
	r->umask = current_umask();
	complete(&r->done);
	do_exit(0);
}

} // namespace

KTEST(fs_struct, a_shared_context_sees_chdir_until_unshared)
{
	KT_ASSERT_EQ(kmkdir("/ktfs_s"), 0L);
	KT_ASSERT_EQ(kmkdir("/ktfs_s/sub"), 0L);
	KT_ASSERT_EQ(kmkdir("/ktfs_s/other"), 0L);
	struct share_result r = {};
	init_completion(&r.chdir_done);
	init_completion(&r.go_unshare);
	init_completion(&r.unshare_done);
	init_completion(&r.done);
	struct task_struct *t = kthread_run(share_parent, &r, "ktest_fsshare");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&r.done);
	KT_EXPECT_EQ(r.unshared, 0);
	KT_EXPECT(r.child > 0);
	KT_EXPECT(r.child_shares);
	KT_EXPECT_EQ(r.users_shared, 2);
	KT_EXPECT(r.sees_child_chdir);
	KT_EXPECT_EQ(r.child_unshared, 0);
	KT_EXPECT_EQ(r.users_after, 1);
	KT_EXPECT(r.keeps_pwd_after_unshare);
	KT_EXPECT_EQ(krmdir("/ktfs_s/other"), 0L);
	KT_EXPECT_EQ(krmdir("/ktfs_s/sub"), 0L);
	KT_EXPECT_EQ(krmdir("/ktfs_s"), 0L);
}

KTEST(fs_struct, a_task_on_the_initial_context_has_umask_0022)
{
	struct umask_result r = {};
	init_completion(&r.done);
	struct task_struct *t = kthread_run(umask_thread, &r, "ktest_fsumask");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&r.done);
	KT_ASSERT(r.on_init_fs);
	KT_EXPECT_EQ(r.umask, 022);
}
