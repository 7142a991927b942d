// Managed device resources: records attached to a device and released,
// newest first, when its driver detaches. The device model supplies these
// functions; until it does they are absent and managed requests fail.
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
}

// Whether the device model's records are there to be used.
static inline bool devres_available(void)
{
	return devres_alloc && devres_add && devres_find && devres_destroy && devres_free;
}
