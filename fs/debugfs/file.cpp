// debugfs value files: one variable shown and set through a file, by type
// (unsigned of each width in decimal or hexadecimal, size_t, atomic_t),
// flags, blobs, u32 arrays and 32-bit register sets.
#include "values.h"

#include <varno/atomic.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {
using namespace debugfs_values;

// The getter widens the variable to 64 bits, the setter keeps the low bits.
template <typename T>
int get_value(void *data, u64 *val)
{
	*val = *static_cast<T *>(data);
	return 0;
}

template <typename T>
int set_value(void *data, u64 val)
{
	*static_cast<T *>(data) = narrow<T>(val);
	return 0;
}

int get_atomic(void *data, u64 *val)
{
	*val = static_cast<u64>(static_cast<s64>(atomic_read(static_cast<atomic_t *>(data))));
	return 0;
}

int set_atomic(void *data, u64 val)
{
	atomic_set(static_cast<atomic_t *>(data), static_cast<int>(val));
	return 0;
}

using getter = int (*)(void *, u64 *);
using setter = int (*)(void *, u64);

// One attribute file kind: read-write, read-only (no setter) and
// write-only (no getter) operation tables.
template <getter Get, setter Set, const char *Fmt>
struct AttrFile {
	static int open_rw(struct inode *inode, struct file *file) { return simple_attr_open(inode, file, Get, Set, Fmt); }
	static int open_ro(struct inode *inode, struct file *file)
	{
		return simple_attr_open(inode, file, Get, nullptr, Fmt);
	}
	static int open_wo(struct inode *inode, struct file *file)
	{
		return simple_attr_open(inode, file, nullptr, Set, Fmt);
	}
	static constexpr struct file_operations make(int (*open)(struct inode *, struct file *))
	{
		struct file_operations fops = {};
		fops.llseek = generic_file_llseek;
		fops.read = simple_attr_read;
		fops.write = simple_attr_write;
		fops.open = open;
		fops.release = simple_attr_release;
		return fops;
	}
	static constexpr struct file_operations rw = make(open_rw);
	static constexpr struct file_operations ro = make(open_ro);
	static constexpr struct file_operations wo = make(open_wo);

	// No write bit: read-only; else no read bit: write-only.
	static struct dentry *create(const char *name, umode_t mode, struct dentry *parent, void *value)
	{
		const struct file_operations *fops = !(mode & S_IWUGO) ? &ro : !(mode & S_IRUGO) ? &wo : &rw;
		return debugfs_create_file(name, mode, parent, value, fops);
	}
};

using U8 = AttrFile<get_value<u8>, set_value<u8>, fmt_unsigned>;
using U16 = AttrFile<get_value<u16>, set_value<u16>, fmt_unsigned>;
using U32 = AttrFile<get_value<u32>, set_value<u32>, fmt_unsigned>;
using U64 = AttrFile<get_value<u64>, set_value<u64>, fmt_unsigned>;
using X8 = AttrFile<get_value<u8>, set_value<u8>, fmt_x8>;
using X16 = AttrFile<get_value<u16>, set_value<u16>, fmt_x16>;
using X32 = AttrFile<get_value<u32>, set_value<u32>, fmt_x32>;
using X64 = AttrFile<get_value<u64>, set_value<u64>, fmt_x64>;
using SizeT = AttrFile<get_value<size_t>, set_value<size_t>, fmt_unsigned>;
using Atomic = AttrFile<get_atomic, set_atomic, fmt_signed>;

// ---- Flags ---------------------------------------------------------------------

ssize_t read_file_bool(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	char buf[3];
	bool_text(*static_cast<u32 *>(file->private_data), buf);
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

// A value that does not parse leaves the flag as it was; the whole count
// is reported written either way.
ssize_t write_file_bool(struct file *file, const char __user *user_buf, size_t count, loff_t *)
{
	char buf[32];
	size_t buf_size = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size] = 0;
	bool value;
	if (strtobool(buf, &value) == 0)
		*static_cast<u32 *>(file->private_data) = value;
	return static_cast<ssize_t>(count);
}

constexpr struct file_operations fops_bool = [] {
	struct file_operations fops = {};
	fops.llseek = default_llseek;
	fops.read = read_file_bool;
	fops.write = write_file_bool;
	fops.open = simple_open;
	return fops;
}();

// ---- Blobs ---------------------------------------------------------------------

