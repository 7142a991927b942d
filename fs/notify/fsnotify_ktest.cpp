// In-kernel tests of the notification engine on a bare test superblock:
// the queue's overflow event, the order of an object's marks, pinning,
// the dispatch with ignored masks, and the marks of a dying inode.
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/fsnotify_backend.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "../vfs_test_sb.h"

namespace {

// What one test group saw.
struct seen {
	int events;
	u32 last_mask;
	int freeing;
	char last_name[16];
};

struct test_event {
	struct fsnotify_event fse;
};

int test_handle_event(struct fsnotify_group *group, struct inode *, struct fsnotify_mark *, struct fsnotify_mark *,
		      u32 mask, void *, int, const unsigned char *file_name, u32)
{
	auto *s = static_cast<struct seen *>(group->private_data);
	s->events++;
	s->last_mask = mask;
	s->last_name[0] = '\0';
	if (file_name)
		strlcpy(s->last_name, reinterpret_cast<const char *>(file_name), sizeof(s->last_name));
	return 0;
}

void test_freeing_mark(struct fsnotify_mark *, struct fsnotify_group *group)
{
	static_cast<struct seen *>(group->private_data)->freeing++;
}

void test_free_event(struct fsnotify_event *event)
{
	kfree(container_of(event, struct test_event, fse));
}

void test_free_mark(struct fsnotify_mark *mark)
{
	kfree(mark);
}

const struct fsnotify_ops test_ops = {
	.handle_event = test_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = test_freeing_mark,
	.free_event = test_free_event,
};

struct fsnotify_group *test_group(struct seen *s, unsigned int priority)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&test_ops);
	if (IS_ERR(group))
		return nullptr;
	group->private_data = s;
	group->priority = priority;
	return group;
}

struct fsnotify_mark *test_mark(u32 mask)
{
	auto *mark = static_cast<struct fsnotify_mark *>(kmalloc(sizeof(struct fsnotify_mark), GFP_KERNEL));
	if (!mark)
		return nullptr;
	fsnotify_init_mark(mark, test_free_mark);
	mark->mask = mask;
	return mark;
}

int queue_one(struct fsnotify_group *group, u32 mask)
{
	auto *event = static_cast<struct test_event *>(kmalloc(sizeof(struct test_event), GFP_KERNEL));
	if (!event)
		return -ENOMEM;
	fsnotify_init_event(&event->fse, nullptr, mask);
	const int ret = fsnotify_add_notify_event(group, &event->fse, nullptr);
	if (ret)
		fsnotify_destroy_event(group, &event->fse);
	return ret;
}

unsigned int queued(struct fsnotify_group *group)
{
	MutexGuard guard(group->notification_mutex);
	return group->q_len;
}

} // namespace

KTEST(fsnotify, overflow_event_is_queued_once)
{
	struct seen s = {};
	struct fsnotify_group *group = test_group(&s, 0);
	KT_ASSERT(group);
	auto *oevent = static_cast<struct test_event *>(kmalloc(sizeof(struct test_event), GFP_KERNEL));
	KT_ASSERT(oevent);
	fsnotify_init_event(&oevent->fse, nullptr, FSN_Q_OVERFLOW);
	group->overflow_event = &oevent->fse;
	group->max_events = 2;

	KT_EXPECT_EQ(queue_one(group, FSN_CREATE), 0);
	KT_EXPECT_EQ(queue_one(group, FSN_DELETE), 0);
	KT_EXPECT_EQ(queue_one(group, FSN_MODIFY), 2);
	KT_EXPECT_EQ(queue_one(group, FSN_ACCESS), 2);
	KT_EXPECT_EQ(queued(group), 3U);
	{
		MutexGuard guard(group->notification_mutex);
		struct fsnotify_event *first = fsnotify_remove_notify_event(group);
		KT_EXPECT_EQ(first->mask, FSN_CREATE);
		fsnotify_destroy_event(group, first);
	}
	// The overflow event still stands in the queue: not a second time.
	KT_EXPECT_EQ(queue_one(group, FSN_ACCESS), 2);
	KT_EXPECT_EQ(queued(group), 2U);
	fsnotify_flush_notify(group);
	KT_EXPECT_EQ(queued(group), 0U);
	// Drained: the limit brings it back once more.
	KT_EXPECT_EQ(queue_one(group, FSN_CREATE), 0);
	KT_EXPECT_EQ(queue_one(group, FSN_CREATE), 0);
	KT_EXPECT_EQ(queue_one(group, FSN_CREATE), 2);
	{
		MutexGuard guard(group->notification_mutex);
		struct fsnotify_event *last = list_last_entry(&group->notification_list, struct fsnotify_event, list);
		KT_EXPECT(last == &oevent->fse);
	}
	fsnotify_destroy_group(group);
}

