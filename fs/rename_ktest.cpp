// In-kernel tests of the events a rename posts, on a bare test superblock
// whose directories keep their names in the name cache alone, so that a
// move and an exchange have nothing to write and the name cache does the
// whole change.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "vfs_test_sb.h"

namespace {

struct heard_event {
	const struct inode *to_tell;
	u32 mask;
	u32 cookie;
	char name[8];
};

// Every event the test group heard, in order.
struct heard_log {
	int count;
	struct heard_event events[16];
};

int log_event(struct fsnotify_group *group, struct inode *to_tell, struct fsnotify_mark *, struct fsnotify_mark *,
	      u32 mask, void *, int, const unsigned char *file_name, u32 cookie)
{
	auto *log = static_cast<struct heard_log *>(group->private_data);
	if (log->count >= static_cast<int>(sizeof(log->events) / sizeof(log->events[0])))
		return 0;
	struct heard_event &e = log->events[log->count++];
	e.to_tell = to_tell;
	e.mask = mask;
	e.cookie = cookie;
	e.name[0] = '\0';
	if (file_name)
		strlcpy(e.name, reinterpret_cast<const char *>(file_name), sizeof(e.name));
	return 0;
}

void free_test_mark(struct fsnotify_mark *mark) { kfree(mark); }

const struct fsnotify_ops log_ops = {
	.handle_event = log_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = nullptr,
};

int cache_only_rename(struct inode *, struct dentry *, struct inode *, struct dentry *) { return 0; }
int cache_only_rename2(struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int) { return 0; }

const struct inode_operations exchanging_dir_iops = [] {
	struct inode_operations i = test_dir_iops;
	i.rename = cache_only_rename;
	i.rename2 = cache_only_rename2;
	return i;
}();

// A group and its marks, taken down when the test ends.
class LogGroup {
public:
	explicit LogGroup(struct heard_log *log) : group_(fsnotify_alloc_group(&log_ops))
	{
		if (IS_ERR(group_))
			group_ = nullptr;
		else
			group_->private_data = log;
	}
	~LogGroup()
	{
		for (int i = 0; i < marks_; i++) {
			fsnotify_destroy_mark(mark_[i], group_);
			fsnotify_put_mark(mark_[i]);
		}
		if (group_)
			fsnotify_destroy_group(group_);
	}
	LogGroup(const LogGroup &) = delete;
	LogGroup &operator=(const LogGroup &) = delete;

	explicit operator bool() const { return group_ != nullptr; }

	// Watches inode for mask; false when the mark cannot be made.
	bool watch(struct inode *inode, u32 mask)
	{
		if (marks_ == static_cast<int>(sizeof(mark_) / sizeof(mark_[0])))
			return false;
		auto *mark = static_cast<struct fsnotify_mark *>(kmalloc(sizeof(struct fsnotify_mark), GFP_KERNEL));
		if (!mark)
			return false;
		fsnotify_init_mark(mark, free_test_mark);
		mark->mask = mask;
		if (fsnotify_add_mark(mark, group_, inode, nullptr, 0)) {
			fsnotify_put_mark(mark);
			return false;
		}
		mark_[marks_++] = mark;
		return true;
	}

private:
	struct fsnotify_group *group_;
	struct fsnotify_mark *mark_[4] = {};
	int marks_ = 0;
};

struct dentry *test_child(struct dentry *parent, const char *name, struct inode *inode)
{
	struct dentry *child = d_alloc_name(parent, name);
	if (child)
		d_add(child, inode);
	return child;
}

constexpr u32 moved_bits = FSN_MOVED_FROM | FSN_MOVED_TO | FSN_MOVE_SELF;

// The two halves of one name's move, told to the directories it left and
// reached under one cookie; within is FSN_DN_RENAME for a move inside one
// directory, which the leaving half carries.
void expect_name_moved(struct ktest *__kt, const struct heard_event *e, struct inode *from_dir, const char *from,
		       struct inode *to_dir, const char *to, u32 within)
{
	KT_EXPECT(e[0].to_tell == from_dir);
	KT_EXPECT_EQ(e[0].mask, FSN_MOVED_FROM | FSN_EVENT_ON_CHILD | within);
	KT_EXPECT_STREQ(e[0].name, from);
	KT_EXPECT(e[1].to_tell == to_dir);
	KT_EXPECT_EQ(e[1].mask, FSN_MOVED_TO | FSN_EVENT_ON_CHILD);
	KT_EXPECT_STREQ(e[1].name, to);
	KT_EXPECT_EQ(e[1].cookie, e[0].cookie);
}

} // namespace

