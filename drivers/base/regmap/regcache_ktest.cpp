// The register caches over the memory bus: defaults answering reads,
// cache-only writes collected and synced (only what differs from its
// default), syncs that stop at a failing register, the rbtree cache's
// blocks, drops, volatile registers, defaults read back from the chip,
// the compressed cache's blocks and the flat cache's bounds.
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/ktest_trace_event.h>
#include <varno/preempt.h>
#include <varno/string.h>

#include <trace/events/regmap.h>

#include "internal.h"
#include "regmap_ktest.h"

using namespace regmap_ktest;

namespace {

const struct reg_default defaults[] = {{0x00, 0x10}, {0x01, 0x11}, {0x05, 0x55}};

// The raw default block of the compressed cache: register i holds 0x10 + i.
u8 raw_defaults[32];

struct regmap_config cached_config(enum regcache_type type)
{
	struct regmap_config cfg = bits_config(8, 8);
	cfg.max_register = 0x1f;
	cfg.cache_type = type;
	if (type == REGCACHE_COMPRESSED) {
		for (unsigned int i = 0; i < sizeof(raw_defaults); i++)
			raw_defaults[i] = static_cast<u8>(0x10 + i);
		cfg.reg_defaults_raw = raw_defaults;
		cfg.num_reg_defaults_raw = sizeof(raw_defaults);
	} else {
		cfg.reg_defaults = defaults;
		cfg.num_reg_defaults = 3;
	}
	return cfg;
}

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The registers the transfers of the log wrote, in order.
int written(const memory_bus &bus, unsigned int *regs, int room)
{
	int n = 0;
	for (int i = 0; i < bus.nlog && n < room; i++)
		if (!bus.log[i].read)
			regs[n++] = bus.log[i].bytes[0];
	return n;
}

} // namespace

KTEST(regcache, map_without_a_cache_bypasses_it)
{
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 8);
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT(map->cache_bypass);
	unsigned int v;
	KT_EXPECT_EQ(regcache_read(map, 1, &v), -ENOSYS);
	KT_EXPECT_EQ(regmap_read(map, 1, &v), 0);
	KT_EXPECT_EQ(regmap_read(map, 1, &v), 0);
	KT_EXPECT_EQ(bus.nlog, 2);
	KT_EXPECT_EQ(regcache_drop_region(map, 0, 1), -EINVAL);
	regmap_exit(map);
}

// For each kind: defaults answer without the bus, cache-only writes stay
// in the cache, and a sync writes just the register that differs from
// its default (the first default, equal, is left alone).
KTEST(regcache, cache_only_writes_are_synced_unless_they_equal_the_default)
{
	struct row {
		enum regcache_type type;
		unsigned int reg, def; // a default
		int uncached_read;     // reading register 0x07 in cache-only mode
		// Whether only the changed register is written: the flat cache
		// holds every register, and writes those without a default too.
		bool only_changed;
	};
	static const row rows[] = {
		{REGCACHE_RBTREE, 0x01, 0x11, -EBUSY, true},
		{REGCACHE_FLAT, 0x01, 0x11, 0, false},
		{REGCACHE_COMPRESSED, 0x01, 0x11, 0, true},
	};
	for (const row &r : rows) {
		memory_bus bus;
		struct regmap *map = bus_map(bus, cached_config(r.type));
		KT_ASSERT(!IS_ERR(map));
		unsigned int v = 0;
		KT_EXPECT_EQ(regmap_read(map, r.reg, &v), 0);
		KT_EXPECT_EQ(v, r.def);
		KT_EXPECT_EQ(bus.nlog, 0);

		regcache_cache_only(map, true);
		KT_EXPECT_EQ(regmap_write(map, r.reg, 0x99), 0);
		KT_EXPECT_EQ(regmap_write(map, 0x00, 0x10), 0); // its default again
		KT_EXPECT_EQ(bus.nlog, 0);
		KT_EXPECT(map->cache_dirty);
		KT_EXPECT_EQ(regmap_read(map, r.reg, &v), 0);
		KT_EXPECT_EQ(v, 0x99u);
		KT_EXPECT_EQ(regmap_read(map, 0x07, &v), r.uncached_read);
		regcache_cache_only(map, false);

		KT_EXPECT_EQ(regcache_sync(map), 0);
		KT_EXPECT(!map->cache_dirty);
		unsigned int regs[40];
		const int n = written(bus, regs, 40);
		bool changed = false, with_default = false;
		for (int i = 0; i < n; i++) {
			changed = changed || regs[i] == r.reg;
			with_default = with_default || regs[i] == 0x00 || regs[i] == 0x05;
		}
		KT_EXPECT(changed);
		KT_EXPECT(!with_default);
		if (r.only_changed)
			KT_EXPECT_EQ(n, 1);
		KT_EXPECT_EQ(bus.value(r.reg), 0x99u);
		regmap_exit(map);
	}
}