ssize_t read_file_blob(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	auto *blob = static_cast<struct debugfs_blob_wrapper *>(file->private_data);
	return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

constexpr struct file_operations fops_blob = [] {
	struct file_operations fops = {};
	fops.llseek = default_llseek;
	fops.read = read_file_blob;
	fops.open = simple_open;
	return fops;
}();

// ---- u32 arrays ----------------------------------------------------------------

struct array_data {
	u32 *array;
	u32 elements;
};

// The text is a snapshot taken at open.
int u32_array_open(struct inode *inode, struct file *file)
{
	auto *data = static_cast<struct array_data *>(inode->i_private);
	size_t size = array_text_size(data->elements);
	auto *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	debugfs_format_u32_array(buf, size, data->array, data->elements);
	file->private_data = buf;
	return nonseekable_open(inode, file);
}

ssize_t u32_array_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	const auto *text = static_cast<const char *>(file->private_data);
	return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

int u32_array_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

constexpr struct file_operations u32_array_fops = [] {
	struct file_operations fops = {};
	fops.llseek = no_llseek;
	fops.read = u32_array_read;
	fops.open = u32_array_open;
	fops.release = u32_array_release;
	return fops;
}();

// ---- Register sets -------------------------------------------------------------

int debugfs_show_regset32(struct seq_file *s, void *)
{
	auto *regset = static_cast<struct debugfs_regset32 *>(s->private_);
	debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
	return 0;
}

} // namespace

extern "C" {
struct dentry *debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
	return U8::create(name, mode, parent, value);
}
EXPORT_SYMBOL_GPL(debugfs_create_u8);

struct dentry *debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
	return U16::create(name, mode, parent, value);
}
EXPORT_SYMBOL_GPL(debugfs_create_u16);

struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
	return U32::create(name, mode, parent, value);
}
EXPORT_SYMBOL_GPL(debugfs_create_u32);

struct dentry *debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
	return U64::create(name, mode, parent, value);
}
EXPORT_SYMBOL_GPL(debugfs_create_u64);

struct dentry *debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
	return X8::create(name, mode, parent, value);
}
EXPORT_SYMBOL_GPL(debugfs_create_x8);

struct dentry *debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
	return X16::create(name, mode, parent, value);
}
EXPORT_SYMBOL_GPL(debugfs_create_x16);

struct dentry *debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
	return X32::create(name, mode, parent, value);
}
EXPORT_SYMBOL_GPL(debugfs_create_x32);

// The 64-bit hexadecimal and size_t files come in read-write form only.
struct dentry *debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
	return debugfs_create_file(name, mode, parent, value, &X64::rw);
}
EXPORT_SYMBOL_GPL(debugfs_create_x64);

struct dentry *debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent, size_t *value)
{
	return debugfs_create_file(name, mode, parent, value, &SizeT::rw);
}
EXPORT_SYMBOL_GPL(debugfs_create_size_t);

struct dentry *debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent, atomic_t *value)
{
	return Atomic::create(name, mode, parent, value);
}
EXPORT_SYMBOL_GPL(debugfs_create_atomic_t);

struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
	return debugfs_create_file(name, mode, parent, value, &fops_bool);
}
EXPORT_SYMBOL_GPL(debugfs_create_bool);

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob)
{
	return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}
EXPORT_SYMBOL_GPL(debugfs_create_blob);

// The array record lives as long as the file (it is not freed on removal,
// as the file may be open).
struct dentry *debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent, u32 *array,
					u32 elements)
{
	auto *data = static_cast<struct array_data *>(kmalloc(sizeof(struct array_data), GFP_KERNEL));
	if (!data)
		return nullptr;
	data->array = array;
	data->elements = elements;
	struct dentry *dentry = debugfs_create_file(name, mode, parent, data, &u32_array_fops);
	// No file was made, so nothing can reach the record.
	if (!dentry)
		kfree(data);
	return dentry;
}
EXPORT_SYMBOL_GPL(debugfs_create_u32_array);

struct dentry *debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
				       struct debugfs_regset32 *regset)
{
	return debugfs_create_file(name, mode, parent, regset,
				   &single_show_data_fops<debugfs_show_regset32, inode_private_data>);
}
EXPORT_SYMBOL_GPL(debugfs_create_regset32);

int debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs, void *base,
			 const char *prefix)
{
	int ret = 0;
	for (int i = 0; i < nregs; i++, regs++) {
		if (prefix)
			ret += seq_printf(s, "%s", prefix);
		// A device register: one 32-bit read, never split or repeated.
		const u32 value = *reinterpret_cast<const volatile u32 *>(static_cast<char *>(base) + regs->offset);
		ret += seq_printf(s, "%s = 0x%08x\n", regs->name, value);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(debugfs_print_regs32);
}
