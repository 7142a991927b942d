// The 8250 PCI driver's records and the calls other card drivers use to
// give it the serial ports of their cards.
#pragma once

#include <varno/8250_pci_rules.h>
#include <varno/iomap.h>
#include <varno/types.h>

struct pci_dev;
struct uart_8250_port;
struct serial_private;

// A card family's hooks, chosen by its ids (PCI_ANY matches every value).
// probe: 0, or an errno that refuses the card. init: an errno, 0 for the
// board's port count, or the port count. setup: 0 to register the port,
// positive to end the port loop without error, an errno. exit undoes init.
struct pci_serial_quirk {
	u32 vendor, device, subvendor, subdevice;
	int (*probe)(struct pci_dev *dev);
	int (*init)(struct pci_dev *dev);
	int (*setup)(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
		     int idx);
	void (*exit)(struct pci_dev *dev);
};

// One bound card.
struct serial_private {
	struct pci_dev *dev;
	unsigned int nr;			 // ports registered
	void __iomem *remapped_bar[6];		 // mapped on first use, unmapped at removal
	const struct pci_serial_quirk *quirk;
	int line[1]; // one per port (allocated to the card's count): the line, or the errno of its registration
};

extern "C" {
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board);
void pciserial_remove_ports(struct serial_private *priv);
void pciserial_suspend_ports(struct serial_private *priv);
void pciserial_resume_ports(struct serial_private *priv);
}