namespace {

struct sync_record {
	regcache_sync_record rec;
	char tail[32];
};

} // namespace

KTEST(regcache, sync_of_a_clean_cache_writes_nothing_but_traces_start_and_stop)
{
	KtestEnabledEvent on("regmap", "regcache_sync");
	KT_ASSERT(on.ok());
	memory_bus bus;
	struct regmap_config cfg = cached_config(REGCACHE_RBTREE);
	cfg.name = "ktsync";
	cfg.fast_io = true; // a spinning lock: the records stay on this processor
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	sync_record got[3] = {};
	int n;
	{
		PreemptDisableGuard on_this_cpu;
		consume_records<sync_record>(on.type(), got, 0);
		KT_EXPECT_EQ(regcache_sync(map), 0);
		n = consume_records<sync_record>(on.type(), got, 3);
	}
	KT_EXPECT_EQ(bus.nlog, 0);
	KT_ASSERT_EQ(n, 2);
	KT_EXPECT_STREQ(ftrace_get_str(&got[0], got[0].rec.name), "ktsync");
	KT_EXPECT_STREQ(ftrace_get_str(&got[0], got[0].rec.type), "rbtree");
	KT_EXPECT_STREQ(ftrace_get_str(&got[0], got[0].rec.status), "start");
	KT_EXPECT_STREQ(ftrace_get_str(&got[1], got[1].rec.status), "stop");
	regmap_exit(map);
}

KTEST(regcache, sync_stops_at_the_first_failing_register_and_stays_dirty)
{
	memory_bus bus;
	struct regmap *map = bus_map(bus, cached_config(REGCACHE_RBTREE));
	KT_ASSERT(!IS_ERR(map));
	regcache_cache_only(map, true);
	KT_EXPECT_EQ(regmap_write(map, 0x01, 0x21), 0);
	KT_EXPECT_EQ(regmap_write(map, 0x03, 0x23), 0);
	KT_EXPECT_EQ(regmap_write(map, 0x05, 0x25), 0);
	regcache_cache_only(map, false);
	bus.fail_reg = 0x03;
	KT_EXPECT_EQ(regcache_sync(map), -EIO);
	KT_EXPECT(map->cache_dirty);
	KT_EXPECT_EQ(bus.value(0x01), 0x21u);
	KT_EXPECT_EQ(bus.value(0x05), 0u);
	// A region sync writes only its registers and leaves the cache dirty.
	bus.fail_reg = -1;
	bus.clear_log();
	KT_EXPECT_EQ(regcache_sync_region(map, 0x04, 0x1f), 0);
	KT_EXPECT_EQ(bus.value(0x05), 0x25u);
	KT_EXPECT_EQ(bus.value(0x03), 0u);
	KT_EXPECT(map->cache_dirty);
	KT_EXPECT_EQ(regcache_sync(map), 0);
	KT_EXPECT(!map->cache_dirty);
	KT_EXPECT_EQ(bus.value(0x03), 0x23u);
	regmap_exit(map);
}

