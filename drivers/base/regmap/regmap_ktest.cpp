// The register map core over a test bus backed by a memory array: the
// wire bytes of every register and value width and byte order, refused
// configurations, flag masks, paged windows, raw, bulk and multi-register
// I/O, read-modify-write, fields, asynchronous writes, patches, lookup by
// device and the managed form, and the trace records.
#include <trace/events/regmap.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/ktest_debugfs.h>
#include <varno/ktest_trace_event.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>

#include "internal.h"
#include "regmap_ktest.h"

using namespace regmap_ktest;

// ---- Debug file readers shared by the suites -------------------------------------------

namespace regmap_ktest {

namespace {

// Each reader mounts debugfs here for its own life.
constexpr const char mount_point[] = "/kt-regmap";

// Opens the map's file `path` (below "regmap/") for reading in the
// mount's private descriptor table.
long open_file(const KtestDebugfs &debugfs, const char *path)
{
	if (!debugfs.ok())
		return -ENODEV;
	char full[128];
	snprintf(full, sizeof(full), "%s/regmap/%s", mount_point, path);
	KernelAddrLimitGuard kernel_buffers;
	return sys_open(full, O_RDONLY, 0);
}

} // namespace

void read_debugfs(const char *path, char *out, size_t size)
{
	out[0] = '\0';
	KtestDebugfs debugfs(mount_point);
	char name[128];
	snprintf(name, sizeof(name), "regmap/%s", path);
	if (debugfs.ok())
		debugfs.read(name, out, size);
}

bool debugfs_exists(const char *path)
{
	KtestDebugfs debugfs(mount_point);
	const long fd = open_file(debugfs, path);
	if (fd < 0)
		return false;
	sys_close(static_cast<unsigned>(fd));
	return true;
}

void read_debugfs_twice(const char *path, size_t first, char *out1, char *out2, size_t size)
{
	out1[0] = out2[0] = '\0';
	KtestDebugfs debugfs(mount_point);
	const long fd = open_file(debugfs, path);
	if (fd < 0)
		return;
	KernelAddrLimitGuard kernel_buffers;
	long n = sys_read(static_cast<unsigned>(fd), out1, first);
	out1[n > 0 ? n : 0] = '\0';
	n = sys_read(static_cast<unsigned>(fd), out2, size - 1);
	out2[n > 0 ? n : 0] = '\0';
	sys_close(static_cast<unsigned>(fd));
}

} // namespace regmap_ktest


// Every register field width and byte order the formatter table allows,
// with the bytes one register write sends.
KTEST(regmap, formatted_write_bytes_at_each_width_and_order)
{
	struct row {
		int reg_bits, pad_bits, val_bits;
		regmap_endian reg_endian, val_endian;
		unsigned int reg, val;
		u8 wire[8];
		size_t len;
	};
	static const row rows[] = {
		{8, 0, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x12, 0x34, {0x12, 0x34}, 2},
		// Seven register bits and one of padding: the register in the
		// upper seven bits, no padding byte.
		{7, 1, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x12, 0x34, {0x24, 0x34}, 2},
		{8, 8, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x12, 0x34, {0x12, 0x00, 0x34}, 3},
		{16, 0, 16, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_BIG, 0x1234, 0xabcd, {0x12, 0x34, 0xab, 0xcd}, 4},
		{16, 0, 16, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_LITTLE, 0x1234, 0xabcd, {0x34, 0x12, 0xcd, 0xab}, 4},
		{8, 0, 16, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_NATIVE, 0x01, 0xabcd, {0x01, 0xcd, 0xab}, 3},
		{24, 0, 24, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_BIG, 0x123456, 0xabcdef, {0x12, 0x34, 0x56, 0xab, 0xcd, 0xef}, 6},
		{32, 0, 32, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_LITTLE, 0x01020304, 0xa1b2c3d4,
		 {0x01, 0x02, 0x03, 0x04, 0xd4, 0xc3, 0xb2, 0xa1}, 8},
		{32, 0, 32, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_BIG, 0x01020304, 0xa1b2c3d4,
		 {0x04, 0x03, 0x02, 0x01, 0xa1, 0xb2, 0xc3, 0xd4}, 8},
		{2, 0, 6, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x2, 0x15, {0x95}, 1},
		{4, 0, 12, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x3, 0xabc, {0x3a, 0xbc}, 2},
		{7, 0, 9, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x41, 0x1ff, {0x83, 0xff}, 2},
		{10, 0, 14, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x2a5, 0x3bcd, {0xa9, 0x7b, 0xcd}, 3},
	};
	for (const row &r : rows) {
		memory_bus bus;
		struct regmap_config cfg = bits_config(r.reg_bits, r.val_bits);
		cfg.pad_bits = r.pad_bits;
		cfg.reg_format_endian = r.reg_endian;
		cfg.val_format_endian = r.val_endian;
		struct regmap *map = bus_map(bus, cfg);
		KT_ASSERT(!IS_ERR(map));
		KT_EXPECT_EQ(regmap_write(map, r.reg, r.val), 0);
		KT_EXPECT_EQ(bus.nlog, 1);
		KT_EXPECT_EQ(bus.log[0].len, r.len);
		KT_EXPECT(memcmp(bus.log[0].bytes, r.wire, r.len) == 0);
		regmap_exit(map);
	}
}