KTEST(fsnotify, marks_ordered_by_priority_and_pinned_only_with_a_mask)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *inode = test_inode(sb, 7, S_IFREG | 0644);
	KT_ASSERT(inode);
	struct seen s[3] = {};
	struct fsnotify_group *g0 = test_group(&s[0], 0);
	struct fsnotify_group *g1 = test_group(&s[1], 1);
	struct fsnotify_group *g2 = test_group(&s[2], 2);
	KT_ASSERT(g0 && g1 && g2);
	struct fsnotify_mark *m0 = test_mark(0);
	struct fsnotify_mark *m1 = test_mark(FSN_OPEN);
	struct fsnotify_mark *m2 = test_mark(FSN_CLOSE_WRITE);
	KT_ASSERT(m0 && m1 && m2);

	const int count = atomic_read(&inode->i_count);
	KT_EXPECT_EQ(fsnotify_add_mark(m0, g0, inode, nullptr, 0), 0);
	// An empty mask does not pin the inode.
	KT_EXPECT_EQ(atomic_read(&inode->i_count), count);
	KT_EXPECT_EQ(fsnotify_add_mark(m2, g2, inode, nullptr, 0), 0);
	KT_EXPECT_EQ(fsnotify_add_mark(m1, g1, inode, nullptr, 0), 0);
	KT_EXPECT_EQ(atomic_read(&inode->i_count), count + 2);
	KT_EXPECT_EQ(inode->i_fsnotify_mask, FSN_OPEN | FSN_CLOSE_WRITE);

	// A second mark of one group on one inode.
	struct fsnotify_mark *dup = test_mark(FSN_ACCESS);
	KT_ASSERT(dup);
	KT_EXPECT_EQ(fsnotify_add_mark(dup, g1, inode, nullptr, 0), -EEXIST);
	fsnotify_put_mark(dup);
	KT_EXPECT_EQ(inode->i_fsnotify_mask, FSN_OPEN | FSN_CLOSE_WRITE);

	unsigned int order[3];
	int n = 0;
	struct fsnotify_mark *mark;
	hlist_for_each_entry(mark, &inode->i_fsnotify_marks, i.i_list) {
		if (n < 3)
			order[n] = mark->group->priority;
		n++;
	}
	KT_ASSERT(n == 3);
	KT_EXPECT(order[0] == 2 && order[1] == 1 && order[2] == 0);

	// Setting a mask pins once.
	{
		SpinLockGuard guard(m0->lock);
		fsnotify_set_mark_mask_locked(m0, FSN_ACCESS);
		fsnotify_set_mark_mask_locked(m0, FSN_ACCESS | FSN_MODIFY);
	}
	KT_EXPECT_EQ(atomic_read(&inode->i_count), count + 3);

	// Dispatch: the interested groups only.
	KT_EXPECT_EQ(fsnotify(inode, FSN_OPEN, inode, FSN_DATA_INODE, nullptr, 0), 0);
	KT_EXPECT(s[0].events == 0 && s[1].events == 1 && s[2].events == 0);
	// An ignored mask suppresses; a modify event clears it first unless
	// it survives modifications.
	{
		SpinLockGuard guard(m1->lock);
		fsnotify_set_mark_ignored_mask_locked(m1, FSN_OPEN);
	}
	fsnotify(inode, FSN_OPEN, inode, FSN_DATA_INODE, nullptr, 0);
	KT_EXPECT_EQ(s[1].events, 1);
	fsnotify(inode, FSN_MODIFY, inode, FSN_DATA_INODE, nullptr, 0);
	KT_EXPECT_EQ(s[0].events, 1);
	KT_EXPECT_EQ(m1->ignored_mask, 0U);
	fsnotify(inode, FSN_OPEN, inode, FSN_DATA_INODE, nullptr, 0);
	KT_EXPECT_EQ(s[1].events, 2);

	// The inode dies: every mark goes, each group told once, pins released.
	__fsnotify_inode_delete(inode);
	KT_EXPECT(hlist_empty(&inode->i_fsnotify_marks));
	KT_EXPECT_EQ(inode->i_fsnotify_mask, 0U);
	KT_EXPECT(s[0].freeing == 1 && s[1].freeing == 1 && s[2].freeing == 1);
	KT_EXPECT_EQ(atomic_read(&inode->i_count), count);
	// Destroying again does nothing.
	fsnotify_destroy_mark(m1, g1);
	KT_EXPECT_EQ(s[1].freeing, 1);

	struct fsnotify_mark *marks[] = {m0, m1, m2};
	for (struct fsnotify_mark *m : marks)
		fsnotify_put_mark(m);
	struct fsnotify_group *groups[] = {g0, g1, g2};
	for (struct fsnotify_group *g : groups)
		fsnotify_destroy_group(g);
	iput(inode);
}