KTEST(regcache, rbtree_blocks_merge_registers_within_one_block_record)
{
	bound_device d("ktregcachebus", "ktregcachedrv", "ktregcache0");
	KT_ASSERT(d.ok());
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 8);
	cfg.max_register = 0xff;
	cfg.cache_type = REGCACHE_RBTREE;
	struct regmap *map = bus_map(bus, cfg, &memory_regmap_bus, d.dev());
	KT_ASSERT(!IS_ERR(map));
	regcache_cache_only(map, true);
	static char text[256];
	// 48 apart: one block of 49 entries.
	KT_EXPECT_EQ(regmap_write(map, 0x10, 1), 0);
	KT_EXPECT_EQ(regmap_write(map, 0x40, 2), 0);
	read_debugfs("ktregcache0/rbtree", text, sizeof(text));
	KT_EXPECT(starts_with(text, "10-40 (49)\n1 nodes, 49 registers, average 49 registers, used "));
	// One more: a block of its own.
	KT_EXPECT_EQ(regmap_write(map, 0x71, 3), 0);
	read_debugfs("ktregcache0/rbtree", text, sizeof(text));
	KT_EXPECT(starts_with(text, "10-40 (49)\n71-71 (1)\n2 nodes, 50 registers, average 25 registers"));

	// Registers below the block grow it down, the dropped entries staying
	// absent.
	regcache_drop_region(map, 0, 0xff);
	KT_EXPECT_EQ(regmap_write(map, 0x0a, 0x0a), 0);
	KT_EXPECT_EQ(regmap_write(map, 0x08, 0x08), 0);
	read_debugfs("ktregcache0/rbtree", text, sizeof(text));
	KT_EXPECT(starts_with(text, "8-40 (57)\n71-71 (1)\n"));
	unsigned int v;
	KT_EXPECT_EQ(regmap_read(map, 0x0a, &v), 0);
	KT_EXPECT_EQ(v, 0x0au);
	KT_EXPECT_EQ(regmap_read(map, 0x08, &v), 0);
	KT_EXPECT_EQ(v, 0x08u);
	KT_EXPECT_EQ(regmap_read(map, 0x09, &v), -EBUSY);
	KT_EXPECT_EQ(regmap_read(map, 0x10, &v), -EBUSY); // dropped
	KT_EXPECT_EQ(bus.nlog, 0);
	regcache_cache_only(map, false);
	regmap_exit(map);
}

KTEST(regcache, growing_a_block_down_moves_values_and_presence)
{
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 16);
	cfg.max_register = 0xff;
	cfg.cache_type = REGCACHE_RBTREE;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	regcache_cache_only(map, true);
	for (unsigned int r = 0x10; r <= 0x12; r++)
		KT_EXPECT_EQ(regmap_write(map, r, 0x1000 + r), 0);
	KT_EXPECT_EQ(regmap_write(map, 0x08, 0x0808), 0);
	unsigned int v;
	for (unsigned int r = 0x10; r <= 0x12; r++) {
		KT_EXPECT_EQ(regmap_read(map, r, &v), 0);
		KT_EXPECT_EQ(v, 0x1000 + r);
	}
	KT_EXPECT_EQ(regmap_read(map, 0x08, &v), 0);
	KT_EXPECT_EQ(v, 0x0808u);
	for (unsigned int r = 0x09; r < 0x10; r++)
		KT_EXPECT_EQ(regmap_read(map, r, &v), -EBUSY);
	// The sync sends the block's two runs as they are stored.
	regcache_cache_only(map, false);
	KT_EXPECT_EQ(regcache_sync(map), 0);
	KT_ASSERT_EQ(bus.nlog, 2);
	KT_EXPECT(log_is(bus.log[0], {0x08, 0x08, 0x08}));
	KT_EXPECT(log_is(bus.log[1], {0x10, 0x10, 0x10, 0x10, 0x11, 0x10, 0x12}));
	regmap_exit(map);
}