KTEST(regmap, refused_configurations)
{
	struct row {
		int reg_bits, val_bits;
		regmap_endian reg_endian, val_endian;
	};
	static const row rows[] = {
		{4, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT},	// packed width with another value width
		{24, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT},	// 24-bit registers are big only
		{16, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT},	// 16-bit registers: big or native
		{8, 24, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE},	// 24-bit values are big only
		{8, 12, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT},	// no value formatter
		{12, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT},	// no register formatter
		{7, 9, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_DEFAULT},	// packed formats are big only
		{-8, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT},
	};
	for (const row &r : rows) {
		memory_bus bus;
		struct regmap_config cfg = bits_config(r.reg_bits, r.val_bits);
		cfg.reg_format_endian = r.reg_endian;
		cfg.val_format_endian = r.val_endian;
		struct regmap *map = regmap_init(nullptr, &memory_regmap_bus, &bus, &cfg);
		KT_EXPECT(IS_ERR(map) && PTR_ERR(map) == -EINVAL);
		if (!IS_ERR(map))
			regmap_exit(map);
	}
	KT_EXPECT_EQ(PTR_ERR(regmap_init(nullptr, &memory_regmap_bus, nullptr, nullptr)), -EINVAL);
}

KTEST(regmap, flag_masks_from_the_bus_or_the_config)
{
	memory_bus bus;
	bus.flag_mask = 0x80;
	struct regmap_bus ops = memory_regmap_bus;
	ops.read_flag_mask = 0x80;
	struct regmap_config cfg = bits_config(8, 8);
	struct regmap *map = bus_map(bus, cfg, &ops);
	KT_ASSERT(!IS_ERR(map));
	unsigned int v;
	KT_EXPECT_EQ(regmap_write(map, 0x05, 0x66), 0);
	KT_EXPECT_EQ(regmap_read(map, 0x05, &v), 0);
	KT_EXPECT_EQ(v, 0x66u);
	KT_ASSERT_EQ(bus.nlog, 2);
	KT_EXPECT(log_is(bus.log[0], {0x05, 0x66}));
	KT_EXPECT(bus.log[1].read && log_is(bus.log[1], {0x85}));
	regmap_exit(map);

	// Masks of the config replace the bus's, both of them.
	bus.clear_log();
	bus.flag_mask = 0xc0;
	cfg.write_flag_mask = 0x40;
	map = bus_map(bus, cfg, &ops);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT_EQ(regmap_write(map, 0x05, 0x67), 0);
	KT_EXPECT_EQ(regmap_read(map, 0x05, &v), 0);
	KT_ASSERT_EQ(bus.nlog, 2);
	KT_EXPECT(log_is(bus.log[0], {0x45, 0x67}));
	KT_EXPECT(log_is(bus.log[1], {0x05}));
	regmap_exit(map);
}

