// The register map core: set-up from a driver's description, the access
// rules, formatting of registers and values into wire bytes, paged
// windows, single, raw, bulk and multi-register I/O, asynchronous writes,
// fields, and the device-managed forms.
//
// Every public operation takes the map's lock (RegmapLockGuard) around its
// work; the underscore functions expect it held, so the work buffer, the
// cache and the page selector are never shared by two callers.
#include <trace/events/regmap.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "internal.h"
#include "regmap_rules.h"

namespace rules = regmap_rules;

const char *regmap_name(const struct regmap *map)
{
	if (map->dev)
		return dev_name(map->dev);
	return map->name;
}

// ---- Access rules ----------------------------------------------------------------

bool regmap_writeable(struct regmap *map, unsigned int reg)
{
	if (map->max_register && reg > map->max_register)
		return false;
	if (map->writeable_reg)
		return map->writeable_reg(map->dev, reg);
	if (map->wr_table)
		return regmap_check_range_table(map, reg, map->wr_table);
	return true;
}

bool regmap_readable(struct regmap *map, unsigned int reg)
{
	if (map->max_register && reg > map->max_register)
		return false;
	if (map->format.format_write)
		return false;
	if (map->readable_reg)
		return map->readable_reg(map->dev, reg);
	if (map->rd_table)
		return regmap_check_range_table(map, reg, map->rd_table);
	return true;
}

bool regmap_volatile(struct regmap *map, unsigned int reg)
{
	if (!map->format.format_write && !regmap_readable(map, reg))
		return false;
	if (map->volatile_reg)
		return map->volatile_reg(map->dev, reg);
	if (map->volatile_table)
		return regmap_check_range_table(map, reg, map->volatile_table);
	return !map->cache_ops;
}

bool regmap_precious(struct regmap *map, unsigned int reg)
{
	if (!regmap_readable(map, reg))
		return false;
	if (map->precious_reg)
		return map->precious_reg(map->dev, reg);
	if (map->precious_table)
		return regmap_check_range_table(map, reg, map->precious_table);
	return false;
}

extern "C" bool regmap_check_range_table(struct regmap *, unsigned int reg, const struct regmap_access_table *table)
{
	return rules::range_table_admits(reg, *table);
}
EXPORT_SYMBOL_GPL(regmap_check_range_table);

extern "C" bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges)
{
	return rules::reg_in_ranges(reg, ranges, nranges);
}
EXPORT_SYMBOL_GPL(regmap_reg_in_ranges);

// ---- Formatters --------------------------------------------------------------------

namespace {

u8 *bytes(void *buf) { return static_cast<u8 *>(buf); }
const u8 *bytes(const void *buf) { return static_cast<const u8 *>(buf); }

void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	rules::format_2_6(bytes(map->work_buf), reg, val);
}
void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	rules::format_4_12(bytes(map->work_buf), reg, val);
}
void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	rules::format_7_9(bytes(map->work_buf), reg, val);
}
void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	rules::format_10_14(bytes(map->work_buf), reg, val);
}

void regmap_format_8(void *buf, unsigned int val, unsigned int shift)
{
	bytes(buf)[0] = static_cast<u8>(rules::shifted(val, shift));
}
void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift)
{
	rules::put_be16(bytes(buf), rules::shifted(val, shift));
}
void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift)
{
	rules::put_le16(bytes(buf), rules::shifted(val, shift));
}
void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift)
{
	const u16 v = static_cast<u16>(rules::shifted(val, shift));
	memcpy(buf, &v, sizeof(v));
}
void regmap_format_24(void *buf, unsigned int val, unsigned int shift)
{
	rules::put_be24(bytes(buf), rules::shifted(val, shift));
}
void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift)
{
	rules::put_be32(bytes(buf), rules::shifted(val, shift));
}
void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift)
{
	rules::put_le32(bytes(buf), rules::shifted(val, shift));
}
void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift)
{
	const u32 v = rules::shifted(val, shift);
	memcpy(buf, &v, sizeof(v));
}

unsigned int regmap_parse_8(const void *buf) { return bytes(buf)[0]; }
unsigned int regmap_parse_16_be(const void *buf) { return rules::get_be16(bytes(buf)); }
unsigned int regmap_parse_16_le(const void *buf) { return rules::get_le16(bytes(buf)); }
unsigned int regmap_parse_16_native(const void *buf)
{
	u16 v;
	memcpy(&v, buf, sizeof(v));
	return v;
}
unsigned int regmap_parse_24(const void *buf) { return rules::get_be24(bytes(buf)); }
unsigned int regmap_parse_32_be(const void *buf) { return rules::get_be32(bytes(buf)); }
unsigned int regmap_parse_32_le(const void *buf) { return rules::get_le32(bytes(buf)); }
unsigned int regmap_parse_32_native(const void *buf)
{
	u32 v;
	memcpy(&v, buf, sizeof(v));
	return v;
}

// The in-place parsers read the wire order and store the processor's:
// on this processor the little-endian ones leave the bytes as they are
// and the big-endian ones swap them. Each is its own inverse, which is
// what turns processor-order values into wire order for a block write.
void regmap_parse_inplace_noop(void *) {}
void regmap_parse_16_be_inplace(void *buf) { regmap_format_16_native(buf, regmap_parse_16_be(buf), 0); }
void regmap_parse_16_le_inplace(void *buf) { regmap_format_16_native(buf, regmap_parse_16_le(buf), 0); }
void regmap_parse_32_be_inplace(void *buf) { regmap_format_32_native(buf, regmap_parse_32_be(buf), 0); }
void regmap_parse_32_le_inplace(void *buf) { regmap_format_32_native(buf, regmap_parse_32_le(buf), 0); }

// Sets the register formatter; false when the width or order has none.
bool set_reg_format(struct regmap_format &f, rules::reg_format kind)
{
	switch (kind) {
	case rules::reg_format::packed_2_6:
		f.format_write = regmap_format_2_6_write;
		return true;
	case rules::reg_format::packed_4_12:
		f.format_write = regmap_format_4_12_write;
		return true;
	case rules::reg_format::packed_7_9:
		f.format_write = regmap_format_7_9_write;
		return true;
	case rules::reg_format::packed_10_14:
		f.format_write = regmap_format_10_14_write;
		return true;
	case rules::reg_format::r8:
		f.format_reg = regmap_format_8;
		return true;
	case rules::reg_format::r16_be:
		f.format_reg = regmap_format_16_be;
		return true;
	case rules::reg_format::r16_native:
		f.format_reg = regmap_format_16_native;
		return true;
	case rules::reg_format::r24:
		f.format_reg = regmap_format_24;
		return true;
	case rules::reg_format::r32_be:
		f.format_reg = regmap_format_32_be;
		return true;
	case rules::reg_format::r32_native:
		f.format_reg = regmap_format_32_native;
		return true;
	case rules::reg_format::none:
		break;
	}
	return false;
}