KTEST(fsnotify, cookies_count_up)
{
	const u32 a = fsnotify_get_cookie();
	const u32 b = fsnotify_get_cookie();
	KT_EXPECT_EQ(b, a + 1);
}

KTEST(fsnotify, parent_hears_its_children_and_clears_stale_flags)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct dentry *root = d_make_root(test_inode(sb, 1, S_IFDIR | 0755));
	KT_ASSERT(root);
	sb->s_root = root;
	struct dentry *child = d_alloc_name(root, "child");
	KT_ASSERT(child);
	d_add(child, test_inode(sb, 2, S_IFREG | 0644));
	KT_EXPECT(!(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));

	struct seen s = {};
	struct fsnotify_group *group = test_group(&s, 0);
	KT_ASSERT(group);
	struct fsnotify_mark *mark = test_mark(FSN_OPEN | FSN_EVENT_ON_CHILD);
	KT_ASSERT(mark);
	KT_EXPECT_EQ(fsnotify_add_mark(mark, group, root->d_inode, nullptr, 0), 0);
	// Adding the mark flags the children that exist.
	KT_EXPECT(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);

	KT_EXPECT_EQ(__fsnotify_parent(nullptr, child, FSN_OPEN), 0);
	KT_EXPECT_EQ(s.events, 1);
	KT_EXPECT_EQ(s.last_mask, FSN_OPEN | FSN_EVENT_ON_CHILD);
	KT_EXPECT_STREQ(s.last_name, "child");
	// Not asked for: nothing.
	__fsnotify_parent(nullptr, child, FSN_ACCESS);
	KT_EXPECT_EQ(s.events, 1);

	// Removing the mark leaves the flag; the next child event clears it
	// and reports nothing.
	fsnotify_destroy_mark(mark, group);
	KT_EXPECT(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
	KT_EXPECT_EQ(__fsnotify_parent(nullptr, child, FSN_OPEN), 0);
	KT_EXPECT_EQ(s.events, 1);
	KT_EXPECT(!(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));

	fsnotify_put_mark(mark);
	fsnotify_destroy_group(group);
	dput(child);
}
