// What the PME service does with one PME a root port recorded (private
// to the service and its tests).
#pragma once

#include <varno/types.h>

struct pci_dev;

extern "C" {
// Finds the device that sent the PME recorded with requester id `req_id`
// (bus number << 8 | devfn) at `port`, clears its PME status and asks for
// its run-time resume; conventional devices behind a bridge are searched
// for when the id stands for the bridge or the port. Sleeps.
void pme_handle_requester(struct pci_dev *port, u16 req_id);
}
