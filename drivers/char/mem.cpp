// Character-device major 1: physical memory, I/O ports, the null, zero
// and full devices, and the nodes of the random-number and kernel-log
// devices. One open for the whole major picks the real operations by
// minor from a fixed table. Its initcall also starts the terminal layer.
#include "mem_internal.h"

#include <asm/devmem.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <uapi/varno/fcntl.h>
#include <varno/aio.h>
#include <varno/backing-dev.h>
#include <varno/capability.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/splice.h>
#include <varno/tty.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

// ---------------------------------------------------------------------------
// Physical memory.

// The end of physical memory a program may address through mem.
static phys_addr_t direct_mapping_end()
{
	return __pa(high_memory);
}

// Whether every page in [pfn's page, + size) may be reached; prints who
// was refused.
static bool range_is_allowed(unsigned long pfn, unsigned long size)
{
	const u64 from = static_cast<u64>(pfn) << PAGE_SHIFT;
	const u64 to = from + size;
	for (u64 cursor = from; cursor < to; cursor += PAGE_SIZE, pfn++) {
		if (!devmem_is_allowed(pfn)) {
			printk(KERN_INFO "Program %s tried to access /dev/mem between %Lx->%Lx.\n", current->comm,
			       static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
			return false;
		}
	}
	return true;
}

// Whether [p, p + count) lies below the end of the direct mapping.
static bool valid_phys_range(phys_addr_t p, size_t count)
{
	return p + count >= p && p + count <= direct_mapping_end();
}

// Bytes to the next page boundary, at most count.
static size_t piece_size(phys_addr_t p, size_t count)
{
	const size_t to_boundary = PAGE_SIZE - (p & (PAGE_SIZE - 1));
	return count < to_boundary ? count : to_boundary;
}

ssize_t read_mem(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = static_cast<phys_addr_t>(*ppos);
	ssize_t read = 0;

	if (!valid_phys_range(p, count))
		return -EFAULT;

	while (count > 0) {
		const size_t sz = piece_size(p, count);
		if (!range_is_allowed(p >> PAGE_SHIFT, count))
			return -EPERM;
		void *ptr = xlate_dev_mem_ptr(p);
		if (!ptr)
			return -EFAULT;
		const unsigned long remaining = copy_to_user(buf, ptr, sz);
		unxlate_dev_mem_ptr(p, ptr);
		if (remaining)
			return -EFAULT;
		buf += sz;
		p += sz;
		count -= sz;
		read += static_cast<ssize_t>(sz);
	}

	*ppos += read;
	return read;
}

ssize_t write_mem(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = static_cast<phys_addr_t>(*ppos);
	ssize_t written = 0;

	if (!valid_phys_range(p, count))
		return -EFAULT;

	while (count > 0) {
		const size_t sz = piece_size(p, count);
		if (!range_is_allowed(p >> PAGE_SHIFT, sz))
			return -EPERM;
		void *ptr = xlate_dev_mem_ptr(p);
		if (!ptr) {
			if (written)
				break;
			return -EFAULT;
		}
		const unsigned long not_copied = copy_from_user(ptr, buf, sz);
		unxlate_dev_mem_ptr(p, ptr);
		if (not_copied) {
			written += static_cast<ssize_t>(sz - not_copied);
			if (written)
				break;
			return -EFAULT;
		}
		buf += sz;
		p += sz;
		count -= sz;
		written += static_cast<ssize_t>(sz);
	}

	*ppos += written;
	return written;
}

// Debuggers reach mappings of mem through the access operation: such
// mappings have no pages to look up.
static const struct vm_operations_struct mmap_mem_ops = {
	.access = generic_access_phys,
};

static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	const size_t size = vma->vm_end - vma->vm_start;

	// The frame numbers come from the caller's offset: ones past the
	// physical address width would alias lower frames once in the page
	// tables, past the page checks below.
	if (!devmem_frames_addressable(vma->vm_pgoff, size))
		return -EINVAL;
	if (!range_is_allowed(vma->vm_pgoff, size))
		return -EPERM;
	if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &vma->vm_page_prot))
		return -EINVAL;
	vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, size, vma->vm_page_prot);
	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

// Positions of mem run up to 2^64 - 1; the top 4095 values would read as
// error codes and are refused.
loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
	struct inode *inode = file_inode(file);
	loff_t ret;

	MutexGuard guard(inode->i_mutex);
	switch (orig) {
	case SEEK_CUR:
		offset = static_cast<loff_t>(static_cast<u64>(offset) + static_cast<u64>(file->f_pos));
		[[fallthrough]];
	case SEEK_SET:
		if (static_cast<u64>(offset) >= -static_cast<u64>(MAX_ERRNO)) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	return ret;
}