// Sets the value formatter, parser and in-place parser, if the width and
// order have them. Single bytes need no reordering, so their in-place
// parser does nothing.
void set_val_format(struct regmap_format &f, rules::val_format kind)
{
	switch (kind) {
	case rules::val_format::v8:
		f.format_val = regmap_format_8;
		f.parse_val = regmap_parse_8;
		f.parse_inplace = regmap_parse_inplace_noop;
		break;
	case rules::val_format::v16_be:
		f.format_val = regmap_format_16_be;
		f.parse_val = regmap_parse_16_be;
		f.parse_inplace = regmap_parse_16_be_inplace;
		break;
	case rules::val_format::v16_le:
		f.format_val = regmap_format_16_le;
		f.parse_val = regmap_parse_16_le;
		f.parse_inplace = regmap_parse_16_le_inplace;
		break;
	case rules::val_format::v16_native:
		f.format_val = regmap_format_16_native;
		f.parse_val = regmap_parse_16_native;
		break;
	case rules::val_format::v24:
		f.format_val = regmap_format_24;
		f.parse_val = regmap_parse_24;
		break;
	case rules::val_format::v32_be:
		f.format_val = regmap_format_32_be;
		f.parse_val = regmap_parse_32_be;
		f.parse_inplace = regmap_parse_32_be_inplace;
		break;
	case rules::val_format::v32_le:
		f.format_val = regmap_format_32_le;
		f.parse_val = regmap_parse_32_le;
		f.parse_inplace = regmap_parse_32_le_inplace;
		break;
	case rules::val_format::v32_native:
		f.format_val = regmap_format_32_native;
		f.parse_val = regmap_parse_32_native;
		break;
	case rules::val_format::none:
		break;
	}
}

// ---- The map's own locks ---------------------------------------------------------------

// The lock and unlock operations a map without a lock of the driver's
// uses; RegmapLockGuard is their only caller.
void regmap_lock_mutex(void *arg) { mutex_lock(&static_cast<struct regmap *>(arg)->mutex); }
void regmap_unlock_mutex(void *arg) { mutex_unlock(&static_cast<struct regmap *>(arg)->mutex); }

// Interrupts stay off while the map is held, so that the map may be used
// from atomic context; the saved flags live in the map until the unlock.
void regmap_lock_spinlock(void *arg)
{
	auto *map = static_cast<struct regmap *>(arg);
	unsigned long flags;
	spin_lock_irqsave(&map->spinlock, flags);
	map->spinlock_flags = flags;
}
void regmap_unlock_spinlock(void *arg)
{
	auto *map = static_cast<struct regmap *>(arg);
	spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

} // namespace

gfp_t regmap_locked_gfp(const struct regmap *map)
{
	return map->lock == regmap_lock_spinlock ? static_cast<gfp_t>(GFP_ATOMIC) : static_cast<gfp_t>(GFP_KERNEL);
}

namespace {

// ---- Bus operations ----------------------------------------------------------------

u8 *work_val(struct regmap *map) { return bytes(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes; }

// The context a map's reg_read/reg_write get: the map itself for a map
// over a bus, the bus context for a map of the driver's callbacks.
void *regmap_io_context(struct regmap *map) { return map->bus ? map : map->bus_context; }

struct regmap_range_node *_regmap_range_lookup(struct regmap *map, unsigned int reg)
{
	struct rb_node *node = map->range_tree.rb_node;
	while (node) {
		auto *range = rb_entry(node, struct regmap_range_node, node);
		if (reg < range->range_min)
			node = node->rb_left;
		else if (reg > range->range_max)
			node = node->rb_right;
		else
			return range;
	}
	return nullptr;
}

bool _regmap_range_add(struct regmap *map, struct regmap_range_node *data)
{
	struct rb_node **n = &map->range_tree.rb_node, *parent = nullptr;
	while (*n) {
		auto *range = rb_entry(*n, struct regmap_range_node, node);
		parent = *n;
		if (data->range_max < range->range_min)
			n = &(*n)->rb_left;
		else if (data->range_min > range->range_max)
			n = &(*n)->rb_right;
		else
			return false;
	}
	rb_link_node(&data->node, parent, n);
	rb_insert_color(&data->node, &map->range_tree);
	return true;
}

void regmap_range_exit(struct regmap *map)
{
	while (struct rb_node *next = rb_first(&map->range_tree)) {
		auto *range = rb_entry(next, struct regmap_range_node, node);
		rb_erase(next, &map->range_tree);
		kfree(range);
	}
	kfree(map->selector_work_buf);
	map->selector_work_buf = nullptr;
}

int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change)
{
	unsigned int orig;
	int ret = _regmap_read(map, reg, &orig);
	if (ret)
		return ret;
	const unsigned int tmp = rules::update_bits_value(orig, mask, val);
	if (tmp == orig) {
		if (change)
			*change = false;
		return 0;
	}
	ret = _regmap_write(map, reg, tmp);
	if (change)
		*change = true;
	return ret;
}

// Switches the range's selector to the page of *reg (a block of val_num
// registers must stay within one page) and turns *reg into its window
// address. The selector's own write goes through the ordinary path with
// the second work buffer; a page switch needed while that write runs
// could only recurse without end and is refused.
int _regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range, size_t val_num)
{
	const rules::window_position pos = rules::window_of(*reg, range->range_min, range->window_len);
	if (!rules::block_fits_page(*reg, val_num, range->range_max, range->window_len, pos.offset))
		return -EINVAL;
	if (val_num > 1 || range->window_start + pos.offset != range->selector_reg) {
		if (map->work_buf == map->selector_work_buf)
			return -EINVAL;
		void *orig_work_buf = map->work_buf;
		map->work_buf = map->selector_work_buf;
		const int ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
						    rules::shifted(pos.page, static_cast<unsigned int>(range->selector_shift)),
						    nullptr);
		map->work_buf = orig_work_buf;
		if (ret)
			return ret;
	}
	*reg = range->window_start + pos.offset;
	return 0;
}

