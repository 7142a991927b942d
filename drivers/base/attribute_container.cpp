// Attribute containers. Each class device lives in an internal container
// that its container's klist refers to; the class device's release frees
// the internal container and drops the reference it holds on its parent,
// the matched device.
//
// attribute_container_mutex serialises registration and every walk of the
// list of containers, which runs in registration order.
#include <varno/attribute_container.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/sysfs.h>

namespace {

struct internal_container {
	struct klist_node node; // in cont->containers
	struct attribute_container *cont;
	struct device classdev;
};

constinit DEFINE_MUTEX(attribute_container_mutex);
constinit LIST_HEAD(attribute_container_list); // under attribute_container_mutex

struct internal_container *to_internal(struct klist_node *n) { return container_of(n, struct internal_container, node); }

void internal_container_klist_get(struct klist_node *n) { get_device(&to_internal(n)->classdev); }
void internal_container_klist_put(struct klist_node *n) { put_device(&to_internal(n)->classdev); }

void attribute_container_release(struct device *classdev)
{
	auto *ic = container_of(classdev, struct internal_container, classdev);
	struct device *dev = classdev->parent;
	kfree(ic);
	put_device(dev);
}

// Calls fn on each class device of cont whose parent is dev; the klist
// walk keeps the current one linked while fn runs.
template <typename Fn>
void for_each_classdev_of(struct attribute_container *cont, struct device *dev, Fn fn)
{
	KlistIter iter(&cont->containers);
	while (struct klist_node *n = iter.next()) {
		struct internal_container *ic = to_internal(n);
		if (ic->classdev.parent == dev)
			fn(ic);
	}
}

} // namespace

extern "C" struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
	return container_of(classdev, struct internal_container, classdev)->cont;
}
EXPORT_SYMBOL_GPL(attribute_container_classdev_to_container);

namespace {

// The group when there is one, else each attribute in order; the first
// error is returned.
int attribute_container_add_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	// One of the two describes the files; both is a container built wrong.
	BUG_ON(cont->attrs && cont->grp);
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (int i = 0; cont->attrs && cont->attrs[i]; i++)
		if (const int error = device_create_file(classdev, cont->attrs[i]))
			return error;
	return 0;
}

void attribute_container_remove_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (int i = 0; cont->attrs && cont->attrs[i]; i++)
		device_remove_file(classdev, cont->attrs[i]);
}

} // namespace

extern "C" int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	MutexGuard guard(attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_register);

extern "C" int attribute_container_unregister(struct attribute_container *cont)
{
	MutexGuard guard(attribute_container_mutex);
	{
		SpinLockGuard klist_guard(cont->containers.k_lock);
		if (!list_empty(&cont->containers.k_list))
			return -EBUSY;
	}
	list_del(&cont->node);
	return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_unregister);

extern "C" void attribute_container_add_device(struct device *dev,
					       int (*fn)(struct attribute_container *, struct device *, struct device *))
{
	MutexGuard guard(attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		auto *ic = static_cast<struct internal_container *>(kzalloc(sizeof(struct internal_container), GFP_KERNEL));
		if (!ic) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.class_ = cont->class_;
		cont->class_->dev_release = attribute_container_release;
		dev_set_name(&ic->classdev, "%s", dev_name(dev));
		if (fn)
			fn(cont, dev, &ic->classdev);
		else
			attribute_container_add_class_device(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
}
EXPORT_SYMBOL_GPL(attribute_container_add_device);

extern "C" void attribute_container_remove_device(struct device *dev,
						  void (*fn)(struct attribute_container *, struct device *, struct device *))
{
	MutexGuard guard(attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		for_each_classdev_of(cont, dev, [&](struct internal_container *ic) {
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			}
		});
	}
}
EXPORT_SYMBOL_GPL(attribute_container_remove_device);

extern "C" void attribute_container_device_trigger(struct device *dev,
						   int (*fn)(struct attribute_container *, struct device *, struct device *))
{
	MutexGuard guard(attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			fn(cont, dev, nullptr);
			continue;
		}
		for_each_classdev_of(cont, dev, [&](struct internal_container *ic) { fn(cont, dev, &ic->classdev); });
	}
}
EXPORT_SYMBOL_GPL(attribute_container_device_trigger);

extern "C" void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
	MutexGuard guard(attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node)
		if (cont->match(cont, dev))
			fn(cont, dev);
}
EXPORT_SYMBOL_GPL(attribute_container_trigger);

extern "C" int attribute_container_add_class_device(struct device *classdev)
{
	if (const int error = device_add(classdev))
		return error;
	return attribute_container_add_attrs(classdev);
}
EXPORT_SYMBOL_GPL(attribute_container_add_class_device);

extern "C" int attribute_container_add_class_device_adapter(struct attribute_container *, struct device *,
							    struct device *classdev)
{
	return attribute_container_add_class_device(classdev);
}
EXPORT_SYMBOL_GPL(attribute_container_add_class_device_adapter);

extern "C" void attribute_container_class_device_del(struct device *classdev)
{
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}
EXPORT_SYMBOL_GPL(attribute_container_class_device_del);

extern "C" struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
	KlistIter iter(&cont->containers);
	while (struct klist_node *n = iter.next()) {
		struct internal_container *ic = to_internal(n);
		if (ic->classdev.parent == dev)
			return &ic->classdev;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(attribute_container_find_class_device);
