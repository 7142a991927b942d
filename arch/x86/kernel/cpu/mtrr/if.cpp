// The proc file "mtrr": reading lists the variable registers, writing a
// text command adds or disables one, and ioctls add, set, delete, kill
// and get entries in bytes or in pages, for 64-bit and 32-bit callers.
// Registers added through an open file are counted for that file and
// released when it is closed.
//
// Lock order: the seq file's lock (it guards the file's counts), then CPU
// hotplug and mtrr_mutex inside the core; a read takes mtrr_mutex for the
// counts it shows and clears.
#include "mtrr.h"

#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <uapi/asm/mtrr.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/uaccess.h>

using namespace mtrr_rules;

namespace {

// The counts this file holds per register, allocated on its first add;
// the seq file's lock.
unsigned int *file_counts(struct file *file)
{
	return static_cast<unsigned int *>(static_cast<struct seq_file *>(file->private_data)->private_);
}

struct mutex &file_lock(struct file *file)
{
	return static_cast<struct seq_file *>(file->private_data)->lock;
}

int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type, struct file *file, bool page)
{
	MutexGuard guard(file_lock(file));
	unsigned int *fcount = file_counts(file);
	if (!fcount) {
		fcount = static_cast<unsigned int *>(kcalloc(num_var_ranges ? num_var_ranges : 1, sizeof(*fcount),
							      GFP_KERNEL));
		if (!fcount)
			return -ENOMEM;
		static_cast<struct seq_file *>(file->private_data)->private_ = fcount;
	}
	if (!page) {
		if ((base & (MTRR_PAGE_SIZE - 1)) || (size & (MTRR_PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= MTRR_PAGE_SHIFT;
		size >>= MTRR_PAGE_SHIFT;
	}
	const int reg = mtrr_add_page(base, size, type, true);
	if (reg >= 0)
		++fcount[reg];
	return reg;
}

// A file that holds counts deletes only registers it holds a count on:
// the register is chosen among those first and deleted by its number
// (two registers may share a base and size, and the first of them may be
// another holder's), so a refusal leaves every reference as it was and a
// file's count never goes below zero. The file's count keeps the chosen
// register in use until the delete.
int mtrr_file_del(unsigned long base, unsigned long size, struct file *file, bool page)
{
	MutexGuard guard(file_lock(file));
	unsigned int *fcount = file_counts(file);
	if (!page) {
		if ((base & (MTRR_PAGE_SIZE - 1)) || (size & (MTRR_PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= MTRR_PAGE_SHIFT;
		size >>= MTRR_PAGE_SHIFT;
	}
	int held = -1;
	if (fcount) {
		for (unsigned int i = 0; i < num_var_ranges && held < 0; i++) {
			unsigned long lbase, lsize;
			mtrr_type ltype;
			mtrr_if->get(i, &lbase, &lsize, &ltype);
			if (lsize && lbase == base && lsize == size && fcount[i])
				held = static_cast<int>(i);
		}
		if (held < 0)
			return -EINVAL;
	}
	const int reg = mtrr_del_page(held, base, size);
	if (reg >= 0 && fcount)
		--fcount[reg];
	return reg;
}

ssize_t mtrr_write(struct file *, const char __user *buf, size_t len, loff_t *)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!len)
		return -EINVAL;
	char line[MTRR_COMMAND_MAX + 1];
	const unsigned long taken = command_bytes(len);
	if (copy_from_user(line, buf, taken))
		return -EFAULT;
	line[taken] = '\0';
	if (taken && line[taken - 1] == '\n')
		line[taken - 1] = '\0';

	const mtrr_command c = parse_mtrr_command(line);
	switch (c.kind) {
	case command_kind::disable: {
		if (c.reg > static_cast<unsigned long long>(__INT_MAX__))
			return -EINVAL;
		const int err = mtrr_del_page(static_cast<int>(c.reg), 0, 0);
		return err < 0 ? err : static_cast<ssize_t>(len);
	}
	case command_kind::add: {
		if ((c.base & (MTRR_PAGE_SIZE - 1)) || (c.size & (MTRR_PAGE_SIZE - 1)))
			return -EINVAL;
		const int err = mtrr_add_page(static_cast<unsigned long>(c.base >> MTRR_PAGE_SHIFT),
					      static_cast<unsigned long>(c.size >> MTRR_PAGE_SHIFT), c.type, true);
		return err < 0 ? err : static_cast<ssize_t>(len);
	}
	case command_kind::invalid:
		break;
	}
	return -EINVAL;
}

enum class ioctl_layout { sentry64, sentry32, gentry64, gentry32 };

// The commands within 'M', by number.
enum class ioctl_nr : unsigned int {
	add_entry,
	set_entry,
	del_entry,
	get_entry,
	kill_entry,
	add_page_entry,
	set_page_entry,
	del_page_entry,
	get_page_entry,
	kill_page_entry,
};
constexpr unsigned int MTRR_IOCTL_COMMANDS = 10;

struct ioctl_command {
	ioctl_nr nr;
	ioctl_layout layout;
};

// The command number's kind and layout; false for numbers this file
// does not know.
bool decode_ioctl(unsigned int cmd, ioctl_command &out)
{
	constexpr unsigned int native[] = {
		MTRRIOC_ADD_ENTRY,	MTRRIOC_SET_ENTRY,	MTRRIOC_DEL_ENTRY,	MTRRIOC_GET_ENTRY,
		MTRRIOC_KILL_ENTRY,	MTRRIOC_ADD_PAGE_ENTRY, MTRRIOC_SET_PAGE_ENTRY, MTRRIOC_DEL_PAGE_ENTRY,
		MTRRIOC_GET_PAGE_ENTRY, MTRRIOC_KILL_PAGE_ENTRY,
	};
	constexpr unsigned int compat[] = {
		MTRRIOC32_ADD_ENTRY,	  MTRRIOC32_SET_ENTRY,	    MTRRIOC32_DEL_ENTRY,
		MTRRIOC32_GET_ENTRY,	  MTRRIOC32_KILL_ENTRY,	    MTRRIOC32_ADD_PAGE_ENTRY,
		MTRRIOC32_SET_PAGE_ENTRY, MTRRIOC32_DEL_PAGE_ENTRY, MTRRIOC32_GET_PAGE_ENTRY,
		MTRRIOC32_KILL_PAGE_ENTRY,
	};
	static_assert(sizeof(native) / sizeof(native[0]) == MTRR_IOCTL_COMMANDS);
	static_assert(sizeof(compat) / sizeof(compat[0]) == MTRR_IOCTL_COMMANDS);
	for (unsigned int i = 0; i < MTRR_IOCTL_COMMANDS; i++) {
		const ioctl_nr nr = static_cast<ioctl_nr>(i);
		const bool get = nr == ioctl_nr::get_entry || nr == ioctl_nr::get_page_entry;
		if (cmd == native[i]) {
			out = {nr, get ? ioctl_layout::gentry64 : ioctl_layout::sentry64};
			return true;
		}
		if (cmd == compat[i]) {
			out = {nr, get ? ioctl_layout::gentry32 : ioctl_layout::sentry32};
			return true;
		}
	}
	return false;
}

long mtrr_get_entry(const ioctl_command &c, void __user *arg)
{
	mtrr_gentry gentry{};
	if (c.layout == ioctl_layout::gentry64) {
		if (copy_from_user(&gentry, arg, sizeof(gentry)))
			return -EFAULT;
	} else {
		mtrr_gentry32 g32;
		if (copy_from_user(&g32, arg, sizeof(g32)))
			return -EFAULT;
		gentry.regnum = g32.regnum;
	}
	if (gentry.regnum >= num_var_ranges)
		return -EINVAL;
	unsigned long base, size;
	mtrr_type type;
	mtrr_if->get(gentry.regnum, &base, &size, &type);
	const reported_entry e = report_entry(base, size, type, c.nr == ioctl_nr::get_page_entry);
	if (c.layout == ioctl_layout::gentry64) {
		gentry.base = e.base;
		gentry.size = e.size;
		gentry.type = e.type;
		return copy_to_user(arg, &gentry, sizeof(gentry)) ? -EFAULT : 0;
	}
	const mtrr_gentry32 g32{gentry.regnum, static_cast<u32>(e.base), e.size, e.type};
	return copy_to_user(arg, &g32, sizeof(g32)) ? -EFAULT : 0;
}

long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long varg)
{
	void __user *arg = reinterpret_cast<void __user *>(varg);
	ioctl_command c;
	if (!decode_ioctl(cmd, c))
		return -ENOTTY;
	if (c.layout == ioctl_layout::gentry64 || c.layout == ioctl_layout::gentry32)
		return mtrr_get_entry(c, arg);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	mtrr_sentry sentry{};
	if (c.layout == ioctl_layout::sentry64) {
		if (copy_from_user(&sentry, arg, sizeof(sentry)))
			return -EFAULT;
	} else {
		mtrr_sentry32 s32;
		if (copy_from_user(&s32, arg, sizeof(s32)))
			return -EFAULT;
		sentry = {s32.base, s32.size, s32.type};
	}
	const unsigned long base = sentry.base;
	switch (c.nr) {
	case ioctl_nr::add_entry:
		return mtrr_file_add(base, sentry.size, sentry.type, file, false);
	case ioctl_nr::set_entry:
		return mtrr_add(base, sentry.size, sentry.type, false);
	case ioctl_nr::del_entry:
		return mtrr_file_del(base, sentry.size, file, false);
	case ioctl_nr::kill_entry:
		return mtrr_del(-1, base, sentry.size);
	case ioctl_nr::add_page_entry:
		return mtrr_file_add(base, sentry.size, sentry.type, file, true);
	case ioctl_nr::set_page_entry:
		return mtrr_add_page(base, sentry.size, sentry.type, false);
	case ioctl_nr::del_page_entry:
		return mtrr_file_del(base, sentry.size, file, true);
	case ioctl_nr::kill_page_entry:
		return mtrr_del_page(-1, base, sentry.size);
	case ioctl_nr::get_entry:
	case ioctl_nr::get_page_entry:
		break;
	}
	return -ENOTTY;
}

int mtrr_seq_show(struct seq_file *seq, void *)
{
	MutexGuard guard(mtrr_mutex);
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		unsigned long base, size;
		mtrr_type type;
		mtrr_if->get(i, &base, &size, &type);
		if (!size) {
			mtrr_usage_table[i] = 0;
			continue;
		}
		const bool kib = size < (1UL << (20 - MTRR_PAGE_SHIFT));
		const unsigned long shown = kib ? size << (MTRR_PAGE_SHIFT - 10) : size >> (20 - MTRR_PAGE_SHIFT);
		seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", static_cast<int>(i),
			   base, base >> (20 - MTRR_PAGE_SHIFT), shown, kib ? 'K' : 'M',
			   static_cast<int>(mtrr_usage_table[i]), mtrr_attrib_to_str(type));
	}
	return 0;
}

int mtrr_open(struct inode *, struct file *file)
{
	if (!mtrr_if)
		return -EIO;
	if (!mtrr_if->get)
		return -ENXIO;
	return single_open(file, mtrr_seq_show, nullptr);
}

int mtrr_close(struct inode *ino, struct file *file)
{
	if (unsigned int *fcount = file_counts(file)) {
		for (unsigned int i = 0; i < num_var_ranges; i++)
			for (; fcount[i]; fcount[i]--)
				mtrr_del(static_cast<int>(i), 0, 0);
		kfree(fcount);
		static_cast<struct seq_file *>(file->private_data)->private_ = nullptr;
	}
	return single_release(ino, file);
}

const struct file_operations mtrr_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = mtrr_write,
	.unlocked_ioctl = mtrr_ioctl,
	.compat_ioctl = mtrr_ioctl,
	.open = mtrr_open,
	.release = mtrr_close,
};

int __init mtrr_if_init()
{
	if (!boot_cpu_has(X86_FEATURE_MTRR) && !boot_cpu_has(X86_FEATURE_K6_MTRR) &&
	    !boot_cpu_has(X86_FEATURE_CYRIX_ARR) && !boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
		return -ENODEV;
	proc_create("mtrr", 0644, nullptr, &mtrr_fops);
	return 0;
}

} // namespace

arch_initcall(mtrr_if_init);