int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
	auto *map = static_cast<struct regmap *>(context);
	if (WARN_ON(!map->bus || !map->format.format_write))
		return -EINVAL;
	if (struct regmap_range_node *range = _regmap_range_lookup(map, reg)) {
		const int ret = _regmap_select_page(map, &reg, range, 1);
		if (ret)
			return ret;
	}
	map->format.format_write(map, reg, val);
	trace_regmap_hw_write_start(map, reg, 1);
	const int ret = map->bus->write(map->bus_context, map->work_buf, map->format.buf_size);
	trace_regmap_hw_write_done(map, reg, 1);
	return ret;
}

int _regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
	auto *map = static_cast<struct regmap *>(context);
	if (!map->bus->reg_write)
		return -EINVAL;
	return map->bus->reg_write(map->bus_context, reg, val);
}

int _regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	auto *map = static_cast<struct regmap *>(context);
	if (!map->bus->reg_read)
		return -EINVAL;
	return map->bus->reg_read(map->bus_context, reg, val);
}

int _regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
	auto *map = static_cast<struct regmap *>(context);
	if (WARN_ON(!map->bus || !map->format.format_val))
		return -EINVAL;
	map->format.format_val(work_val(map), val, 0);
	return _regmap_raw_write(map, reg, work_val(map), map->format.val_bytes);
}

int _regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	if (WARN_ON(!map->bus))
		return -EINVAL;
	// Raw requests need a register formatter (packed maps have none).
	if (!map->format.format_reg || !map->bus->read)
		return -EINVAL;
	const size_t val_num = val_len / map->format.val_bytes;
	if (struct regmap_range_node *range = _regmap_range_lookup(map, reg)) {
		const int ret = _regmap_select_page(map, &reg, range, val_num);
		if (ret)
			return ret;
	}
	map->format.format_reg(map->work_buf, reg, static_cast<unsigned int>(map->reg_shift));
	bytes(map->work_buf)[0] |= map->read_flag_mask;
	trace_regmap_hw_read_start(map, reg, static_cast<int>(val_num));
	const int ret = map->bus->read(map->bus_context, map->work_buf,
				       map->format.reg_bytes + map->format.pad_bytes, val, val_len);
	trace_regmap_hw_read_done(map, reg, static_cast<int>(val_num));
	return ret;
}

int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
	auto *map = static_cast<struct regmap *>(context);
	if (!map->format.parse_val)
		return -EINVAL;
	const int ret = _regmap_raw_read(map, reg, work_val(map), map->format.val_bytes);
	if (ret == 0)
		*val = map->format.parse_val(work_val(map));
	return ret;
}

// Issues an asynchronous transfer of the request in the work buffer
// (with the caller's data when it is not there).
int _regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	const size_t header = map->format.reg_bytes + map->format.pad_bytes;
	trace_regmap_async_write_start(map, reg, static_cast<int>(val_len));
	struct regmap_async *async;
	{
		SpinLockIrqSaveGuard guard(map->async_lock);
		async = list_first_entry_or_null(&map->async_free, struct regmap_async, list);
		if (async)
			list_del(&async->list);
	}
	if (!async) {
		async = map->bus->async_alloc ? map->bus->async_alloc() : nullptr;
		if (!async)
			return -ENOMEM;
		async->work_buf = kzalloc(map->format.buf_size, regmap_locked_gfp(map) | GFP_DMA);
		if (!async->work_buf) {
			kfree(async);
			return -ENOMEM;
		}
	}
	async->map = map;
	memcpy(async->work_buf, map->work_buf, header + map->format.val_bytes);
	{
		SpinLockIrqSaveGuard guard(map->async_lock);
		list_add_tail(&async->list, &map->async_list);
	}
	int ret;
	if (val != work_val(map))
		ret = map->bus->async_write(map->bus_context, async->work_buf, header, val, val_len, async);
	else
		ret = map->bus->async_write(map->bus_context, async->work_buf, header + val_len, nullptr, 0, async);
	if (ret) {
		dev_err(map->dev, "Failed to schedule write: %d\n", ret);
		SpinLockIrqSaveGuard guard(map->async_lock);
		list_move(&async->list, &map->async_free);
	}
	return ret;
}

// Sends one buffer of header and data when the bus cannot gather two.
int _regmap_raw_write_linear(struct regmap *map, const void *val, size_t val_len)
{
	const size_t header = map->format.reg_bytes + map->format.pad_bytes;
	void *buf = kzalloc(header + val_len, regmap_locked_gfp(map));
	if (!buf)
		return -ENOMEM;
	memcpy(buf, map->work_buf, map->format.reg_bytes);
	memcpy(bytes(buf) + header, val, val_len);
	const int ret = map->bus->write(map->bus_context, buf, header + val_len);
	kfree(buf);
	return ret;
}

// Writes the pairs as one transfer of formatted register and value pairs.
int _regmap_raw_multi_reg_write(struct regmap *map, const struct reg_default *regs, size_t num_regs)
{
	const size_t reg_bytes = map->format.reg_bytes;
	const size_t pad_bytes = map->format.pad_bytes;
	const size_t val_bytes = map->format.val_bytes;
	const size_t len = (reg_bytes + pad_bytes + val_bytes) * num_regs;
	if (!len)
		return -EINVAL;
	auto *buf = static_cast<u8 *>(kzalloc(len, regmap_locked_gfp(map)));
	if (!buf)
		return -ENOMEM;
	u8 *p = buf;
	for (size_t i = 0; i < num_regs; i++) {
		trace_regmap_hw_write_start(map, regs[i].reg, 1);
		map->format.format_reg(p, regs[i].reg, static_cast<unsigned int>(map->reg_shift));
		p += reg_bytes + pad_bytes;
		map->format.format_val(p, regs[i].def, 0);
		p += val_bytes;
	}
	buf[0] |= map->write_flag_mask;
	const int ret = map->bus->write(map->bus_context, buf, len);
	kfree(buf);
	for (size_t i = 0; i < num_regs; i++)
		trace_regmap_hw_write_done(map, regs[i].reg, 1);
	return ret;
}