static int open_port(struct inode *, struct file *)
{
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

// ---------------------------------------------------------------------------
// I/O ports: positions are port numbers.

constexpr unsigned long PORT_END = 65536;

ssize_t read_port(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long i = static_cast<unsigned long>(*ppos);
	char __user *tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i < PORT_END) {
		const char c = static_cast<char>(inb(static_cast<u16>(i)));
		if (put_user(c, tmp))
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = static_cast<loff_t>(i);
	return tmp - buf;
}

ssize_t write_port(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long i = static_cast<unsigned long>(*ppos);
	const char __user *tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i < PORT_END) {
		char c;
		if (get_user(c, tmp)) {
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb(static_cast<u8>(c), static_cast<u16>(i));
		i++;
		tmp++;
	}
	*ppos = static_cast<loff_t>(i);
	return tmp - buf;
}

// ---------------------------------------------------------------------------
// Null, zero and full.

static loff_t null_lseek(struct file *file, loff_t, int)
{
	return file->f_pos = 0;
}

static ssize_t read_null(struct file *, char __user *, size_t, loff_t *)
{
	return 0;
}

static ssize_t write_null(struct file *, const char __user *, size_t count, loff_t *)
{
	return static_cast<ssize_t>(count);
}

static ssize_t aio_read_null(struct kiocb *, const struct iovec *, unsigned long, loff_t)
{
	return 0;
}

static ssize_t aio_write_null(struct kiocb *, const struct iovec *iov, unsigned long nr_segs, loff_t)
{
	size_t total = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		total += iov[i].iov_len;
	return static_cast<ssize_t>(total);
}

// Each buffer of the pipe counts as consumed whole.
static int pipe_to_null(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *sd)
{
	return static_cast<int>(sd->len);
}

static ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				 unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

ssize_t read_zero(struct file *, char __user *buf, size_t count, loff_t *)
{
	ssize_t written = 0;

	if (!count)
		return 0;
	if (!access_ok(buf, count))
		return -EFAULT;

	while (count) {
		const size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
		const unsigned long unwritten = clear_user(buf, chunk);
		written += static_cast<ssize_t>(chunk - unwritten);
		if (unwritten)
			break;
		if (signal_pending(current))
			return written ? written : -ERESTARTSYS;
		buf += chunk;
		count -= chunk;
		cond_resched();
	}
	return written ? written : -EFAULT;
}

static ssize_t aio_read_zero(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	ssize_t written = 0;
	for (unsigned long i = 0; i < nr_segs; i++) {
		const ssize_t ret = read_zero(iocb->ki_filp, static_cast<char __user *>(iov[i].iov_base),
					      iov[i].iov_len, &pos);
		if (ret < 0)
			break;
		written += ret;
	}
	return written ? written : -EFAULT;
}

static int mmap_zero(struct file *, struct vm_area_struct *vma)
{
	// A private mapping stays plain anonymous memory (zero pages on
	// demand); a shared one needs an object its sharers can find.
	if (vma->vm_flags & VMA_SHARED)
		return shmem_zero_setup(vma);
	return 0;
}

static ssize_t write_full(struct file *, const char __user *, size_t, loff_t *)
{
	return -ENOSPC;
}

// ---------------------------------------------------------------------------
// The table.

static const struct file_operations mem_fops = {
	.llseek = memory_lseek,
	.read = read_mem,
	.write = write_mem,
	.mmap = mmap_mem,
	.open = open_port,
};

static const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.aio_read = aio_read_null,
	.aio_write = aio_write_null,
	.splice_write = splice_write_null,
};

static const struct file_operations port_fops = {
	.llseek = memory_lseek,
	.read = read_port,
	.write = write_port,
	.open = open_port,
};

static const struct file_operations zero_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_null,
	.aio_read = aio_read_zero,
	.aio_write = aio_write_null,
	.mmap = mmap_zero,
};

static const struct file_operations full_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_full,
};

// Mappings of zero may be copied; nothing is dirty-accounted or written back.
static struct backing_dev_info zero_bdi;
constexpr unsigned int ZERO_BDI_CAPABILITIES = BDI_CAP_MAP_COPY | BDI_CAP_NO_ACCT_AND_WRITEBACK;
static_assert(ZERO_BDI_CAPABILITIES == 0x87);

struct memdev {
	const char *name;
	umode_t mode; // node permissions; 0 keeps the class default
	const struct file_operations *fops;
	struct backing_dev_info *dev_info;
};

constexpr unsigned int MEMDEV_SLOTS = 12;

static constinit const struct memdev devlist[MEMDEV_SLOTS] = {
	{},
	{"mem", 0, &mem_fops, &directly_mappable_cdev_bdi},
	{},
	{"null", 0666, &null_fops, nullptr},
	{"port", 0, &port_fops, nullptr},
	{"zero", 0666, &zero_fops, &zero_bdi},
	{},
	{"full", 0666, &full_fops, nullptr},
	{"random", 0666, &random_fops, nullptr},
	{"urandom", 0666, &urandom_fops, nullptr},
	{},
	{"kmsg", 0644, &kmsg_fops, nullptr},
};

int memory_open(struct inode *inode, struct file *filp)
{
	const unsigned int minor = MINOR(inode->i_rdev);
	if (minor >= MEMDEV_SLOTS)
		return -ENXIO;
	const struct memdev *dev = &devlist[minor];
	if (!dev->fops)
		return -ENXIO;

	filp->f_op = dev->fops;
	if (dev->dev_info)
		filp->f_mapping->backing_dev_info = dev->dev_info;
	// Physical addresses run up to 2^64 - 1.
	if (dev->dev_info == &directly_mappable_cdev_bdi)
		filp->f_mode |= FMODE_UNSIGNED_OFFSET;

	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

static const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

char *mem_devnode(struct device *dev, umode_t *mode)
{
	const unsigned int minor = MINOR(dev->devt);
	if (mode && minor < MEMDEV_SLOTS && devlist[minor].mode)
		*mode = devlist[minor].mode;
	return nullptr;
}

struct class_ *mem_class;

extern "C" int __init chr_dev_init(void)
{
	zero_bdi.name = "char/mem";
	zero_bdi.capabilities = ZERO_BDI_CAPABILITIES;
	int err = bdi_init(&zero_bdi);
	if (err)
		return err;

	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);

	mem_class = class_create(THIS_MODULE, "mem");
	if (IS_ERR(mem_class))
		return static_cast<int>(PTR_ERR(mem_class));
	mem_class->devnode = mem_devnode;

	for (unsigned int minor = 1; minor < MEMDEV_SLOTS; minor++) {
		if (!devlist[minor].name)
			continue;
		device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
	}

	return tty_init();
}
fs_initcall(chr_dev_init);
