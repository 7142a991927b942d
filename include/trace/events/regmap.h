// The register map trace events (system "regmap"): register values
// written and read (from the chip or the cache), the bus transfers around
// them, cache syncs, mode switches and drops, and asynchronous I/O. Every
// record starts with the map's name: its device's, else its own, else
// "(null)".
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

struct regmap;

extern "C" {
extern struct tracepoint __tracepoint_regmap_reg_write;
extern struct tracepoint __tracepoint_regmap_reg_read;
extern struct tracepoint __tracepoint_regmap_reg_read_cache;
extern struct tracepoint __tracepoint_regmap_hw_read_start;
extern struct tracepoint __tracepoint_regmap_hw_read_done;
extern struct tracepoint __tracepoint_regmap_hw_write_start;
extern struct tracepoint __tracepoint_regmap_hw_write_done;
extern struct tracepoint __tracepoint_regmap_async_write_start;
extern struct tracepoint __tracepoint_regcache_sync;
extern struct tracepoint __tracepoint_regmap_cache_only;
extern struct tracepoint __tracepoint_regmap_cache_bypass;
extern struct tracepoint __tracepoint_regmap_async_io_complete;
extern struct tracepoint __tracepoint_regmap_async_complete_start;
extern struct tracepoint __tracepoint_regmap_async_complete_done;
extern struct tracepoint __tracepoint_regcache_drop_region;
}

// (map, register, value)
template <struct tracepoint &Tp>
using regmap_reg_event = tracepoint_event<Tp, const struct regmap *, unsigned int, unsigned int>;
inline constexpr regmap_reg_event<__tracepoint_regmap_reg_write> trace_regmap_reg_write;
inline constexpr regmap_reg_event<__tracepoint_regmap_reg_read> trace_regmap_reg_read;
inline constexpr regmap_reg_event<__tracepoint_regmap_reg_read_cache> trace_regmap_reg_read_cache;

// (map, first register, count)
template <struct tracepoint &Tp>
using regmap_block_event = tracepoint_event<Tp, const struct regmap *, unsigned int, int>;
inline constexpr regmap_block_event<__tracepoint_regmap_hw_read_start> trace_regmap_hw_read_start;
inline constexpr regmap_block_event<__tracepoint_regmap_hw_read_done> trace_regmap_hw_read_done;
inline constexpr regmap_block_event<__tracepoint_regmap_hw_write_start> trace_regmap_hw_write_start;
inline constexpr regmap_block_event<__tracepoint_regmap_hw_write_done> trace_regmap_hw_write_done;
inline constexpr regmap_block_event<__tracepoint_regmap_async_write_start> trace_regmap_async_write_start;

// (map, cache type, status)
inline constexpr tracepoint_event<__tracepoint_regcache_sync, const struct regmap *, const char *, const char *>
	trace_regcache_sync;

// (map, flag)
template <struct tracepoint &Tp>
using regmap_bool_event = tracepoint_event<Tp, const struct regmap *, bool>;
inline constexpr regmap_bool_event<__tracepoint_regmap_cache_only> trace_regmap_cache_only;
inline constexpr regmap_bool_event<__tracepoint_regmap_cache_bypass> trace_regmap_cache_bypass;

// (map)
template <struct tracepoint &Tp>
using regmap_async_event = tracepoint_event<Tp, const struct regmap *>;
inline constexpr regmap_async_event<__tracepoint_regmap_async_io_complete> trace_regmap_async_io_complete;
inline constexpr regmap_async_event<__tracepoint_regmap_async_complete_start> trace_regmap_async_complete_start;
inline constexpr regmap_async_event<__tracepoint_regmap_async_complete_done> trace_regmap_async_complete_done;

// (map, from, to)
inline constexpr tracepoint_event<__tracepoint_regcache_drop_region, const struct regmap *, unsigned int,
				  unsigned int>
	trace_regcache_drop_region;

// The records; the name's bytes follow the fixed part.
struct regmap_reg_record {
	struct trace_entry ent;
	u32 name;
	unsigned int reg;
	unsigned int val;

	static size_t dynamic_size(const struct regmap *map, unsigned int reg, unsigned int val);
	void assign(const struct regmap *map, unsigned int reg, unsigned int val);
};
static_assert(__builtin_offsetof(regmap_reg_record, name) == 8);
static_assert(__builtin_offsetof(regmap_reg_record, reg) == 12);
static_assert(__builtin_offsetof(regmap_reg_record, val) == 16);
static_assert(sizeof(regmap_reg_record) == 20);

struct regmap_block_record {
	struct trace_entry ent;
	u32 name;
	unsigned int reg;
	int count;

	static size_t dynamic_size(const struct regmap *map, unsigned int reg, int count);
	void assign(const struct regmap *map, unsigned int reg, int count);
};
static_assert(__builtin_offsetof(regmap_block_record, name) == 8);
static_assert(__builtin_offsetof(regmap_block_record, reg) == 12);
static_assert(__builtin_offsetof(regmap_block_record, count) == 16);
static_assert(sizeof(regmap_block_record) == 20);

struct regcache_sync_record {
	struct trace_entry ent;
	u32 name;
	u32 status;
	u32 type;

	static size_t dynamic_size(const struct regmap *map, const char *type, const char *status);
	void assign(const struct regmap *map, const char *type, const char *status);
};
static_assert(__builtin_offsetof(regcache_sync_record, name) == 8);
static_assert(__builtin_offsetof(regcache_sync_record, status) == 12);
static_assert(__builtin_offsetof(regcache_sync_record, type) == 16);
static_assert(sizeof(regcache_sync_record) == 20);

struct regmap_bool_record {
	struct trace_entry ent;
	u32 name;
	int flag;

	static size_t dynamic_size(const struct regmap *map, bool flag);
	void assign(const struct regmap *map, bool flag);
};
static_assert(__builtin_offsetof(regmap_bool_record, name) == 8);
static_assert(__builtin_offsetof(regmap_bool_record, flag) == 12);
static_assert(sizeof(regmap_bool_record) == 16);

struct regmap_async_record {
	struct trace_entry ent;
	u32 name;

	static size_t dynamic_size(const struct regmap *map);
	void assign(const struct regmap *map);
};
static_assert(__builtin_offsetof(regmap_async_record, name) == 8);
static_assert(sizeof(regmap_async_record) == 12);

struct regcache_drop_region_record {
	struct trace_entry ent;
	u32 name;
	unsigned int from;
	unsigned int to;

	static size_t dynamic_size(const struct regmap *map, unsigned int from, unsigned int to);
	void assign(const struct regmap *map, unsigned int from, unsigned int to);
};
static_assert(__builtin_offsetof(regcache_drop_region_record, name) == 8);
static_assert(__builtin_offsetof(regcache_drop_region_record, from) == 12);
static_assert(__builtin_offsetof(regcache_drop_region_record, to) == 16);
static_assert(sizeof(regcache_drop_region_record) == 20);