KTEST(regcache, drop_and_volatile_registers_read_the_chip)
{
	memory_bus bus;
	static const struct regmap_range volatile_regs[] = {{0x02, 0x02}};
	static const struct regmap_access_table volatile_table = {volatile_regs, 1, nullptr, 0};
	struct regmap_config cfg = cached_config(REGCACHE_RBTREE);
	cfg.volatile_table = &volatile_table;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	bus.set_value(0x02, 0x42);
	bus.set_value(0x01, 0x77);
	unsigned int v;
	KT_EXPECT_EQ(regmap_read(map, 0x02, &v), 0);
	KT_EXPECT_EQ(regmap_read(map, 0x02, &v), 0);
	KT_EXPECT_EQ(v, 0x42u);
	KT_EXPECT_EQ(bus.nlog, 2);
	regcache_cache_only(map, true);
	KT_EXPECT_EQ(regmap_read(map, 0x02, &v), -EBUSY);
	regcache_cache_only(map, false);
	// A dropped register is read from the chip again, then cached.
	KT_EXPECT_EQ(regcache_drop_region(map, 0x01, 0x01), 0);
	bus.clear_log();
	KT_EXPECT_EQ(regmap_read(map, 0x01, &v), 0);
	KT_EXPECT_EQ(v, 0x77u);
	KT_EXPECT_EQ(regmap_read(map, 0x01, &v), 0);
	KT_EXPECT_EQ(bus.nlog, 1);
	// The bypass reaches the chip and leaves the cache alone.
	regcache_cache_bypass(map, true);
	KT_EXPECT_EQ(regmap_write(map, 0x01, 0x78), 0);
	regcache_cache_bypass(map, false);
	KT_EXPECT_EQ(regmap_read(map, 0x01, &v), 0);
	KT_EXPECT_EQ(v, 0x77u);
	KT_EXPECT_EQ(bus.value(0x01), 0x78u);
	regmap_exit(map);

	static const enum regcache_type no_drop[] = {REGCACHE_FLAT, REGCACHE_COMPRESSED};
	for (enum regcache_type type : no_drop) {
		map = bus_map(bus, cached_config(type));
		KT_ASSERT(!IS_ERR(map));
		KT_EXPECT_EQ(regcache_drop_region(map, 0, 1), -EINVAL);
		regmap_exit(map);
	}
}

KTEST(regcache, defaults_are_read_back_from_the_chip_without_a_raw_block)
{
	memory_bus bus;
	for (unsigned int r = 0; r < 8; r++)
		bus.set_value(r, 0x80 + r);
	struct regmap_config cfg = bits_config(8, 8);
	cfg.cache_type = REGCACHE_RBTREE;
	cfg.num_reg_defaults_raw = 8;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT_EQ(bus.nlog, 1);
	KT_EXPECT(bus.log[0].read);
	KT_EXPECT_EQ(map->max_register, 8u);
	bus.clear_log();
	unsigned int v;
	KT_EXPECT_EQ(regmap_read(map, 0x03, &v), 0);
	KT_EXPECT_EQ(v, 0x83u);
	KT_EXPECT_EQ(bus.nlog, 0);
	KT_EXPECT_EQ(regcache_lookup_reg(map, 0x07), 7);
	KT_EXPECT_EQ(regcache_lookup_reg(map, 0x08), -ENOENT);
	regmap_exit(map);
}

// Nine 16-bit registers: 18 bytes cut into blocks of whole values.
KTEST(regcache, compressed_cache_keeps_whole_values_in_each_block)
{
	memory_bus bus;
	static u8 raw[18];
	for (unsigned int i = 0; i < 9; i++) {
		raw[2 * i] = static_cast<u8>(0xa0 + i);
		raw[2 * i + 1] = static_cast<u8>(i);
	}
	struct regmap_config cfg = bits_config(8, 16);
	cfg.cache_type = REGCACHE_COMPRESSED;
	cfg.reg_defaults_raw = raw;
	cfg.num_reg_defaults_raw = 9;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	unsigned int v;
	for (unsigned int r = 0; r < 9; r++) {
		KT_EXPECT_EQ(regmap_read(map, r, &v), 0);
		KT_EXPECT_EQ(v, (0xa0 + r) << 8 | r);
	}
	KT_EXPECT_EQ(bus.nlog, 0);
	regcache_cache_only(map, true);
	KT_EXPECT_EQ(regmap_write(map, 7, 0x1234), 0);
	KT_EXPECT_EQ(regmap_write(map, 3, 0xa303), 0); // its default
	KT_EXPECT_EQ(regmap_read(map, 7, &v), 0);
	KT_EXPECT_EQ(v, 0x1234u);
	KT_EXPECT_EQ(regmap_read(map, 6, &v), 0);
	KT_EXPECT_EQ(v, 0xa606u);
	// Past the raw block the compressed cache holds nothing.
	KT_EXPECT_EQ(regmap_write(map, 9, 1), -EINVAL);
	regcache_cache_only(map, false);
	KT_EXPECT_EQ(regcache_sync(map), 0);
	KT_ASSERT_EQ(bus.nlog, 1);
	KT_EXPECT(log_is(bus.log[0], {0x07, 0x12, 0x34}));
	regmap_exit(map);
}

