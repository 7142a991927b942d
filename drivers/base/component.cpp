// Components and their masters. A master comes up when its add_components
// finds every component it needs and its bind succeeds; it goes down (its
// unbind called, its components detached) when any of them is deleted, and
// comes up again when the last missing one is added back.
//
// component_mutex guards both lists and every attach and bind state; the
// masters' callbacks run with it held.
#include <varno/bug.h>
#include <varno/component.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/slab.h>

struct component {
	struct list_head node;	      // in component_list
	struct list_head master_node; // in its master's components, while attached
	struct master *master;	      // the attached master, or null
	bool bound;
	const struct component_ops *ops;
	struct device *dev;
};

struct master {
	struct list_head node;	     // in masters
	struct list_head components; // attached components, in attach order
	bool bound;
	const struct component_master_ops *ops;
	struct device *dev;
};

namespace {

constinit DEFINE_MUTEX(component_mutex);
constinit LIST_HEAD(component_list); // registration order, under component_mutex
constinit LIST_HEAD(masters);	   // newest first, under component_mutex

// Callers hold component_mutex; component_bind_all and component_unbind_all
// check that themselves, with the warning their callers are owed.
struct master *find_master(struct device *dev, const struct component_master_ops *ops)
{
	struct master *m;
	list_for_each_entry(m, &masters, node)
		if (m->dev == dev && (!ops || m->ops == ops))
			return m;
	return nullptr;
}

// Detaches every component; each must belong to this master.
void master_remove_components_locked(struct master *master)
{
	lockdep_assert_held(&component_mutex);
	while (!list_empty(&master->components)) {
		struct component *c = list_first_entry(&master->components, struct component, master_node);
		list_del_init(&c->master_node);
		WARN_ON(c->master != master);
		c->master = nullptr;
	}
}

// 1 when the master came up, 0 when it is not complete (or `added`, the
// component just registered, is not one of its own), or an error; on any
// result but 1 an unbound master keeps no components attached.
int try_to_bring_up_master_locked(struct master *master, struct component *added)
{
	lockdep_assert_held(&component_mutex);
	if (master->bound)
		return 0;
	if (master->ops->add_components(master->dev, master) || (added && added->master != master)) {
		master_remove_components_locked(master);
		return 0;
	}
	if (!devres_open_group(master->dev, nullptr, GFP_KERNEL)) {
		master_remove_components_locked(master);
		return -ENOMEM;
	}
	const int ret = master->ops->bind(master->dev);
	if (ret < 0) {
		devres_release_group(master->dev, nullptr);
		dev_info(master->dev, "master bind failed: %d\n", ret);
		master_remove_components_locked(master);
		return ret;
	}
	master->bound = true;
	return 1;
}

void take_down_master_locked(struct master *master)
{
	lockdep_assert_held(&component_mutex);
	if (master->bound) {
		master->ops->unbind(master->dev);
		devres_release_group(master->dev, nullptr);
		master->bound = false;
	}
	master_remove_components_locked(master);
}

// Resources the component's bind makes on its own device go into a group
// named by the component, released when it unbinds; those it makes on the
// master's device stay with the master.
int component_bind(struct component *c, struct master *master, void *data)
{
	if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
		return -ENOMEM;
	if (!devres_open_group(c->dev, c, GFP_KERNEL)) {
		devres_release_group(master->dev, nullptr);
		return -ENOMEM;
	}
	dev_dbg(master->dev, "binding %s (ops %ps)\n", dev_name(c->dev), c->ops);
	const int ret = c->ops->bind(c->dev, master->dev, data);
	if (ret) {
		devres_release_group(c->dev, c);
		devres_release_group(master->dev, nullptr);
		dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), c->ops, ret);
		return ret;
	}
	c->bound = true;
	devres_close_group(c->dev, c);
	devres_remove_group(master->dev, nullptr);
	dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(c->dev), c->ops);
	return 0;
}

