// /proc/bus/pci: the "devices" table of every function and, per bus, a
// directory with one file per function giving byte access to its
// configuration space, a few ioctls and the mapping of its BARs.
//
// Configuration reads and writes go through the user accessors, so they
// wait while a reset blocks the device. An unprivileged reader sees only
// the standard header: reading some devices' registers has side effects.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/pci_sysfs_rules.h>
#include <varno/proc_fs.h>
#include <varno/scope_exit.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>

namespace {

constinit struct proc_dir_entry *proc_bus_pci_dir;
constinit bool proc_initialized; // attaching before start-up is refused

// Per open device file: what a mapping maps.
struct pci_filp_private {
	enum pci_mmap_state mmap_state;
	int write_combine;
};

struct pci_dev *file_pci_dev(struct file *file) { return static_cast<struct pci_dev *>(PDE_DATA(file_inode(file))); }

loff_t proc_bus_pci_lseek(struct file *file, loff_t off, int whence)
{
	return fixed_size_llseek(file, off, whence, file_pci_dev(file)->cfg_size);
}

// How much of the space a caller may read: the whole of it with the
// system-administration capability, else the standard header.
unsigned int readable_size(const struct pci_dev *dev)
{
	return pci_config_readable_size(static_cast<unsigned int>(dev->cfg_size), capable(CAP_SYS_ADMIN),
					dev->hdr_type);
}

// The count to transfer at `pos`: clipped to the first `size` bytes, 0
// past the end.
unsigned int clip(loff_t pos, size_t nbytes, unsigned int size)
{
	return static_cast<unsigned int>(pci_config_clip(pos, nbytes, size));
}

// A read or write of the function file: the count clipped to `size`
// bytes from the position, the user buffer checked (-EINVAL), and the
// data moved through a kernel buffer. A write copies everything in
// before any register is written, so a fault in the user's buffer leaves
// the device untouched.
template <bool Write, typename UserBuffer>
ssize_t proc_bus_pci_transfer(struct pci_dev *dev, UserBuffer buf, size_t nbytes, loff_t *ppos, unsigned int size)
{
	const unsigned int count = clip(*ppos, nbytes, size);
	if (!count)
		return 0;
	if (!access_ok(buf, count))
		return -EINVAL;
	u8 *data = static_cast<u8 *>(kmalloc(count, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ScopeExit free_data([data] { kfree(data); });
	if constexpr (Write) {
		if (copy_from_user(data, buf, count))
			return -EFAULT;
	}
	if constexpr (Write)
		pci_user_config_write(dev, static_cast<unsigned int>(*ppos), count, data);
	else
		pci_user_config_read(dev, static_cast<unsigned int>(*ppos), count, data);
	if constexpr (!Write) {
		if (copy_to_user(buf, data, count))
			return -EFAULT;
	}
	*ppos += count;
	return count;
}

ssize_t proc_bus_pci_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	struct pci_dev *dev = file_pci_dev(file);
	return proc_bus_pci_transfer<false>(dev, buf, nbytes, ppos, readable_size(dev));
}

// Every writer may reach the whole space: the file's mode limits writers
// to the owner.
ssize_t proc_bus_pci_write(struct file *file, const char __user *buf, size_t nbytes, loff_t *ppos)
{
	struct pci_dev *dev = file_pci_dev(file);
	const ssize_t written =
		proc_bus_pci_transfer<true>(dev, buf, nbytes, ppos, static_cast<unsigned int>(dev->cfg_size));
	if (written > 0)
		i_size_write(file_inode(file), dev->cfg_size);
	return written;
}

long proc_bus_pci_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pci_dev *dev = file_pci_dev(file);
	auto *fpriv = static_cast<struct pci_filp_private *>(file->private_data);
	switch (cmd) {
	case PCIIOC_CONTROLLER:
		return pci_domain_nr(dev->bus);
	case PCIIOC_MMAP_IS_IO:
		fpriv->mmap_state = pci_mmap_io;
		return 0;
	case PCIIOC_MMAP_IS_MEM:
		fpriv->mmap_state = pci_mmap_mem;
		return 0;
	case PCIIOC_WRITE_COMBINE:
		fpriv->write_combine = arg ? 1 : 0;
		return 0;
	default:
		return -EINVAL;
	}
}

// Whether the mapping lies within the pages of BAR `bar`: its page offset
// is an absolute physical page number. An empty BAR holds nothing.
bool mapping_fits_bar(struct pci_dev *dev, int bar, struct vm_area_struct *vma)
{
	if (!(pci_resource_flags(dev, bar) & (RESF_MEM | RESF_IO)))
		return false;
	const unsigned long bar_page = static_cast<unsigned long>(pci_resource_start(dev, bar) >> PAGE_SHIFT);
	return vma->vm_pgoff >= bar_page &&
	       pci_mmap_fits(vma->vm_pgoff - bar_page, vma_pages(vma), pci_resource_len(dev, bar), PAGE_SHIFT);
}

int proc_bus_pci_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct pci_dev *dev = file_pci_dev(file);
	auto *fpriv = static_cast<struct pci_filp_private *>(file->private_data);
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int bar = 0;
	while (bar <= PCI_STD_RESOURCE_END && !mapping_fits_bar(dev, bar, vma))
		bar++;
	if (bar > PCI_STD_RESOURCE_END)
		return -ENODEV;
	return pci_mmap_page_range(dev, vma, fpriv->mmap_state, fpriv->write_combine);
}