// Pairs some of whose registers lie in paged ranges: sent in runs, one
// page at a time, each register turned into its window address.
int _regmap_range_multi_paged_reg_write(struct regmap *map, const struct reg_default *regs, size_t num_regs)
{
	auto *base = static_cast<struct reg_default *>(kmemdup(regs, num_regs * sizeof(*regs), regmap_locked_gfp(map)));
	if (!base)
		return -ENOMEM;
	size_t run_start = 0;
	bool have_page = false;
	unsigned int this_page = 0;
	int ret = 0;
	for (size_t i = 0; i < num_regs && !ret; i++) {
		struct regmap_range_node *range = _regmap_range_lookup(map, base[i].reg);
		if (!range)
			continue;
		const unsigned int page = rules::window_of(base[i].reg, range->range_min, range->window_len).page;
		if (have_page && page != this_page && i > run_start) {
			ret = _regmap_raw_multi_reg_write(map, base + run_start, i - run_start);
			run_start = i;
		}
		this_page = page;
		have_page = true;
		if (!ret)
			ret = _regmap_select_page(map, &base[i].reg, range, 1);
	}
	if (!ret && run_start < num_regs)
		ret = _regmap_raw_multi_reg_write(map, base + run_start, num_regs - run_start);
	kfree(base);
	return ret;
}

int _regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs)
{
	if (!map->can_multi_write) {
		for (int i = 0; i < num_regs; i++) {
			const int ret = _regmap_write(map, regs[i].reg, regs[i].def);
			if (ret)
				return ret;
		}
		return 0;
	}
	if (!map->format.parse_inplace)
		return -EINVAL;
	if (map->writeable_reg) {
		for (int i = 0; i < num_regs; i++) {
			const unsigned int reg = regs[i].reg;
			if (!map->writeable_reg(map->dev, reg) || reg % map->reg_stride)
				return -EINVAL;
		}
	}
	if (!map->cache_bypass) {
		for (int i = 0; i < num_regs; i++) {
			const int ret = regcache_write(map, regs[i].reg, regs[i].def);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	if (num_regs <= 0)
		return -EINVAL;
	if (WARN_ON(!map->bus))
		return -EINVAL;
	for (int i = 0; i < num_regs; i++)
		if (_regmap_range_lookup(map, regs[i].reg))
			return _regmap_range_multi_paged_reg_write(map, regs, static_cast<size_t>(num_regs));
	return _regmap_raw_multi_reg_write(map, regs, static_cast<size_t>(num_regs));
}

// The device resource that lets dev_get_regmap find the map.
void dev_get_regmap_release(struct device *, void *) {}

int dev_get_regmap_match(struct device *, void *res, void *data)
{
	auto *map = *static_cast<struct regmap **>(res);
	if (!data)
		return 1;
	return map->name == data;
}

int dev_get_regmap_match_map(struct device *, void *res, void *data)
{
	return *static_cast<struct regmap **>(res) == data;
}

void devm_regmap_release(struct device *, void *res) { regmap_exit(*static_cast<struct regmap **>(res)); }

// What a map holds besides its cache and debug files.
void regmap_free_parts(struct regmap *map)
{
	regmap_range_exit(map);
	kfree(map->work_buf);
	kfree(map);
}

// The formatters of a map over a bus that moves formatted bytes: byte
// orders, register and value formatters and parsers; false refuses the
// configuration.
bool regmap_setup_formats(struct regmap *map, const struct regmap_bus *bus, const struct regmap_config *config)
{
	if (!rules::layout_valid(config->reg_bits, config->val_bits, config->pad_bits))
		return false;
	const regmap_endian reg_endian = rules::pick_endian(config->reg_format_endian, bus->reg_format_endian_default);
	const regmap_endian val_endian = rules::pick_endian(config->val_format_endian, bus->val_format_endian_default);
	const rules::reg_format reg_kind =
		rules::choose_reg_format(config->reg_bits + map->reg_shift, config->val_bits, reg_endian);
	if (!set_reg_format(map->format, reg_kind))
		return false;
	if (val_endian == REGMAP_ENDIAN_NATIVE)
		map->format.parse_inplace = regmap_parse_inplace_noop;
	set_val_format(map->format, rules::choose_val_format(config->val_bits, val_endian));
	if (rules::is_packed(reg_kind)) {
		if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
			return false;
		map->use_single_rw = true;
	} else if (!map->format.format_reg || !map->format.format_val) {
		return false;
	}
	return true;
}

// Checks the configuration's paged ranges against the map and each other,
// and inserts them into the range tree.
int regmap_setup_ranges(struct regmap *map, const struct regmap_config *config)
{
	for (unsigned int i = 0; i < config->num_ranges; i++) {
		const struct regmap_range_cfg *range_cfg = &config->ranges[i];
		const int index = static_cast<int>(i);
		if (range_cfg->range_max < range_cfg->range_min) {
			dev_err(map->dev, "Invalid range %d: %d < %d\n", index, static_cast<int>(range_cfg->range_max),
				static_cast<int>(range_cfg->range_min));
			return -EINVAL;
		}
		if (range_cfg->range_max > map->max_register) {
			dev_err(map->dev, "Invalid range %d: %d > %d\n", index, static_cast<int>(range_cfg->range_max),
				static_cast<int>(map->max_register));
			return -EINVAL;
		}
		if (range_cfg->selector_reg > map->max_register) {
			dev_err(map->dev, "Invalid range %d: selector out of map\n", index);
			return -EINVAL;
		}
		if (range_cfg->window_len == 0) {
			dev_err(map->dev, "Invalid range %d: window_len 0\n", index);
			return -EINVAL;
		}
		// A range's own selector and window may lie inside it.
		for (unsigned int j = 0; j < config->num_ranges; j++) {
			if (j == i)
				continue;
			const struct regmap_range_cfg &other = config->ranges[j];
			const unsigned int sel_reg = other.selector_reg;
			if (range_cfg->range_min <= sel_reg && sel_reg <= range_cfg->range_max) {
				dev_err(map->dev, "Range %d: selector for %d in window\n", index, static_cast<int>(j));
				return -EINVAL;
			}
			if (rules::spans_overlap(other.window_start, other.window_start + other.window_len - 1,
						 range_cfg->range_min, range_cfg->range_max)) {
				dev_err(map->dev, "Range %d: window for %d in window\n", index, static_cast<int>(j));
				return -EINVAL;
			}
		}
		auto *new_range = static_cast<struct regmap_range_node *>(kzalloc(sizeof(struct regmap_range_node), GFP_KERNEL));
		if (!new_range)
			return -ENOMEM;
		new_range->map = map;
		new_range->name = range_cfg->name;
		new_range->range_min = range_cfg->range_min;
		new_range->range_max = range_cfg->range_max;
		new_range->selector_reg = range_cfg->selector_reg;
		new_range->selector_mask = range_cfg->selector_mask;
		new_range->selector_shift = range_cfg->selector_shift;
		new_range->window_start = range_cfg->window_start;
		new_range->window_len = range_cfg->window_len;
		if (!_regmap_range_add(map, new_range)) {
			dev_err(map->dev, "Failed to add range %d\n", index);
			kfree(new_range);
			return -EINVAL;
		}
		if (!map->selector_work_buf) {
			map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
			if (!map->selector_work_buf)
				return -ENOMEM;
		}
	}
	return 0;
}

} // namespace

// ---- Creation and lookup ---------------------------------------------------------------

extern "C" struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				      const struct regmap_config *config)
{
	if (!config)
		return ERR_PTR<struct regmap>(-EINVAL);
	if (config->reg_bits < 0 || config->val_bits < 0 || config->pad_bits < 0 || config->reg_stride < 0)
		return ERR_PTR<struct regmap>(-EINVAL);
	auto *map = static_cast<struct regmap *>(kzalloc(sizeof(struct regmap), GFP_KERNEL));
	if (!map)
		return ERR_PTR<struct regmap>(-ENOMEM);

	if (config->lock && config->unlock) {
		map->lock = config->lock;
		map->unlock = config->unlock;
		map->lock_arg = config->lock_arg;
	} else {
		if ((bus && bus->fast_io) || config->fast_io) {
			spin_lock_init(&map->spinlock);
			map->lock = regmap_lock_spinlock;
			map->unlock = regmap_unlock_spinlock;
		} else {
			mutex_init(&map->mutex);
			map->lock = regmap_lock_mutex;
			map->unlock = regmap_unlock_mutex;
		}
		map->lock_arg = map;
	}
	const rules::layout layout = rules::layout_of(config->reg_bits, config->val_bits, config->pad_bits);
	map->format.reg_bytes = layout.reg_bytes;
	map->format.pad_bytes = layout.pad_bytes;
	map->format.val_bytes = layout.val_bytes;
	map->format.buf_size = layout.buf_size;
	map->reg_shift = layout.reg_shift;
	map->reg_stride = config->reg_stride ? config->reg_stride : 1;
	map->use_single_rw = config->use_single_rw;
	map->can_multi_write = config->can_multi_write;
	map->dev = dev;
	map->bus = bus;
	map->bus_context = bus_context;
	map->max_register = config->max_register;
	map->wr_table = config->wr_table;
	map->rd_table = config->rd_table;
	map->volatile_table = config->volatile_table;
	map->precious_table = config->precious_table;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->cache_type = config->cache_type;
	map->name = config->name;
	map->range_tree = RB_ROOT;
	spin_lock_init(&map->async_lock);
	INIT_LIST_HEAD(&map->async_list);
	INIT_LIST_HEAD(&map->async_free);
	init_waitqueue_head(&map->async_waitq);
	INIT_LIST_HEAD(&map->debugfs_off_cache);
	mutex_init(&map->cache_lock);

	if (config->read_flag_mask || config->write_flag_mask) {
		map->read_flag_mask = config->read_flag_mask;
		map->write_flag_mask = config->write_flag_mask;
	} else if (bus) {
		map->read_flag_mask = bus->read_flag_mask;
	}

	if (!bus) {
		map->reg_read = config->reg_read;
		map->reg_write = config->reg_write;
	} else if (!bus->read || !bus->write) {
		map->reg_read = _regmap_bus_reg_read;
		map->reg_write = _regmap_bus_reg_write;
	} else {
		map->reg_read = _regmap_bus_read;
		if (!regmap_setup_formats(map, bus, config)) {
			regmap_free_parts(map);
			return ERR_PTR<struct regmap>(-EINVAL);
		}
		map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
		if (!map->work_buf) {
			regmap_free_parts(map);
			return ERR_PTR<struct regmap>(-ENOMEM);
		}
		if (map->format.format_write) {
			map->reg_write = _regmap_bus_formatted_write;
		} else {
			map->reg_write = _regmap_bus_raw_write;
			map->defer_caching = true;
		}
	}

	int ret = regmap_setup_ranges(map, config);
	if (!ret)
		ret = regcache_init(map, config);
	if (ret) {
		regmap_free_parts(map);
		return ERR_PTR<struct regmap>(ret);
	}
	if (dev) {
		ret = regmap_attach_dev(dev, map, config);
		if (ret) {
			regcache_exit(map);
			regmap_free_parts(map);
			return ERR_PTR<struct regmap>(ret);
		}
	}
	return map;
}
EXPORT_SYMBOL_GPL(regmap_init);