KTEST(rename, exchange_moves_both_names_with_a_cookie_each)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *dir = test_inode(sb, 1, S_IFDIR | 0755);
	KT_ASSERT(dir);
	dir->i_op = &exchanging_dir_iops;
	struct dentry *root = d_make_root(dir);
	KT_ASSERT(root);
	sb->s_root = root;
	struct inode *x_inode = test_inode(sb, 2, S_IFREG | 0644);
	struct inode *y_inode = test_inode(sb, 3, S_IFREG | 0644);
	KT_ASSERT(x_inode && y_inode);
	struct dentry *x = test_child(root, "x", x_inode);
	struct dentry *y = test_child(root, "y", y_inode);
	KT_ASSERT(x && y);

	struct heard_log log = {};
	{
		LogGroup group(&log);
		KT_ASSERT(group);
		KT_ASSERT(group.watch(dir, FSN_MOVED_FROM | FSN_MOVED_TO));
		KT_ASSERT(group.watch(x_inode, FSN_MOVE_SELF));
		KT_ASSERT(group.watch(y_inode, FSN_MOVE_SELF));
		int error;
		{
			MutexGuard guard(dir->i_mutex);
			error = vfs_rename(dir, x, dir, y, nullptr, RENAME_EXCHANGE);
		}
		KT_ASSERT_EQ(error, 0);
	}
	// The names changed places.
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(x->d_name.name), "y");
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(y->d_name.name), "x");

	// The source moves x -> y, then the target y -> x; the leaving half
	// of each is marked as a move inside one directory.
	KT_ASSERT_EQ(log.count, 6);
	const struct heard_event *e = log.events;
	expect_name_moved(KT_CURRENT, &e[0], dir, "x", dir, "y", FSN_DN_RENAME);
	KT_EXPECT(e[2].to_tell == x_inode);
	KT_EXPECT_EQ(e[2].mask, FSN_MOVE_SELF);
	expect_name_moved(KT_CURRENT, &e[3], dir, "y", dir, "x", FSN_DN_RENAME);
	KT_EXPECT(e[3].cookie != e[0].cookie);
	KT_EXPECT(e[5].to_tell == y_inode);
	KT_EXPECT_EQ(e[5].mask, FSN_MOVE_SELF);

	dput(x);
	dput(y);
}

KTEST(rename, move_to_another_directory_is_not_marked_as_one_directory)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *dir = test_inode(sb, 1, S_IFDIR | 0755);
	struct inode *sub_inode = test_inode(sb, 2, S_IFDIR | 0755);
	struct inode *file_inode = test_inode(sb, 3, S_IFREG | 0644);
	KT_ASSERT(dir && sub_inode && file_inode);
	dir->i_op = &exchanging_dir_iops;
	sub_inode->i_op = &exchanging_dir_iops;
	struct dentry *root = d_make_root(dir);
	KT_ASSERT(root);
	sb->s_root = root;
	struct dentry *sub = test_child(root, "sub", sub_inode);
	struct dentry *file = test_child(root, "f", file_inode);
	KT_ASSERT(sub && file);
	struct dentry *moved = test_child(sub, "g", nullptr);
	KT_ASSERT(moved);

	struct heard_log log = {};
	{
		LogGroup group(&log);
		KT_ASSERT(group);
		KT_ASSERT(group.watch(dir, moved_bits));
		KT_ASSERT(group.watch(sub_inode, moved_bits));
		int error;
		{
			MutexGuard outer(dir->i_mutex);
			MutexGuard inner(sub_inode->i_mutex);
			error = vfs_rename(dir, file, sub_inode, moved, nullptr, 0);
		}
		KT_ASSERT_EQ(error, 0);
	}
	KT_ASSERT_EQ(log.count, 2);
	expect_name_moved(KT_CURRENT, log.events, dir, "f", sub_inode, "g", 0);
	KT_EXPECT(file->d_parent == sub);

	dput(file);
	dput(moved);
	dput(sub);
}
