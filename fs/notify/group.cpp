// Notification groups (one listener instance each) and their event queues.
//
// A group is freed with its last reference: its owner holds one, and
// every mark holds one until the destruction thread releases the mark.
// Queued events belong to the queue; an event taken off belongs to whoever
// took it. The group's overflow event belongs to the group and is queued
// at most once.
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/srcu.h>
#include <varno/wait.h>

static void fsnotify_final_destroy_group(struct fsnotify_group *group)
{
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

extern "C" struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops)
{
	auto *group = static_cast<struct fsnotify_group *>(kzalloc(sizeof(struct fsnotify_group), GFP_KERNEL));
	if (!group)
		return ERR_PTR<struct fsnotify_group>(-ENOMEM);
	atomic_set(&group->refcnt, 1);
	atomic_set(&group->num_marks, 0);
	mutex_init(&group->notification_mutex);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = 0xFFFFFFFFu;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	return group;
}
EXPORT_SYMBOL_GPL(fsnotify_alloc_group);

extern "C" void fsnotify_get_group(struct fsnotify_group *group)
{
	atomic_inc(&group->refcnt);
}
EXPORT_SYMBOL_GPL(fsnotify_get_group);

extern "C" void fsnotify_put_group(struct fsnotify_group *group)
{
	if (atomic_dec_and_test(&group->refcnt))
		fsnotify_final_destroy_group(group);
}
EXPORT_SYMBOL_GPL(fsnotify_put_group);

extern "C" void fsnotify_destroy_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group(group);
	// No dispatch walk can still hand the group an event after this.
	synchronize_srcu(&fsnotify_mark_srcu);
	fsnotify_flush_notify(group);
	if (group->overflow_event)
		group->ops->free_event(group->overflow_event);
	fsnotify_put_group(group);
}
EXPORT_SYMBOL_GPL(fsnotify_destroy_group);

extern "C" int fsnotify_fasync(int fd, struct file *file, int on)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}
EXPORT_SYMBOL_GPL(fsnotify_fasync);

// ---- The event queue ----

extern "C" void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask)
{
	INIT_LIST_HEAD(&event->list);
	event->inode = inode;
	event->mask = mask;
}
EXPORT_SYMBOL_GPL(fsnotify_init_event);

extern "C" bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
	lockdep_assert_held(&group->notification_mutex);
	return list_empty(&group->notification_list);
}

extern "C" void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	// The overflow event belongs to the group.
	if (!event || event->mask == FSN_Q_OVERFLOW)
		return;
	WARN_ON(!list_empty(&event->list));
	group->ops->free_event(event);
}
EXPORT_SYMBOL_GPL(fsnotify_destroy_event);

extern "C" int fsnotify_add_notify_event(struct fsnotify_group *group, struct fsnotify_event *event,
					 int (*merge)(struct list_head *, struct fsnotify_event *))
{
	int ret = 0;
	{
		MutexGuard guard(group->notification_mutex);
		if (group->q_len >= group->max_events) {
			ret = 2;
			// Queued already: the reader will see it.
			if (!group->overflow_event || !list_empty(&group->overflow_event->list))
				return ret;
			event = group->overflow_event;
		} else if (!list_empty(&group->notification_list) && merge) {
			if (const int merged = merge(&group->notification_list, event))
				return merged;
		}
		group->q_len++;
		list_add_tail(&event->list, &group->notification_list);
	}
	wake_up_all(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}
EXPORT_SYMBOL_GPL(fsnotify_add_notify_event);

extern "C" struct fsnotify_event *fsnotify_remove_notify_event(struct fsnotify_group *group)
{
	lockdep_assert_held(&group->notification_mutex);
	struct fsnotify_event *event = list_first_entry(&group->notification_list, struct fsnotify_event, list);
	list_del_init(&event->list);
	group->q_len--;
	return event;
}
EXPORT_SYMBOL_GPL(fsnotify_remove_notify_event);

extern "C" struct fsnotify_event *fsnotify_peek_notify_event(struct fsnotify_group *group)
{
	lockdep_assert_held(&group->notification_mutex);
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}
EXPORT_SYMBOL_GPL(fsnotify_peek_notify_event);

extern "C" void fsnotify_flush_notify(struct fsnotify_group *group)
{
	MutexGuard guard(group->notification_mutex);
	while (!fsnotify_notify_queue_is_empty(group)) {
		struct fsnotify_event *event = fsnotify_remove_notify_event(group);
		fsnotify_destroy_event(group, event);
	}
}
EXPORT_SYMBOL_GPL(fsnotify_flush_notify);