KTEST(regcache, flat_cache_refuses_registers_past_its_array)
{
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 8);
	cfg.cache_type = REGCACHE_FLAT;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT_EQ(regmap_write(map, 0, 5), 0);
	KT_EXPECT_EQ(regmap_write(map, 3, 5), -EINVAL);
	bus.set_value(3, 0x33);
	unsigned int v;
	KT_EXPECT_EQ(regmap_read(map, 3, &v), 0); // from the chip
	KT_EXPECT_EQ(v, 0x33u);
	regmap_exit(map);
}

KTEST(regcache, refused_cache_set_ups)
{
	memory_bus bus;
	struct regmap_config cfg = cached_config(REGCACHE_RBTREE);
	static const struct reg_default unaligned[] = {{0x02, 0}};
	cfg.reg_stride = 4;
	cfg.reg_defaults = unaligned;
	cfg.num_reg_defaults = 1;
	KT_EXPECT_EQ(PTR_ERR(bus_map(bus, cfg)), -EINVAL);
	cfg = cached_config(REGCACHE_RBTREE);
	cfg.num_reg_defaults = 0;
	KT_EXPECT_EQ(PTR_ERR(bus_map(bus, cfg)), -EINVAL);
	cfg = cached_config(static_cast<enum regcache_type>(7));
	KT_EXPECT_EQ(PTR_ERR(bus_map(bus, cfg)), -EINVAL);
	// The compressed cache needs a raw block.
	cfg = cached_config(REGCACHE_COMPRESSED);
	cfg.reg_defaults_raw = nullptr;
	cfg.num_reg_defaults_raw = 0;
	KT_EXPECT_EQ(PTR_ERR(bus_map(bus, cfg)), -EINVAL);
}

KTEST(regcache, reinit_replaces_the_cache_kind)
{
	bound_device d("ktregcachebus2", "ktregcachedrv2", "ktregcache1");
	KT_ASSERT(d.ok());
	memory_bus bus;
	struct regmap *map = bus_map(bus, cached_config(REGCACHE_RBTREE), &memory_regmap_bus, d.dev());
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT(debugfs_exists("ktregcache1/rbtree"));
	regcache_cache_only(map, true);
	struct regmap_config flat = cached_config(REGCACHE_FLAT);
	KT_EXPECT_EQ(regmap_reinit_cache(map, &flat), 0);
	KT_EXPECT(!map->cache_only);
	KT_EXPECT(!debugfs_exists("ktregcache1/rbtree"));
	KT_EXPECT(debugfs_exists("ktregcache1/cache_only"));
	unsigned int v;
	KT_EXPECT_EQ(regmap_read(map, 0x05, &v), 0);
	KT_EXPECT_EQ(v, 0x55u);
	KT_EXPECT_EQ(bus.nlog, 0);
	regmap_exit(map);
}

namespace {

bool refuses_0x05(struct device *, unsigned int reg) { return reg != 0x05; }

} // namespace

