// Multi-function ISA cards: a card holds devices, and a card driver claims
// a card whose ids it knows and then the devices of it that it wants,
// binding each through the ordinary PnP driver embedded in it ("link").
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>

#include "base.h"

namespace {

// A card id entry that matches the card: its own id, and each listed
// device id matched by at least one device of the card.
const struct pnp_card_device_id *match_card(struct pnp_card_driver *drv, struct pnp_card *card)
{
	for (const struct pnp_card_device_id *drv_id = drv->id_table; drv_id && drv_id->id[0]; drv_id++) {
		if (!compare_pnp_id(card->id, drv_id->id))
			continue;
		bool all = true;
		for (unsigned int i = 0; i < PNP_MAX_DEVICES && drv_id->devs[i].id[0]; i++) {
			bool found = false;
			struct pnp_dev *dev;
			list_for_each_entry(dev, &card->devices, card_list)
				if (compare_pnp_id(dev->id, drv_id->devs[i].id)) {
					found = true;
					break;
				}
			if (!found) {
				all = false;
				break;
			}
		}
		if (all)
			return drv_id;
	}
	return nullptr;
}

// The link driver's remove while a card driver releases one device: only
// the device's link goes.
void card_remove(struct pnp_dev *dev)
{
	dev->card_link = nullptr;
}

// The link driver's remove on an ordinary unbind: the card driver lets go
// of the whole card once, and the card's other devices then only lose
// their link.
void card_remove_first(struct pnp_dev *dev)
{
	if (!dev->card || !dev->driver)
		return;
	struct pnp_card_driver *drv = to_pnp_card_driver(dev->driver);
	if (drv->remove)
		drv->remove(dev->card_link);
	drv->link.remove = card_remove;
	kfree(dev->card_link);
	card_remove(dev);
}

int card_suspend(struct pnp_dev *dev, pm_message_t state)
{
	struct pnp_card_link *link = dev->card_link;
	if (link->pm_state.event == state.event)
		return 0;
	link->pm_state = state;
	return link->driver->suspend(link, state);
}

int card_resume(struct pnp_dev *dev)
{
	struct pnp_card_link *link = dev->card_link;
	if (link->pm_state.event == PMEV_ON)
		return 0;
	link->pm_state = pm_message_t{PMEV_ON};
	link->driver->resume(link);
	return 0;
}

// Offers card to drv: 1 when it claimed it.
int card_probe(struct pnp_card *card, struct pnp_card_driver *drv)
{
	if (!drv->probe)
		return 0;
	const struct pnp_card_device_id *id = match_card(drv, card);
	if (!id)
		return 0;
	auto *clink = static_cast<struct pnp_card_link *>(pnp_alloc(sizeof(struct pnp_card_link)));
	if (!clink)
		return 0;
	clink->card = card;
	clink->driver = drv;
	clink->pm_state = pm_message_t{PMEV_ON};
	if (drv->probe(clink, id) >= 0)
		return 1;
	// Let go of what the failed probe claimed through this link.
	struct pnp_dev *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &card->devices, card_list)
		if (dev->card_link == clink)
			pnp_release_card_device(dev);
	kfree(clink);
	return 0;
}

void pnp_release_card(struct device *dmdev)
{
	struct pnp_card *card = to_pnp_card(dmdev);
	pnp_free_ids(card->id);
	kfree(card);
}

ssize_t pnp_show_card_name(struct device *dmdev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, 4096, "%s\n", to_pnp_card(dmdev)->name);
}

ssize_t pnp_show_card_ids(struct device *dmdev, struct device_attribute *, char *buf)
{
	size_t len = 0;
	for (struct pnp_id *pos = to_pnp_card(dmdev)->id; pos; pos = pos->next)
		len += static_cast<size_t>(scnprintf(buf + len, 4096 - len, "%s\n", pos->id));
	return static_cast<ssize_t>(len);
}

struct device_attribute dev_attr_name = {{"name", 0444}, pnp_show_card_name, nullptr};
struct device_attribute dev_attr_card_id = {{"card_id", 0444}, pnp_show_card_ids, nullptr};

int pnp_interface_attach_card(struct pnp_card *card)
{
	if (int rc = device_create_file(&card->dev, &dev_attr_name))
		return rc;
	if (int rc = device_create_file(&card->dev, &dev_attr_card_id)) {
		device_remove_file(&card->dev, &dev_attr_name);
		return rc;
	}
	return 0;
}

} // namespace

extern "C" struct pnp_id *pnp_add_card_id(struct pnp_card *card, const char *id)
{
	if (!pnp_rules::id_text_usable(id))
		return nullptr;
	return pnp_append_id(&card->id, id);
}

extern "C" struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid)
{
	auto *card = static_cast<struct pnp_card *>(kzalloc(sizeof(struct pnp_card), GFP_KERNEL));
	if (!card)
		return nullptr;
	INIT_LIST_HEAD(&card->devices);
	INIT_LIST_HEAD(&card->global_list);
	INIT_LIST_HEAD(&card->protocol_list);
	card->protocol = protocol;
	card->number = static_cast<u8>(id);
	card->dev.parent = &card->protocol->dev;
	card->dev.coherent_dma_mask = 0x00ffffff;
	card->dev.release = pnp_release_card;
	device_initialize(&card->dev);
	dev_set_name(&card->dev, "%02x:%02x", card->protocol->number, card->number);
	if (!pnp_add_card_id(card, pnpid)) {
		put_device(&card->dev);
		return nullptr;
	}
	return card;
}

