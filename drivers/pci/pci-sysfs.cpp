// The sysfs files of PCI functions and buses: the text attributes every
// function has (ids, class, resources, interrupt, NUMA placement, DMA
// masks, enabling, parity, MSI on the bus behind a bridge, D3cold,
// driver_override), the ones shown only where they apply (boot_vga,
// remove, rescan, the SR-IOV counts), the bus type's "rescan", the files
// of each bus's class device, and the binary files made per function
// (config, resourceN and resourceN_wc, rom, vpd, reset).
//
// Configuration reads and writes from user space go through the user
// accessors, which wait while a reset blocks the function's configuration
// access; remove and rescan hold the rescan-and-remove lock.
#include <asm/io.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/memory.h>
#include <varno/mm_types.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_sysfs_rules.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/topology.h>
#include <varno/user_namespace.h>
#include <varno/vgaarb.h>

extern "C" {
// False until the late initcall: files asked for earlier are made then.
constinit bool sysfs_initialized = false;
}

namespace {

constexpr size_t kPageSize = 4096;

struct pci_dev *kobj_to_pci_dev(struct kobject *kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

int pcibus_to_node(const struct pci_bus *bus)
{
	return bus->sysdata ? static_cast<const struct pci_sysdata *>(bus->sysdata)->node : -1;
}

// A decimal or prefixed number from a sysfs write; the parser's error.
int parse_ulong(const char *buf, unsigned long *val) { return kstrtoul(buf, 0, val); }

ssize_t show_hex16(char *buf, unsigned int v) { return snprintf(buf, kPageSize, "0x%04x\n", v); }

ssize_t vendor_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_hex16(buf, to_pci_dev(dev)->vendor);
}
ssize_t device_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_hex16(buf, to_pci_dev(dev)->device);
}
ssize_t subsystem_vendor_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_hex16(buf, to_pci_dev(dev)->subsystem_vendor);
}
ssize_t subsystem_device_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_hex16(buf, to_pci_dev(dev)->subsystem_device);
}
ssize_t class_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, kPageSize, "0x%06x\n", to_pci_dev(dev)->class_);
}
ssize_t irq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, kPageSize, "%u\n", to_pci_dev(dev)->irq);
}

// One line per resource; a bridge also shows its windows. User space sees
// bus addresses and CPU addresses alike on this platform.
ssize_t resource_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const int max = pci_dev->subordinate ? DEVICE_COUNT_RESOURCE : PCI_BRIDGE_RESOURCES;
	size_t len = 0;
	for (int i = 0; i < max; i++) {
		const struct resource &res = pci_dev->resource[i];
		len += snprintf(buf + len, kPageSize - len, "0x%016llx 0x%016llx 0x%016llx\n",
				static_cast<unsigned long long>(res.start), static_cast<unsigned long long>(res.end),
				static_cast<unsigned long long>(res.flags));
	}
	return static_cast<ssize_t>(len);
}

// The CPUs of a NUMA node, all online CPUs for none, as a mask or a list.
ssize_t show_node_cpus(int node, bool list, char *buf)
{
	const struct cpumask *mask = node < 0 ? cpu_online_mask : cpumask_of_node(node);
	// Room for the newline and the terminator within the page.
	const int len = list ? cpulist_scnprintf(buf, static_cast<int>(kPageSize) - 2, mask)
			     : cpumask_scnprintf(buf, static_cast<int>(kPageSize) - 2, mask);
	buf[len] = '\n';
	buf[len + 1] = '\0';
	return len + 1;
}

ssize_t local_cpus_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_node_cpus(dev_to_node(dev), false, buf);
}
ssize_t local_cpulist_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_node_cpus(dev_to_node(dev), true, buf);
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *p = to_pci_dev(dev);
	return snprintf(buf, kPageSize, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", p->vendor, p->device,
			p->subsystem_vendor, p->subsystem_device, static_cast<u8>(p->class_ >> 16),
			static_cast<u8>(p->class_ >> 8), static_cast<u8>(p->class_));
}

ssize_t numa_node_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, kPageSize, "%d\n", dev->numa_node);
}

