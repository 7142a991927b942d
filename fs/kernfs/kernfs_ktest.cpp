// The kernfs tree under its users: removal waits for a method inside and
// fails later calls, two methods removing their own node (one wins, the
// other waits for the end), poll after a notification, and the tree's
// refusals (adding under a dying directory or a file, renames, paths that
// do not fit).
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernfs.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include <uapi/varno/fcntl.h>

namespace {

// A private hierarchy mounted for one test, removed with it.
struct kernfs_root *mounted_root;

struct dentry *test_mount(struct file_system_type *fs_type, int flags, const char *, void *)
{
	return kernfs_mount(fs_type, flags, mounted_root, 0x6b746b66, nullptr);
}

struct file_system_type test_fs_type = {
	.name = "kernfs_ktest",
	.mount = test_mount,
	.kill_sb = kernfs_kill_sb,
};

class TestTree {
public:
	TestTree()
	{
		root_ = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
		if (IS_ERR(root_)) {
			root_ = nullptr;
			return;
		}
		mounted_root = root_;
		mnt_ = kern_mount(&test_fs_type);
		if (IS_ERR(mnt_))
			mnt_ = nullptr;
	}
	~TestTree()
	{
		if (mnt_)
			kern_unmount(mnt_);
		if (root_)
			kernfs_destroy_root(root_);
	}
	TestTree(const TestTree &) = delete;
	TestTree &operator=(const TestTree &) = delete;

	bool ready() const { return root_ && mnt_; }
	struct kernfs_node *top() const { return root_->kn; }
	struct file *open(const char *name, int flags) const
	{
		return file_open_root(mnt_->mnt_root, mnt_, name, flags);
	}

private:
	struct kernfs_root *root_ = nullptr;
	struct vfsmount *mnt_ = nullptr;
};

ssize_t read_kernel(struct file *file, char *buf, size_t count)
{
	KernelAddrLimitGuard kernel_buffers;
	loff_t pos = 0;
	return file->f_op->read(file, buf, count, &pos);
}

ssize_t write_kernel(struct file *file, const char *buf, size_t count)
{
	KernelAddrLimitGuard kernel_buffers;
	loff_t pos = 0;
	return file->f_op->write(file, buf, count, &pos);
}

// ---- Removal while a show is inside ----

struct blocking_show {
	struct completion inside, let_go, removed, read_done;
	bool remover_done;
	struct kernfs_node *kn;
	ssize_t read_result;
};
blocking_show *the_show;

int blocking_seq_show(struct seq_file *sf, void *)
{
	complete(&the_show->inside);
	wait_for_completion(&the_show->let_go);
	seq_puts(sf, "shown\n");
	return 0;
}

constinit const struct kernfs_ops blocking_ops = {.seq_show = blocking_seq_show};

int show_reader(void *arg)
{
	char buf[16];
	the_show->read_result = read_kernel(static_cast<struct file *>(arg), buf, sizeof(buf));
	complete(&the_show->read_done);
	return 0;
}

int show_remover(void *)
{
	kernfs_remove(the_show->kn);
	__atomic_store_n(&the_show->remover_done, true, __ATOMIC_RELEASE);
	complete(&the_show->removed);
	return 0;
}

} // namespace

