// The kernfs tree under its users: removal waits for a method inside and
// fails later calls, removal order under running methods, two methods
// removing their own node (one wins, the other waits for the end), poll
// and file-system watchers after a notification, mappings that stop at
// removal, hierarchies created deactivated, and the tree's
// refusals (adding under a dying directory or a file, renames under a file
// or into a node's own subtree, paths that do not fit).
#include <asm/user_runner.h>
#include <uapi/varno/mman.h>
#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/kernfs.h>
#include <varno/kthread.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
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

// ---- Watchers hear a notification ----

namespace {

// What one watching group heard.
struct heard {
	int events;
	u32 last_mask;
};

int count_event(struct fsnotify_group *group, struct inode *, struct fsnotify_mark *, struct fsnotify_mark *,
		u32 mask, void *, int, const unsigned char *, u32)
{
	auto *h = static_cast<struct heard *>(group->private_data);
	h->events++;
	h->last_mask = mask;
	return 0;
}

void free_test_mark(struct fsnotify_mark *mark)
{
	kfree(mark);
}

constinit const struct fsnotify_ops counting_ops = {.handle_event = count_event};

// A group watching `inode` for `mask`, removed with the scope.
class Watch {
public:
	Watch(struct inode *inode, u32 mask)
	{
		group_ = fsnotify_alloc_group(&counting_ops);
		if (IS_ERR(group_)) {
			group_ = nullptr;
			return;
		}
		group_->private_data = &heard_;
		mark_ = static_cast<struct fsnotify_mark *>(kmalloc(sizeof(struct fsnotify_mark), GFP_KERNEL));
		if (!mark_)
			return;
		fsnotify_init_mark(mark_, free_test_mark);
		mark_->mask = mask;
		if (fsnotify_add_mark(mark_, group_, inode, nullptr, 0)) {
			fsnotify_put_mark(mark_);
			mark_ = nullptr;
		}
	}
	~Watch()
	{
		if (mark_) {
			fsnotify_destroy_mark(mark_, group_);
			fsnotify_put_mark(mark_);
		}
		if (group_)
			fsnotify_destroy_group(group_);
	}
	Watch(const Watch &) = delete;
	Watch &operator=(const Watch &) = delete;

	bool ready() const { return mark_ != nullptr; }
	const struct heard &heard() const { return heard_; }

private:
	struct fsnotify_group *group_ = nullptr;
	struct fsnotify_mark *mark_ = nullptr;
	struct heard heard_ = {};
};

} // namespace

KTEST(kernfs, a_notification_reaches_the_watchers_of_the_file_and_its_directory)
{
	TestTree tree;
	KT_ASSERT(tree.ready());
	struct kernfs_node *kn = kernfs_create_file(tree.top(), "watched", 0444, 4096, &value_ops, nullptr);
	KT_ASSERT(!IS_ERR(kn));
	struct file *file = tree.open("watched", O_RDONLY);
	KT_ASSERT(!IS_ERR(file));
	struct dentry *dentry = file->f_path.dentry;
	Watch on_file(dentry->d_inode, FSN_MODIFY);
	Watch on_dir(dentry->d_parent->d_inode, FSN_MODIFY | FSN_EVENT_ON_CHILD);
	KT_ASSERT(on_file.ready() && on_dir.ready());
	kernfs_notify(kn);
	flush_scheduled_work();
	KT_EXPECT_EQ(on_file.heard().events, 1);
	KT_EXPECT_EQ(on_file.heard().last_mask, static_cast<u32>(FSN_MODIFY));
	KT_EXPECT_EQ(on_dir.heard().events, 1);
	KT_EXPECT_EQ(on_dir.heard().last_mask, static_cast<u32>(FSN_MODIFY | FSN_EVENT_ON_CHILD));
	fput(file);
}

// ---- Mappings stop at removal ----

