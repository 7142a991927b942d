// The register cache's generic layer: set-up from defaults (given, or
// read back from the chip), dispatch to the cache kind, the cache-only and
// bypass switches, dirty tracking and the sync algorithms shared by the
// kinds. Everything here runs under the map's lock: the exported
// functions take it, the others are called with it held.
#include <trace/events/regmap.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "internal.h"

bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
	const int idx = regcache_lookup_reg(map, reg);
	return idx < 0 || map->reg_defaults[idx].def != val;
}

int regcache_write_through(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;
	{
		RegmapFlagScope bypass(map->cache_bypass, 1u);
		ret = _regmap_write(map, reg, val);
	}
	if (ret == 0)
		dev_dbg(map->dev, "Synced register %#x, value %#x\n", reg, val);
	return ret;
}

int regcache_sync_reg(struct regmap *map, unsigned int reg)
{
	unsigned int val;
	const int ret = regcache_read(map, reg, &val);
	if (ret)
		return ret;
	if (!regcache_reg_needs_sync(map, reg, val))
		return 0;
	return regcache_write_through(map, reg, val);
}

namespace {

constinit const struct regcache_ops *const cache_types[] = {
	&regcache_rbtree_ops,
	&regcache_lzo_ops,
	&regcache_flat_ops,
};

// Drops the defaults (and a raw block read back here).
void regcache_free_defaults(struct regmap *map)
{
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
	map->num_reg_defaults = 0;
	if (map->cache_free)
		kfree(map->reg_defaults_raw);
	map->cache_free = false;
	map->reg_defaults_raw = nullptr;
}

// A cache that could not be set up leaves a map that behaves as one
// without a cache, rather than one whose cache operations see no cache.
int regcache_init_failed(struct regmap *map, int ret)
{
	regcache_free_defaults(map);
	map->cache_ops = nullptr;
	map->cache = nullptr;
	map->cache_type = REGCACHE_NONE;
	map->cache_bypass = true;
	return ret;
}

// Builds the defaults from the raw block, reading it from the chip when
// the driver gave none.
int regcache_hw_init(struct regmap *map)
{
	if (!map->reg_defaults_raw) {
		dev_warn(map->dev, "No cache defaults, reading back from HW\n");
		void *tmp_buf = kmalloc(map->cache_size_raw, GFP_KERNEL);
		if (!tmp_buf)
			return -EINVAL;
		int ret;
		{
			RegmapFlagScope bypass(map->cache_bypass, 1u);
			ret = regmap_raw_read(map, 0, tmp_buf, map->cache_size_raw);
		}
		if (ret < 0) {
			kfree(tmp_buf);
			return ret;
		}
		map->reg_defaults_raw = tmp_buf;
		map->cache_free = true;
	}
	const unsigned int stride = static_cast<unsigned int>(map->reg_stride);
	unsigned int count = 0;
	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++)
		if (!regmap_volatile(map, i * stride))
			count++;
	map->reg_defaults = static_cast<struct reg_default *>(kcalloc(count ? count : 1, sizeof(struct reg_default), GFP_KERNEL));
	if (!map->reg_defaults)
		return -ENOMEM;
	for (unsigned int i = 0, j = 0; i < map->num_reg_defaults_raw; i++) {
		const unsigned int reg = i * stride;
		if (regmap_volatile(map, reg))
			continue;
		map->reg_defaults[j].reg = reg;
		map->reg_defaults[j].def = regcache_get_val(map, map->reg_defaults_raw, i);
		j++;
	}
	map->num_reg_defaults = count;
	return 0;
}

// The sync of kinds without their own: every cached, writeable,
// non-volatile register that differs from its default. Such a kind (the
// flat cache) holds registers up to max_register only.
int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	if (max > map->max_register)
		max = map->max_register;
	for (u64 r = min; r <= max; r += static_cast<unsigned int>(map->reg_stride)) {
		const auto reg = static_cast<unsigned int>(r);
		if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
			continue;
		const int ret = regcache_sync_reg(map, reg);
		if (ret)
			return ret;
	}
	return 0;
}

int regcache_kind_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	if (map->cache_ops->sync)
		return map->cache_ops->sync(map, min, max);
	return regcache_default_sync(map, min, max);
}

// A block holds registers read from the chip as well as written ones: a
// read-only register that was read is cached, but writing it back could
// only fail (or reach a register the chip does not take), so both block
// syncs leave registers that are not writeable alone, as the default sync
// does.
int regcache_sync_block_single(struct regmap *map, void *block, unsigned long *cache_present,
			       unsigned int block_base, unsigned int start, unsigned int end)
{
	for (unsigned int i = start; i < end; i++) {
		const unsigned int regtmp = block_base + i * static_cast<unsigned int>(map->reg_stride);
		if (cache_present && !test_bit(i, cache_present))
			continue;
		if (!regmap_writeable(map, regtmp))
			continue;
		const unsigned int val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, regtmp, val))
			continue;
		const int ret = regcache_write_through(map, regtmp, val);
		if (ret)
			return ret;
	}
	return 0;
}

