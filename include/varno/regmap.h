// Register maps: one interface to a chip's registers whatever carries
// them (a bus that moves formatted bytes, a bus that moves whole
// registers, or the driver's own callbacks). A driver describes the chip
// once in a regmap_config; regmap_init turns it into a map that formats
// requests, checks access rules, caches registers, switches register
// pages and serialises its callers.
//
// Every operation returns 0 or a negative error number unless it says
// otherwise; creators return a map or an error pointer.
#pragma once

#include <varno/list.h>
#include <varno/regmap_types.h>
#include <varno/types.h>

struct device;
struct regmap;
struct regmap_field;

// One paged window: the virtual registers range_min..range_max are seen
// page by page through the window_len registers from window_start, the
// page being chosen by the selector register's field.
struct regmap_range_cfg {
	const char *name; // may be null; a named range gets a debug file
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	unsigned int selector_mask;
	int selector_shift;
	unsigned int window_start;
	unsigned int window_len;
};

typedef void (*regmap_lock)(void *arg);
typedef void (*regmap_unlock)(void *arg);

// The chip's description, read only by regmap_init, regmap_attach_dev and
// regmap_reinit_cache. The map keeps pointers to the tables and ranges
// (they must outlive it); the cache copies the defaults.
struct regmap_config {
	const char *name;

	int reg_bits;
	int reg_stride; // 0 means 1
	int pad_bits;
	int val_bits;

	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;

	// Register callbacks of a map without a bus; their context is the
	// bus context given to regmap_init.
	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);

	bool fast_io;

	unsigned int max_register; // 0: no limit
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;
	const struct reg_default *reg_defaults;
	unsigned int num_reg_defaults;
	enum regcache_type cache_type;
	const void *reg_defaults_raw;
	unsigned int num_reg_defaults_raw;

	u8 read_flag_mask;
	u8 write_flag_mask;

	bool use_single_rw;
	bool can_multi_write;

	enum regmap_endian reg_format_endian;
	enum regmap_endian val_format_endian;

	const struct regmap_range_cfg *ranges;
	unsigned int num_ranges;
};

// One asynchronous transfer in flight. A bus that offers async_write
// allocates its own record from kmalloc with this one as its first
// member: the map frees finished records with kfree.
struct regmap_async {
	struct list_head list; // on the map's async_list or async_free
	struct regmap *map;
	void *work_buf; // the request header, buf_size bytes, DMA-capable
};

typedef int (*regmap_hw_write)(void *context, const void *data, size_t count);
typedef int (*regmap_hw_gather_write)(void *context, const void *reg, size_t reg_len, const void *val,
				      size_t val_len);
typedef int (*regmap_hw_async_write)(void *context, const void *reg, size_t reg_len, const void *val,
				     size_t val_len, struct regmap_async *async);
typedef int (*regmap_hw_read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf,
			      size_t val_size);
typedef int (*regmap_hw_reg_read)(void *context, unsigned int reg, unsigned int *val);
typedef int (*regmap_hw_reg_write)(void *context, unsigned int reg, unsigned int val);
typedef struct regmap_async *(*regmap_hw_async_alloc)(void);
typedef void (*regmap_hw_free_context)(void *context);

// A bus binding's operations; all optional unless the map needs them.
struct regmap_bus {
	bool fast_io;
	regmap_hw_write write;
	regmap_hw_gather_write gather_write;
	regmap_hw_async_write async_write;
	regmap_hw_reg_write reg_write;
	regmap_hw_reg_read reg_read;
	regmap_hw_read read;
	regmap_hw_free_context free_context;
	regmap_hw_async_alloc async_alloc;
	u8 read_flag_mask;
	enum regmap_endian reg_format_endian_default;
	enum regmap_endian val_format_endian_default;
};

// A bit field of a register: bits lsb..msb of reg, repeated id_size
// times id_offset registers apart.
struct reg_field {
	unsigned int reg;
	unsigned int lsb;
	unsigned int msb;
	unsigned int id_size;
	unsigned int id_offset;
};

extern "C" {
// Creation, lookup and teardown.
struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			   const struct regmap_config *config);
struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				const struct regmap_config *config);
void regmap_exit(struct regmap *map);
int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config);
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config);
// The map attached to the device whose name is the very pointer given
// (null: the first one), or null.
struct regmap *dev_get_regmap(struct device *dev, const char *name);

// Register access.
int regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
// The buffer must stay valid until regmap_async_complete returns.
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count);
int regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs);
int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_default *regs, int num_regs);
int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count);
int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			     bool *change);
int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
				   bool *change);
int regmap_register_patch(struct regmap *map, const struct reg_default *regs, int num_regs);
int regmap_async_complete(struct regmap *map);
void regmap_async_complete_cb(struct regmap_async *async, int ret);

// Helpers.
int regmap_get_val_bytes(struct regmap *map);
bool regmap_can_raw_write(struct regmap *map);
int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val);
bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges);
bool regmap_check_range_table(struct regmap *map, unsigned int reg, const struct regmap_access_table *table);

// Fields.
struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field);
void regmap_field_free(struct regmap_field *field);
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap, struct reg_field reg_field);
void devm_regmap_field_free(struct device *dev, struct regmap_field *field);
int regmap_field_read(struct regmap_field *field, unsigned int *val);
int regmap_field_write(struct regmap_field *field, unsigned int val);
int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val);
int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val);
int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val);
int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask, unsigned int val);

// The register cache.
int regcache_sync(struct regmap *map);
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max);
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max);
void regcache_cache_only(struct regmap *map, bool enable);
void regcache_cache_bypass(struct regmap *map, bool enable);
void regcache_mark_dirty(struct regmap *map);
}