KTEST(regmap, access_rules_and_alignment)
{
	memory_bus bus;
	static const struct regmap_range no_write[] = {{0x20, 0x2f}};
	static const struct regmap_access_table wr_table = {nullptr, 0, no_write, 1};
	static const struct regmap_range readable[] = {{0x00, 0x0f}, {0x20, 0x3c}};
	static const struct regmap_access_table rd_table = {readable, 2, nullptr, 0};
	struct regmap_config cfg = bits_config(8, 8);
	cfg.reg_stride = 4;
	cfg.max_register = 0x3c;
	cfg.wr_table = &wr_table;
	cfg.rd_table = &rd_table;
	bus.stride = 4;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	unsigned int v;
	KT_EXPECT_EQ(regmap_write(map, 0x02, 1), -EINVAL); // not a multiple of the stride
	KT_EXPECT_EQ(regmap_read(map, 0x06, &v), -EINVAL);
	KT_EXPECT_EQ(regmap_write(map, 0x24, 1), -EIO);	   // in a no range
	KT_EXPECT_EQ(regmap_write(map, 0x40, 1), -EIO);	   // above max_register
	KT_EXPECT_EQ(regmap_read(map, 0x10, &v), -EIO);	   // outside the yes ranges
	KT_EXPECT_EQ(regmap_write(map, 0x10, 7), 0);
	KT_EXPECT_EQ(bus.value(0x10), 7u);
	KT_EXPECT(regmap_check_range_table(map, 0x3c, &rd_table));
	KT_EXPECT(!regmap_check_range_table(map, 0x3d, &rd_table));
	KT_EXPECT(regmap_reg_in_ranges(0x0f, readable, 2));
	KT_EXPECT(!regmap_reg_in_ranges(0x1f, readable, 2));
	KT_EXPECT_EQ(regmap_get_val_bytes(map), 1);
	regmap_exit(map);

	// A packed map: writes only.
	cfg = bits_config(7, 9);
	map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT_EQ(regmap_read(map, 1, &v), -EIO);
	KT_EXPECT_EQ(regmap_get_val_bytes(map), -EINVAL);
	KT_EXPECT(!regmap_can_raw_write(map));
	KT_EXPECT_EQ(regmap_raw_read(map, 1, &v, 2), -EINVAL);
	regmap_exit(map);
}

namespace {

// Virtual registers 0x100-0x17f seen through a window 0x10-0x17 (eight
// per page), the page in bits 2-4 of register 0x01.
const struct regmap_range_cfg paged_range[] = {{"window", 0x100, 0x17f, 0x01, 0x1c, 2, 0x10, 8}};

struct regmap_config paged_config()
{
	struct regmap_config cfg = bits_config(8, 8);
	cfg.max_register = 0x17f;
	cfg.ranges = paged_range;
	cfg.num_ranges = 1;
	return cfg;
}

} // namespace

KTEST(regmap, paged_window_switches_the_selector_once_per_page)
{
	memory_bus bus;
	struct regmap *map = bus_map(bus, paged_config());
	KT_ASSERT(!IS_ERR(map));
	// Register 0x11b is page 3, offset 3: the selector is read, then set.
	KT_EXPECT_EQ(regmap_write(map, 0x11b, 0xaa), 0);
	KT_ASSERT_EQ(bus.nlog, 3);
	KT_EXPECT(bus.log[0].read && log_is(bus.log[0], {0x01}));
	KT_EXPECT(log_is(bus.log[1], {0x01, 0x0c}));
	KT_EXPECT(log_is(bus.log[2], {0x13, 0xaa}));
	// The same page again: the selector is read and left alone.
	bus.clear_log();
	KT_EXPECT_EQ(regmap_write(map, 0x11c, 0xbb), 0);
	KT_ASSERT_EQ(bus.nlog, 2);
	KT_EXPECT(log_is(bus.log[1], {0x14, 0xbb}));
	regmap_exit(map);
}

// Ten registers from window offset 6: two in this page, eight in the next.
KTEST(regmap, raw_write_across_pages_is_split_at_the_page_end)
{
	memory_bus bus;
	struct regmap *map = bus_map(bus, paged_config());
	KT_ASSERT(!IS_ERR(map));
	u8 vals[10];
	for (int i = 0; i < 10; i++)
		vals[i] = static_cast<u8>(0xa0 + i);
	KT_EXPECT_EQ(regmap_raw_write(map, 0x106, vals, sizeof(vals)), 0);
	// The selector read (page 0 is already set), two values; the
	// selector read and set to page 1, eight values.
	KT_ASSERT_EQ(bus.nlog, 5);
	KT_EXPECT(log_is(bus.log[1], {0x16, 0xa0, 0xa1}));
	KT_EXPECT(log_is(bus.log[3], {0x01, 0x04}));
	KT_EXPECT(log_is(bus.log[4], {0x10, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9}));
	// A block read may not cross a page.
	u8 back[4];
	KT_EXPECT_EQ(regmap_raw_read(map, 0x116, back, sizeof(back)), -EINVAL);
	regmap_exit(map);
}