extern "C" struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
					   const struct regmap_config *config)
{
	auto **ptr = static_cast<struct regmap **>(devres_alloc(devm_regmap_release, sizeof(struct regmap *), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR<struct regmap>(-ENOMEM);
	struct regmap *map = regmap_init(dev, bus, bus_context, config);
	if (IS_ERR(map)) {
		devres_free(ptr);
		return map;
	}
	*ptr = map;
	devres_add(dev, ptr);
	return map;
}
EXPORT_SYMBOL_GPL(devm_regmap_init);

extern "C" void regmap_exit(struct regmap *map)
{
	regcache_exit(map);
	regmap_debugfs_exit(map);
	// dev_get_regmap must not find a map that is gone.
	if (map->dev)
		devres_destroy(map->dev, dev_get_regmap_release, dev_get_regmap_match_map, map);
	if (map->bus && map->bus->free_context)
		map->bus->free_context(map->bus_context);
	while (struct regmap_async *async = list_first_entry_or_null(&map->async_free, struct regmap_async, list)) {
		list_del(&async->list);
		kfree(async->work_buf);
		kfree(async);
	}
	kfree(map->patch);
	regmap_free_parts(map);
}
EXPORT_SYMBOL_GPL(regmap_exit);

extern "C" int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config)
{
	map->dev = dev;
	regmap_debugfs_init(map, config->name);
	auto **m = static_cast<struct regmap **>(devres_alloc(dev_get_regmap_release, sizeof(struct regmap *), GFP_KERNEL));
	if (!m) {
		regmap_debugfs_exit(map);
		return -ENOMEM;
	}
	*m = map;
	devres_add(dev, m);
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_attach_dev);

extern "C" struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
	auto **r = static_cast<struct regmap **>(
		devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, const_cast<char *>(name)));
	return r ? *r : nullptr;
}
EXPORT_SYMBOL_GPL(dev_get_regmap);