ssize_t dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, kPageSize, "%d\n", pci_mask_bits(to_pci_dev(dev)->dma_mask));
}
ssize_t consistent_dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, kPageSize, "%d\n", pci_mask_bits(dev->coherent_dma_mask));
}

ssize_t enable_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, kPageSize, "%u\n", static_cast<unsigned int>(atomic_read(&to_pci_dev(dev)->enable_cnt)));
}

ssize_t enable_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	if (const int error = parse_ulong(buf, &val))
		return error;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (val) {
		if (const int error = pci_enable_device(pdev))
			return error;
	} else if (atomic_read(&pdev->enable_cnt) > 0) {
		pci_disable_device(pdev);
	} else {
		return -EIO;
	}
	return static_cast<ssize_t>(count);
}

ssize_t show_flag(char *buf, bool flag) { return snprintf(buf, kPageSize, "%u\n", flag ? 1u : 0u); }

// A number written to a flag's file: the flag becomes (value != 0).
template <typename Set>
ssize_t store_flag(const char *buf, size_t count, Set set)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	set(val != 0);
	return static_cast<ssize_t>(count);
}

ssize_t broken_parity_status_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_flag(buf, to_pci_dev(dev)->broken_parity_status);
}

ssize_t broken_parity_status_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return store_flag(buf, count, [dev](bool on) { to_pci_dev(dev)->broken_parity_status = on ? 1 : 0; });
}

ssize_t msi_bus_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	if (!pdev->subordinate)
		return 0;
	return snprintf(buf, kPageSize, "%u\n", (pdev->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI) ? 0u : 1u);
}

ssize_t msi_bus_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Only a bridge's bus carries the flag; for others the write is taken
	// and changes nothing.
	struct pci_bus *bus = pdev->subordinate;
	if (!bus)
		return static_cast<ssize_t>(count);
	const bool allowed = !(bus->bus_flags & PCI_BUS_FLAGS_NO_MSI);
	if (allowed != (val != 0)) {
		bus->bus_flags ^= PCI_BUS_FLAGS_NO_MSI;
		dev_warn(dev, "forced subordinate bus to%s support MSI, bad things could happen\n", val ? "" : " not");
	}
	return static_cast<ssize_t>(count);
}

ssize_t d3cold_allowed_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_flag(buf, to_pci_dev(dev)->d3cold_allowed);
}

ssize_t d3cold_allowed_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return store_flag(buf, count, [dev](bool on) {
		to_pci_dev(dev)->d3cold_allowed = on;
		// The next run-time suspend chooses its state with the new setting.
		pm_runtime_resume(dev);
	});
}

ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	SpinLockGuard guard(pci_driver_override_lock);
	const char *name = to_pci_dev(dev)->driver_override;
	return snprintf(buf, kPageSize, "%s\n", name ? name : "");
}

ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	if (count >= kPageSize - 1)
		return -EINVAL;
	size_t len = 0;
	while (len < count && buf[len] != '\n' && buf[len] != '\0')
		len++;
	char *name = nullptr;
	if (len) {
		name = kstrndup(buf, len, GFP_KERNEL);
		if (!name)
			return -ENOMEM;
	}
	char *old;
	{
		// A match in progress reads the old string under the lock.
		SpinLockGuard guard(pci_driver_override_lock);
		old = pdev->driver_override;
		pdev->driver_override = name;
	}
	kfree(old);
	return static_cast<ssize_t>(count);
}