KTEST(regmap, refused_ranges)
{
	struct row {
		struct regmap_range_cfg ranges[2];
		unsigned int n;
	};
	static const row rows[] = {
		{{{nullptr, 0x120, 0x110, 0x01, 0xff, 0, 0x10, 8}}, 1}, // max below min
		{{{nullptr, 0x100, 0x200, 0x01, 0xff, 0, 0x10, 8}}, 1}, // above max_register
		{{{nullptr, 0x100, 0x110, 0x190, 0xff, 0, 0x10, 8}}, 1}, // selector out of the map
		{{{nullptr, 0x100, 0x110, 0x01, 0xff, 0, 0x10, 0}}, 1}, // no window
		// The second range's selector lies in the first range.
		{{{nullptr, 0x100, 0x11f, 0x01, 0xff, 0, 0x10, 8}, {nullptr, 0x120, 0x13f, 0x105, 0xff, 0, 0x18, 8}}, 2},
		// The second range's window lies in the first range.
		{{{nullptr, 0x100, 0x11f, 0x01, 0xff, 0, 0x10, 8}, {nullptr, 0x120, 0x13f, 0x02, 0xff, 0, 0x110, 8}}, 2},
		// Overlapping ranges.
		{{{nullptr, 0x100, 0x11f, 0x01, 0xff, 0, 0x10, 8}, {nullptr, 0x110, 0x13f, 0x02, 0xff, 0, 0x20, 8}}, 2},
	};
	for (const row &r : rows) {
		memory_bus bus;
		struct regmap_config cfg = paged_config();
		cfg.ranges = r.ranges;
		cfg.num_ranges = r.n;
		cfg.max_register = 0x17f;
		struct regmap *map = bus_map(bus, cfg);
		KT_EXPECT(IS_ERR(map) && PTR_ERR(map) == -EINVAL);
		if (!IS_ERR(map))
			regmap_exit(map);
	}
}

