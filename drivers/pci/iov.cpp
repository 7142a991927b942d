// SR-IOV: a physical function (PF) with the SR-IOV capability exposes
// virtual functions (VFs). The capability is read and its VF BARs sized
// when the PF is added; a driver (or the "sriov_numvfs" file through the
// driver) enables VFs, each of which becomes a PCI function of its own on
// the PF's bus or on an extra bus, with its slice of every VF BAR and the
// "virtfn%u" and "physfn" links; disabling removes them again.
//
// VF addition and removal for all PFs of a bus are serialised by the
// mutex of the bus's first PF (`pci_sriov::dev`). The enable and disable
// writes hold the PF's configuration access blocked, so that user
// configuration accesses wait out the settle time.
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kobject.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_iov_rules.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

namespace {

using reg = pci_sriov_reg;

pci_vf_place virtfn_place(const struct pci_dev *dev, unsigned int id)
{
	return pci_vf_location(dev->devfn, dev->sriov->offset, dev->sriov->stride, id);
}

int virtfn_bus(const struct pci_dev *dev, unsigned int id)
{
	return dev->bus->number + static_cast<int>(virtfn_place(dev, id).bus_offset);
}

unsigned int virtfn_devfn(const struct pci_dev *dev, unsigned int id) { return virtfn_place(dev, id).devfn; }

void pci_iov_set_numvfs(struct pci_dev *dev, int nr_virtfn)
{
	struct pci_sriov *iov = dev->sriov;
	pci_write_config_word(dev, iov->pos + reg::num_vfs, static_cast<u16>(nr_virtfn));
}

// Writes the control register with user configuration access held off,
// then waits for the VFs to settle.
void write_ctrl_and_settle(struct pci_dev *dev, unsigned int settle_ms)
{
	struct pci_sriov *iov = dev->sriov;
	PciCfgAccessBlock block(dev);
	pci_write_config_word(dev, iov->pos + reg::control, iov->ctrl);
	msleep(settle_ms);
}

// The bus a VF with that bus number sits on: the PF's own, one already
// known, or a new child of the PF's bus covering exactly that number.
struct pci_bus *virtfn_add_bus(struct pci_bus *bus, int busnr)
{
	if (bus->number == busnr)
		return bus;
	if (struct pci_bus *child = pci_find_bus(pci_domain_nr(bus), busnr))
		return child;
	struct pci_bus *child = pci_add_new_bus(bus, nullptr, busnr);
	if (!child)
		return nullptr;
	pci_bus_insert_busn_res(child, busnr, busnr);
	return child;
}

// Removes an extra VF bus once its last VF is gone.
void virtfn_remove_bus(struct pci_bus *physbus, int busnr)
{
	if (physbus->number == busnr)
		return;
	struct pci_bus *child = pci_find_bus(pci_domain_nr(physbus), busnr);
	if (child && list_empty(&child->devices))
		pci_remove_bus(child);
}

// Stops and removes a VF and its bus if emptied, under the bus's VF lock.
void virtfn_stop_and_remove(struct pci_dev *dev, struct pci_dev *virtfn, int busnr)
{
	MutexGuard guard(dev->sriov->dev->sriov->lock);
	pci_stop_and_remove_bus_device(virtfn);
	virtfn_remove_bus(dev->bus, busnr);
}

int virtfn_add(struct pci_dev *dev, unsigned int id)
{
	struct pci_sriov *iov = dev->sriov;
	const int busnr = virtfn_bus(dev, id);
	struct pci_dev *virtfn;
	{
		MutexGuard guard(iov->dev->sriov->lock);
		struct pci_bus *bus = virtfn_add_bus(dev->bus, busnr);
		if (!bus)
			return -ENOMEM;
		virtfn = pci_alloc_dev(bus);
		if (!virtfn) {
			virtfn_remove_bus(dev->bus, busnr);
			return -ENOMEM;
		}
		virtfn->devfn = virtfn_devfn(dev, id);
		virtfn->vendor = dev->vendor;
		pci_read_config_word(dev, iov->pos + reg::vf_device, &virtfn->device);
		pci_setup_device(virtfn);
		virtfn->dev.parent = dev->dev.parent;
		virtfn->physfn = pci_dev_get(dev);
		virtfn->is_virtfn = 1;
		virtfn->multifunction = 0;
		for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
			struct resource *res = &dev->resource[PCI_IOV_RESOURCES + i];
			if (!res->parent)
				continue;
			struct resource *vres = &virtfn->resource[i];
			const resource_size_t size = resource_size(res) / iov->total_VFs;
			vres->name = dev_name(&virtfn->dev);
			vres->flags = res->flags;
			vres->start = res->start + size * id;
			vres->end = vres->start + size - 1;
			// The slices tile the PF's BAR: one cannot collide with another.
			request_resource(res, vres);
		}
		pci_device_add(virtfn, virtfn->bus);
	}
	pci_bus_add_device(virtfn);