extern "C" int pnp_add_card(struct pnp_card *card)
{
	if (int error = device_add(&card->dev)) {
		dev_err(&card->dev, "could not register (err=%d)\n", error);
		put_device(&card->dev);
		return error;
	}
	pnp_interface_attach_card(card);
	{
		SpinLockGuard guard(pnp_lock);
		list_add_tail(&card->global_list, &pnp_cards);
		list_add_tail(&card->protocol_list, &card->protocol->cards);
	}
	struct pnp_dev *dev;
	list_for_each_entry(dev, &card->devices, card_list)
		__pnp_add_device(dev);
	// The driver list is walked without pnp_lock, which no probe may run
	// under; drivers register and unregister only from process context
	// that does not race card addition.
	struct pnp_card_driver *drv, *tmp;
	list_for_each_entry_safe(drv, tmp, &pnp_card_drivers, global_list)
		card_probe(card, drv);
	return 0;
}
EXPORT_SYMBOL(pnp_add_card);

extern "C" void pnp_remove_card(struct pnp_card *card)
{
	// The devices go first: their sysfs directories live inside the
	// card's, which must not be removed from under them.
	{
		SpinLockGuard guard(pnp_lock);
		list_del_init(&card->global_list);
		list_del_init(&card->protocol_list);
	}
	struct pnp_dev *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &card->devices, card_list)
		pnp_remove_card_device(dev);
	device_unregister(&card->dev);
}
EXPORT_SYMBOL(pnp_remove_card);

extern "C" int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev)
{
	dev->dev.parent = &card->dev;
	dev->card_link = nullptr;
	dev_set_name(&dev->dev, "%02x:%02x.%02x", dev->protocol->number, card->number, dev->number);
	SpinLockGuard guard(pnp_lock);
	dev->card = card;
	list_add_tail(&dev->card_list, &card->devices);
	return 0;
}
EXPORT_SYMBOL(pnp_add_card_device);

extern "C" void pnp_remove_card_device(struct pnp_dev *dev)
{
	{
		SpinLockGuard guard(pnp_lock);
		dev->card = nullptr;
		list_del_init(&dev->card_list);
	}
	pnp_remove_device(dev);
}
EXPORT_SYMBOL(pnp_remove_card_device);

extern "C" struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id,
						   struct pnp_dev *from)
{
	if (!clink || !id)
		return nullptr;
	struct pnp_card *card = clink->card;
	struct pnp_card_driver *drv = clink->driver;
	struct list_head *pos;
	if (!from) {
		pos = card->devices.next;
	} else {
		if (from->card != card)
			return nullptr;
		pos = from->card_list.next;
	}
	struct pnp_dev *found = nullptr;
	for (; pos != &card->devices; pos = pos->next) {
		struct pnp_dev *dev = list_entry(pos, struct pnp_dev, card_list);
		if (!dev->card_link && compare_pnp_id(dev->id, id)) {
			found = dev;
			break;
		}
	}
	if (!found)
		return nullptr;
	found->card_link = clink;
	found->dev.driver = &drv->link.driver;
	ScopeExit unclaim([found] {
		found->dev.driver = nullptr;
		found->card_link = nullptr;
	});
	if (pnp_bus_type.probe(&found->dev))
		return nullptr;
	if (device_bind_driver(&found->dev)) {
		// The bus probe attached the device, may have activated it and
		// set its driver: it goes back unbound, ready and disabled.
		found->driver = nullptr;
		pnp_device_detach(found);
		return nullptr;
	}
	unclaim.release();
	return found;
}
EXPORT_SYMBOL(pnp_request_card_device);

extern "C" void pnp_release_card_device(struct pnp_dev *dev)
{
	struct pnp_driver *drv = dev->driver;
	if (!drv)
		return;
	drv->remove = card_remove;
	device_release_driver(&dev->dev);
	drv->remove = card_remove_first;
}
EXPORT_SYMBOL(pnp_release_card_device);

extern "C" int pnp_register_card_driver(struct pnp_card_driver *drv)
{
	drv->link.name = drv->name;
	drv->link.id_table = nullptr;
	drv->link.flags = drv->flags;
	drv->link.probe = nullptr;
	drv->link.remove = card_remove_first;
	drv->link.suspend = drv->suspend ? card_suspend : nullptr;
	drv->link.resume = drv->resume ? card_resume : nullptr;
	if (int error = pnp_register_driver(&drv->link); error < 0)
		return error;
	{
		SpinLockGuard guard(pnp_lock);
		list_add_tail(&drv->global_list, &pnp_card_drivers);
	}
	struct pnp_card *card, *tmp;
	list_for_each_entry_safe(card, tmp, &pnp_cards, global_list)
		card_probe(card, drv);
	return 0;
}
EXPORT_SYMBOL(pnp_register_card_driver);

extern "C" void pnp_unregister_card_driver(struct pnp_card_driver *drv)
{
	{
		SpinLockGuard guard(pnp_lock);
		list_del(&drv->global_list);
	}
	pnp_unregister_driver(&drv->link);
}
EXPORT_SYMBOL(pnp_unregister_card_driver);
