// Attribute containers: each registered container that matches a device
// gives it a class device (a child of the device, in the container's
// class) carrying the container's attributes.
#pragma once

#include <varno/device.h>
#include <varno/klist.h>
#include <varno/list.h>

struct attribute_container {
	struct list_head node;	  // in the list of containers, under attribute_container_mutex
	struct klist containers;  // class devices made for this container; a node holds a reference
	struct class_ *class_;	  // class of the class devices
	const struct attribute_group *grp; // at most one of grp and attrs
	struct device_attribute **attrs;   // null-terminated
	int (*match)(struct attribute_container *cont, struct device *dev);
	unsigned long flags;
};

// The container makes no class devices (triggers are called without one).
inline constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 1UL << 0;

static inline bool attribute_container_no_classdevs(const struct attribute_container *cont)
{
	return cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

static inline void attribute_container_set_no_classdevs(struct attribute_container *cont)
{
	cont->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

extern "C" {
int attribute_container_register(struct attribute_container *cont);
// -EBUSY while class devices made for it remain.
[[nodiscard]] int attribute_container_unregister(struct attribute_container *cont);
// fn, when given, replaces adding the class device to sysfs.
void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *, struct device *));
// fn, when given, replaces removing and unregistering the class device;
// it then owns the reference the class device was made with.
void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *, struct device *));
// fn for each matching container's class device of dev (with a null one
// for a container that makes none).
void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_class_device(struct device *classdev);
int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						 struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
// No reference is taken.
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
}
