// AGP 3.5 isochronous set-up: the bandwidth, transactions per period and
// request queue slots of the bridge are shared among the display and
// multimedia devices behind it. Falls back to plain asynchronous queue
// depths when the devices ask for more than the bridge has.
#include "agp.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>

using namespace agp_rules;

namespace {

u32 read32(struct pci_dev *dev, int where)
{
	u32 v = 0;
	pci_read_config_dword(dev, where, &v);
	return v;
}

u16 read16(struct pci_dev *dev, int where)
{
	u16 v = 0;
	pci_read_config_word(dev, where, &v);
	return v;
}

// The devices collected for one set-up; freed with the list.
class DeviceList {
public:
	DeviceList() { INIT_LIST_HEAD(&head_); }
	~DeviceList()
	{
		struct agp_3_5_dev *d, *tmp;
		list_for_each_entry_safe(d, tmp, &head_, list) {
			list_del(&d->list);
			pci_dev_put(d->dev);
			kfree(d);
		}
	}
	DeviceList(const DeviceList &) = delete;
	DeviceList &operator=(const DeviceList &) = delete;

	struct list_head *head() { return &head_; }
	int count() const { return count_; }
	// Adds a device at the head; false when out of memory.
	bool add(struct pci_dev *dev, int capndx)
	{
		auto *d = static_cast<struct agp_3_5_dev *>(kzalloc(sizeof(struct agp_3_5_dev), GFP_KERNEL));
		if (!d)
			return false;
		d->dev = pci_dev_get(dev);
		d->capndx = static_cast<u8>(capndx);
		list_add(&d->list, &head_);
		count_++;
		return true;
	}

private:
	struct list_head head_;
	int count_ = 0;
};

// Every listed device must be an AGP 3.x device in AGP 3.0 mode.
int check_devices(struct agp_bridge_data *bridge, DeviceList &devs)
{
	struct device *bdev = &bridge->dev->dev;
	struct agp_3_5_dev *d;
	list_for_each_entry(d, devs.head(), list) {
		const char *name = dev_name(&d->dev->dev);
		const int cap = pci_find_capability(d->dev, PCI_CAP_ID_AGP);
		if (!cap) {
			dev_err(bdev, "woah!  Non-AGP device %s on secondary bus of AGP 3.5 bridge!\n", name);
			return -ENODEV;
		}
		if (header_major(read32(d->dev, cap + reg_header)) < 3) {
			dev_err(bdev,
				"woah!  AGP 2.0 device %s on secondary bus of AGP 3.5 bridge operating "
				"with AGP 3.0 electricals!\n",
				name);
			return -ENODEV;
		}
		if (!(read32(d->dev, cap + reg_status) & mode_3_0)) {
			dev_err(bdev,
				"woah!  AGP 3.x device %s not operating in AGP 3.x mode on secondary bus "
				"of AGP 3.5 bridge operating with AGP 3.0 electricals!\n",
				name);
			return -ENODEV;
		}
		d->capndx = static_cast<u8>(cap);
	}
	return 0;
}

// The isochronous allocation proper; 0 or the error the fall-back gets.
int isoch_set_up(struct agp_bridge_data *bridge, DeviceList &devs)
{
	struct device *bdev = &bridge->dev->dev;
	struct pci_dev *bridge_dev = bridge->dev;
	const int bcap = bridge->capndx;
	const int ndevs = devs.count();

	auto *master = static_cast<struct isoch_data *>(kcalloc(ndevs, sizeof(struct isoch_data), GFP_KERNEL));
	if (!master)
		return -ENOMEM;
	struct IsochArray {
		struct isoch_data *p;
		~IsochArray() { kfree(p); }
	} owner{master};

	int i = 0;
	struct agp_3_5_dev *d;
	list_for_each_entry(d, devs.head(), list) {
		const u32 status = read32(d->dev, d->capndx + reg_isoch_status);
		d->maxbw = isoch_maxbw(status);
		master[i] = {d->maxbw, isoch_n(status), isoch_y(status), 0, 0, d};
		i++;
	}
	sort_by_bandwidth(master, ndevs);
	// The list follows the new order.
	for (i = 0; i < ndevs; i++)
		list_move_tail(&master[i].dev->list, devs.head());

	const u32 target_isoch = read32(bridge_dev, bcap + reg_isoch_status);
	const u32 target_status = read32(bridge_dev, bcap + reg_status);

	u32 ymax = 0;
	if (isoch_payload(master, ndevs, target_isoch, &ymax) != isoch_error::none) {
		dev_err(bdev, "isochronous bandwidth required by AGP 3.0 devices exceeds that which is supported by "
			      "the AGP 3.0 bridge!\n");
		return -ENODEV;
	}

	// The payload size is the bridge's to know before it reports how many
	// transactions per period it can take.
	const u16 bcmd = read16(bridge_dev, bcap + reg_isoch_command);
	pci_write_config_word(bridge_dev, bcap + reg_isoch_command, static_cast<u16>(with_isoch_y(bcmd, ymax)));
	const u32 target_n = isoch_n(read32(bridge_dev, bcap + reg_isoch_status));

	switch (isoch_allocate(master, ndevs, target_n, queue_depth(target_status), ymax)) {
	case isoch_error::none:
		break;
	case isoch_error::transactions:
		dev_err(bdev, "number of isochronous transactions per period required by AGP 3.0 devices exceeds "
			      "that which is supported by the AGP 3.0 bridge!\n");
		return -ENODEV;
	case isoch_error::queue_slots:
		dev_err(bdev, "number of request queue slots required by the isochronous bandwidth requested by "
			      "AGP 3.0 devices exceeds the number provided by the AGP 3.0 bridge!\n");
		return -ENODEV;
	case isoch_error::bandwidth:
		return -ENODEV;
	}

	for (i = 0; i < ndevs; i++) {
		struct pci_dev *dev = master[i].dev->dev;
		const int cap = master[i].dev->capndx;
		const u32 cmd = read32(dev, cap + reg_command);
		pci_write_config_dword(dev, cap + reg_command, with_queue_depth(cmd, master[i].rq));
		const u16 icmd = read16(dev, cap + reg_isoch_command);
		pci_write_config_word(dev, cap + reg_isoch_command,
				      static_cast<u16>(with_isoch_n(with_isoch_y(icmd, master[i].y), master[i].n)));
	}
	return 0;
}

// Without isochronous transfers: the bridge's queue split evenly.
void plain_queue_depths(struct agp_bridge_data *bridge, DeviceList &devs)
{
	const u32 depth = queue_depth(read32(bridge->dev, bridge->capndx + reg_status));
	int i = 0;
	struct agp_3_5_dev *d;
	list_for_each_entry(d, devs.head(), list) {
		const u32 cmd = read32(d->dev, d->capndx + reg_command);
		pci_write_config_dword(d->dev, d->capndx + reg_command,
				       with_queue_depth(cmd, queue_share(depth, i, devs.count())));
		i++;
	}
}

} // namespace

extern "C" int agp_3_5_enable(struct agp_bridge_data *bridge)
{
	if (!(read32(bridge->dev, bridge->capndx + reg_status) & isoch_support))
		return -ENODEV;

	DeviceList devs;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		const unsigned int base_class = dev->class_ >> 16;
		if (base_class != 0x03 && base_class != 0x04)
			continue;
		const int cap = pci_find_capability(dev, PCI_CAP_ID_AGP);
		if (!cap)
			continue;
		if (!devs.add(dev, cap)) {
			pci_dev_put(dev);
			return -ENOMEM;
		}
	}
	if (const int err = check_devices(bridge, devs))
		return err;
	// The negotiation found a display device before coming here; with
	// none listed there is nothing to share out.
	if (devs.count() == 0)
		return -ENODEV;

	const int err = isoch_set_up(bridge, devs);
	if (!err)
		return 0;
	dev_info(&bridge->dev->dev, "something bad happened setting up isochronous xfers; falling back to "
				    "non-isochronous xfer mode\n");
	plain_queue_depths(bridge, devs);
	return err;
}
