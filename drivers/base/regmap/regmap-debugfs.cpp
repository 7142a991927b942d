// The register maps' debug files: one directory per map under debugfs
// "regmap" with its registers, their access rules, the readable runs, its
// paged windows and its cache flags. Maps made before debugfs is ready
// are remembered and get their directory when the root is made.
//
// Locks: cache_lock guards a map's offset cache and is never held while
// registers are read (the map's lock is taken by regmap_read after it is
// let go); the early list's mutex is taken alone.
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "internal.h"
#include "regmap_rules.h"

namespace rules = regmap_rules;

struct dentry *regmap_debugfs_root;

namespace {

// A map waiting for the root.
struct regmap_debugfs_node {
	struct regmap *map;
	const char *name;
	struct list_head link;
};

constinit DEFINE_MUTEX(regmap_debugfs_early_lock);
constinit LIST_HEAD(regmap_debugfs_early_list); // under regmap_debugfs_early_lock

// One run of consecutive dumpable registers of the whole-map dump: the
// file offsets of its first and last byte, and its registers.
struct regmap_debugfs_off_cache {
	struct list_head list;
	loff_t min;
	loff_t max;
	unsigned int base_reg;
	unsigned int max_reg;
};

// Reads larger than this are served in parts: the kernel buffer of a
// read is never larger.
constexpr size_t max_read = 16 * PAGE_SIZE;

// The kernel side of one read of count bytes at *ppos: a buffer the read
// fills (error() is set for a negative position, an empty read or no
// memory), then copied out by finish(), which advances the position.
class debugfs_read {
public:
	debugfs_read(size_t count, const loff_t *ppos)
	{
		if (*ppos < 0 || !count) {
			error_ = -EINVAL;
			return;
		}
		count_ = count < max_read ? count : max_read;
		buf_ = static_cast<char *>(kmalloc(count_, GFP_KERNEL));
		if (!buf_)
			error_ = -ENOMEM;
	}
	~debugfs_read() { kfree(buf_); }
	debugfs_read(const debugfs_read &) = delete;
	debugfs_read &operator=(const debugfs_read &) = delete;