KTEST(kernfs, removal_waits_for_a_show_inside)
{
	TestTree tree;
	KT_ASSERT(tree.ready());
	static blocking_show s;
	the_show = &s;
	init_completion(&s.inside);
	init_completion(&s.let_go);
	init_completion(&s.removed);
	init_completion(&s.read_done);
	s.remover_done = false;
	s.read_result = 0;
	s.kn = kernfs_create_file(tree.top(), "blocking", 0444, 4096, &blocking_ops, nullptr);
	KT_ASSERT(!IS_ERR(s.kn));
	struct file *file = tree.open("blocking", O_RDONLY);
	KT_ASSERT(!IS_ERR(file));

	struct task_struct *reader = kthread_run(show_reader, file, "ktest_kernfs_reader");
	KT_ASSERT(!IS_ERR(reader));
	wait_for_completion(&s.inside);
	struct task_struct *remover = kthread_run(show_remover, nullptr, "ktest_kernfs_remover");
	KT_ASSERT(!IS_ERR(remover));
	// However long the remover runs, it cannot finish while the show is
	// inside.
	for (int i = 0; i < 100; i++)
		yield();
	KT_EXPECT(!__atomic_load_n(&s.remover_done, __ATOMIC_ACQUIRE));
	complete(&s.let_go);
	wait_for_completion(&s.removed);
	// The removal may end as soon as the show has left, before the
	// reader has its result.
	wait_for_completion(&s.read_done);
	KT_EXPECT_EQ(s.read_result, 6);

	// The open file stays, but reaches its owner no more.
	char buf[16];
	KT_EXPECT_EQ(read_kernel(file, buf, sizeof(buf)), -ENODEV);
	KT_EXPECT_EQ(file->f_op->poll(file, nullptr), 0x14fu);
	fput(file);
	KT_EXPECT(IS_ERR(tree.open("blocking", O_RDONLY)));
}

// ---- Two methods removing their own node ----

namespace {

struct self_removal {
	struct kernfs_node *kn;
	atomic_t inside;
	wait_queue_head_t all_inside;
	atomic_t winners, losers;
	struct completion done[2];
};
self_removal *the_removal;

ssize_t self_removing_write(struct kernfs_open_file *of, char *, size_t bytes, loff_t)
{
	// Both writers are inside before either removes the node.
	atomic_inc(&the_removal->inside);
	wake_up_all(&the_removal->all_inside);
	wait_event(the_removal->all_inside, atomic_read(&the_removal->inside) == 2);
	if (kernfs_remove_self(of->kn))
		atomic_inc(&the_removal->winners);
	else
		atomic_inc(&the_removal->losers);
	return static_cast<ssize_t>(bytes);
}

constinit const struct kernfs_ops self_removing_ops = {.write = self_removing_write};

struct writer_arg {
	struct file *file;
	int index;
	ssize_t result;
};

int self_writer(void *arg)
{
	auto *w = static_cast<writer_arg *>(arg);
	w->result = write_kernel(w->file, "1", 1);
	complete(&the_removal->done[w->index]);
	return 0;
}

} // namespace

KTEST(kernfs, two_self_removers_one_wins_the_other_waits_for_the_end)
{
	TestTree tree;
	KT_ASSERT(tree.ready());
	static self_removal r;
	the_removal = &r;
	atomic_set(&r.inside, 0);
	atomic_set(&r.winners, 0);
	atomic_set(&r.losers, 0);
	init_waitqueue_head(&r.all_inside);
	init_completion(&r.done[0]);
	init_completion(&r.done[1]);
	r.kn = kernfs_create_file(tree.top(), "delete", 0200, 4096, &self_removing_ops, nullptr);
	KT_ASSERT(!IS_ERR(r.kn));
	kernfs_get(r.kn);
	// Two open files: each has its own mutex, so both writes run at once.
	struct file *files[2] = {tree.open("delete", O_WRONLY), tree.open("delete", O_WRONLY)};
	KT_ASSERT(!IS_ERR(files[0]) && !IS_ERR(files[1]));
	static writer_arg args[2];
	for (int i = 0; i < 2; i++) {
		args[i] = {files[i], i, 0};
		KT_ASSERT(!IS_ERR(kthread_run(self_writer, &args[i], "ktest_kernfs_self")));
	}
	wait_for_completion(&r.done[0]);
	wait_for_completion(&r.done[1]);
	KT_EXPECT_EQ(atomic_read(&r.winners), 1);
	KT_EXPECT_EQ(atomic_read(&r.losers), 1);
	KT_EXPECT_EQ(args[0].result, 1);
	KT_EXPECT_EQ(args[1].result, 1);
	// Removed, and no user left.
	KT_EXPECT(RB_EMPTY_NODE(&r.kn->rb));
	KT_EXPECT_EQ(atomic_read(&r.kn->active), KN_DEACTIVATED_BIAS);
	KT_EXPECT_EQ(write_kernel(files[0], "1", 1), -ENODEV);
	fput(files[0]);
	fput(files[1]);
	kernfs_put(r.kn);
}

