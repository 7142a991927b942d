// The VGA arbiter: which VGA-class PCI function decodes and owns the
// legacy VGA addresses (I/O ports 0x3B0-0x3DF, memory 0xA0000-0xBFFFF),
// the locks holders take on them, the moves of that ownership between
// functions, and the default (boot) VGA function.
//
// Every function here takes vga_lock itself; a null device stands for the
// default device.
#pragma once

#include <varno/list.h>
#include <varno/types.h>
#include <varno/vgaarb_resources.h>

struct pci_dev;

// One VGA-class PCI function. Every member is guarded by vga_lock.
struct vga_device {
	struct list_head list; // in vga_list, newest first
	struct pci_dev *pdev;
	unsigned int decodes; // resources it decodes
	unsigned int owns;    // resources routed to it now
	unsigned int locks;   // legacy resources locked now
	unsigned int io_lock_cnt;
	unsigned int mem_lock_cnt;
	unsigned int io_norm_cnt;
	unsigned int mem_norm_cnt;
	// Its legacy routing is switched at its bridges alone, its own
	// decoding left as it is.
	bool bridge_has_one_vga;
	// The client driver's callbacks, called with vga_lock held: neither
	// may sleep.
	void *cookie;
	void (*irq_set_state)(void *cookie, bool enable);
	unsigned int (*set_vga_decode)(void *cookie, bool single_vga);
};

extern "C" {
// A null device stands for the default device in the get, tryget, put,
// legacy decoding and client registration calls.

// The default device or null, and the move of the default (the reference
// passes from the old device to the new).
struct pci_dev *vga_default_device(void);
void vga_set_default_device(struct pci_dev *pdev);

// Acquires and locks rsrc for pdev, waiting while another device holds a
// lock on them: 0 (also with no default device to stand for null),
// -ENODEV for a device the arbiter does not know, -EINTR when an
// interruptible wait meets a signal.
int vga_get(struct pci_dev *pdev, unsigned int rsrc, int interruptible);
// The same without waiting: -EBUSY while another device holds a lock.
int vga_tryget(struct pci_dev *pdev, unsigned int rsrc);
// Drops the locks; the ownership stays until another device takes it.
void vga_put(struct pci_dev *pdev, unsigned int rsrc);

// The driver of pdev says which legacy resources it still decodes.
void vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes);
// Stores a client driver's cookie and callbacks: 0, or -ENODEV for a
// device the arbiter does not know.
int vga_client_register(struct pci_dev *pdev, void *cookie, void (*irq_set_state)(void *cookie, bool enable),
			unsigned int (*set_vga_decode)(void *cookie, bool single_vga));

// A VGA-class function joins the list, and leaves it: what the PCI bus
// notifications call; true when the list changed.
bool vga_arbiter_add_pci_device(struct pci_dev *pdev);
bool vga_arbiter_remove_device(struct pci_dev *pdev);
// Asks every client with a decode callback which resources its device
// decodes now; nothing before the first get.
void vga_arbiter_notify_clients(void);
}

static inline int vga_get_interruptible(struct pci_dev *pdev, unsigned int rsrc) { return vga_get(pdev, rsrc, 1); }
static inline int vga_get_uninterruptible(struct pci_dev *pdev, unsigned int rsrc) { return vga_get(pdev, rsrc, 0); }