	int error() const { return error_; }
	char *buf() { return buf_; }
	size_t count() const { return count_; }
	ssize_t finish(char __user *user_buf, size_t used, loff_t *ppos)
	{
		if (copy_to_user(user_buf, buf_, used))
			return -EFAULT;
		*ppos += static_cast<loff_t>(used);
		return static_cast<ssize_t>(used);
	}

private:
	char *buf_ = nullptr;
	size_t count_ = 0;
	int error_ = 0;
};

bool regmap_printable(struct regmap *map, unsigned int reg)
{
	return regmap_readable(map, reg) && !regmap_precious(map, reg);
}

void regmap_calc_tot_len(struct regmap *map)
{
	if (map->debugfs_tot_len)
		return;
	const rules::dump_lengths len = rules::dump_lengths_of(map->max_register, map->format.val_bytes);
	map->debugfs_reg_len = len.reg_len;
	map->debugfs_val_len = len.val_len;
	map->debugfs_tot_len = len.tot_len;
}

void regmap_debugfs_free_dump_cache_locked(struct regmap *map)
{
	lockdep_assert_held(&map->cache_lock);
	struct regmap_debugfs_off_cache *c, *tmp;
	list_for_each_entry_safe(c, tmp, &map->debugfs_off_cache, list) {
		list_del(&c->list);
		kfree(c);
	}
}

// Builds the offset cache of the whole-map dump if it is empty; false
// when an allocation failed (the list is then empty).
bool regmap_debugfs_build_dump_cache_locked(struct regmap *map)
{
	lockdep_assert_held(&map->cache_lock);
	if (!list_empty(&map->debugfs_off_cache))
		return true;
	struct regmap_debugfs_off_cache *c = nullptr;
	loff_t p = 0;
	u64 i = 0;
	for (; i <= map->max_register; i += static_cast<unsigned int>(map->reg_stride)) {
		const auto reg = static_cast<unsigned int>(i);
		if (!regmap_printable(map, reg)) {
			if (c) {
				c->max = p - 1;
				c->max_reg = reg - static_cast<unsigned int>(map->reg_stride);
				list_add_tail(&c->list, &map->debugfs_off_cache);
				c = nullptr;
			}
			continue;
		}
		if (!c) {
			c = static_cast<struct regmap_debugfs_off_cache *>(kzalloc(sizeof(*c), GFP_KERNEL));
			if (!c) {
				regmap_debugfs_free_dump_cache_locked(map);
				return false;
			}
			c->min = p;
			c->base_reg = reg;
		}
		p += map->debugfs_tot_len;
	}
	if (c) {
		c->max = p - 1;
		c->max_reg = static_cast<unsigned int>(i - static_cast<unsigned int>(map->reg_stride));
		list_add_tail(&c->list, &map->debugfs_off_cache);
	}
	return true;
}

// The register a dump starting at file offset `from` begins with, and in
// *pos the file offset of that register's line.
unsigned int regmap_debugfs_get_dump_start(struct regmap *map, unsigned int base, loff_t from, loff_t *pos)
{
	// Window files are short: they walk from their first register.
	if (base)
		return base;
	MutexGuard guard(map->cache_lock);
	if (!regmap_debugfs_build_dump_cache_locked(map)) {
		*pos = from;
		return base;
	}
	if (WARN_ON(list_empty(&map->debugfs_off_cache)))
		return base;
	unsigned int ret = base;
	struct regmap_debugfs_off_cache *c;
	list_for_each_entry(c, &map->debugfs_off_cache, list) {
		if (from >= c->min && from <= c->max) {
			const rules::dump_start start = rules::start_in_run(from, c->min, c->base_reg, map->debugfs_tot_len,
									    static_cast<unsigned int>(map->reg_stride));
			*pos = start.offset;
			return start.reg;
		}
		*pos = c->max;
		ret = c->max_reg;
	}
	return ret;
}

// The value's digits as the line has room for them.
unsigned int dump_value(const struct regmap *map, unsigned int val)
{
	const size_t bits = map->format.val_bytes * 8;
	return bits >= 32 ? val : val & ((1u << bits) - 1);
}

ssize_t regmap_read_debugfs(struct regmap *map, unsigned int from, unsigned int to, char __user *user_buf,
			    size_t count, loff_t *ppos)
{
	debugfs_read out(count, ppos);
	if (out.error())
		return out.error();
	char *buf = out.buf();
	count = out.count();
	regmap_calc_tot_len(map);

	loff_t p = 0;
	size_t buf_pos = 0;
	const unsigned int start_reg = regmap_debugfs_get_dump_start(map, from, *ppos, &p);
	for (u64 i = start_reg; i <= to; i += static_cast<unsigned int>(map->reg_stride)) {
		const auto reg = static_cast<unsigned int>(i);
		if (!regmap_printable(map, reg))
			continue;
		if (p >= *ppos) {
			if (buf_pos + map->debugfs_tot_len > count)
				break;
			snprintf(buf + buf_pos, count - buf_pos, "%.*x: ", static_cast<int>(map->debugfs_reg_len), reg - from);
			buf_pos += map->debugfs_reg_len + 2;
			unsigned int val;
			if (regmap_read(map, reg, &val) == 0)
				snprintf(buf + buf_pos, count - buf_pos, "%.*x", static_cast<int>(map->debugfs_val_len),
					 dump_value(map, val));
			else
				memset(buf + buf_pos, 'X', map->debugfs_val_len);
			buf_pos += map->debugfs_val_len;
			buf[buf_pos++] = '\n';
		}
		p += map->debugfs_tot_len;
	}
	return out.finish(user_buf, buf_pos, ppos);
}

struct regmap *file_map(struct file *file) { return static_cast<struct regmap *>(file->private_data); }

ssize_t regmap_map_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = file_map(file);
	return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos);
}