// ---- Poll after a notification ----

namespace {

int value_seq_show(struct seq_file *sf, void *)
{
	seq_puts(sf, "value\n");
	return 0;
}

constinit const struct kernfs_ops value_ops = {.seq_show = value_seq_show};

// The events of an open file as poll reports them now.
unsigned int poll_now(struct file *file)
{
	return file->f_op->poll(file, nullptr);
}

} // namespace

KTEST(kernfs, poll_reports_a_change_after_notify)
{
	TestTree tree;
	KT_ASSERT(tree.ready());
	struct kernfs_node *kn = kernfs_create_file(tree.top(), "value", 0444, 4096, &value_ops, nullptr);
	KT_ASSERT(!IS_ERR(kn));
	struct file *file = tree.open("value", O_RDONLY);
	KT_ASSERT(!IS_ERR(file));
	// Changed until first read.
	KT_EXPECT_EQ(poll_now(file), 0x14fu);
	char buf[16];
	KT_EXPECT_EQ(read_kernel(file, buf, sizeof(buf)), 6);
	KT_EXPECT_EQ(poll_now(file), 0x145u);
	// Two notifications before the work runs count as one change.
	kernfs_notify(kn);
	kernfs_notify(kn);
	flush_scheduled_work();
	KT_EXPECT_EQ(poll_now(file), 0x14fu);
	KT_EXPECT_EQ(read_kernel(file, buf, sizeof(buf)), 6);
	KT_EXPECT_EQ(poll_now(file), 0x145u);
	// Another opener of the same node sees the same changes.
	struct file *other = tree.open("value", O_RDONLY);
	KT_ASSERT(!IS_ERR(other));
	KT_EXPECT_EQ(read_kernel(other, buf, sizeof(buf)), 6);
	kernfs_notify(kn);
	flush_scheduled_work();
	KT_EXPECT_EQ(poll_now(file), 0x14fu);
	KT_EXPECT_EQ(poll_now(other), 0x14fu);
	fput(other);
	fput(file);
}

// ---- The tree's refusals ----

KTEST(kernfs, adding_under_a_dying_directory_or_a_file_is_refused)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(!IS_ERR(root));
	struct kernfs_node *dir = kernfs_create_dir(root->kn, "dir", 0755, nullptr);
	KT_ASSERT(!IS_ERR(dir));
	struct kernfs_node *file = kernfs_create_file(root->kn, "file", 0444, 0, &value_ops, nullptr);
	KT_ASSERT(!IS_ERR(file));
	KT_EXPECT_EQ(PTR_ERR(kernfs_create_dir(file, "below", 0755, nullptr)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(kernfs_create_dir(root->kn, "dir", 0755, nullptr)), -EEXIST);
	kernfs_get(dir);
	kernfs_remove(dir);
	KT_EXPECT_EQ(PTR_ERR(kernfs_create_dir(dir, "late", 0755, nullptr)), -ENOENT);
	KT_EXPECT_EQ(kernfs_remove_by_name(root->kn, "dir"), -ENOENT);
	kernfs_put(dir);
	kernfs_destroy_root(root);
}