namespace {

constexpr unsigned long MAP_AT = 0x200000000000UL;

struct mapping_case {
	TestTree *tree;
	struct page *page; // what the owner's fault hands out
	bool second_table; // the owner's next mmap installs another table
	long first_map, remapped_with_other_table, mapped_with_close;
	unsigned long left_before_removal, left_after_removal;
	char seen;
};
mapping_case *the_mapping;

int owner_fault(struct vm_area_struct *, struct vm_fault *vmf)
{
	get_page(the_mapping->page);
	vmf->page = the_mapping->page;
	return 0;
}

void owner_close(struct vm_area_struct *) {}

constinit const struct vm_operations_struct owner_vm_ops = {.fault = owner_fault};
constinit const struct vm_operations_struct other_vm_ops = {.fault = owner_fault};
constinit const struct vm_operations_struct closing_vm_ops = {.close = owner_close, .fault = owner_fault};

int owner_mmap(struct kernfs_open_file *, struct vm_area_struct *vma)
{
	vma->vm_ops = the_mapping->second_table ? &other_vm_ops : &owner_vm_ops;
	return 0;
}

int closing_mmap(struct kernfs_open_file *, struct vm_area_struct *vma)
{
	vma->vm_ops = &closing_vm_ops;
	return 0;
}

constinit const struct kernfs_ops mapped_ops = {.mmap = owner_mmap};
constinit const struct kernfs_ops closing_ops = {.mmap = closing_mmap};

long map_at(struct file *file, unsigned long addr)
{
	return static_cast<long>(vm_mmap(file, addr, PAGE_SIZE, PROTF_READ, MAPF_SHARED | MAPF_FIXED, 0));
}

// On the user task's address space; user mode is never entered.
long map_remove_and_touch(struct user_run *)
{
	mapping_case *m = the_mapping;
	struct file *file = m->tree->open("mapped", O_RDONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	m->first_map = map_at(file, MAP_AT);
	m->left_before_removal = copy_from_user(&m->seen, reinterpret_cast<const void __user *>(MAP_AT), 1);
	m->second_table = true;
	m->remapped_with_other_table = map_at(file, MAP_AT + PAGE_SIZE);
	fput(file);

	struct file *closing = m->tree->open("closing", O_RDONLY);
	if (IS_ERR(closing))
		return PTR_ERR(closing);
	m->mapped_with_close = map_at(closing, MAP_AT + 2 * PAGE_SIZE);
	fput(closing);

	kernfs_remove_by_name(m->tree->top(), "mapped");
	char c;
	m->left_after_removal = copy_from_user(&c, reinterpret_cast<const void __user *>(MAP_AT), 1);
	vm_munmap(MAP_AT, 3 * PAGE_SIZE);
	return 1;
}

const char no_code[1] = {};

} // namespace

KTEST(kernfs, a_mapping_reaches_its_owner_until_the_node_is_removed)
{
	TestTree tree;
	KT_ASSERT(tree.ready());
	static mapping_case m;
	m = {};
	m.tree = &tree;
	m.page = alloc_page(GFP_KERNEL);
	KT_ASSERT(m.page);
	memset(page_address(m.page), 'k', PAGE_SIZE);
	the_mapping = &m;
	KT_ASSERT(!IS_ERR(kernfs_create_file(tree.top(), "mapped", 0444, PAGE_SIZE, &mapped_ops, nullptr)));
	KT_ASSERT(!IS_ERR(kernfs_create_file(tree.top(), "closing", 0444, PAGE_SIZE, &closing_ops, nullptr)));

	struct user_run run = user_run_blob(no_code, no_code + sizeof(no_code), nullptr);
	run.data_pages = 0;
	run.before_user = map_remove_and_touch;
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.before_user_result, 1L);
	KT_EXPECT_EQ(m.first_map, static_cast<long>(MAP_AT));
	KT_EXPECT_EQ(m.left_before_removal, 0ul);
	KT_EXPECT_EQ(m.seen, 'k');
	// One open file keeps one table; a close cannot be wrapped.
	KT_EXPECT_EQ(m.remapped_with_other_table, static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(m.mapped_with_close, static_cast<long>(-EINVAL));
	// After removal the page is gone and the fault no longer reaches
	// the owner: a bus error, seen here as a failed copy.
	KT_EXPECT_EQ(m.left_after_removal, 1ul);
	__free_page(m.page);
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

// ---- Renames the tree cannot take ----

KTEST(kernfs, renaming_under_a_file_or_into_its_own_subtree_is_refused)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(!IS_ERR(root));
	struct kernfs_node *a = kernfs_create_dir(root->kn, "a", 0755, nullptr);
	KT_ASSERT(!IS_ERR(a));
	struct kernfs_node *sub = kernfs_create_dir(a, "sub", 0755, nullptr);
	KT_ASSERT(!IS_ERR(sub));
	struct kernfs_node *file = kernfs_create_file(root->kn, "file", 0444, 0, &value_ops, nullptr);
	KT_ASSERT(!IS_ERR(file));
	static int tag;
	struct {
		struct kernfs_node *kn, *new_parent;
		const void *ns;
	} const cases[] = {
		{a, a, nullptr},          // into itself
		{a, sub, nullptr},        // into its own child
		{sub, file, nullptr},     // under a file
		{sub, root->kn, &tag},    // a tag where the directory has none
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(kernfs_rename_ns(c.kn, c.new_parent, "moved", c.ns), -EINVAL);
	// Nothing moved.
	char buf[64];
	KT_EXPECT_STREQ(kernfs_path(sub, buf, sizeof(buf)), "/a/sub");
	KT_EXPECT_EQ(a->dir.subdirs, 1ul);
	// A move into a sibling's subtree is still fine.
	KT_EXPECT_EQ(kernfs_rename_ns(sub, root->kn, "sub", nullptr), 0);
	KT_EXPECT_EQ(kernfs_rename_ns(a, sub, "a", nullptr), 0);
	KT_EXPECT_STREQ(kernfs_path(a, buf, sizeof(buf)), "/sub/a");
	kernfs_destroy_root(root);
}

// ---- Removal order under running methods ----

namespace {

struct ordered_removal {
	struct kernfs_node *dir;
	struct completion removed;
};

int ordered_remover(void *arg)
{
	auto *o = static_cast<ordered_removal *>(arg);
	kernfs_remove(o->dir);
	complete(&o->removed);
	return 0;
}

bool kn_linked(struct kernfs_node *kn)
{
	MutexGuard guard(kernfs_mutex);
	return !RB_EMPTY_NODE(&kn->rb);
}

// Waits until the remover sleeps on the hierarchy's drain queue.
void wait_for_drainer(struct kernfs_root *root)
{
	while (!waitqueue_active(&root->deactivate_waitq))
		yield();
}

} // namespace

KTEST(kernfs, removal_shuts_the_subtree_then_unlinks_the_deepest_entries_first)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(!IS_ERR(root));
	struct kernfs_node *dir = kernfs_create_dir(root->kn, "dir", 0755, nullptr);
	KT_ASSERT(!IS_ERR(dir));
	struct kernfs_node *sub = kernfs_create_dir(dir, "sub", 0755, nullptr);
	KT_ASSERT(!IS_ERR(sub));
	struct kernfs_node *deep = kernfs_create_file(sub, "deep", 0444, 0, &value_ops, nullptr);
	KT_ASSERT(!IS_ERR(deep));
	struct kernfs_node *const nodes[] = {dir, sub, deep};
	for (auto *kn : nodes)
		kernfs_get(kn);
	// Two methods running: one on the deepest file, one on the directory.
	KT_ASSERT(kernfs_get_active(deep) == deep);
	KT_ASSERT(kernfs_get_active(dir) == dir);

	static ordered_removal o;
	o.dir = dir;
	init_completion(&o.removed);
	KT_ASSERT(!IS_ERR(kthread_run(ordered_remover, &o, "ktest_kernfs_order")));
	wait_for_drainer(root);
	// The door is shut everywhere below, and nothing is unlinked while
	// the deepest file still has its method inside.
	for (auto *kn : nodes) {
		struct kernfs_node *got = kernfs_get_active(kn);
		KT_EXPECT(got == nullptr);
		kernfs_put_active(got);
		KT_EXPECT(kn_linked(kn));
	}
	kernfs_put_active(deep);
	// The file and its directory go; the removed directory itself waits
	// for its own method.
	while (kn_linked(sub))
		yield();
	KT_EXPECT(!kn_linked(deep));
	wait_for_drainer(root);
	KT_EXPECT(kn_linked(dir));
	kernfs_put_active(dir);
	wait_for_completion(&o.removed);
	for (auto *kn : nodes) {
		KT_EXPECT(!kn_linked(kn));
		KT_EXPECT_EQ(atomic_read(&kn->active), KN_DEACTIVATED_BIAS);
	}
	KT_EXPECT_EQ(root->kn->dir.subdirs, 0ul);
	for (auto *kn : nodes)
		kernfs_put(kn);
	kernfs_destroy_root(root);
}

// ---- Hierarchies whose nodes wait for their owner ----

KTEST(kernfs, nodes_of_a_deactivated_hierarchy_stay_shut_until_activated)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
	KT_ASSERT(!IS_ERR(root));
	KT_EXPECT(kernfs_get_active(root->kn) == nullptr);
	KT_EXPECT_EQ(root->kn->ino, 1u);
	struct kernfs_node *dir = kernfs_create_dir(root->kn, "dir", 0755, nullptr);
	KT_ASSERT(!IS_ERR(dir));
	struct kernfs_node *early = kernfs_create_dir(dir, "early", 0755, nullptr);
	KT_ASSERT(!IS_ERR(early));
	KT_EXPECT_EQ(atomic_read(&early->active), KN_DEACTIVATED_BIAS);
	KT_EXPECT(kernfs_get_active(early) == nullptr);
	// A node never activated goes without waiting for anybody.
	kernfs_remove(early);
	kernfs_activate(root->kn);
	KT_EXPECT(kernfs_find_and_get(dir, "early") == nullptr);
	struct kernfs_node *kn = kernfs_get_active(dir);
	KT_EXPECT(kn == dir);
	KT_EXPECT_EQ(atomic_read(&dir->active), 1);
	kernfs_put_active(kn);
	KT_EXPECT(dir->flags & KERNFS_ACTIVATED);
	KT_EXPECT(root->kn->flags & KERNFS_ACTIVATED);
	kernfs_destroy_root(root);
}