// The debug files are made after the new cache, so that the cache's own
// file and the cache flags describe the cache that is there.
extern "C" int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
	regcache_exit(map);
	regmap_debugfs_exit(map);
	map->max_register = config->max_register;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->cache_type = config->cache_type;
	map->cache_bypass = false;
	map->cache_only = false;
	const int ret = regcache_init(map, config);
	regmap_debugfs_init(map, config->name);
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_reinit_cache);

// ---- Writes ------------------------------------------------------------------------

int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_writeable(map, reg))
		return -EIO;
	if (!map->cache_bypass && !map->defer_caching) {
		const int ret = regcache_write(map, reg, val);
		if (ret)
			return ret;
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	trace_regmap_reg_write(map, reg, val);
	if (WARN_ON(!map->reg_write))
		return -EINVAL;
	return map->reg_write(regmap_io_context(map), reg, val);
}

int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (WARN_ON(!map->bus) || !map->format.format_reg || !map->bus->write)
		return -EINVAL;
	const size_t val_bytes = map->format.val_bytes;
	const size_t val_count = val_len / val_bytes;
	const unsigned int stride = static_cast<unsigned int>(map->reg_stride);

	if (map->writeable_reg)
		for (size_t i = 0; i < val_count; i++)
			if (!map->writeable_reg(map->dev, reg + static_cast<unsigned int>(i) * stride))
				return -EINVAL;

	if (!map->cache_bypass && map->format.parse_val) {
		for (size_t i = 0; i < val_count; i++) {
			const unsigned int ival = map->format.parse_val(bytes(val) + i * val_bytes);
			const int ret = regcache_write(map, reg + static_cast<unsigned int>(i) * stride, ival);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n",
					reg + static_cast<unsigned int>(i), ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}

	if (struct regmap_range_node *range = _regmap_range_lookup(map, reg)) {
		size_t val_num = val_count;
		size_t win_residue = range->window_len - rules::window_of(reg, range->range_min, range->window_len).offset;
		while (val_num > win_residue) {
			dev_dbg(map->dev, "Writing window %d/%zu\n", static_cast<int>(win_residue), val_count);
			const int ret = _regmap_raw_write(map, reg, val, win_residue * val_bytes);
			if (ret)
				return ret;
			reg += static_cast<unsigned int>(win_residue);
			val_num -= win_residue;
			val = bytes(val) + win_residue * val_bytes;
			val_len -= win_residue * val_bytes;
			win_residue = range->window_len - rules::window_of(reg, range->range_min, range->window_len).offset;
		}
		const int ret = _regmap_select_page(map, &reg, range, val_num);
		if (ret)
			return ret;
	}

	map->format.format_reg(map->work_buf, reg, static_cast<unsigned int>(map->reg_shift));
	bytes(map->work_buf)[0] |= map->write_flag_mask;
	// A single value is sent from the work buffer in one piece.
	if (val != work_val(map) && val_len == val_bytes) {
		memcpy(work_val(map), val, val_bytes);
		val = work_val(map);
	}

	if (map->async && map->bus->async_write)
		return _regmap_raw_write_async(map, reg, val, val_len);

	const size_t header = map->format.reg_bytes + map->format.pad_bytes;
	trace_regmap_hw_write_start(map, reg, static_cast<int>(val_len / val_bytes));
	int ret;
	if (val == work_val(map))
		ret = map->bus->write(map->bus_context, map->work_buf, header + val_len);
	else if (map->bus->gather_write)
		ret = map->bus->gather_write(map->bus_context, map->work_buf, header, val, val_len);
	else
		ret = -ENOTSUPP;
	if (ret == -ENOTSUPP) {
		ret = _regmap_raw_write_linear(map, val, val_len);
		if (ret == -ENOMEM)
			return ret;
	}
	trace_regmap_hw_write_done(map, reg, static_cast<int>(val_len / val_bytes));
	return ret;
}

extern "C" bool regmap_can_raw_write(struct regmap *map)
{
	return map->bus && map->format.format_val && map->format.format_reg;
}
EXPORT_SYMBOL_GPL(regmap_can_raw_write);

extern "C" int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (reg % map->reg_stride)
		return -EINVAL;
	RegmapLockGuard guard(map);
	return _regmap_write(map, reg, val);
}
EXPORT_SYMBOL_GPL(regmap_write);

extern "C" int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (reg % map->reg_stride)
		return -EINVAL;
	RegmapLockGuard guard(map);
	RegmapFlagScope async(map->async, true);
	return _regmap_write(map, reg, val);
}
EXPORT_SYMBOL_GPL(regmap_write_async);

extern "C" int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	RegmapLockGuard guard(map);
	return _regmap_raw_write(map, reg, val, val_len);
}
EXPORT_SYMBOL_GPL(regmap_raw_write);

// A map that cannot format raw requests is refused like a synchronous
// raw write would refuse it.
extern "C" int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	if (reg % map->reg_stride)
		return -EINVAL;
	RegmapLockGuard guard(map);
	RegmapFlagScope async(map->async, true);
	return _regmap_raw_write(map, reg, val, val_len);
}
EXPORT_SYMBOL_GPL(regmap_raw_write_async);