KTEST(regmap, bulk_write_and_read_convert_byte_orders)
{
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 16);
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	const u16 vals[3] = {0x1122, 0x3344, 0x5566};
	KT_EXPECT_EQ(regmap_bulk_write(map, 0x10, vals, 3), 0);
	KT_ASSERT_EQ(bus.nlog, 1);
	KT_EXPECT_EQ(bus.gathers, 1);
	KT_EXPECT(log_is(bus.log[0], {0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
	u16 back[3] = {};
	KT_EXPECT_EQ(regmap_bulk_read(map, 0x10, back, 3), 0);
	KT_EXPECT(back[0] == 0x1122 && back[1] == 0x3344 && back[2] == 0x5566);
	u8 raw[4];
	KT_EXPECT_EQ(regmap_raw_read(map, 0x11, raw, sizeof(raw)), 0);
	KT_EXPECT(raw[0] == 0x33 && raw[1] == 0x44 && raw[2] == 0x55 && raw[3] == 0x66);
	KT_EXPECT_EQ(regmap_raw_read(map, 0x11, raw, 3), -EINVAL); // not whole values
	// The block path refuses an empty block; one register at a time
	// takes it.
	KT_EXPECT_EQ(regmap_bulk_write(map, 0x10, vals, 0), -EINVAL);
	regmap_exit(map);
	cfg.use_single_rw = true;
	map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT_EQ(regmap_bulk_write(map, 0x10, vals, 0), 0);
	bus.clear_log();
	KT_EXPECT_EQ(regmap_bulk_write(map, 0x20, vals, 2), 0);
	KT_EXPECT_EQ(bus.nlog, 2);
	KT_EXPECT_EQ(bus.value(0x21), 0x3344u);
	regmap_exit(map);
}

// Eight-bit values need no reordering: block writes and reads work.
KTEST(regmap, bulk_io_of_byte_values)
{
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 8);
	struct regmap *map = bus_map(bus, cfg, &memory_regmap_bus_linear);
	KT_ASSERT(!IS_ERR(map));
	const u8 vals[4] = {1, 2, 3, 4};
	KT_EXPECT_EQ(regmap_bulk_write(map, 0x30, vals, 4), 0);
	// Without a gather write the request is sent as one buffer.
	KT_ASSERT_EQ(bus.nlog, 1);
	KT_EXPECT(log_is(bus.log[0], {0x30, 1, 2, 3, 4}));
	u8 back[4] = {};
	KT_EXPECT_EQ(regmap_bulk_read(map, 0x30, back, 4), 0);
	KT_EXPECT(memcmp(back, vals, 4) == 0);
	regmap_exit(map);
}

KTEST(regmap, update_bits_writes_only_a_change)
{
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 8);
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	bus.set_value(0x04, 0x5a);
	bool change = true;
	KT_EXPECT_EQ(regmap_update_bits_check(map, 0x04, 0x0f, 0x0a, &change), 0);
	KT_EXPECT(!change);
	KT_EXPECT_EQ(bus.nlog, 1); // the read only
	KT_EXPECT_EQ(regmap_update_bits_check(map, 0x04, 0xf0, 0x30, &change), 0);
	KT_EXPECT(change);
	KT_EXPECT_EQ(bus.value(0x04), 0x3au);
	KT_EXPECT_EQ(regmap_update_bits(map, 0x04, 0x01, 0x01), 0);
	KT_EXPECT_EQ(bus.value(0x04), 0x3bu);
	regmap_exit(map);
}

KTEST(regmap, multi_register_writes_one_transfer_or_one_per_page)
{
	memory_bus bus;
	struct regmap_config cfg = paged_config();
	cfg.can_multi_write = true;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	static const struct reg_default plain[] = {{0x02, 0x11}, {0x05, 0x22}};
	KT_EXPECT_EQ(regmap_multi_reg_write(map, plain, 2), 0);
	KT_ASSERT_EQ(bus.nlog, 1);
	KT_EXPECT(log_is(bus.log[0], {0x02, 0x11, 0x05, 0x22}));
	// Pages 0, 0 and 1: the first two in one run, the third after its
	// page is selected.
	static const struct reg_default paged[] = {{0x101, 0x33}, {0x102, 0x44}, {0x109, 0x55}};
	bus.clear_log();
	KT_EXPECT_EQ(regmap_multi_reg_write(map, paged, 3), 0);
	KT_ASSERT(bus.nlog >= 2);
	KT_EXPECT(log_is(bus.log[bus.nlog - 1], {0x11, 0x55}));
	bool first_run = false;
	for (int i = 0; i < bus.nlog; i++)
		first_run = first_run || log_is(bus.log[i], {0x11, 0x33, 0x12, 0x44});
	KT_EXPECT(first_run);
	regmap_exit(map);

	// Without multi-write support: one write per pair.
	cfg = bits_config(8, 8);
	map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	bus.clear_log();
	KT_EXPECT_EQ(regmap_multi_reg_write(map, plain, 2), 0);
	KT_EXPECT_EQ(bus.nlog, 2);
	regmap_exit(map);
}