constinit DEVICE_ATTR(resource, S_IRUGO, resource_show, nullptr);
constinit DEVICE_ATTR(vendor, S_IRUGO, vendor_show, nullptr);
constinit DEVICE_ATTR(device, S_IRUGO, device_show, nullptr);
constinit DEVICE_ATTR(subsystem_vendor, S_IRUGO, subsystem_vendor_show, nullptr);
constinit DEVICE_ATTR(subsystem_device, S_IRUGO, subsystem_device_show, nullptr);
constinit DEVICE_ATTR(class, S_IRUGO, class_show, nullptr);
constinit DEVICE_ATTR(irq, S_IRUGO, irq_show, nullptr);
constinit DEVICE_ATTR(local_cpus, S_IRUGO, local_cpus_show, nullptr);
constinit DEVICE_ATTR(local_cpulist, S_IRUGO, local_cpulist_show, nullptr);
constinit DEVICE_ATTR(modalias, S_IRUGO, modalias_show, nullptr);
constinit DEVICE_ATTR(numa_node, S_IRUGO, numa_node_show, nullptr);
constinit DEVICE_ATTR(dma_mask_bits, S_IRUGO, dma_mask_bits_show, nullptr);
constinit DEVICE_ATTR(consistent_dma_mask_bits, S_IRUGO, consistent_dma_mask_bits_show, nullptr);
constinit DEVICE_ATTR(enable, S_IRUGO | S_IWUSR, enable_show, enable_store);
constinit DEVICE_ATTR(broken_parity_status, S_IRUGO | S_IWUSR, broken_parity_status_show,
		      broken_parity_status_store);
constinit DEVICE_ATTR(msi_bus, S_IRUGO | S_IWUSR, msi_bus_show, msi_bus_store);
constinit DEVICE_ATTR(d3cold_allowed, S_IRUGO | S_IWUSR, d3cold_allowed_show, d3cold_allowed_store);
constinit DEVICE_ATTR(driver_override, S_IRUGO | S_IWUSR, driver_override_show, driver_override_store);

constinit struct attribute *pci_dev_attrs[] = {
	&dev_attr_resource.attr,
	&dev_attr_vendor.attr,
	&dev_attr_device.attr,
	&dev_attr_subsystem_vendor.attr,
	&dev_attr_subsystem_device.attr,
	&dev_attr_class.attr,
	&dev_attr_irq.attr,
	&dev_attr_local_cpus.attr,
	&dev_attr_local_cpulist.attr,
	&dev_attr_modalias.attr,
	&dev_attr_numa_node.attr,
	&dev_attr_dma_mask_bits.attr,
	&dev_attr_consistent_dma_mask_bits.attr,
	&dev_attr_enable.attr,
	&dev_attr_broken_parity_status.attr,
	&dev_attr_msi_bus.attr,
	&dev_attr_d3cold_allowed.attr,
	&dev_attr_driver_override.attr,
	nullptr,
};
constinit const struct attribute_group pci_dev_group = {nullptr, nullptr, pci_dev_attrs, nullptr};

// Files of the function's device type, each shown only where it applies.

ssize_t boot_vga_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_dev *vga_dev = vga_default_device();
	const bool boot = vga_dev ? vga_dev == pdev
				  : (pdev->resource[PCI_ROM_RESOURCE].flags & RESF_ROM_SHADOW) != 0;
	return snprintf(buf, kPageSize, "%u\n", boot ? 1u : 0u);
}

ssize_t remove_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	// Only the first of writers racing on the file goes on: the file
	// leaves with the device.
	if (val && device_remove_file_self(dev, attr))
		pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
	return static_cast<ssize_t>(count);
}

ssize_t dev_rescan_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	if (val) {
		MutexGuard guard(pci_rescan_remove_lock);
		pci_rescan_bus(to_pci_dev(dev)->bus);
	}
	return static_cast<ssize_t>(count);
}

ssize_t sriov_totalvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, kPageSize, "%u\n", static_cast<unsigned int>(pci_sriov_get_totalvfs(to_pci_dev(dev))));
}

ssize_t sriov_numvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, kPageSize, "%u\n", static_cast<unsigned int>(pci_num_vf(to_pci_dev(dev))));
}

