// Map-building helpers for controller drivers: a table grown in reserved
// steps, filled entry by entry, and freed with the configuration arrays
// it duplicated.
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pinctrl/map.h>
#include <varno/pinctrl/pinctrl.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "core.h"

extern "C" int pinctrl_utils_reserve_map(struct pinctrl_dev *pctldev, struct pinctrl_map **map,
					 unsigned *reserved_maps, unsigned *num_maps, unsigned reserve)
{
	const unsigned old_num = *reserved_maps;
	const unsigned new_num = *num_maps + reserve;
	if (old_num >= new_num)
		return 0;
	auto *new_map = static_cast<struct pinctrl_map *>(krealloc(*map, sizeof(**map) * new_num, GFP_KERNEL));
	if (!new_map) {
		dev_err(pctldev->dev, "krealloc(map) failed\n");
		return -ENOMEM;
	}
	memset(new_map + old_num, 0, (new_num - old_num) * sizeof(*new_map));
	*map = new_map;
	*reserved_maps = new_num;
	return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_utils_reserve_map);

extern "C" int pinctrl_utils_add_map_mux(struct pinctrl_dev *, struct pinctrl_map **map, unsigned *reserved_maps,
					 unsigned *num_maps, const char *group, const char *function)
{
	if (WARN_ON(*num_maps == *reserved_maps))
		return -ENOSPC;
	struct pinctrl_map &entry = (*map)[*num_maps];
	entry.type = PIN_MAP_TYPE_MUX_GROUP;
	entry.data.mux.group = group;
	entry.data.mux.function = function;
	(*num_maps)++;
	return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_utils_add_map_mux);

extern "C" int pinctrl_utils_add_map_configs(struct pinctrl_dev *pctldev, struct pinctrl_map **map,
					     unsigned *reserved_maps, unsigned *num_maps, const char *group,
					     unsigned long *configs, unsigned num_configs, int type)
{
	if (WARN_ON(*num_maps == *reserved_maps))
		return -ENOSPC;
	auto *dup_configs =
		static_cast<unsigned long *>(kmemdup(configs, num_configs * sizeof(unsigned long), GFP_KERNEL));
	if (!dup_configs && num_configs) {
		dev_err(pctldev->dev, "kmemdup(configs) failed\n");
		return -ENOMEM;
	}
	struct pinctrl_map &entry = (*map)[*num_maps];
	entry.type = static_cast<enum pinctrl_map_type>(type);
	entry.data.configs.group_or_pin = group;
	entry.data.configs.configs = dup_configs;
	entry.data.configs.num_configs = num_configs;
	(*num_maps)++;
	return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_utils_add_map_configs);

extern "C" int pinctrl_utils_add_config(struct pinctrl_dev *pctldev, unsigned long **configs, unsigned *num_configs,
					unsigned long config)
{
	const unsigned new_num = *num_configs + 1;
	auto *new_configs =
		static_cast<unsigned long *>(krealloc(*configs, sizeof(unsigned long) * new_num, GFP_KERNEL));
	if (!new_configs) {
		dev_err(pctldev->dev, "krealloc(configs) failed\n");
		return -ENOMEM;
	}
	new_configs[new_num - 1] = config;
	*configs = new_configs;
	*num_configs = new_num;
	return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_utils_add_config);

extern "C" void pinctrl_utils_dt_free_map(struct pinctrl_dev *, struct pinctrl_map *map, unsigned num_maps)
{
	for (unsigned i = 0; i < num_maps; i++)
		if (map[i].type == PIN_MAP_TYPE_CONFIGS_PIN || map[i].type == PIN_MAP_TYPE_CONFIGS_GROUP)
			kfree(map[i].data.configs.configs);
	kfree(map);
}
EXPORT_SYMBOL_GPL(pinctrl_utils_dt_free_map);