ssize_t regmap_range_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	auto *range = static_cast<struct regmap_range_node *>(file->private_data);
	return regmap_read_debugfs(range->map, range->range_min, range->range_max, user_buf, count, ppos);
}

ssize_t regmap_access_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = file_map(file);
	debugfs_read out(count, ppos);
	if (out.error())
		return out.error();
	char *buf = out.buf();
	count = out.count();
	const unsigned int reg_len = rules::hex_digits(map->max_register);
	const unsigned int tot_len = reg_len + 10; // ": R W V P\n"
	loff_t p = 0;
	size_t buf_pos = 0;
	for (u64 i = 0; i <= map->max_register; i += static_cast<unsigned int>(map->reg_stride)) {
		const auto reg = static_cast<unsigned int>(i);
		const bool readable = regmap_readable(map, reg);
		const bool writeable = regmap_writeable(map, reg);
		if (!readable && !writeable)
			continue;
		if (p >= *ppos) {
			// A line goes in only while what is there stays below
			// the count less the line and its terminating zero.
			if (buf_pos + tot_len + 1 >= count)
				break;
			snprintf(buf + buf_pos, count - buf_pos, "%.*x: %c %c %c %c\n", static_cast<int>(reg_len), reg,
				 readable ? 'y' : 'n', writeable ? 'y' : 'n', regmap_volatile(map, reg) ? 'y' : 'n',
				 regmap_precious(map, reg) ? 'y' : 'n');
			buf_pos += tot_len;
		}
		p += tot_len;
	}
	return out.finish(user_buf, buf_pos, ppos);
}

ssize_t rbtree_range_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = file_map(file);
	debugfs_read out(count, ppos);
	if (out.error())
		return out.error();
	char *buf = out.buf();
	count = out.count();
	auto *entry = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	// Builds the offset cache too, for the "registers" reads to come;
	// the range file's own offsets are those of its shorter lines.
	regmap_calc_tot_len(map);
	loff_t unused;
	regmap_debugfs_get_dump_start(map, 0, *ppos, &unused);

	loff_t p = 0;
	size_t buf_pos = 0;
	{
		MutexGuard guard(map->cache_lock);
		struct regmap_debugfs_off_cache *c;
		list_for_each_entry(c, &map->debugfs_off_cache, list) {
			const size_t entry_len = static_cast<size_t>(snprintf(entry, PAGE_SIZE, "%x-%x", c->base_reg, c->max_reg));
			if (p >= *ppos) {
				if (buf_pos + entry_len + 1 > count)
					break;
				memcpy(buf + buf_pos, entry, entry_len);
				buf_pos += entry_len;
				buf[buf_pos++] = '\n';
			}
			p += static_cast<loff_t>(entry_len) + 1;
		}
	}
	kfree(entry);
	return out.finish(user_buf, buf_pos, ppos);
}

// The driver bound to the map's device; a map without a device or
// without a bound driver shows an empty line.
ssize_t regmap_name_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = file_map(file);
	auto *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	const char *driver = map->dev && map->dev->driver && map->dev->driver->name ? map->dev->driver->name : "";
	const int len = snprintf(buf, PAGE_SIZE, "%s\n", driver);
	const ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, buf, static_cast<size_t>(len));
	kfree(buf);
	return ret;
}

constinit const struct file_operations regmap_name_fops = {
	.llseek = default_llseek,
	.read = regmap_name_read_file,
	.open = simple_open,
};
constinit const struct file_operations regmap_map_fops = {
	.llseek = default_llseek,
	.read = regmap_map_read_file,
	.open = simple_open,
};
constinit const struct file_operations regmap_range_fops = {
	.llseek = default_llseek,
	.read = regmap_range_read_file,
	.open = simple_open,
};
constinit const struct file_operations regmap_reg_ranges_fops = {
	.llseek = default_llseek,
	.read = rbtree_range_read_file,
	.open = simple_open,
};
constinit const struct file_operations regmap_access_fops = {
	.llseek = default_llseek,
	.read = regmap_access_read_file,
	.open = simple_open,
};

} // namespace

