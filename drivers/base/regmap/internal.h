// The register map's own records, shared by the core, the caches and the
// debug files.
//
// Locking: every register operation runs under the map's lock (a
// caller-supplied one, the map's spinlock with interrupts saved, or the
// map's mutex), taken through RegmapLockGuard. Functions whose names start
// with an underscore and the cache kinds' operations expect it held.
// async_lock guards the asynchronous lists and async_ret against the
// completion callback; the debug files' offset cache has cache_lock.
#pragma once

#include <varno/mutex.h>
#include <varno/rbtree.h>
#include <varno/regmap.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/wait.h>

struct dentry;
struct regmap;

// How registers and values become wire bytes.
struct regmap_format {
	size_t buf_size;
	size_t reg_bytes;
	size_t pad_bytes;
	size_t val_bytes;
	// The packed formats only: the whole request in the work buffer.
	void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
	void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
	void (*format_val)(void *buf, unsigned int val, unsigned int shift);
	unsigned int (*parse_val)(const void *buf);
	// Turns one value in a buffer from wire order into processor order.
	void (*parse_inplace)(void *buf);
};

struct regcache_ops;

struct regmap {
	struct mutex mutex;
	spinlock_t spinlock;
	unsigned long spinlock_flags; // saved by the spinning lock while held
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;

	struct device *dev;
	const char *name;
	void *work_buf; // buf_size bytes: the request being built (map lock)
	struct regmap_format format;
	const struct regmap_bus *bus;
	void *bus_context;

	// Asynchronous writes. async is set (map lock held) while an
	// asynchronous operation is being issued.
	bool async;
	spinlock_t async_lock;
	wait_queue_head_t async_waitq;
	struct list_head async_list; // transfers in flight (async_lock)
	struct list_head async_free; // finished records kept for reuse (async_lock)
	int async_ret;		     // newest completion error since the last wait (async_lock)

	// The debug files (regmap-debugfs.cpp).
	struct dentry *debugfs;
	const char *debugfs_name; // allocated here when built from two parts
	unsigned int debugfs_reg_len;
	unsigned int debugfs_val_len;
	unsigned int debugfs_tot_len;
	struct list_head debugfs_off_cache; // (cache_lock)
	struct mutex cache_lock;

	unsigned int max_register;
	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;

	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	// The cache is written in the raw-write path, not in _regmap_write.
	bool defer_caching;

	u8 read_flag_mask;
	u8 write_flag_mask;
	int reg_shift;
	int reg_stride;

	// The cache (regcache*.cpp); the flags are 32 bits for the debug files.
	const struct regcache_ops *cache_ops;
	enum regcache_type cache_type;
	unsigned int cache_size_raw;
	unsigned int cache_word_size;
	unsigned int num_reg_defaults;
	unsigned int num_reg_defaults_raw;
	u32 cache_only;
	u32 cache_bypass;
	bool cache_free; // reg_defaults_raw was allocated by the cache
	struct reg_default *reg_defaults;
	const void *reg_defaults_raw;
	void *cache;
	u32 cache_dirty;

	// Written again after every cache sync.
	struct reg_default *patch;
	int patch_regs;

	bool use_single_rw;
	bool can_multi_write;

	struct rb_root range_tree; // of regmap_range_node by range_min; no overlaps
	void *selector_work_buf;   // buf_size bytes for the page selector's write
};

struct regmap_range_node {
	struct rb_node node;
	const char *name;
	struct regmap *map;
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	unsigned int selector_mask;
	int selector_shift;
	unsigned int window_start;
	unsigned int window_len;
};

struct regmap_field {
	struct regmap *regmap;
	unsigned int mask;
	unsigned int shift;
	unsigned int reg;
	unsigned int id_size;
	unsigned int id_offset;
};

// One cache kind.
struct regcache_ops {
	const char *name;
	enum regcache_type type;
	int (*init)(struct regmap *map);
	int (*exit)(struct regmap *map);
	void (*debugfs_init)(struct regmap *map);
	int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
	int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
	int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
	int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_lzo_ops;
extern const struct regcache_ops regcache_flat_ops;

// Takes the map's chosen lock for a scope.
class RegmapLockGuard {
public:
	[[nodiscard]] explicit RegmapLockGuard(struct regmap *map) : map_(map) { map_->lock(map_->lock_arg); }
	~RegmapLockGuard() { map_->unlock(map_->lock_arg); }
	RegmapLockGuard(const RegmapLockGuard &) = delete;
	RegmapLockGuard &operator=(const RegmapLockGuard &) = delete;

private:
	struct regmap *map_;
};

// Sets a flag of the map for a scope and puts back what it was.
template <typename T>
class RegmapFlagScope {
public:
	[[nodiscard]] RegmapFlagScope(T &flag, T value) : flag_(flag), old_(flag) { flag_ = value; }
	~RegmapFlagScope() { flag_ = old_; }
	RegmapFlagScope(const RegmapFlagScope &) = delete;
	RegmapFlagScope &operator=(const RegmapFlagScope &) = delete;

private:
	T &flag_;
	T old_;
};

// The flags of allocations made under the map's lock: a map on its
// spinning lock holds interrupts off there and must not sleep.
gfp_t regmap_locked_gfp(const struct regmap *map);

// The name trace events and messages give a map.
const char *regmap_name(const struct regmap *map);

// Access rules.
bool regmap_writeable(struct regmap *map, unsigned int reg);
bool regmap_readable(struct regmap *map, unsigned int reg);
bool regmap_volatile(struct regmap *map, unsigned int reg);
bool regmap_precious(struct regmap *map, unsigned int reg);

// What bus bindings and the cache call with the map lock held.
extern "C" {
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
}

// The cache's generic layer (regcache.cpp).
int regcache_init(struct regmap *map, const struct regmap_config *config);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
int regcache_lookup_reg(struct regmap *map, unsigned int reg);
int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
			unsigned int start, unsigned int end);
// Whether a register's cached value differs from its default (or it has
// none); the sync writes only those.
bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val);
// Writes a cached value to the chip past the cache.
int regcache_write_through(struct regmap *map, unsigned int reg, unsigned int val);
// Syncs one register from the cache: read, skipped when it equals its
// default, else written through.
int regcache_sync_reg(struct regmap *map, unsigned int reg);
// A value of a cache block: in wire format when the map has formatters,
// else a native integer of cache_word_size bytes.
bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val);
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx);
// Whether block values of this map can be stored (see regcache_set_val).
bool regcache_block_storable(const struct regmap *map);

// The debug files (regmap-debugfs.cpp).
void regmap_debugfs_initcall(void);
void regmap_debugfs_init(struct regmap *map, const char *name);
void regmap_debugfs_exit(struct regmap *map);
extern struct dentry *regmap_debugfs_root;
