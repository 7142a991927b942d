// The connector's callback queue: the registered entries, each counted on
// the queue while it is not freed. An entry holds one reference for its
// registration and one for each delivery running through it, so removal
// never waits for a callback; the queue itself waits, when it is freed,
// until every entry is gone.
#include <varno/connector.h>
#include <varno/connector_rules.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>

extern "C" int cn_cb_equal(const struct cb_id *i1, const struct cb_id *i2)
{
	return connector_rules::ids_equal(*i1, *i2);
}

extern "C" struct cn_callback_entry *cn_queue_find_callback_locked(struct cn_queue_dev *dev, const struct cb_id *id)
{
	lockdep_assert_held(&dev->queue_lock);
	for (struct cn_callback_entry *cbq : list_entries<&cn_callback_entry::callback_entry>(&dev->queue_list))
		if (cn_cb_equal(&cbq->id.id, id))
			return cbq;
	return nullptr;
}

extern "C" void cn_queue_release_callback(struct cn_callback_entry *cbq)
{
	if (!atomic_dec_and_test(&cbq->refcnt))
		return;
	atomic_dec(&cbq->pdev->refcnt);
	kfree(cbq);
}

extern "C" int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, const struct cb_id *id,
				     cn_callback_t callback)
{
	auto *cbq = static_cast<struct cn_callback_entry *>(kzalloc(sizeof(struct cn_callback_entry), GFP_KERNEL));
	if (!cbq) {
		pr_err("Failed to create new callback queue.\n");
		return -ENOMEM;
	}
	atomic_set(&cbq->refcnt, 1);
	atomic_inc(&dev->refcnt);
	cbq->pdev = dev;
	strlcpy(cbq->id.name, name, sizeof(cbq->id.name));
	cbq->id.id = *id;
	cbq->callback = callback;
	// Filled before the entry is seen: a send may look it up at once.
	cbq->seq = 0;
	cbq->group = id->idx;
	INIT_LIST_HEAD(&cbq->callback_entry);

	bool found;
	{
		SpinLockBhGuard guard(dev->queue_lock);
		found = cn_queue_find_callback_locked(dev, id) != nullptr;
		if (!found)
			list_add_tail(&cbq->callback_entry, &dev->queue_list);
	}
	if (found) {
		cn_queue_release_callback(cbq);
		return -EINVAL;
	}
	return 0;
}

extern "C" void cn_queue_del_callback(struct cn_queue_dev *dev, const struct cb_id *id)
{
	struct cn_callback_entry *cbq;
	{
		SpinLockBhGuard guard(dev->queue_lock);
		cbq = cn_queue_find_callback_locked(dev, id);
		if (cbq)
			list_del(&cbq->callback_entry);
	}
	if (cbq)
		cn_queue_release_callback(cbq);
}

extern "C" struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls)
{
	auto *dev = static_cast<struct cn_queue_dev *>(kzalloc(sizeof(struct cn_queue_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	strlcpy(dev->name, name, sizeof(dev->name));
	atomic_set(&dev->refcnt, 0);
	INIT_LIST_HEAD(&dev->queue_list);
	spin_lock_init(&dev->queue_lock);
	dev->nls = nls;
	return dev;
}

extern "C" void cn_queue_free_dev(struct cn_queue_dev *dev)
{
	// Each entry unlinked here loses its registration's reference too:
	// kept, it would hold the queue's count up and the wait below would
	// never end. Deliveries still running free their entries when they
	// finish.
	LIST_HEAD(unlinked);
	{
		SpinLockBhGuard guard(dev->queue_lock);
		list_splice_init(&dev->queue_list, &unlinked);
	}
	for (struct cn_callback_entry *cbq : list_entries_safe<&cn_callback_entry::callback_entry>(&unlinked)) {
		list_del(&cbq->callback_entry);
		cn_queue_release_callback(cbq);
	}
	while (atomic_read(&dev->refcnt)) {
		pr_info("Waiting for %s to become free: refcnt=%d.\n", dev->name, atomic_read(&dev->refcnt));
		msleep(1000);
	}
	kfree(dev);
}