void component_unbind(struct component *c, struct master *master, void *data)
{
	// A component that never bound has nothing to undo, and its unbind
	// must not run on state its bind never made.
	if (WARN_ON(!c->bound))
		return;
	c->ops->unbind(c->dev, master->dev, data);
	c->bound = false;
	devres_release_group(c->dev, c);
}

} // namespace

extern "C" int component_master_add_child(struct master *master, int (*compare)(struct device *dev, void *data),
					  void *compare_data)
{
	lockdep_assert_held(&component_mutex);
	struct component *c;
	list_for_each_entry(c, &component_list, node) {
		if (c->master)
			continue;
		if (compare(c->dev, compare_data)) {
			c->master = master;
			list_add_tail(&c->master_node, &master->components);
			return 0;
		}
	}
	return -ENXIO;
}
EXPORT_SYMBOL_GPL(component_master_add_child);

extern "C" int component_master_add(struct device *dev, const struct component_master_ops *ops)
{
	auto *master = static_cast<struct master *>(kzalloc(sizeof(struct master), GFP_KERNEL));
	if (!master)
		return -ENOMEM;
	master->dev = dev;
	master->ops = ops;
	INIT_LIST_HEAD(&master->components);
	MutexGuard guard(component_mutex);
	list_add(&master->node, &masters);
	const int ret = try_to_bring_up_master_locked(master, nullptr);
	if (ret < 0) {
		list_del(&master->node);
		kfree(master);
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(component_master_add);

extern "C" void component_master_del(struct device *dev, const struct component_master_ops *ops)
{
	MutexGuard guard(component_mutex);
	struct master *master = find_master(dev, ops);
	if (!master)
		return;
	take_down_master_locked(master);
	list_del(&master->node);
	kfree(master);
}
EXPORT_SYMBOL_GPL(component_master_del);

extern "C" int component_bind_all(struct device *master_dev, void *data)
{
	WARN_ON(!mutex_is_locked(&component_mutex));
	struct master *master = find_master(master_dev, nullptr);
	if (!master)
		return -EINVAL;
	struct component *c;
	list_for_each_entry(c, &master->components, master_node) {
		if (const int ret = component_bind(c, master, data)) {
			list_for_each_entry_continue_reverse(c, &master->components, master_node)
				component_unbind(c, master, data);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(component_bind_all);

extern "C" int component_unbind_all(struct device *master_dev, void *data)
{
	WARN_ON(!mutex_is_locked(&component_mutex));
	struct master *master = find_master(master_dev, nullptr);
	if (!master)
		return -EINVAL;
	struct component *c;
	list_for_each_entry_reverse(c, &master->components, master_node)
		component_unbind(c, master, data);
	return 0;
}
EXPORT_SYMBOL_GPL(component_unbind_all);

extern "C" int component_add(struct device *dev, const struct component_ops *ops)
{
	auto *c = static_cast<struct component *>(kzalloc(sizeof(struct component), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	c->ops = ops;
	c->dev = dev;
	INIT_LIST_HEAD(&c->master_node);
	MutexGuard guard(component_mutex);
	list_add_tail(&c->node, &component_list);
	int ret = 0;
	struct master *master;
	list_for_each_entry(master, &masters, node) {
		ret = try_to_bring_up_master_locked(master, c);
		if (ret != 0)
			break;
	}
	if (ret < 0) {
		// The failing master detached its components, this one too.
		list_del(&c->node);
		kfree(c);
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(component_add);

extern "C" void component_del(struct device *dev, const struct component_ops *ops)
{
	struct component *found = nullptr;
	{
		MutexGuard guard(component_mutex);
		struct component *c;
		list_for_each_entry(c, &component_list, node) {
			if (c->dev == dev && c->ops == ops) {
				found = c;
				break;
			}
		}
		if (found) {
			list_del(&found->node);
			if (found->master)
				take_down_master_locked(found->master);
		}
	}
	if (WARN_ON(!found))
		return;
	kfree(found);
}
EXPORT_SYMBOL_GPL(component_del);
