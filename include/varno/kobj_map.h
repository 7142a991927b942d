// The device-number map: ranges of device numbers registered with a probe
// that gives the object serving a number. A lookup asks the narrowest
// registered range holding the number first.
#pragma once

#include <varno/kobject.h>
#include <varno/types.h>

struct kobj_map;
struct module;
struct mutex;

typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

extern "C" {
// A map whose every number from 1 up falls back to `base_probe`; `lock`
// guards it and is owned by the caller. Null when out of memory.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
// 0 or -ENOMEM.
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *owner,
	     kobj_probe_t *get, int (*lock)(dev_t dev, void *data), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
// The object serving `dev`, with `*index` its offset in the range found;
// null when none.
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
}