	char name[24];
	snprintf(name, sizeof(name), "virtfn%u", id);
	int rc = sysfs_create_link(&dev->dev.kobj, &virtfn->dev.kobj, name);
	if (!rc) {
		rc = sysfs_create_link(&virtfn->dev.kobj, &dev->dev.kobj, "physfn");
		if (rc)
			sysfs_remove_link(&dev->dev.kobj, name);
	}
	if (rc) {
		// The VF holds the PF until it is released; the reference of
		// physfn is dropped here, as removal would.
		pci_dev_put(dev);
		virtfn_stop_and_remove(dev, virtfn, busnr);
		return rc;
	}
	kobject_uevent(&virtfn->dev.kobj, KOBJ_CHANGE);
	return 0;
}

void virtfn_remove(struct pci_dev *dev, unsigned int id)
{
	const int busnr = virtfn_bus(dev, id);
	struct pci_dev *virtfn = pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus), static_cast<unsigned int>(busnr),
							     virtfn_devfn(dev, id));
	if (!virtfn)
		return;
	char name[24];
	snprintf(name, sizeof(name), "virtfn%u", id);
	sysfs_remove_link(&dev->dev.kobj, name);
	// The VF's directory may be gone already (a "remove" write on it).
	if (virtfn->dev.kobj.sd)
		sysfs_remove_link(&virtfn->dev.kobj, "physfn");
	virtfn_stop_and_remove(dev, virtfn, busnr);
	pci_dev_put(virtfn);
	pci_dev_put(dev);
}

void remove_dep_link(struct pci_dev *dev)
{
	if (dev->sriov->link != dev->devfn)
		sysfs_remove_link(&dev->dev.kobj, "dep_link");
}

int sriov_enable(struct pci_dev *dev, int nr_virtfn)
{
	struct pci_sriov *iov = dev->sriov;
	if (!nr_virtfn)
		return 0;
	if (iov->num_VFs)
		return -EINVAL;

	u16 initial = 0;
	pci_read_config_word(dev, iov->pos + reg::initial_vfs, &initial);
	if (const int error = pci_sriov_enable_check(nr_virtfn, iov->total_VFs, initial,
						     (iov->cap & PCI_SRIOV_CAP_VF_MIGRATION) != 0))
		return error;

	// Offset and stride as the capability gives them before the count is
	// written: they are what places the VFs.
	u16 offset = 0, stride = 0;
	pci_read_config_word(dev, iov->pos + reg::vf_offset, &offset);
	pci_read_config_word(dev, iov->pos + reg::vf_stride, &stride);
	if (!pci_vf_offsets_valid(offset, stride, static_cast<unsigned int>(nr_virtfn)))
		return -EIO;

	int nres = 0;
	unsigned int bars = 0;
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
		const struct resource *res = &dev->resource[PCI_IOV_RESOURCES + i];
		if (res->parent) {
			bars |= 1u << (PCI_IOV_RESOURCES + i);
			nres++;
		}
	}
	if (nres != iov->nres) {
		dev_err(&dev->dev, "not enough MMIO resources for SR-IOV\n");
		return -ENOMEM;
	}
	iov->offset = offset;
	iov->stride = stride;

	if (static_cast<resource_size_t>(virtfn_bus(dev, static_cast<unsigned int>(nr_virtfn - 1))) >
	    dev->bus->busn_res.end) {
		dev_err(&dev->dev, "SR-IOV: bus number out of range\n");
		return -ENOMEM;
	}

	if (pci_enable_resources(dev, static_cast<int>(bars))) {
		dev_err(&dev->dev, "SR-IOV: IOV BARS not allocated\n");
		return -ENOMEM;
	}

	if (iov->link != dev->devfn) {
		struct pci_dev *pdev = pci_get_slot(dev->bus, iov->link);
		if (!pdev)
			return -ENODEV;
		const bool physfn = pdev->is_physfn;
		const int rc = physfn ? sysfs_create_link(&dev->dev.kobj, &pdev->dev.kobj, "dep_link") : -ENOSYS;
		pci_dev_put(pdev);
		if (rc)
			return rc;
	}

	pci_iov_set_numvfs(dev, nr_virtfn);
	iov->ctrl |= PCI_SRIOV_CTRL_VF_ENABLE | PCI_SRIOV_CTRL_VF_MEMORY;
	write_ctrl_and_settle(dev, 100);

	iov->initial_VFs = initial;
	const unsigned int to_add = static_cast<unsigned int>(nr_virtfn < initial ? nr_virtfn : initial);
	for (unsigned int i = 0; i < to_add; i++) {
		if (const int rc = virtfn_add(dev, i)) {
			for (unsigned int j = i; j-- > 0;)
				virtfn_remove(dev, j);
			iov->ctrl &= static_cast<u16>(~(PCI_SRIOV_CTRL_VF_ENABLE | PCI_SRIOV_CTRL_VF_MEMORY));
			{
				PciCfgAccessBlock block(dev);
				pci_write_config_word(dev, iov->pos + reg::control, iov->ctrl);
				pci_iov_set_numvfs(dev, 0);
			}
			msleep(1000);
			remove_dep_link(dev);
			return rc;
		}
	}
	kobject_uevent(&dev->dev.kobj, KOBJ_CHANGE);
	iov->num_VFs = static_cast<u16>(nr_virtfn);
	return 0;
}

