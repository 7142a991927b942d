// Transport classes: attribute containers that give each device of a
// transport a class device, with setup, configure and remove hooks called
// as the device comes and goes. An anonymous transport class makes no
// class device: its hooks are called with none.
#pragma once

#include <varno/attribute_container.h>
#include <varno/device.h>

struct transport_container;

struct transport_class {
	struct class_ class_;
	int (*setup)(struct transport_container *tcont, struct device *dev, struct device *classdev);
	int (*configure)(struct transport_container *tcont, struct device *dev, struct device *classdev);
	int (*remove)(struct transport_container *tcont, struct device *dev, struct device *classdev);
};

struct transport_container {
	struct attribute_container ac;
	const struct attribute_group *statistics; // optional
};

struct anon_transport_class {
	struct transport_class tclass;
	struct attribute_container container; // makes no class devices
};

static inline struct transport_class *class_to_transport_class(struct class_ *cls)
{
	return container_of(cls, struct transport_class, class_);
}

static inline struct transport_container *attribute_container_to_transport_container(struct attribute_container *ac)
{
	return container_of(ac, struct transport_container, ac);
}

extern "C" {
int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
// The life of a transport device: setup makes the class devices, add puts
// them in sysfs, configure may follow, remove takes them out of sysfs and
// destroy drops them.
void transport_setup_device(struct device *dev);
void transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);
}
