// The register maps' debug files: dump lines and their lengths, reads
// that go on from where the last one stopped (whole map and window
// files), the runs of the "range" file around precious registers, a
// failed read shown as X, the access letters, the driver's name and the
// cache flags, and a map made before the root got its directory.
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/string.h>

#include "internal.h"
#include "regmap_ktest.h"

using namespace regmap_ktest;

namespace {

char text[8192];
char more[8192];

} // namespace

// Three digits of register and four of value: ten characters a line.
KTEST(regmap_debugfs, dump_lines_are_padded_to_the_widest_register_and_value)
{
	bound_device d("ktregdfsbus", "ktregdfsdrv", "ktregdfs0");
	KT_ASSERT(d.ok());
	memory_bus bus;
	struct regmap_config cfg = {};
	cfg.reg_bits = 16;
	cfg.val_bits = 16;
	cfg.max_register = 0x1ff;
	struct regmap *map = bus_map(bus, cfg, &memory_regmap_bus, d.dev());
	KT_ASSERT(!IS_ERR(map));
	bus.set_value(0x1f, 0xab);
	read_debugfs("ktregdfs0/registers", text, sizeof(text));
	KT_EXPECT_EQ(strlen(text), 512u * 10);
	KT_EXPECT(strncmp(text, "000: 0000\n", 10) == 0);
	KT_EXPECT(strncmp(text + 0x1f * 10, "01f: 00ab\n", 10) == 0);
	// A read of 4,096 bytes ends on a whole line; the next goes on from
	// the following register.
	read_debugfs_twice("ktregdfs0/registers", 4096, text, more, sizeof(more));
	KT_EXPECT_EQ(strlen(text), 4090u);
	KT_EXPECT(strncmp(more, "199: 0000\n", 10) == 0);
	KT_EXPECT(strncmp(text + 4080, "198: 0000\n", 10) == 0);
	regmap_exit(map);
}

KTEST(regmap_debugfs, window_file_goes_on_from_its_position)
{
	bound_device d("ktregdfsbus1", "ktregdfsdrv1", "ktregdfs1");
	KT_ASSERT(d.ok());
	memory_bus bus;
	static const struct regmap_range_cfg ranges[] = {{"page", 0x100, 0x17f, 0x01, 0x1c, 2, 0x10, 8}};
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x17f;
	cfg.ranges = ranges;
	cfg.num_ranges = 1;
	struct regmap *map = bus_map(bus, cfg, &memory_regmap_bus, d.dev());
	KT_ASSERT(!IS_ERR(map));
	bus.set_value(0x12, 0x5e); // page 0, offset 2
	// Register numbers relative to the range: lines of 3 + 2 + 3 bytes.
	read_debugfs_twice("ktregdfs1/page", 100, text, more, sizeof(more));
	KT_EXPECT_EQ(strlen(text), 96u);
	KT_EXPECT(strncmp(text, "000: 00\n001: 00\n002: 5e\n", 24) == 0);
	KT_EXPECT(strncmp(more, "00c: 00\n", 8) == 0);
	KT_EXPECT_EQ(strlen(more), 128u * 8 - 96);
	regmap_exit(map);
}

KTEST(regmap_debugfs, range_file_skips_precious_registers)
{
	bound_device d("ktregdfsbus2", "ktregdfsdrv2", "ktregdfs2");
	KT_ASSERT(d.ok());
	memory_bus bus;
	static const struct regmap_range precious[] = {{0x10, 0x1f}};
	static const struct regmap_access_table precious_table = {precious, 1, nullptr, 0};
	struct regmap_config cfg = {};
	cfg.name = "chip";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0xff;
	cfg.precious_table = &precious_table;
	struct regmap *map = bus_map(bus, cfg, &memory_regmap_bus, d.dev());
	KT_ASSERT(!IS_ERR(map));
	read_debugfs("ktregdfs2-chip/range", text, sizeof(text));
	KT_EXPECT_STREQ(text, "0-f\n20-ff\n");
	// The dump leaves them out too: register 0x0f's line, then 0x20's.
	read_debugfs("ktregdfs2-chip/registers", text, sizeof(text));
	KT_EXPECT(strncmp(text + 15 * 7, "0f: 00\n20: 00\n", 14) == 0);
	// A read of the range file past its end gives nothing.
	read_debugfs_twice("ktregdfs2-chip/range", 4, text, more, sizeof(more));
	KT_EXPECT_STREQ(text, "0-f\n");
	KT_EXPECT_STREQ(more, "20-ff\n");
	regmap_exit(map);
}