void sriov_disable(struct pci_dev *dev)
{
	struct pci_sriov *iov = dev->sriov;
	if (!iov->num_VFs)
		return;
	for (unsigned int i = 0; i < iov->num_VFs; i++)
		virtfn_remove(dev, i);
	iov->ctrl &= static_cast<u16>(~(PCI_SRIOV_CTRL_VF_ENABLE | PCI_SRIOV_CTRL_VF_MEMORY));
	write_ctrl_and_settle(dev, 1000);
	remove_dep_link(dev);
	iov->num_VFs = 0;
	pci_iov_set_numvfs(dev, 0);
}

void clear_vf_resources(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++)
		dev->resource[PCI_IOV_RESOURCES + i].flags = 0;
}

int sriov_init(struct pci_dev *dev, int pos)
{
	const int type = pcie_port_type(dev);
	if (type != PCI_EXP_TYPE_ENDPOINT && type != PCI_EXP_TYPE_RC_END)
		return -ENODEV;

	u16 ctrl = 0;
	pci_read_config_word(dev, pos + reg::control, &ctrl);
	if (ctrl & PCI_SRIOV_CTRL_VF_ENABLE) {
		// Left enabled by firmware or a previous kernel: start clean.
		pci_write_config_word(dev, pos + reg::control, 0);
		msleep(1000);
	}

	u16 total = 0;
	pci_read_config_word(dev, pos + reg::total_vfs, &total);
	if (!total)
		return 0;

	// The first PF of a bus serialises the VFs of all of them; only it
	// may claim the ARI hierarchy.
	struct pci_dev *first_pf = nullptr;
	{
		struct pci_dev *pdev;
		list_for_each_entry(pdev, &dev->bus->devices, bus_list) {
			if (pdev->is_physfn) {
				first_pf = pdev;
				break;
			}
		}
	}
	ctrl = 0;
	if (!first_pf && dev->bus->self && dev->bus->self->ari_enabled)
		ctrl |= PCI_SRIOV_CTRL_ARI;
	pci_write_config_word(dev, pos + reg::control, ctrl);
	pci_write_config_word(dev, pos + reg::num_vfs, 0);

	u16 offset = 0, stride = 0;
	pci_read_config_word(dev, pos + reg::vf_offset, &offset);
	pci_read_config_word(dev, pos + reg::vf_stride, &stride);
	if (!pci_vf_offsets_valid(offset, stride, total))
		return -EIO;

	u32 pgsz = 0;
	pci_read_config_dword(dev, pos + reg::supported_page_sizes, &pgsz);
	pgsz = pci_sriov_page_size(pgsz);
	if (!pgsz)
		return -EIO;
	pci_write_config_dword(dev, pos + reg::system_page_size, pgsz);

	int nres = 0;
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
		struct resource *res = &dev->resource[PCI_IOV_RESOURCES + i];
		const int bar = i;
		i += __pci_read_base(dev, pci_bar_unknown, res, pos + reg::bar + 4 * bar);
		if (!res->flags)
			continue;
		const resource_size_t size = resource_size(res);
		if (size & (4096 - 1)) {
			clear_vf_resources(dev);
			return -EIO;
		}
		res->end = res->start + size * total - 1;
		nres++;
	}

	auto *iov = static_cast<struct pci_sriov *>(kzalloc(sizeof(struct pci_sriov), GFP_KERNEL));
	if (!iov) {
		clear_vf_resources(dev);
		return -ENOMEM;
	}
	iov->pos = pos;
	iov->nres = nres;
	iov->ctrl = ctrl;
	iov->total_VFs = total;
	iov->offset = offset;
	iov->stride = stride;
	iov->pgsz = pgsz;
	iov->self = dev;
	pci_read_config_dword(dev, pos + reg::capabilities, &iov->cap);
	pci_read_config_byte(dev, pos + reg::function_link, &iov->link);
	// An integrated endpoint names only the function it depends on.
	if (type == PCI_EXP_TYPE_RC_END)
		iov->link = static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->devfn), iov->link));
	mutex_init(&iov->lock);
	iov->dev = first_pf ? pci_dev_get(first_pf) : dev;
	dev->sriov = iov;
	dev->is_physfn = 1;
	return 0;
}

} // namespace