KTEST(kernfs, renames_and_paths)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(!IS_ERR(root));
	struct kernfs_node *a = kernfs_create_dir(root->kn, "a", 0755, nullptr);
	struct kernfs_node *b = kernfs_create_dir(root->kn, "b", 0755, nullptr);
	KT_ASSERT(!IS_ERR(a) && !IS_ERR(b));
	KT_EXPECT_EQ(kernfs_rename_ns(a, root->kn, "a", nullptr), 0);
	KT_EXPECT_EQ(kernfs_rename_ns(a, root->kn, "b", nullptr), -EEXIST);
	KT_EXPECT_EQ(kernfs_rename_ns(root->kn, root->kn, "x", nullptr), -EINVAL);
	KT_EXPECT_EQ(kernfs_rename_ns(a, b, "moved", nullptr), 0);
	char buf[64];
	KT_EXPECT_STREQ(kernfs_path(a, buf, sizeof(buf)), "/b/moved");
	KT_EXPECT_STREQ(kernfs_path(root->kn, buf, sizeof(buf)), "/");
	KT_EXPECT_EQ(kernfs_name(a, buf, 4), 5);
	KT_EXPECT_STREQ(buf, "mov");
	// Ten levels do not fit in 16 bytes: null and an empty string.
	struct kernfs_node *pos = b;
	for (int i = 0; i < 10; i++) {
		pos = kernfs_create_dir(pos, "level", 0755, nullptr);
		KT_ASSERT(!IS_ERR(pos));
	}
	char small[16];
	memset(small, 'x', sizeof(small));
	KT_EXPECT(kernfs_path(pos, small, sizeof(small)) == nullptr);
	KT_EXPECT_STREQ(small, "");
	struct kernfs_node *found = kernfs_find_and_get(b, "moved");
	KT_EXPECT(found == a);
	kernfs_put(found);
	kernfs_destroy_root(root);
}

// ---- Listing ----

namespace {

// A listing that takes at most `room` entries per call, as a small user
// buffer would.
struct small_listing {
	struct dir_context ctx; // first: the actor finds the record from it
	int room;
	char names[8][8];
	int count;
};

int take_one(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
	auto *l = reinterpret_cast<small_listing *>(ctx);
	if (l->room == 0 || l->count == 8 || len >= 8)
		return -EINVAL; // full
	l->room--;
	memcpy(l->names[l->count], name, static_cast<size_t>(len));
	l->names[l->count][len] = '\0';
	l->count++;
	return 0;
}

} // namespace

KTEST(kernfs, a_listing_resumes_between_names_of_equal_hash)
{
	TestTree tree;
	KT_ASSERT(tree.ready());
	struct kernfs_node *dir = kernfs_create_dir(tree.top(), "list", 0755, nullptr);
	KT_ASSERT(!IS_ERR(dir));
	// "al" and "ba" hash alike; "zz" does not.
	const char *const names[] = {"zz", "ba", "al"};
	struct kernfs_node *nodes[3];
	for (int i = 0; i < 3; i++) {
		nodes[i] = kernfs_create_file(dir, names[i], 0444, 0, &value_ops, nullptr);
		KT_ASSERT(!IS_ERR(nodes[i]));
	}
	KT_ASSERT_EQ(nodes[1]->hash, nodes[2]->hash);
	KT_EXPECT(nodes[0]->hash != nodes[1]->hash);

	struct file *file = tree.open("list", O_RDONLY | O_DIRECTORY);
	KT_ASSERT(!IS_ERR(file));
	static small_listing l;
	l = {};
	l.ctx.actor = take_one;
	for (int call = 0; call < 10 && l.ctx.pos != 0x7fffffff; call++) {
		l.room = 1;
		KT_EXPECT_EQ(file->f_op->iterate(file, &l.ctx), 0);
	}
	KT_ASSERT_EQ(l.count, 5);
	KT_EXPECT_STREQ(l.names[0], ".");
	KT_EXPECT_STREQ(l.names[1], "..");
	// Equal hashes in name order, each once; "zz" where its hash puts it.
	int al = -1, ba = -1, zz = -1;
	for (int i = 2; i < 5; i++) {
		if (!strcmp(l.names[i], "al"))
			al = i;
		else if (!strcmp(l.names[i], "ba"))
			ba = i;
		else if (!strcmp(l.names[i], "zz"))
			zz = i;
	}
	KT_EXPECT(al >= 2 && ba == al + 1);
	KT_EXPECT(zz >= 2);
	fput(file);
}
