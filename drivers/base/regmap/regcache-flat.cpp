// The flat register cache: one value per register number from 0 to
// max_register, set from the defaults. It has no bounds of its own in
// the register map's access rules (a register that is not readable counts
// as not volatile), so a register past the array is refused here.
#include <varno/slab.h>

#include "internal.h"

namespace {

unsigned int *flat_cache(struct regmap *map) { return static_cast<unsigned int *>(map->cache); }

int regcache_flat_init(struct regmap *map)
{
	const size_t n = static_cast<size_t>(map->max_register) + 1;
	map->cache = kcalloc(n, sizeof(unsigned int), GFP_KERNEL);
	if (!map->cache)
		return -ENOMEM;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		const unsigned int reg = map->reg_defaults[i].reg;
		if (reg <= map->max_register)
			flat_cache(map)[reg] = map->reg_defaults[i].def;
	}
	return 0;
}

int regcache_flat_exit(struct regmap *map)
{
	kfree(map->cache);
	map->cache = nullptr;
	return 0;
}

int regcache_flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (reg > map->max_register)
		return -EINVAL;
	*value = flat_cache(map)[reg];
	return 0;
}

int regcache_flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (reg > map->max_register)
		return -EINVAL;
	flat_cache(map)[reg] = value;
	return 0;
}

} // namespace

constinit const struct regcache_ops regcache_flat_ops = {
	.name = "flat",
	.type = REGCACHE_FLAT,
	.init = regcache_flat_init,
	.exit = regcache_flat_exit,
	.debugfs_init = nullptr,
	.read = regcache_flat_read,
	.write = regcache_flat_write,
	.sync = nullptr,
	.drop = nullptr,
};