// Enables or disables VFs through the bound driver, which knows what its
// functions need before and after.
ssize_t sriov_numvfs_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	u16 num_vfs;
	if (const int error = kstrtou16(buf, 0, &num_vfs))
		return error;
	if (num_vfs > pci_sriov_get_totalvfs(pdev))
		return -ERANGE;
	const int enabled = pci_num_vf(pdev);
	if (num_vfs == enabled)
		return static_cast<ssize_t>(count);
	if (!pdev->driver || !pdev->driver->sriov_configure) {
		dev_info(dev, "Driver doesn't support SRIOV configuration via sysfs\n");
		return -ENOSYS;
	}
	if (num_vfs == 0) {
		const int ret = pdev->driver->sriov_configure(pdev, 0);
		return ret < 0 ? ret : static_cast<ssize_t>(count);
	}
	if (enabled) {
		dev_warn(dev, "%d VFs already enabled. Disable before enabling %d VFs\n", enabled, num_vfs);
		return -EBUSY;
	}
	const int ret = pdev->driver->sriov_configure(pdev, num_vfs);
	if (ret < 0)
		return ret;
	if (ret != num_vfs)
		dev_warn(dev, "%d VFs requested; only %d enabled\n", num_vfs, ret);
	return static_cast<ssize_t>(count);
}

constinit DEVICE_ATTR(boot_vga, S_IRUGO, boot_vga_show, nullptr);
constinit struct device_attribute dev_remove_attr = {{"remove", S_IWUSR | S_IWGRP}, nullptr, remove_store};
constinit struct device_attribute dev_rescan_attr = {{"rescan", S_IWUSR | S_IWGRP}, nullptr, dev_rescan_store};
constinit DEVICE_ATTR(sriov_totalvfs, S_IRUGO, sriov_totalvfs_show, nullptr);
constinit DEVICE_ATTR(sriov_numvfs, S_IRUGO | S_IWUSR | S_IWGRP, sriov_numvfs_show, sriov_numvfs_store);

constinit struct attribute *pci_dev_type_attrs[] = {&dev_attr_boot_vga.attr, nullptr};

u16 pci_dev_type_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	if (a == &dev_attr_boot_vga.attr && (pdev->class_ >> 8) != 0x0300)
		return 0;
	return a->mode;
}

constinit struct attribute *pci_dev_hp_attrs[] = {&dev_remove_attr.attr, &dev_rescan_attr.attr, nullptr};

u16 pci_dev_hp_visible(struct kobject *kobj, struct attribute *a, int)
{
	return kobj_to_pci_dev(kobj)->is_virtfn ? 0 : a->mode;
}

constinit struct attribute *sriov_dev_attrs[] = {&dev_attr_sriov_totalvfs.attr, &dev_attr_sriov_numvfs.attr,
						 nullptr};

u16 sriov_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->bus != &pci_bus_type || !to_pci_dev(dev)->is_physfn)
		return 0;
	return a->mode;
}

constinit const struct attribute_group pci_dev_type_group = {nullptr, pci_dev_type_visible, pci_dev_type_attrs,
							     nullptr};
constinit const struct attribute_group pci_dev_hp_group = {nullptr, pci_dev_hp_visible, pci_dev_hp_attrs, nullptr};
constinit const struct attribute_group sriov_dev_group = {nullptr, sriov_visible, sriov_dev_attrs, nullptr};

// The bus type's "rescan": every root bus.
ssize_t bus_rescan_store(struct bus_type *, const char *buf, size_t count)
{
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	if (val) {
		MutexGuard guard(pci_rescan_remove_lock);
		struct pci_bus *b = nullptr;
		while ((b = pci_find_next_bus(b)) != nullptr)
			pci_rescan_bus(b);
	}
	return static_cast<ssize_t>(count);
}

constinit struct bus_attribute bus_attr_rescan = {{"rescan", S_IWUSR | S_IWGRP}, nullptr, bus_rescan_store};
constinit struct attribute *pci_bus_attrs[] = {&bus_attr_rescan.attr, nullptr};
constinit const struct attribute_group pci_bus_group = {nullptr, nullptr, pci_bus_attrs, nullptr};

