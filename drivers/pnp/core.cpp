// The PnP core: protocols and their numbers, the allocation, registration
// and removal of devices, their id chains and the "pnp" bus itself.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "base.h"

extern "C" {
// All of these lists, and every device's status, under pnp_lock.
LIST_HEAD(pnp_protocols);
LIST_HEAD(pnp_global);
LIST_HEAD(pnp_cards);
LIST_HEAD(pnp_card_drivers);
DEFINE_SPINLOCK(pnp_lock);
// Set by a protocol once it registered devices from the platform.
int pnp_platform_devices;
}

extern "C" void *pnp_alloc(long size)
{
	void *result = kzalloc(static_cast<size_t>(size), GFP_KERNEL);
	if (!result)
		pr_err("pnp: Out of Memory\n");
	return result;
}

namespace {

// The smallest number no registered protocol uses; under pnp_lock.
u8 pnp_free_protocol_number_locked()
{
	for (unsigned number = 0;; number++) {
		bool used = false;
		struct pnp_protocol *protocol;
		list_for_each_entry(protocol, &pnp_protocols, protocol_list)
			if (protocol->number == number) {
				used = true;
				break;
			}
		if (!used)
			return static_cast<u8>(number);
	}
}

} // namespace

extern "C" void pnp_free_ids(struct pnp_id *id)
{
	while (id) {
		struct pnp_id *next = id->next;
		kfree(id);
		id = next;
	}
}

namespace {

void pnp_release_device(struct device *dmdev)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	pnp_free_ids(dev->id);
	pnp_init_resources(dev);
	pnp_free_options(dev);
	kfree(dev);
}

} // namespace

extern "C" struct pnp_id *pnp_append_id(struct pnp_id **head, const char *id)
{
	auto *dev_id = static_cast<struct pnp_id *>(kzalloc(sizeof(struct pnp_id), GFP_KERNEL));
	if (!dev_id)
		return nullptr;
	pnp_rules::store_id(dev_id->id, id);
	struct pnp_id **ptr = head;
	while (*ptr)
		ptr = &(*ptr)->next;
	*ptr = dev_id;
	return dev_id;
}

namespace {

// The protocol record belongs to its back end, which keeps it past the
// last reference to its device.
void pnp_release_protocol_device(struct device *) {}

} // namespace

extern "C" int pnp_register_protocol(struct pnp_protocol *protocol)
{
	INIT_LIST_HEAD(&protocol->devices);
	INIT_LIST_HEAD(&protocol->cards);
	{
		SpinLockGuard guard(pnp_lock);
		protocol->number = pnp_free_protocol_number_locked();
		list_add_tail(&protocol->protocol_list, &pnp_protocols);
	}
	// A protocol that failed to register is on no list: its back end may
	// free the record at once.
	ScopeExit unlist([protocol] {
		SpinLockGuard guard(pnp_lock);
		list_del(&protocol->protocol_list);
	});
	if (!protocol->dev.release)
		protocol->dev.release = pnp_release_protocol_device;
	if (int error = dev_set_name(&protocol->dev, "pnp%d", protocol->number))
		return error;
	if (int error = device_register(&protocol->dev)) {
		// The reference device_register took stays until it is put,
		// even when the registration failed.
		put_device(&protocol->dev);
		return error;
	}
	unlist.release();
	return 0;
}
EXPORT_SYMBOL(pnp_register_protocol);

extern "C" void pnp_unregister_protocol(struct pnp_protocol *protocol)
{
	{
		SpinLockGuard guard(pnp_lock);
		list_del(&protocol->protocol_list);
	}
	device_unregister(&protocol->dev);
}
EXPORT_SYMBOL(pnp_unregister_protocol);

extern "C" struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id)
{
	if (!pnp_rules::id_text_usable(id))
		return nullptr;
	return pnp_append_id(&dev->id, id);
}

extern "C" struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid)
{
	auto *dev = static_cast<struct pnp_dev *>(kzalloc(sizeof(struct pnp_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->resources);
	INIT_LIST_HEAD(&dev->options);
	INIT_LIST_HEAD(&dev->global_list);
	INIT_LIST_HEAD(&dev->protocol_list);
	INIT_LIST_HEAD(&dev->card_list);
	INIT_LIST_HEAD(&dev->rdev_list);
	dev->protocol = protocol;
	dev->number = static_cast<unsigned int>(id);
	dev->dma_mask = 0x00ffffff;
	dev->dev.parent = &dev->protocol->dev;
	dev->dev.bus = &pnp_bus_type;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.coherent_dma_mask = dev->dma_mask;
	dev->dev.release = pnp_release_device;
	// Initialised here so that a device never added is dropped with
	// put_device like one that was.
	device_initialize(&dev->dev);
	dev_set_name(&dev->dev, "%02x:%02x", dev->protocol->number, dev->number);
	if (!pnp_add_id(dev, pnpid)) {
		put_device(&dev->dev);
		return nullptr;
	}
	return dev;
}

// Also the adding of a card's devices (drivers/pnp/card.cpp).
extern "C" int __pnp_add_device(struct pnp_dev *dev)
{
	pnp_fixup_device(dev);
	dev->status = PNP_STATUS_READY;
	{
		SpinLockGuard guard(pnp_lock);
		list_add_tail(&dev->global_list, &pnp_global);
		list_add_tail(&dev->protocol_list, &dev->protocol->devices);
	}
	if (dev->protocol->can_wakeup)
		dev->dev.power.can_wakeup = dev->protocol->can_wakeup(dev);
	if (int ret = device_add(&dev->dev)) {
		// Off the lists again, so nothing finds a device that is not
		// registered; the caller drops its reference.
		SpinLockGuard guard(pnp_lock);
		list_del_init(&dev->global_list);
		list_del_init(&dev->protocol_list);
		return ret;
	}
	return 0;
}

extern "C" int pnp_add_device(struct pnp_dev *dev)
{
	if (dev->card)
		return -EINVAL;
	if (int ret = __pnp_add_device(dev))
		return ret;
	char buf[128];
	int len = 0;
	buf[0] = '\0';
	for (struct pnp_id *id = dev->id; id; id = id->next)
		len += scnprintf(buf + len, sizeof(buf) - static_cast<size_t>(len), " %s", id->id);
	dev_dbg(&dev->dev, "%s device, IDs%s (%s)\n", dev->protocol->name, buf, dev->active ? "active" : "disabled");
	return 0;
}
EXPORT_SYMBOL(pnp_add_device);

extern "C" void pnp_remove_device(struct pnp_dev *dev)
{
	{
		SpinLockGuard guard(pnp_lock);
		list_del_init(&dev->global_list);
		list_del_init(&dev->protocol_list);
	}
	device_unregister(&dev->dev);
}
EXPORT_SYMBOL(pnp_remove_device);

namespace {

int __init pnp_init()
{
	return bus_register(&pnp_bus_type);
}

} // namespace

subsys_initcall(pnp_init);
