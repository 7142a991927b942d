// The register map's plain records and constants: byte orders, cache
// kinds, register and value pairs and access tables. Kept apart from the
// map's interface so that pure arithmetic over them needs nothing else.
#pragma once

#include <varno/types.h>

enum regmap_endian {
	REGMAP_ENDIAN_DEFAULT = 0,
	REGMAP_ENDIAN_BIG = 1,
	REGMAP_ENDIAN_LITTLE = 2,
	REGMAP_ENDIAN_NATIVE = 3, // the processor's order: little on x86-64
};

enum regcache_type {
	REGCACHE_NONE = 0,
	REGCACHE_RBTREE = 1,
	REGCACHE_COMPRESSED = 2,
	REGCACHE_FLAT = 3,
};

// One register and a value: cache defaults, multi-register writes and
// register patches.
struct reg_default {
	unsigned int reg;
	unsigned int def;
};
static_assert(sizeof(struct reg_default) == 8);
static_assert(__builtin_offsetof(struct reg_default, def) == 4);

// Registers range_min to range_max, both included.
struct regmap_range {
	unsigned int range_min;
	unsigned int range_max;
};

// A register passes when it lies in no no_range and, if there are
// yes_ranges, in one of them.
struct regmap_access_table {
	const struct regmap_range *yes_ranges;
	unsigned int n_yes_ranges;
	const struct regmap_range *no_ranges;
	unsigned int n_no_ranges;
};