// The class device of a bus: rescan through it, and its node's CPUs. An
// empty bus behind a bridge is rescanned through the bridge, whose
// windows may have to grow for what is found.
ssize_t pcibus_rescan_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_bus *bus = to_pci_bus(dev);
	unsigned long val;
	if (parse_ulong(buf, &val))
		return -EINVAL;
	if (val) {
		MutexGuard guard(pci_rescan_remove_lock);
		if (!pci_bus_is_root(bus) && list_empty(&bus->devices))
			pci_rescan_bus_bridge_resize(bus->self);
		else
			pci_rescan_bus(bus);
	}
	return static_cast<ssize_t>(count);
}

ssize_t cpuaffinity_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_node_cpus(pcibus_to_node(to_pci_bus(dev)), false, buf);
}
ssize_t cpulistaffinity_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_node_cpus(pcibus_to_node(to_pci_bus(dev)), true, buf);
}

constinit struct device_attribute dev_attr_bus_rescan = {{"rescan", S_IWUSR | S_IWGRP}, nullptr, pcibus_rescan_store};
constinit DEVICE_ATTR(cpuaffinity, S_IRUGO, cpuaffinity_show, nullptr);
constinit DEVICE_ATTR(cpulistaffinity, S_IRUGO, cpulistaffinity_show, nullptr);
constinit struct attribute *pcibus_attrs[] = {&dev_attr_bus_rescan.attr, &dev_attr_cpuaffinity.attr,
					      &dev_attr_cpulistaffinity.attr, nullptr};
constinit const struct attribute_group pcibus_group = {nullptr, nullptr, pcibus_attrs, nullptr};

// Binary files.

// A configuration access within `size` bytes through the shared user
// walk; a failed read leaves all ones of its width, and the count is what
// was asked within the size.
template <bool Write>
ssize_t config_access(struct pci_dev *dev, char *buf, loff_t off, size_t count, unsigned int size)
{
	const size_t total = pci_config_clip(off, count, size);
	if (!total)
		return 0;
	auto *data = reinterpret_cast<u8 *>(buf);
	if constexpr (Write)
		pci_user_config_write(dev, static_cast<unsigned int>(off), static_cast<unsigned int>(total), data);
	else
		pci_user_config_read(dev, static_cast<unsigned int>(off), static_cast<unsigned int>(total), data);
	return static_cast<ssize_t>(total);
}

ssize_t pci_read_config(struct file *filp, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			size_t count)
{
	struct pci_dev *dev = kobj_to_pci_dev(kobj);
	const bool privileged = filp && file_ns_capable(filp, &init_user_ns, CAP_SYS_ADMIN);
	const unsigned int size =
		pci_config_readable_size(static_cast<unsigned int>(dev->cfg_size), privileged, dev->hdr_type);
	return config_access<false>(dev, buf, off, count, size);
}

// Writers are limited by the file's mode, not here.
ssize_t pci_write_config(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			 size_t count)
{
	struct pci_dev *dev = kobj_to_pci_dev(kobj);
	return config_access<true>(dev, buf, off, count, static_cast<unsigned int>(dev->cfg_size));
}

// Which of BARs 0-5 a resource file's resource is; -1 when none.
int resource_bar(struct pci_dev *dev, const struct resource *res)
{
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
		if (res == &dev->resource[i])
			return i;
	return -1;
}

// Port access through an I/O BAR's file: one access of 1, 2 or 4 bytes.
ssize_t pci_resource_io(struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off, size_t count,
			bool write)
{
	struct pci_dev *dev = kobj_to_pci_dev(kobj);
	const int bar = resource_bar(dev, static_cast<const struct resource *>(attr->private_));
	if (bar < 0)
		return -ENODEV;
	const resource_size_t start = pci_resource_start(dev, bar);
	const resource_size_t end = dev->resource[bar].end;
	if (off < 0)
		return -EINVAL;
	const u64 port = start + static_cast<u64>(off);
	if (port > end)
		return 0;
	if (port + count - 1 > end)
		return -EINVAL;
	const auto p = static_cast<u16>(port);
	switch (count) {
	case 1:
		if (write)
			outb(static_cast<u8>(buf[0]), p);
		else
			buf[0] = static_cast<char>(inb(p));
		return 1;
	case 2: {
		u16 v;
		if (write) {
			memcpy(&v, buf, 2);
			outw(v, p);
		} else {
			v = inw(p);
			memcpy(buf, &v, 2);
		}
		return 2;
	}
	case 4: {
		u32 v;
		if (write) {
			memcpy(&v, buf, 4);
			outl(v, p);
		} else {
			v = inl(p);
			memcpy(buf, &v, 4);
		}
		return 4;
	}
	default:
		return -EINVAL;
	}
}

