// Processor match tables for drivers: x86_match_cpu finds the first entry
// that the boot processor matches.
#pragma once

#include <varno/types.h>

#define X86_VENDOR_ANY 0xffff
#define X86_FAMILY_ANY 0
#define X86_MODEL_ANY 0
#define X86_FEATURE_ANY 0

// A table ends at an entry whose vendor, family, model and feature are all 0.
struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 feature;
	unsigned long driver_data;
};
// Modules carry these tables in their device tables.
static_assert(sizeof(struct x86_cpu_id) == 16);
static_assert(__builtin_offsetof(struct x86_cpu_id, feature) == 6);
static_assert(__builtin_offsetof(struct x86_cpu_id, driver_data) == 8);

extern "C" const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