extern "C" int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
	const size_t val_bytes = map->format.val_bytes;
	if (map->bus && !map->format.parse_inplace)
		return -EINVAL;
	if (reg % map->reg_stride)
		return -EINVAL;
	const unsigned int stride = static_cast<unsigned int>(map->reg_stride);

	if (!map->bus || map->use_single_rw) {
		RegmapLockGuard guard(map);
		for (size_t i = 0; i < val_count; i++) {
			const u8 *p = bytes(val) + i * val_bytes;
			unsigned int ival;
			switch (val_bytes) {
			case 1:
				ival = *p;
				break;
			case 2: {
				u16 v;
				memcpy(&v, p, sizeof(v));
				ival = v;
				break;
			}
			case 4: {
				u32 v;
				memcpy(&v, p, sizeof(v));
				ival = v;
				break;
			}
			case 8: {
				u64 v;
				memcpy(&v, p, sizeof(v));
				ival = static_cast<unsigned int>(v);
				break;
			}
			default:
				return -EINVAL;
			}
			const int ret = _regmap_write(map, reg + static_cast<unsigned int>(i) * stride, ival);
			if (ret)
				return ret;
		}
		return 0;
	}

	size_t len;
	if (!val_count || __builtin_mul_overflow(val_count, val_bytes, &len))
		return -EINVAL;
	auto *wval = static_cast<u8 *>(kmemdup(val, len, GFP_KERNEL));
	if (!wval) {
		dev_err(map->dev, "Error in memory allocation\n");
		return -ENOMEM;
	}
	for (size_t i = 0; i < val_count; i++)
		map->format.parse_inplace(wval + i * val_bytes);
	int ret;
	{
		RegmapLockGuard guard(map);
		ret = _regmap_raw_write(map, reg, wval, len);
	}
	kfree(wval);
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_bulk_write);

extern "C" int regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs)
{
	RegmapLockGuard guard(map);
	return _regmap_multi_reg_write(map, regs, num_regs);
}
EXPORT_SYMBOL_GPL(regmap_multi_reg_write);

extern "C" int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_default *regs, int num_regs)
{
	RegmapLockGuard guard(map);
	RegmapFlagScope bypass(map->cache_bypass, 1u);
	return _regmap_multi_reg_write(map, regs, num_regs);
}
EXPORT_SYMBOL_GPL(regmap_multi_reg_write_bypassed);

// ---- Reads -------------------------------------------------------------------------

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	if (!map->cache_bypass) {
		if (regcache_read(map, reg, val) == 0)
			return 0;
	}
	if (map->cache_only)
		return -EBUSY;
	if (!regmap_readable(map, reg))
		return -EIO;
	if (WARN_ON(!map->reg_read))
		return -EINVAL;
	const int ret = map->reg_read(regmap_io_context(map), reg, val);
	if (ret == 0) {
		trace_regmap_reg_read(map, reg, *val);
		if (!map->cache_bypass)
			regcache_write(map, reg, *val);
	}
	return ret;
}

extern "C" int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	if (reg % map->reg_stride)
		return -EINVAL;
	RegmapLockGuard guard(map);
	return _regmap_read(map, reg, val);
}
EXPORT_SYMBOL_GPL(regmap_read);

// Raw reads need a map that formats raw requests, as raw writes do.
extern "C" int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	const size_t val_bytes = map->format.val_bytes;
	if (!map->bus || !regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % val_bytes)
		return -EINVAL;
	if (reg % map->reg_stride)
		return -EINVAL;
	const size_t val_count = val_len / val_bytes;
	const unsigned int stride = static_cast<unsigned int>(map->reg_stride);

	RegmapLockGuard guard(map);
	bool any_volatile = false;
	for (size_t i = 0; i < val_count && !any_volatile; i++)
		any_volatile = regmap_volatile(map, reg + static_cast<unsigned int>(i));
	if (any_volatile || map->cache_bypass || map->cache_type == REGCACHE_NONE)
		return _regmap_raw_read(map, reg, val, val_len);
	for (size_t i = 0; i < val_count; i++) {
		unsigned int v;
		const int ret = _regmap_read(map, reg + static_cast<unsigned int>(i) * stride, &v);
		if (ret)
			return ret;
		map->format.format_val(bytes(val) + i * val_bytes, v, 0);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_raw_read);

extern "C" int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
	const size_t val_bytes = map->format.val_bytes;
	const unsigned int stride = static_cast<unsigned int>(map->reg_stride);
	bool all_volatile = true;
	for (size_t i = 0; i < val_count && all_volatile; i++)
		all_volatile = regmap_volatile(map, reg + static_cast<unsigned int>(i));
	if (reg % map->reg_stride)
		return -EINVAL;

	if (map->bus && map->format.parse_inplace && (all_volatile || map->cache_type == REGCACHE_NONE)) {
		if (map->use_single_rw) {
			for (size_t i = 0; i < val_count; i++) {
				const int ret = regmap_raw_read(map, reg + static_cast<unsigned int>(i) * stride,
								bytes(val) + i * val_bytes, val_bytes);
				if (ret)
					return ret;
			}
		} else {
			size_t len;
			if (__builtin_mul_overflow(val_count, val_bytes, &len))
				return -EINVAL;
			const int ret = regmap_raw_read(map, reg, val, len);
			if (ret)
				return ret;
		}
		for (size_t i = 0; i < val_count; i++)
			map->format.parse_inplace(bytes(val) + i * val_bytes);
		return 0;
	}
	// Each value's low bytes, as many as a value has (a value wider than
	// the register word reads as zeros above it).
	for (size_t i = 0; i < val_count; i++) {
		unsigned int ival;
		const int ret = regmap_read(map, reg + static_cast<unsigned int>(i) * stride, &ival);
		if (ret)
			return ret;
		u8 *p = bytes(val) + i * val_bytes;
		const size_t n = val_bytes < sizeof(ival) ? val_bytes : sizeof(ival);
		memcpy(p, &ival, n);
		memset(p + n, 0, val_bytes - n);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_bulk_read);

// ---- Read-modify-write ---------------------------------------------------------------

extern "C" int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
	RegmapLockGuard guard(map);
	return _regmap_update_bits(map, reg, mask, val, nullptr);
}
EXPORT_SYMBOL_GPL(regmap_update_bits);

extern "C" int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
	RegmapLockGuard guard(map);
	RegmapFlagScope async(map->async, true);
	return _regmap_update_bits(map, reg, mask, val, nullptr);
}
EXPORT_SYMBOL_GPL(regmap_update_bits_async);

extern "C" int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
					bool *change)
{
	RegmapLockGuard guard(map);
	return _regmap_update_bits(map, reg, mask, val, change);
}
EXPORT_SYMBOL_GPL(regmap_update_bits_check);

extern "C" int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask,
					      unsigned int val, bool *change)
{
	RegmapLockGuard guard(map);
	RegmapFlagScope async(map->async, true);
	return _regmap_update_bits(map, reg, mask, val, change);
}
EXPORT_SYMBOL_GPL(regmap_update_bits_check_async);

// ---- Patches and asynchronous completion ------------------------------------------------