extern "C" {

int pci_iov_init(struct pci_dev *dev)
{
	if (!dev->pcie_cap)
		return -ENODEV;
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_SRIOV);
	if (!pos)
		return -ENODEV;
	return sriov_init(dev, pos);
}

void pci_iov_release(struct pci_dev *dev)
{
	if (!dev->is_physfn)
		return;
	struct pci_sriov *iov = dev->sriov;
	WARN_ON(iov->num_VFs);
	if (iov->dev != dev)
		pci_dev_put(iov->dev);
	kfree(iov);
	dev->sriov = nullptr;
	dev->is_physfn = 0;
}

int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn)
{
	might_sleep();
	if (!dev->is_physfn)
		return -ENOSYS;
	return sriov_enable(dev, nr_virtfn);
}
EXPORT_SYMBOL_GPL(pci_enable_sriov);

void pci_disable_sriov(struct pci_dev *dev)
{
	might_sleep();
	if (!dev->is_physfn)
		return;
	sriov_disable(dev);
}
EXPORT_SYMBOL_GPL(pci_disable_sriov);

int pci_num_vf(struct pci_dev *dev)
{
	if (!dev->is_physfn)
		return 0;
	return dev->sriov->num_VFs;
}
EXPORT_SYMBOL_GPL(pci_num_vf);

int pci_vfs_assigned(struct pci_dev *dev)
{
	if (!dev->is_physfn)
		return 0;
	u16 dev_id = 0;
	pci_read_config_word(dev, dev->sriov->pos + reg::vf_device, &dev_id);
	int assigned = 0;
	struct pci_dev *vfdev = nullptr;
	while ((vfdev = pci_get_device(dev->vendor, dev_id, vfdev)) != nullptr)
		if (vfdev->is_virtfn && vfdev->physfn == dev && (vfdev->dev_flags & PCI_DEV_FLAGS_ASSIGNED))
			assigned++;
	return assigned;
}
EXPORT_SYMBOL_GPL(pci_vfs_assigned);

int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs)
{
	if (!dev->is_physfn)
		return -ENOSYS;
	if (numvfs > dev->sriov->total_VFs)
		return -EINVAL;
	// Shouldn't change while VFs are enabled.
	if (dev->sriov->ctrl & PCI_SRIOV_CTRL_VF_ENABLE)
		return -EBUSY;
	dev->sriov->driver_max_VFs = numvfs;
	return 0;
}
EXPORT_SYMBOL_GPL(pci_sriov_set_totalvfs);

int pci_sriov_get_totalvfs(struct pci_dev *dev)
{
	if (!dev->is_physfn)
		return 0;
	return dev->sriov->driver_max_VFs ? dev->sriov->driver_max_VFs : dev->sriov->total_VFs;
}
EXPORT_SYMBOL_GPL(pci_sriov_get_totalvfs);

int pci_iov_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type)
{
	if (resno < PCI_IOV_RESOURCES || resno > PCI_IOV_RESOURCE_END || !dev->is_physfn)
		return 0;
	*type = pci_bar_unknown;
	return dev->sriov->pos + reg::bar + 4 * (resno - PCI_IOV_RESOURCES);
}

resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno)
{
	enum pci_bar_type type;
	const int where = pci_iov_resource_bar(dev, resno, &type);
	if (!where)
		return 0;
	struct resource tmp = {};
	__pci_read_base(dev, type, &tmp, where);
	return resource_alignment(&tmp);
}

int pci_iov_bus_range(struct pci_bus *bus)
{
	int max = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->is_physfn)
			continue;
		const int busnr = virtfn_bus(dev, dev->sriov->total_VFs - 1u);
		if (busnr > max)
			max = busnr;
	}
	return max ? max - bus->number : 0;
}

void pci_restore_iov_state(struct pci_dev *dev)
{
	if (!dev->is_physfn)
		return;
	struct pci_sriov *iov = dev->sriov;
	u16 ctrl = 0;
	pci_read_config_word(dev, iov->pos + reg::control, &ctrl);
	if (ctrl & PCI_SRIOV_CTRL_VF_ENABLE)
		return;
	for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
		pci_update_resource(dev, i);
	pci_write_config_dword(dev, iov->pos + reg::system_page_size, iov->pgsz);
	pci_iov_set_numvfs(dev, iov->num_VFs);
	pci_write_config_word(dev, iov->pos + reg::control, iov->ctrl);
	if (iov->ctrl & PCI_SRIOV_CTRL_VF_ENABLE)
		msleep(100);
}

} // extern "C"