// A read-only register that was read from the chip is cached like any
// other, but a sync leaves it alone: writing it back could only fail, and
// it would stop the sync of the registers after it.
KTEST(regcache, sync_leaves_read_only_registers_that_were_read)
{
	static const struct regmap_range read_only[] = {{0x05, 0x05}};
	static const struct regmap_access_table wr_table = {nullptr, 0, read_only, 1};
	struct row {
		bool by_table; // the write table refuses it, else the predicate
		bool single;   // register by register, else runs of raw writes
	};
	static const row rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
	for (const row &r : rows) {
		memory_bus bus;
		struct regmap_config cfg = bits_config(8, 8);
		cfg.max_register = 0x1f;
		cfg.cache_type = REGCACHE_RBTREE;
		cfg.use_single_rw = r.single;
		if (r.by_table)
			cfg.wr_table = &wr_table;
		else
			cfg.writeable_reg = refuses_0x05;
		struct regmap *map = bus_map(bus, cfg);
		KT_ASSERT(!IS_ERR(map));
		bus.set_value(0x05, 0x42);
		unsigned int v;
		KT_EXPECT_EQ(regmap_read(map, 0x05, &v), 0);
		KT_EXPECT_EQ(v, 0x42u);
		KT_EXPECT_EQ(regmap_write(map, 0x04, 0x44), 0);
		KT_EXPECT_EQ(regmap_write(map, 0x06, 0x66), 0);
		// The chip lost its state; its read-only register reads otherwise.
		bus.set_value(0x04, 0);
		bus.set_value(0x05, 0x77);
		bus.set_value(0x06, 0);
		regcache_mark_dirty(map);
		KT_EXPECT_EQ(regcache_sync(map), 0);
		KT_EXPECT(!map->cache_dirty);
		KT_EXPECT_EQ(bus.value(0x04), 0x44u);
		KT_EXPECT_EQ(bus.value(0x05), 0x77u);
		KT_EXPECT_EQ(bus.value(0x06), 0x66u);
		regmap_exit(map);
	}

	// The compressed cache: a raw write, which consults only the
	// predicate, puts a register the write table refuses into the cache.
	memory_bus bus;
	struct regmap_config cfg = cached_config(REGCACHE_COMPRESSED);
	cfg.wr_table = &wr_table;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	const u8 raw[3] = {0x44, 0x42, 0x66};
	KT_EXPECT_EQ(regmap_raw_write(map, 0x04, raw, sizeof(raw)), 0);
	bus.set_value(0x05, 0x77);
	regcache_mark_dirty(map);
	KT_EXPECT_EQ(regcache_sync(map), 0);
	KT_EXPECT_EQ(bus.value(0x05), 0x77u);
	regmap_exit(map);
}

// A map without a register limit (max_register 0) caches any register;
// a sync must reach all of them, not register 0 alone, or the writes
// made in cache-only mode are lost while the sync reports success.
KTEST(regcache, sync_of_a_map_without_a_register_limit_reaches_every_register)
{
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 8);
	cfg.cache_type = REGCACHE_RBTREE;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	regcache_cache_only(map, true);
	KT_EXPECT_EQ(regmap_write(map, 0x10, 0x5a), 0);
	KT_EXPECT_EQ(regmap_write(map, 0xf0, 0x11), 0);
	regcache_cache_only(map, false);
	KT_EXPECT_EQ(bus.nlog, 0);
	KT_EXPECT_EQ(regcache_sync(map), 0);
	KT_EXPECT_EQ(bus.value(0x10), 0x5au);
	KT_EXPECT_EQ(bus.value(0xf0), 0x11u);
	regmap_exit(map);

	// The flat cache of such a map holds register 0 alone; its sync
	// stays within it.
	cfg.cache_type = REGCACHE_FLAT;
	map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	regcache_cache_only(map, true);
	KT_EXPECT_EQ(regmap_write(map, 0x00, 0x77), 0);
	regcache_cache_only(map, false);
	KT_EXPECT_EQ(regcache_sync(map), 0);
	KT_EXPECT_EQ(bus.value(0x00), 0x77u);
	regcache_mark_dirty(map);
	KT_EXPECT_EQ(regcache_sync_region(map, 0, ~0u), 0);
	regmap_exit(map);
}