// Writes the run of cached values from register base up to cur (not
// included) in one raw write; they are in wire format already.
int regcache_sync_block_raw_flush(struct regmap *map, const void **data, unsigned int base, unsigned int cur)
{
	if (!*data)
		return 0;
	const size_t val_bytes = map->format.val_bytes;
	const size_t count = (cur - base) / static_cast<unsigned int>(map->reg_stride);
	dev_dbg(map->dev, "Writing %zu bytes for %d registers from 0x%x-0x%x\n", count * val_bytes,
		static_cast<int>(count), base, cur - map->reg_stride);
	int ret;
	{
		RegmapFlagScope bypass(map->cache_bypass, 1u);
		ret = _regmap_raw_write(map, base, *data, count * val_bytes);
	}
	*data = nullptr;
	return ret;
}

int regcache_sync_block_raw(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
			    unsigned int start, unsigned int end)
{
	const unsigned int stride = static_cast<unsigned int>(map->reg_stride);
	const void *data = nullptr;
	unsigned int base = 0;
	for (unsigned int i = start; i < end; i++) {
		const unsigned int regtmp = block_base + i * stride;
		if ((cache_present && !test_bit(i, cache_present)) || !regmap_writeable(map, regtmp)) {
			const int ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret)
				return ret;
			continue;
		}
		const unsigned int val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, regtmp, val)) {
			const int ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret)
				return ret;
			continue;
		}
		if (!data) {
			data = static_cast<const u8 *>(block) + static_cast<size_t>(i) * map->cache_word_size;
			base = regtmp;
		}
	}
	return regcache_sync_block_raw_flush(map, &data, base, block_base + end * stride);
}

} // namespace

// ---- Set-up and teardown -------------------------------------------------------------

int regcache_init(struct regmap *map, const struct regmap_config *config)
{
	for (unsigned int i = 0; i < config->num_reg_defaults; i++)
		if (config->reg_defaults[i].reg % map->reg_stride)
			return -EINVAL;
	if (map->cache_type == REGCACHE_NONE) {
		map->cache_bypass = true;
		return 0;
	}
	const struct regcache_ops *ops = nullptr;
	for (const struct regcache_ops *type : cache_types)
		if (type->type == map->cache_type)
			ops = type;
	if (!ops) {
		dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
		return regcache_init_failed(map, -EINVAL);
	}
	map->num_reg_defaults = config->num_reg_defaults;
	map->num_reg_defaults_raw = config->num_reg_defaults_raw;
	map->reg_defaults_raw = config->reg_defaults_raw;
	map->cache_free = false;
	map->cache_word_size = DIV_ROUND_UP(static_cast<unsigned int>(config->val_bits), 8u);
	if (__builtin_mul_overflow(map->cache_word_size, map->num_reg_defaults_raw, &map->cache_size_raw))
		return regcache_init_failed(map, -EINVAL);
	map->cache = nullptr;
	map->cache_ops = ops;
	if (!ops->read || !ops->write || !ops->name)
		return regcache_init_failed(map, -EINVAL);

	if (config->reg_defaults) {
		if (!config->num_reg_defaults)
			return regcache_init_failed(map, -EINVAL);
		map->reg_defaults = static_cast<struct reg_default *>(
			kmemdup(config->reg_defaults, config->num_reg_defaults * sizeof(struct reg_default), GFP_KERNEL));
		if (!map->reg_defaults)
			return regcache_init_failed(map, -ENOMEM);
	} else {
		map->num_reg_defaults = 0;
		if (map->num_reg_defaults_raw) {
			const int ret = regcache_hw_init(map);
			if (ret < 0)
				return regcache_init_failed(map, ret);
		}
	}

	if (!map->max_register)
		map->max_register = map->num_reg_defaults_raw;

	if (ops->init) {
		dev_dbg(map->dev, "Initializing %s cache\n", ops->name);
		const int ret = ops->init(map);
		if (ret)
			return regcache_init_failed(map, ret);
	}
	return 0;
}

void regcache_exit(struct regmap *map)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return;
	regcache_free_defaults(map);
	if (map->cache_ops->exit) {
		dev_dbg(map->dev, "Destroying %s cache\n", map->cache_ops->name);
		map->cache_ops->exit(map);
	}
	map->cache_ops = nullptr;
	map->cache = nullptr;
}

// ---- Reads and writes ---------------------------------------------------------------

int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return -ENOSYS;
	if (regmap_volatile(map, reg))
		return -EINVAL;
	const int ret = map->cache_ops->read(map, reg, value);
	if (ret == 0)
		trace_regmap_reg_read_cache(map, reg, *value);
	return ret;
}

int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return 0;
	if (regmap_volatile(map, reg))
		return 0;
	return map->cache_ops->write(map, reg, value);
}

bool regcache_block_storable(const struct regmap *map)
{
	if (map->format.format_val && map->format.parse_val)
		return map->cache_word_size != 0;
	return map->cache_word_size == 1 || map->cache_word_size == 2 || map->cache_word_size == 4;
}

bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val)
{
	if (regcache_get_val(map, base, idx) == val)
		return true;
	u8 *p = static_cast<u8 *>(base) + static_cast<size_t>(idx) * map->cache_word_size;
	if (map->format.format_val) {
		map->format.format_val(p, val, 0);
		return false;
	}
	switch (map->cache_word_size) {
	case 1:
		*p = static_cast<u8>(val);
		break;
	case 2: {
		const u16 v = static_cast<u16>(val);
		memcpy(p, &v, sizeof(v));
		break;
	}
	case 4: {
		const u32 v = val;
		memcpy(p, &v, sizeof(v));
		break;
	}
	default:
		WARN_ON(1);
		break;
	}
	return false;
}

unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx)
{
	if (!base)
		return static_cast<unsigned int>(-EINVAL);
	const u8 *p = static_cast<const u8 *>(base) + static_cast<size_t>(idx) * map->cache_word_size;
	if (map->format.parse_val)
		return map->format.parse_val(p);
	switch (map->cache_word_size) {
	case 1:
		return *p;
	case 2: {
		u16 v;
		memcpy(&v, p, sizeof(v));
		return v;
	}
	case 4: {
		u32 v;
		memcpy(&v, p, sizeof(v));
		return v;
	}
	default:
		WARN_ON(1);
		return static_cast<unsigned int>(-EINVAL);
	}
}

// The defaults are ordered by register: a binary search finds one.
int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
	unsigned int lo = 0, hi = map->num_reg_defaults;
	while (lo < hi) {
		const unsigned int mid = lo + (hi - lo) / 2;
		const unsigned int r = map->reg_defaults[mid].reg;
		if (r == reg)
			return static_cast<int>(mid);
		if (r < reg)
			lo = mid + 1;
		else
			hi = mid;
	}
	return -ENOENT;
}

int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
			unsigned int start, unsigned int end)
{
	if (regmap_can_raw_write(map) && !map->use_single_rw)
		return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
	return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}

// ---- The exported switches and syncs ------------------------------------------------

// Both syncs: the frame of events, flags and completion wait around the
// work, which runs only when the cache is dirty.
template <typename Work>
static int regcache_sync_frame(struct regmap *map, const char *start, const char *stop, Work work)
{
	if (!map->cache_ops)
		return 0;
	const char *name = map->cache_ops->name;
	int ret = 0;
	{
		RegmapLockGuard guard(map);
		RegmapFlagScope bypass(map->cache_bypass, map->cache_bypass);
		trace_regcache_sync(map, name, start);
		if (map->cache_dirty) {
			RegmapFlagScope async(map->async, true);
			ret = work();
		}
	}
	regmap_async_complete(map);
	trace_regcache_sync(map, name, stop);
	return ret;
}

extern "C" int regcache_sync(struct regmap *map)
{
	dev_dbg(map->dev, "Syncing %s cache\n", map->cache_ops ? map->cache_ops->name : "");
	return regcache_sync_frame(map, "start", "stop", [map] {
		int ret = 0;
		map->cache_bypass = 1;
		for (int i = 0; i < map->patch_regs; i++) {
			ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
			if (ret) {
				dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
				return ret;
			}
		}
		map->cache_bypass = 0;
		// A max_register of 0 sets no limit: the cache may hold any
		// register, and all of them are synced.
		ret = regcache_kind_sync(map, 0, map->max_register ? map->max_register : ~0u);
		if (ret == 0)
			map->cache_dirty = false;
		return ret;
	});
}
EXPORT_SYMBOL_GPL(regcache_sync);

extern "C" int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
	dev_dbg(map->dev, "Syncing %s cache from %d-%d\n", map->cache_ops ? map->cache_ops->name : "",
		static_cast<int>(min), static_cast<int>(max));
	return regcache_sync_frame(map, "start region", "stop region",
				   [map, min, max] { return regcache_kind_sync(map, min, max); });
}
EXPORT_SYMBOL_GPL(regcache_sync_region);

extern "C" int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
	if (!map->cache_ops || !map->cache_ops->drop)
		return -EINVAL;
	RegmapLockGuard guard(map);
	trace_regcache_drop_region(map, min, max);
	return map->cache_ops->drop(map, min, max);
}
EXPORT_SYMBOL_GPL(regcache_drop_region);

extern "C" void regcache_cache_only(struct regmap *map, bool enable)
{
	RegmapLockGuard guard(map);
	WARN_ON(map->cache_bypass && enable);
	map->cache_only = enable;
	trace_regmap_cache_only(map, enable);
}
EXPORT_SYMBOL_GPL(regcache_cache_only);

extern "C" void regcache_cache_bypass(struct regmap *map, bool enable)
{
	RegmapLockGuard guard(map);
	WARN_ON(map->cache_only && enable);
	map->cache_bypass = enable;
	trace_regmap_cache_bypass(map, enable);
}
EXPORT_SYMBOL_GPL(regcache_cache_bypass);

extern "C" void regcache_mark_dirty(struct regmap *map)
{
	RegmapLockGuard guard(map);
	map->cache_dirty = true;
}
EXPORT_SYMBOL_GPL(regcache_mark_dirty);
