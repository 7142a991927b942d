// The device-number map: 255 chains keyed by major number, each sorted by
// range size so that a specific registration shadows a broad one, and all
// ending in one shared record that covers every number from 1 up.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/kobj_map.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/slab.h>

inline constexpr unsigned int KOBJ_MAP_CHAINS = 255;

namespace {

struct probe {
	struct probe *next;
	dev_t dev;
	unsigned long range;
	struct module *owner;
	kobj_probe_t *get;
	int (*lock)(dev_t dev, void *data);
	void *data;
};

// How many majors a range touches, at most one per chain.
unsigned int majors_spanned(dev_t dev, unsigned long range)
{
	unsigned long first = dev;
	// A range running past the largest number reaches every chain.
	if (range - 1 > ULONG_MAX - first)
		return KOBJ_MAP_CHAINS;
	unsigned long n = ((first + range - 1) >> MINORBITS) - (first >> MINORBITS) + 1;
	return n > KOBJ_MAP_CHAINS ? KOBJ_MAP_CHAINS : static_cast<unsigned int>(n);
}

} // namespace

struct kobj_map {
	struct probe *probes[KOBJ_MAP_CHAINS]; // under *lock
	struct mutex *lock;
};

extern "C" int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *owner,
			kobj_probe_t *get, int (*lock)(dev_t, void *), void *data)
{
	if (range == 0)
		return -EINVAL;
	unsigned int n = majors_spanned(dev, range);
	unsigned int index = MAJOR(dev);
	auto *p = static_cast<struct probe *>(kmalloc(n * sizeof(struct probe), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].owner = owner;
		p[i].get = get;
		p[i].lock = lock;
		p[i].dev = dev;
		p[i].range = range;
		p[i].data = data;
	}
	MutexGuard guard(*domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		struct probe **s = &domain->probes[index % KOBJ_MAP_CHAINS];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	return 0;
}
EXPORT_SYMBOL(kobj_map);

extern "C" void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	if (range == 0)
		return;
	unsigned int n = majors_spanned(dev, range);
	unsigned int index = MAJOR(dev);
	struct probe *found = nullptr;
	{
		MutexGuard guard(*domain->lock);
		for (unsigned int i = 0; i < n; i++, index++) {
			for (struct probe **s = &domain->probes[index % KOBJ_MAP_CHAINS]; *s; s = &(*s)->next) {
				struct probe *p = *s;
				if (p->dev == dev && p->range == range) {
					*s = p->next;
					if (!found)
						found = p;
					break;
				}
			}
		}
	}
	// The first record unlinked is the first of its block.
	kfree(found);
}
EXPORT_SYMBOL(kobj_unmap);

extern "C" struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	unsigned long best = ULONG_MAX;
	// Each pass picks the narrowest range that covers dev and is narrower
	// than the last one tried, then probes it with the map unlocked (the
	// probe may register more ranges); a probe that finds nothing sends
	// the search on to the next wider range.
	for (;;) {
		struct module *owner = nullptr;
		kobj_probe_t *probe = nullptr;
		void *data = nullptr;
		{
			MutexGuard guard(*domain->lock);
			for (struct probe *p = domain->probes[MAJOR(dev) % KOBJ_MAP_CHAINS]; p; p = p->next) {
				if (p->dev > dev || dev - p->dev > p->range - 1)
					continue;
				if (p->range - 1 >= best)
					break;
				if (!try_module_get(p->owner))
					continue;
				best = p->range - 1;
				*index = static_cast<int>(dev - p->dev);
				if (p->lock && p->lock(dev, p->data) < 0) {
					module_put(p->owner);
					continue;
				}
				owner = p->owner;
				probe = p->get;
				data = p->data;
				break;
			}
		}
		if (!probe)
			return nullptr;
		struct kobject *kobj = probe(dev, index, data);
		// The object holds its own reference to the module now.
		module_put(owner);
		if (kobj)
			return kobj;
	}
}
EXPORT_SYMBOL(kobj_lookup);

extern "C" struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
	auto *p = static_cast<struct kobj_map *>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
	auto *base = static_cast<struct probe *>(kzalloc(sizeof(struct probe), GFP_KERNEL));
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ULONG_MAX;
	base->get = base_probe;
	for (unsigned int i = 0; i < KOBJ_MAP_CHAINS; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}
EXPORT_SYMBOL(kobj_map_init);