void regmap_debugfs_init(struct regmap *map, const char *name)
{
	if (!regmap_debugfs_root) {
		auto *node = static_cast<struct regmap_debugfs_node *>(kzalloc(sizeof(struct regmap_debugfs_node), GFP_KERNEL));
		if (!node)
			return;
		node->map = map;
		node->name = name;
		MutexGuard guard(regmap_debugfs_early_lock);
		list_add_tail(&node->link, &regmap_debugfs_early_list);
		return;
	}

	INIT_LIST_HEAD(&map->debugfs_off_cache);
	mutex_init(&map->cache_lock);
	const char *devname = map->dev ? dev_name(map->dev) : "dummy";
	if (name) {
		map->debugfs_name = kasprintf(GFP_KERNEL, "%s-%s", devname, name);
		if (!map->debugfs_name)
			return;
		name = map->debugfs_name;
	} else {
		name = devname;
	}
	struct dentry *dir = debugfs_create_dir(name, regmap_debugfs_root);
	if (IS_ERR_OR_NULL(dir)) {
		dev_warn(map->dev, "Failed to create debugfs directory\n");
		kfree(map->debugfs_name);
		map->debugfs_name = nullptr;
		return;
	}
	map->debugfs = dir;

	debugfs_create_file("name", 0400, dir, map, &regmap_name_fops);
	debugfs_create_file("range", 0400, dir, map, &regmap_reg_ranges_fops);
	if (map->max_register || regmap_readable(map, 0)) {
		debugfs_create_file("registers", 0400, dir, map, &regmap_map_fops);
		debugfs_create_file("access", 0400, dir, map, &regmap_access_fops);
	}
	if (map->cache_type) {
		debugfs_create_bool("cache_only", 0400, dir, &map->cache_only);
		debugfs_create_bool("cache_dirty", 0400, dir, &map->cache_dirty);
		debugfs_create_bool("cache_bypass", 0400, dir, &map->cache_bypass);
	}
	for (struct rb_node *next = rb_first(&map->range_tree); next; next = rb_next(next)) {
		auto *range_node = rb_entry(next, struct regmap_range_node, node);
		if (range_node->name)
			debugfs_create_file(range_node->name, 0400, dir, range_node, &regmap_range_fops);
	}
	if (map->cache_ops && map->cache_ops->debugfs_init)
		map->cache_ops->debugfs_init(map);
}

void regmap_debugfs_exit(struct regmap *map)
{
	if (map->debugfs) {
		debugfs_remove_recursive(map->debugfs);
		map->debugfs = nullptr;
		{
			MutexGuard guard(map->cache_lock);
			regmap_debugfs_free_dump_cache_locked(map);
		}
		kfree(map->debugfs_name);
		map->debugfs_name = nullptr;
		// Lengths follow max_register, which a new cache may change.
		map->debugfs_tot_len = 0;
		return;
	}
	MutexGuard guard(regmap_debugfs_early_lock);
	struct regmap_debugfs_node *node, *tmp;
	list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
		if (node->map == map) {
			list_del(&node->link);
			kfree(node);
		}
	}
}

void regmap_debugfs_initcall(void)
{
	struct dentry *root = debugfs_create_dir("regmap", nullptr);
	if (IS_ERR_OR_NULL(root)) {
		pr_warn("regmap: Failed to create debugfs root\n");
		return;
	}
	regmap_debugfs_root = root;
	MutexGuard guard(regmap_debugfs_early_lock);
	struct regmap_debugfs_node *node, *tmp;
	list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
		regmap_debugfs_init(node->map, node->name);
		list_del(&node->link);
		kfree(node);
	}
}