ssize_t pci_read_resource_io(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
			     size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, false);
}

ssize_t pci_write_resource_io(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			      loff_t off, size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, true);
}

int pci_mmap_resource(struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma,
		      bool write_combine)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	auto *res = static_cast<struct resource *>(attr->private_);
	const int bar = resource_bar(pdev, res);
	if (bar < 0)
		return -ENODEV;
	const unsigned long pages = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	const resource_size_t len = pci_resource_len(pdev, bar);
	if (!pci_mmap_fits(vma->vm_pgoff, pages, len, PAGE_SHIFT)) {
		WARN(1,
		     "process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d (start 0x%16Lx, size "
		     "0x%16Lx)\n",
		     current->comm, vma->vm_end - vma->vm_start, vma->vm_pgoff, dev_name(&pdev->dev), bar,
		     static_cast<unsigned long long>(pci_resource_start(pdev, bar)),
		     static_cast<unsigned long long>(len));
		return -EINVAL;
	}
	// File offsets count from the BAR; the mapping needs its physical page.
	vma->vm_pgoff += static_cast<unsigned long>(res->start >> PAGE_SHIFT);
	if ((res->flags & RESF_MEM) && iomem_is_exclusive(res->start))
		return -EINVAL;
	const enum pci_mmap_state state = (res->flags & RESF_MEM) ? pci_mmap_mem : pci_mmap_io;
	return pci_mmap_page_range(pdev, vma, state, write_combine ? 1 : 0);
}

int pci_mmap_resource_uc(struct file *, struct kobject *kobj, struct bin_attribute *attr,
			 struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, false);
}

int pci_mmap_resource_wc(struct file *, struct kobject *kobj, struct bin_attribute *attr,
			 struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, true);
}

ssize_t pci_write_rom(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
		      size_t count)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	// Exactly "0\n" at the start turns reads off; anything else on.
	pdev->rom_attr_enabled = !(off == 0 && count == 2 && buf[0] == '0' && buf[1] == '\n');
	return static_cast<ssize_t>(count);
}

ssize_t pci_read_rom(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
		     size_t count)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	if (!pdev->rom_attr_enabled)
		return -EINVAL;
	size_t size = 0;
	void __iomem *rom = pci_map_rom(pdev, &size);
	if (!rom)
		return -EIO;
	// A mapping whose image is empty is still a mapping: it is undone,
	// and with it the decoding the map turned on.
	if (!size) {
		pci_unmap_rom(pdev, rom);
		return -EIO;
	}
	size_t n = 0;
	if (off >= 0 && static_cast<size_t>(off) < size) {
		n = size - static_cast<size_t>(off) < count ? size - static_cast<size_t>(off) : count;
		auto *src = static_cast<u8 __iomem *>(rom) + off;
		for (size_t i = 0; i < n; i++)
			buf[i] = static_cast<char>(ioread8(src + i));
	}
	pci_unmap_rom(pdev, rom);
	return static_cast<ssize_t>(n);
}

ssize_t read_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
		      size_t count)
{
	if (off < 0 || static_cast<size_t>(off) > attr->size)
		return 0;
	if (off + count > attr->size)
		count = attr->size - static_cast<size_t>(off);
	return pci_read_vpd(kobj_to_pci_dev(kobj), off, count, buf);
}

ssize_t write_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
		       size_t count)
{
	if (off < 0 || static_cast<size_t>(off) > attr->size)
		return 0;
	if (off + count > attr->size)
		count = attr->size - static_cast<size_t>(off);
	return pci_write_vpd(kobj_to_pci_dev(kobj), off, count, buf);
}