KTEST(regmap, fields_mask_shift_and_instances)
{
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 32);
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	struct regmap_field *f = regmap_field_alloc(map, {0x08, 4, 7, 3, 2});
	KT_ASSERT(!IS_ERR(f));
	bus.set_value(0x08, 0xffffff0f);
	KT_EXPECT_EQ(regmap_field_write(f, 0x5), 0);
	KT_EXPECT_EQ(bus.value(0x08), 0xffffff5fu);
	unsigned int v;
	KT_EXPECT_EQ(regmap_field_read(f, &v), 0);
	KT_EXPECT_EQ(v, 0x5u);
	KT_EXPECT_EQ(regmap_field_update_bits(f, 0x3, 0xa), 0); // only bits 4-5 of the field
	KT_EXPECT_EQ(bus.value(0x08), 0xffffff6fu);
	KT_EXPECT_EQ(regmap_fields_write(f, 2, 0x9), 0); // register 0x08 + 2 * 2
	KT_EXPECT_EQ(bus.value(0x0c), 0x90u);
	KT_EXPECT_EQ(regmap_fields_read(f, 2, &v), 0);
	KT_EXPECT_EQ(v, 0x9u);
	KT_EXPECT_EQ(regmap_fields_read(f, 3, &v), -EINVAL);
	KT_EXPECT_EQ(regmap_fields_update_bits(f, 3, 1, 1), -EINVAL);
	regmap_field_free(f);
	// A 32-bit field is all ones.
	f = regmap_field_alloc(map, {0x10, 0, 31, 1, 0});
	KT_ASSERT(!IS_ERR(f));
	KT_EXPECT_EQ(regmap_field_write(f, 0xdeadbeef), 0);
	KT_EXPECT_EQ(bus.value(0x10), 0xdeadbeefu);
	regmap_field_free(f);
	regmap_exit(map);
}

namespace {

// A bus whose asynchronous writes complete when the test says so.
struct async_bus {
	memory_bus mem;
	struct regmap_async *pending[8];
	int npending = 0;
	int allocs = 0;
};

int async_bus_write(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len,
		    struct regmap_async *async)
{
	auto *bus = static_cast<async_bus *>(context);
	if (bus->npending >= 8)
		return -EBUSY;
	bus->mem.record(reg, reg_len, val, val_len, false);
	bus->pending[bus->npending++] = async;
	return 0;
}

struct regmap_async *async_bus_alloc()
{
	return static_cast<struct regmap_async *>(kzalloc(sizeof(struct regmap_async), GFP_KERNEL));
}

int async_bus_plain_write(void *context, const void *data, size_t count)
{
	return memory_bus_write(&static_cast<async_bus *>(context)->mem, data, count);
}

int async_bus_read(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size)
{
	return memory_bus_read(&static_cast<async_bus *>(context)->mem, reg_buf, reg_size, val_buf, val_size);
}

constexpr struct regmap_bus async_regmap_bus = {
	.write = async_bus_plain_write,
	.async_write = async_bus_write,
	.read = async_bus_read,
	.async_alloc = async_bus_alloc,
};

} // namespace

KTEST(regmap, asynchronous_writes_complete_with_the_last_error)
{
	async_bus bus;
	struct regmap_config cfg = bits_config(8, 8);
	struct regmap *map = regmap_init(nullptr, &async_regmap_bus, &bus, &cfg);
	KT_ASSERT(!IS_ERR(map));
	const u8 vals[2] = {7, 8};
	KT_EXPECT_EQ(regmap_raw_write_async(map, 0x20, vals, 2), 0);
	KT_EXPECT_EQ(regmap_write_async(map, 0x22, 9), 0);
	KT_ASSERT_EQ(bus.npending, 2);
	KT_EXPECT(log_is(bus.mem.log[0], {0x20, 7, 8}));
	KT_EXPECT(log_is(bus.mem.log[1], {0x22, 9}));
	// Synchronous writes do not go the asynchronous way.
	KT_EXPECT_EQ(regmap_write(map, 0x23, 1), 0);
	KT_EXPECT_EQ(bus.npending, 2);
	regmap_async_complete_cb(bus.pending[0], -EIO);
	regmap_async_complete_cb(bus.pending[1], 0);
	bus.npending = 0;
	KT_EXPECT_EQ(regmap_async_complete(map), -EIO);
	// The error was taken; records are reused rather than allocated.
	KT_EXPECT_EQ(regmap_async_complete(map), 0);
	KT_EXPECT_EQ(regmap_write_async(map, 0x24, 1), 0);
	regmap_async_complete_cb(bus.pending[0], 0);
	bus.npending = 0;
	KT_EXPECT_EQ(regmap_async_complete(map), 0);
	regmap_exit(map);
}

