// What the PnP layer's files share among themselves.
#pragma once

#include <varno/pnp.h>

extern "C" {
// Adds a device, one of a card's among them: quirks, the lists, the
// device model (drivers/pnp/core.cpp).
int __pnp_add_device(struct pnp_dev *dev);
// Frees an id chain.
void pnp_free_ids(struct pnp_id *id);
// Appends a stored copy of a seven-character id to the chain at head;
// null when it cannot be allocated.
struct pnp_id *pnp_append_id(struct pnp_id **head, const char *id);

// pnp_auto_config_dev, pnp_activate_dev and pnp_disable_dev for a caller
// that holds pnp_res_mutex across a check and the change it allows
// (drivers/pnp/manager.cpp).
int pnp_auto_config_dev_locked(struct pnp_dev *dev);
int pnp_activate_dev_locked(struct pnp_dev *dev);
int pnp_disable_dev_locked(struct pnp_dev *dev);
}