ssize_t reset_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (const int error = parse_ulong(buf, &val))
		return error;
	if (val != 1)
		return -EINVAL;
	if (const int error = pci_reset_function(to_pci_dev(dev)))
		return error;
	return static_cast<ssize_t>(count);
}

constinit struct device_attribute reset_attr = {{"reset", S_IWUSR}, nullptr, reset_store};

constinit struct bin_attribute pci_config_attr = {{"config", S_IRUGO | S_IWUSR}, 256, nullptr, pci_read_config,
						  pci_write_config, nullptr};
constinit struct bin_attribute pcie_config_attr = {{"config", S_IRUGO | S_IWUSR}, 4096, nullptr, pci_read_config,
						   pci_write_config, nullptr};

// A copy of `tmpl` made a file of the function; null on failure, with
// the error in *error.
struct bin_attribute *add_bin_copy(struct kobject *kobj, const struct bin_attribute &tmpl, int *error)
{
	auto *attr = static_cast<struct bin_attribute *>(kzalloc(sizeof(struct bin_attribute), GFP_ATOMIC));
	if (!attr) {
		*error = -ENOMEM;
		return nullptr;
	}
	*attr = tmpl;
	*error = sysfs_create_bin_file(kobj, attr);
	if (*error) {
		kfree(attr);
		return nullptr;
	}
	return attr;
}

// Removes and frees a file add_bin_copy made, if there is one.
void drop_bin_copy(struct kobject *kobj, struct bin_attribute *&attr)
{
	if (!attr)
		return;
	sysfs_remove_bin_file(kobj, attr);
	kfree(attr);
	attr = nullptr;
}

// The "resourceN" (or "resourceN_wc") file of BAR `num`, remembered in
// the function so that removal finds it.
int pci_create_attr(struct pci_dev *pdev, int num, bool write_combine)
{
	// The name lives right after the attribute, freed with it.
	constexpr size_t name_len = sizeof("resource5_wc");
	auto *attr = static_cast<struct bin_attribute *>(kzalloc(sizeof(struct bin_attribute) + name_len, GFP_ATOMIC));
	if (!attr)
		return -ENOMEM;
	char *name = reinterpret_cast<char *>(attr + 1);
	if (write_combine) {
		snprintf(name, name_len, "resource%d_wc", num);
		attr->mmap = pci_mmap_resource_wc;
	} else {
		snprintf(name, name_len, "resource%d", num);
		if (pci_resource_flags(pdev, num) & RESF_IO) {
			attr->read = pci_read_resource_io;
			attr->write = pci_write_resource_io;
		} else {
			attr->mmap = pci_mmap_resource_uc;
		}
	}
	attr->attr.name = name;
	attr->attr.mode = S_IRUSR | S_IWUSR;
	attr->size = pci_resource_len(pdev, num);
	attr->private_ = &pdev->resource[num];
	if (const int error = sysfs_create_bin_file(&pdev->dev.kobj, attr)) {
		kfree(attr);
		return error;
	}
	if (write_combine)
		pdev->res_attr_wc[num] = attr;
	else
		pdev->res_attr[num] = attr;
	return 0;
}

void pci_remove_resource_files(struct pci_dev *pdev)
{
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
		drop_bin_copy(&pdev->dev.kobj, pdev->res_attr[i]);
		drop_bin_copy(&pdev->dev.kobj, pdev->res_attr_wc[i]);
	}
}

int pci_create_resource_files(struct pci_dev *pdev)
{
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
		if (!pci_resource_len(pdev, i))
			continue;
		int error = pci_create_attr(pdev, i, false);
		if (!error && (pci_resource_flags(pdev, i) & RESF_PREFETCH))
			error = pci_create_attr(pdev, i, true);
		if (error) {
			pci_remove_resource_files(pdev);
			return error;
		}
	}
	return 0;
}

const struct bin_attribute *config_attr_of(const struct pci_dev *pdev)
{
	return pdev->cfg_size >= PCI_CFG_SPACE_EXP_SIZE ? &pcie_config_attr : &pci_config_attr;
}

