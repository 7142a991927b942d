// Managed device resources: records attached to a device and released,
// newest first, when its driver detaches, its probe fails or it is
// released. The device model supplies them (drivers/base/devres.cpp); the
// core calls are declared weak so that code built without the device
// model (host tests) can test for them.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

struct device;

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

extern "C" {
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp) __attribute__((weak));
void devres_free(void *res) __attribute__((weak));
void devres_add(struct device *dev, void *res) __attribute__((weak));
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
	__attribute__((weak));
// Removes and frees the matching record without calling its release.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
	__attribute__((weak));
// Removes the matching record, calls its release and frees it.
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
	__attribute__((weak));
// Adds new_res unless a matching record of its kind exists (then new_res
// is freed and the existing one returned).
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
// Unlinks the newest matching record; the caller owns it.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(struct device *dev, void *res, void *data), void *data);
// Releases every record, newest first; their number, or -ENODEV.
int devres_release_all(struct device *dev);

// Groups: spans of the list released or dissolved together.
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);

// Managed allocations and actions.
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
void devm_kfree(struct device *dev, void *p);
unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);

// Coherent DMA memory undone with the device's other records.
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);

// The smallest mask of the form 2^k-1 that reaches all memory.
u64 dma_get_required_mask(struct device *dev);
}

static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	return devm_kmalloc(dev, size, gfp | GFP_ZERO);
}

// Whether the device model's records are there to be used.
static inline bool devres_available(void)
{
	return devres_alloc && devres_add && devres_find && devres_destroy && devres_free;
}