int proc_bus_pci_open(struct inode *, struct file *file)
{
	auto *fpriv = static_cast<struct pci_filp_private *>(kmalloc(sizeof(struct pci_filp_private), GFP_KERNEL));
	if (!fpriv)
		return -ENOMEM;
	fpriv->mmap_state = pci_mmap_io;
	fpriv->write_combine = 0;
	file->private_data = fpriv;
	return 0;
}

int proc_bus_pci_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

constinit const struct file_operations proc_bus_pci_operations = [] {
	struct file_operations f{};
	f.llseek = proc_bus_pci_lseek;
	f.read = proc_bus_pci_read;
	f.write = proc_bus_pci_write;
	f.unlocked_ioctl = proc_bus_pci_ioctl;
	f.compat_ioctl = proc_bus_pci_ioctl;
	f.mmap = proc_bus_pci_mmap;
	f.open = proc_bus_pci_open;
	f.release = proc_bus_pci_release;
	return f;
}();

// The "devices" table walks the device list one reference at a time.
void *devices_seq_start(struct seq_file *, loff_t *pos)
{
	struct pci_dev *dev = nullptr;
	loff_t n = *pos;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (!n--)
			break;
	}
	return dev;
}

void *devices_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<struct pci_dev *>(v));
}

void devices_seq_stop(struct seq_file *, void *v)
{
	if (v)
		pci_dev_put(static_cast<struct pci_dev *>(v));
}

int devices_seq_show(struct seq_file *m, void *v)
{
	const struct pci_dev *dev = static_cast<const struct pci_dev *>(v);
	seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const struct resource &r = dev->resource[i];
		seq_printf(m, "\t%16llx", static_cast<unsigned long long>((r.start & ~u64{0xf}) | (r.flags & 0xf)));
	}
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const struct resource &r = dev->resource[i];
		seq_printf(m, "\t%16llx", static_cast<unsigned long long>(r.start < r.end ? r.end - r.start + 1 : 0));
	}
	seq_putc(m, '\t');
	if (const struct pci_driver *drv = pci_dev_driver(dev))
		seq_printf(m, "%s", drv->name);
	seq_putc(m, '\n');
	return 0;
}

constinit const struct seq_operations devices_seq_ops = {devices_seq_start, devices_seq_stop, devices_seq_next,
								  devices_seq_show};

int devices_file_open(struct inode *, struct file *file) { return seq_open(file, &devices_seq_ops); }

constinit const struct file_operations devices_file_operations = [] {
	struct file_operations f{};
	f.open = devices_file_open;
	f.read = seq_read;
	f.llseek = seq_lseek;
	f.release = seq_release;
	return f;
}();

} // namespace

extern "C" {

int pci_proc_attach_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->bus;
	if (!proc_initialized)
		return -EACCES;
	if (!bus->procdir) {
		char name[16];
		if (pci_domain_nr(bus) == 0)
			snprintf(name, sizeof(name), "%02x", bus->number);
		else
			snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
		bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
		if (!bus->procdir)
			return -ENOMEM;
	}
	char name[16];
	snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
	struct proc_dir_entry *e =
		proc_create_data(name, S_IFREG | S_IRUGO | S_IWUSR, bus->procdir, &proc_bus_pci_operations, dev);
	if (!e)
		return -ENOMEM;
	proc_set_size(e, dev->cfg_size);
	dev->procent = e;
	return 0;
}

int pci_proc_detach_device(struct pci_dev *dev)
{
	proc_remove(dev->procent);
	dev->procent = nullptr;
	return 0;
}

int pci_proc_detach_bus(struct pci_bus *bus)
{
	proc_remove(bus->procdir);
	bus->procdir = nullptr;
	return 0;
}

} // extern "C"

static int __init pci_proc_init(void)
{
	proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
	proc_create("devices", 0, proc_bus_pci_dir, &devices_file_operations);
	proc_initialized = true;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		pci_proc_attach_device(dev);
	return 0;
}
device_initcall(pci_proc_init);