// The files made after "config" and the BAR files, undone in reverse.
struct DevFilesUndo {
	struct pci_dev *pdev;
	bool config = false, resources = false, rom = false, vpd = false;
	bool keep = false;
	~DevFilesUndo()
	{
		if (keep)
			return;
		struct kobject *kobj = &pdev->dev.kobj;
		if (vpd)
			drop_bin_copy(kobj, pdev->vpd->attr);
		if (rom)
			drop_bin_copy(kobj, pdev->rom_attr);
		if (resources)
			pci_remove_resource_files(pdev);
		if (config)
			sysfs_remove_bin_file(kobj, config_attr_of(pdev));
	}
};

} // namespace

extern "C" {

// Attribute groups of the bus type, of the PCI device type and of each
// bus's class device.
constinit const struct attribute_group *pci_bus_groups[] = {&pci_bus_group, nullptr};
constinit const struct attribute_group *pci_dev_groups[] = {&pci_dev_group, nullptr};
constinit const struct attribute_group *pci_dev_attr_groups[] = {&pci_dev_type_group, &pci_dev_hp_group,
								  &sriov_dev_group, nullptr};
constinit const struct attribute_group *pcibus_groups[] = {&pcibus_group, nullptr};

int pci_create_sysfs_dev_files(struct pci_dev *pdev)
{
	if (!sysfs_initialized)
		return -EACCES;
	struct kobject *kobj = &pdev->dev.kobj;
	DevFilesUndo undo{pdev};
	if (const int error = sysfs_create_bin_file(kobj, config_attr_of(pdev)))
		return error;
	undo.config = true;
	if (const int error = pci_create_resource_files(pdev))
		return error;
	undo.resources = true;

	// The ROM file, when there is a ROM or the video BIOS shadow.
	const struct resource &rom = pdev->resource[PCI_ROM_RESOURCE];
	size_t rom_size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
	if (!rom_size && (rom.flags & RESF_ROM_SHADOW))
		rom_size = 0x20000;
	int error = 0;
	if (rom_size) {
		const struct bin_attribute rom_file = {{"rom", S_IRUSR | S_IWUSR}, rom_size, nullptr, pci_read_rom,
						       pci_write_rom, nullptr};
		pdev->rom_attr = add_bin_copy(kobj, rom_file, &error);
		if (!pdev->rom_attr)
			return error;
		undo.rom = true;
	}

	if (pdev->vpd && pdev->vpd->len) {
		const struct bin_attribute vpd_file = {{"vpd", S_IRUSR | S_IWUSR}, pdev->vpd->len, nullptr,
						       read_vpd_attr, write_vpd_attr, nullptr};
		pdev->vpd->attr = add_bin_copy(kobj, vpd_file, &error);
		if (!pdev->vpd->attr)
			return error;
		undo.vpd = true;
	}

	if (!pci_probe_reset_function(pdev)) {
		if (const int error = device_create_file(&pdev->dev, &reset_attr))
			return error;
		pdev->reset_fn = 1;
	}
	undo.keep = true;
	// Labels are a courtesy of the firmware: their absence is no failure.
	pci_create_firmware_label_files(pdev);
	return 0;
}

void pci_remove_sysfs_dev_files(struct pci_dev *pdev)
{
	if (!sysfs_initialized)
		return;
	struct kobject *kobj = &pdev->dev.kobj;
	if (pdev->vpd)
		drop_bin_copy(kobj, pdev->vpd->attr);
	sysfs_remove_bin_file(kobj, config_attr_of(pdev));
	pci_remove_resource_files(pdev);
	drop_bin_copy(kobj, pdev->rom_attr);
	if (pdev->reset_fn) {
		device_remove_file(&pdev->dev, &reset_attr);
		pdev->reset_fn = 0;
	}
	pci_remove_firmware_label_files(pdev);
}

} // extern "C"

static int __init pci_sysfs_init(void)
{
	sysfs_initialized = true;
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
		if (const int error = pci_create_sysfs_dev_files(pdev)) {
			pci_dev_put(pdev);
			return error;
		}
	}
	return 0;
}
late_initcall(pci_sysfs_init);