extern "C" int regmap_register_patch(struct regmap *map, const struct reg_default *regs, int num_regs)
{
	if (num_regs <= 0) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("invalid registers number (%d)\n", num_regs);
		}
		return 0;
	}
	const size_t total = static_cast<size_t>(map->patch_regs) + static_cast<size_t>(num_regs);
	auto *p = static_cast<struct reg_default *>(krealloc(map->patch, total * sizeof(struct reg_default), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	memcpy(p + map->patch_regs, regs, static_cast<size_t>(num_regs) * sizeof(struct reg_default));
	map->patch = p;
	map->patch_regs += num_regs;
	int ret;
	{
		RegmapLockGuard guard(map);
		RegmapFlagScope bypass(map->cache_bypass, 1u);
		RegmapFlagScope async(map->async, true);
		ret = _regmap_multi_reg_write(map, regs, num_regs);
	}
	regmap_async_complete(map);
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_register_patch);

// From the bus's completion context: async_lock is taken plainly, the
// submit path holding it with interrupts off.
extern "C" void regmap_async_complete_cb(struct regmap_async *async, int ret)
{
	struct regmap *map = async->map;
	bool wake;
	{
		SpinLockGuard guard(map->async_lock);
		trace_regmap_async_io_complete(map);
		list_move(&async->list, &map->async_free);
		wake = list_empty(&map->async_list);
		if (ret != 0)
			map->async_ret = ret;
	}
	if (wake)
		wake_up(&map->async_waitq);
}
EXPORT_SYMBOL_GPL(regmap_async_complete_cb);

static bool regmap_async_is_done(struct regmap *map)
{
	SpinLockIrqSaveGuard guard(map->async_lock);
	return list_empty(&map->async_list);
}

extern "C" int regmap_async_complete(struct regmap *map)
{
	if (!map->bus || !map->bus->async_write)
		return 0;
	trace_regmap_async_complete_start(map);
	wait_event(map->async_waitq, regmap_async_is_done(map));
	int ret;
	{
		SpinLockIrqSaveGuard guard(map->async_lock);
		ret = map->async_ret;
		map->async_ret = 0;
	}
	trace_regmap_async_complete_done(map);
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_async_complete);

// ---- Fields ------------------------------------------------------------------------

static void regmap_field_init(struct regmap_field *rm_field, struct regmap *regmap, struct reg_field reg_field)
{
	rm_field->regmap = regmap;
	rm_field->reg = reg_field.reg;
	rm_field->shift = reg_field.lsb;
	rm_field->mask = rules::field_mask(reg_field.lsb, reg_field.msb);
	rm_field->id_size = reg_field.id_size;
	rm_field->id_offset = reg_field.id_offset;
}

extern "C" struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field)
{
	auto *rm_field = static_cast<struct regmap_field *>(kzalloc(sizeof(struct regmap_field), GFP_KERNEL));
	if (!rm_field)
		return ERR_PTR<struct regmap_field>(-ENOMEM);
	regmap_field_init(rm_field, regmap, reg_field);
	return rm_field;
}
EXPORT_SYMBOL_GPL(regmap_field_alloc);

extern "C" void regmap_field_free(struct regmap_field *field) { kfree(field); }
EXPORT_SYMBOL_GPL(regmap_field_free);

extern "C" struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap,
							struct reg_field reg_field)
{
	auto *rm_field = static_cast<struct regmap_field *>(devm_kzalloc(dev, sizeof(struct regmap_field), GFP_KERNEL));
	if (!rm_field)
		return ERR_PTR<struct regmap_field>(-ENOMEM);
	regmap_field_init(rm_field, regmap, reg_field);
	return rm_field;
}
EXPORT_SYMBOL_GPL(devm_regmap_field_alloc);

extern "C" void devm_regmap_field_free(struct device *dev, struct regmap_field *field) { devm_kfree(dev, field); }
EXPORT_SYMBOL_GPL(devm_regmap_field_free);

static int regmap_field_read_at(struct regmap_field *field, unsigned int reg, unsigned int *val)
{
	unsigned int reg_val;
	const int ret = regmap_read(field->regmap, reg, &reg_val);
	if (ret)
		return ret;
	*val = rules::unshifted(reg_val & field->mask, field->shift);
	return 0;
}

extern "C" int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
	return regmap_field_read_at(field, field->reg, val);
}
EXPORT_SYMBOL_GPL(regmap_field_read);

extern "C" int regmap_field_write(struct regmap_field *field, unsigned int val)
{
	return regmap_update_bits(field->regmap, field->reg, field->mask, rules::shifted(val, field->shift));
}
EXPORT_SYMBOL_GPL(regmap_field_write);

extern "C" int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val)
{
	return regmap_update_bits(field->regmap, field->reg, rules::shifted(mask, field->shift) & field->mask,
				  rules::shifted(val, field->shift));
}
EXPORT_SYMBOL_GPL(regmap_field_update_bits);

extern "C" int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
	if (id >= field->id_size)
		return -EINVAL;
	return regmap_field_read_at(field, field->reg + id * field->id_offset, val);
}
EXPORT_SYMBOL_GPL(regmap_fields_read);

extern "C" int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val)
{
	if (id >= field->id_size)
		return -EINVAL;
	return regmap_update_bits(field->regmap, field->reg + id * field->id_offset, field->mask,
				  rules::shifted(val, field->shift));
}
EXPORT_SYMBOL_GPL(regmap_fields_write);

extern "C" int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask,
					 unsigned int val)
{
	if (id >= field->id_size)
		return -EINVAL;
	return regmap_update_bits(field->regmap, field->reg + id * field->id_offset,
				  rules::shifted(mask, field->shift) & field->mask, rules::shifted(val, field->shift));
}
EXPORT_SYMBOL_GPL(regmap_fields_update_bits);

// ---- Helpers -----------------------------------------------------------------------

extern "C" int regmap_get_val_bytes(struct regmap *map)
{
	if (map->format.format_write)
		return -EINVAL;
	return static_cast<int>(map->format.val_bytes);
}
EXPORT_SYMBOL_GPL(regmap_get_val_bytes);

extern "C" int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val)
{
	if (!map->format.parse_val)
		return -EINVAL;
	*val = map->format.parse_val(buf);
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_parse_val);

// ---- Start-up ----------------------------------------------------------------------

static int __init regmap_initcall(void)
{
	regmap_debugfs_initcall();
	return 0;
}
postcore_initcall(regmap_initcall);