KTEST(regmap, maps_of_driver_callbacks_and_register_buses)
{
	static unsigned int chip[16];
	memset(chip, 0, sizeof(chip));
	struct regmap_config cfg = bits_config(8, 16);
	cfg.max_register = 15;
	cfg.reg_read = [](void *context, unsigned int reg, unsigned int *val) {
		*val = static_cast<unsigned int *>(context)[reg];
		return 0;
	};
	cfg.reg_write = [](void *context, unsigned int reg, unsigned int val) {
		static_cast<unsigned int *>(context)[reg] = val;
		return 0;
	};
	struct regmap *map = regmap_init(nullptr, nullptr, chip, &cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT_EQ(regmap_write(map, 3, 0x1234), 0);
	KT_EXPECT_EQ(chip[3], 0x1234u);
	unsigned int v;
	KT_EXPECT_EQ(regmap_read(map, 3, &v), 0);
	KT_EXPECT_EQ(v, 0x1234u);
	// Without formatting: no raw I/O, bulk I/O register by register.
	u8 raw[2];
	KT_EXPECT_EQ(regmap_raw_write(map, 3, raw, 2), -EINVAL);
	KT_EXPECT_EQ(regmap_raw_read(map, 3, raw, 2), -EINVAL);
	const u16 vals[2] = {0xaaaa, 0xbbbb};
	KT_EXPECT_EQ(regmap_bulk_write(map, 4, vals, 2), 0);
	KT_EXPECT_EQ(chip[5], 0xbbbbu);
	u16 back[2];
	KT_EXPECT_EQ(regmap_bulk_read(map, 4, back, 2), 0);
	KT_EXPECT(back[0] == 0xaaaa && back[1] == 0xbbbb);
	regmap_exit(map);

	// A bus of whole registers.
	struct regmap_bus reg_bus = {};
	reg_bus.reg_read = cfg.reg_read;
	reg_bus.reg_write = cfg.reg_write;
	reg_bus.fast_io = true;
	cfg.reg_read = nullptr;
	cfg.reg_write = nullptr;
	map = regmap_init(nullptr, &reg_bus, chip, &cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT_EQ(regmap_write(map, 7, 0x77), 0);
	KT_EXPECT_EQ(chip[7], 0x77u);
	KT_EXPECT_EQ(regmap_read(map, 3, &v), 0);
	KT_EXPECT_EQ(v, 0x1234u);
	regmap_exit(map);
}

KTEST(regmap, lookup_by_device_matches_the_name_pointer)
{
	bound_device d("ktregmapbus", "ktregmapdrv", "ktregmap0");
	KT_ASSERT(d.ok());
	memory_bus bus;
	static const char name[] = "codec";
	static char same_text[] = "codec";
	struct regmap_config cfg = bits_config(8, 8);
	cfg.name = name;
	struct regmap *map = regmap_init(d.dev(), &memory_regmap_bus, &bus, &cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT(dev_get_regmap(d.dev(), nullptr) == map);
	KT_EXPECT(dev_get_regmap(d.dev(), name) == map);
	KT_EXPECT(dev_get_regmap(d.dev(), same_text) == nullptr);
	regmap_exit(map);
	// A map that is gone is not found.
	KT_EXPECT(dev_get_regmap(d.dev(), nullptr) == nullptr);
}

namespace {

int managed_exits;
void count_free_context(void *) { managed_exits++; }

} // namespace

KTEST(regmap, managed_map_goes_with_the_device)
{
	memory_bus bus;
	struct regmap_bus ops = memory_regmap_bus;
	ops.free_context = count_free_context;
	managed_exits = 0;
	{
		bound_device d("ktregmapbus2", "ktregmapdrv2", "ktregmap1");
		KT_ASSERT(d.ok());
		struct regmap_config cfg = bits_config(8, 8);
		struct regmap *map = devm_regmap_init(d.dev(), &ops, &bus, &cfg);
		KT_ASSERT(!IS_ERR(map));
		KT_EXPECT(dev_get_regmap(d.dev(), nullptr) == map);
		KT_EXPECT_EQ(regmap_write(map, 1, 2), 0);
		// A refused configuration leaves nothing behind on the device.
		cfg.val_bits = 12;
		KT_EXPECT(IS_ERR(devm_regmap_init(d.dev(), &ops, &bus, &cfg)));
		KT_EXPECT_EQ(managed_exits, 0);
	}
	KT_EXPECT_EQ(managed_exits, 1);
}

KTEST(regmap, register_patch_is_written_past_the_cache)
{
	memory_bus bus;
	static const struct reg_default defaults[] = {{0x01, 0x00}, {0x02, 0x00}};
	struct regmap_config cfg = bits_config(8, 8);
	cfg.max_register = 0x10;
	cfg.cache_type = REGCACHE_RBTREE;
	cfg.reg_defaults = defaults;
	cfg.num_reg_defaults = 2;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	static const struct reg_default patch[] = {{0x01, 0x5a}};
	KT_EXPECT_EQ(regmap_register_patch(map, patch, 1), 0);
	KT_EXPECT_EQ(bus.value(0x01), 0x5au);
	unsigned int v;
	KT_EXPECT_EQ(regmap_read(map, 0x01, &v), 0);
	KT_EXPECT_EQ(v, 0x00u); // the cache was bypassed
	KT_EXPECT_EQ(regmap_register_patch(map, patch, 0), 0);
	// The patch is written again on every sync.
	bus.set_value(0x01, 0);
	regcache_mark_dirty(map);
	KT_EXPECT_EQ(regcache_sync(map), 0);
	KT_EXPECT_EQ(bus.value(0x01), 0x5au);
	regmap_exit(map);
}

namespace {

struct named_reg_record {
	regmap_reg_record rec;
	char tail[32];
};

} // namespace

KTEST(regmap, trace_records_carry_the_map_name_register_and_value)
{
	KtestEnabledEvent on("regmap", "regmap_reg_write");
	KT_ASSERT(on.ok());
	memory_bus bus;
	struct regmap_config cfg = bits_config(8, 8);
	cfg.name = "kttrace";
	cfg.fast_io = true; // a spinning lock: the records stay on this processor
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	named_reg_record got[2] = {};
	int n;
	{
		PreemptDisableGuard on_this_cpu;
		consume_records<named_reg_record>(on.type(), got, 0);
		regmap_write(map, 0x3c, 0x99);
		n = consume_records<named_reg_record>(on.type(), got, 2);
	}
	KT_ASSERT_EQ(n, 1);
	KT_EXPECT_EQ(got[0].rec.reg, 0x3cu);
	KT_EXPECT_EQ(got[0].rec.val, 0x99u);
	KT_EXPECT_STREQ(ftrace_get_str(&got[0], got[0].rec.name), "kttrace");
	regmap_exit(map);
}

// A selector inside its own range but outside the window would need a
// page switch to reach itself: refused instead of recursing.
KTEST(regmap, selector_beyond_its_window_is_refused_not_recursed)
{
	memory_bus bus;
	static const struct regmap_range_cfg ranges[] = {{nullptr, 0x100, 0x17f, 0x105, 0x1c, 2, 0x10, 8}};
	struct regmap_config cfg = paged_config();
	cfg.ranges = ranges;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	KT_EXPECT_EQ(regmap_write(map, 0x101, 1), -EINVAL);
	unsigned int v;
	KT_EXPECT_EQ(regmap_read(map, 0x109, &v), -EINVAL);
	KT_EXPECT_EQ(bus.nlog, 0);
	regmap_exit(map);
}

namespace {

struct counted_lock {
	int taken, held;
};

void counted_lock_take(void *arg)
{
	auto *l = static_cast<counted_lock *>(arg);
	l->taken++;
	l->held++;
}

void counted_lock_release(void *arg) { static_cast<counted_lock *>(arg)->held--; }

} // namespace

KTEST(regmap, driver_lock_is_taken_around_each_operation)
{
	memory_bus bus;
	counted_lock lock = {};
	struct regmap_config cfg = bits_config(8, 8);
	cfg.lock = counted_lock_take;
	cfg.unlock = counted_lock_release;
	cfg.lock_arg = &lock;
	struct regmap *map = bus_map(bus, cfg);
	KT_ASSERT(!IS_ERR(map));
	unsigned int v;
	KT_EXPECT_EQ(regmap_write(map, 1, 1), 0);
	KT_EXPECT_EQ(regmap_read(map, 1, &v), 0);
	KT_EXPECT_EQ(regmap_update_bits(map, 1, 1, 0), 0);
	KT_EXPECT_EQ(lock.taken, 3);
	KT_EXPECT_EQ(lock.held, 0);
	regmap_exit(map);
}