KTEST(regmap_debugfs, failed_read_shows_x_and_access_letters)
{
	bound_device d("ktregdfsbus3", "ktregdfsdrv3", "ktregdfs3");
	KT_ASSERT(d.ok());
	memory_bus bus;
	static const struct regmap_range no_write[] = {{0x02, 0x02}};
	static const struct regmap_access_table wr_table = {nullptr, 0, no_write, 1};
	static const struct regmap_range vol[] = {{0x01, 0x01}};
	static const struct regmap_access_table volatile_table = {vol, 1, nullptr, 0};
	static const struct regmap_range prec[] = {{0x03, 0x03}};
	static const struct regmap_access_table precious_table = {prec, 1, nullptr, 0};
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x3;
	cfg.wr_table = &wr_table;
	cfg.volatile_table = &volatile_table;
	cfg.precious_table = &precious_table;
	cfg.cache_type = REGCACHE_FLAT;
	struct regmap *map = bus_map(bus, cfg, &memory_regmap_bus, d.dev());
	KT_ASSERT(!IS_ERR(map));
	bus.fail_reg = 0x01;
	read_debugfs("ktregdfs3/registers", text, sizeof(text));
	KT_EXPECT_STREQ(text, "0: 00\n1: XX\n2: 00\n");
	read_debugfs("ktregdfs3/access", text, sizeof(text));
	KT_EXPECT_STREQ(text, "0: y y n n\n1: y y y n\n2: y n n n\n3: y y n y\n");
	// Reads too short for one line give nothing rather than part of one.
	// An access line of 11 bytes goes in when more than 12 are asked.
	read_debugfs_twice("ktregdfs3/access", 11, text, more, sizeof(more));
	KT_EXPECT_STREQ(text, "");
	read_debugfs_twice("ktregdfs3/access", 12, text, more, sizeof(more));
	KT_EXPECT_STREQ(text, "");
	read_debugfs_twice("ktregdfs3/access", 13, text, more, sizeof(more));
	KT_EXPECT_STREQ(text, "0: y y n n\n");
	KT_EXPECT(strncmp(more, "1: y y y n\n", 11) == 0);
	read_debugfs_twice("ktregdfs3/range", 3, text, more, sizeof(more));
	KT_EXPECT_STREQ(text, "");
	read_debugfs_twice("ktregdfs3/range", 4, text, more, sizeof(more));
	KT_EXPECT_STREQ(text, "0-2\n");
	read_debugfs("ktregdfs3/name", text, sizeof(text));
	KT_EXPECT_STREQ(text, "ktregdfsdrv3\n");
	read_debugfs("ktregdfs3/cache_only", text, sizeof(text));
	KT_EXPECT_STREQ(text, "N\n");
	regcache_cache_only(map, true);
	read_debugfs("ktregdfs3/cache_only", text, sizeof(text));
	KT_EXPECT_STREQ(text, "Y\n");
	regcache_cache_only(map, false);
	regmap_exit(map);
	KT_EXPECT(!debugfs_exists("ktregdfs3/name"));
}

// The root is moved aside for the test, so that "regmap" can be made
// again as at start-up.
KTEST(regmap_debugfs, map_made_before_the_root_gets_its_directory_later)
{
	KT_ASSERT(regmap_debugfs_root);
	struct dentry *saved = regmap_debugfs_root;
	struct dentry *top = saved->d_parent;
	KT_ASSERT(debugfs_rename(top, saved, top, "regmap-ktest-saved") == saved);
	regmap_debugfs_root = nullptr;

	bound_device d("ktregdfsbus4", "ktregdfsdrv4", "ktregdfs4");
	memory_bus bus;
	struct regmap_config cfg = {};
	cfg.name = "early";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	struct regmap *map = d.ok() ? bus_map(bus, cfg, &memory_regmap_bus, d.dev()) : ERR_PTR<struct regmap>(-ENODEV);
	const bool made = !IS_ERR(map);
	const bool none_yet = made && !map->debugfs;
	regmap_debugfs_initcall();
	const bool adopted = made && map->debugfs && debugfs_exists("ktregdfs4-early/name");
	if (made)
		regmap_exit(map);

	struct dentry *fresh = regmap_debugfs_root;
	regmap_debugfs_root = saved;
	debugfs_remove_recursive(fresh);
	KT_EXPECT(debugfs_rename(top, saved, top, "regmap") == saved);
	KT_ASSERT(d.ok());
	KT_EXPECT(made);
	KT_EXPECT(none_yet);
	KT_EXPECT(adopted);
}
