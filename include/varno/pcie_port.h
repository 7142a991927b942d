// PCIe port services: the devices a root or switch port carries on the
// "pci_express" bus, one per service (PME, AER, hot-plug, VC), and the
// service drivers that bind to them by service and port type.
#pragma once

#include <varno/device.h>
#include <varno/pci.h>
#include <varno/types.h>

// Service bits, also the order of a port's per-service vector table.
inline constexpr u32 PCIE_PORT_SERVICE_PME_SHIFT = 0;
inline constexpr u32 PCIE_PORT_SERVICE_PME = 1u << PCIE_PORT_SERVICE_PME_SHIFT;
inline constexpr u32 PCIE_PORT_SERVICE_AER_SHIFT = 1;
inline constexpr u32 PCIE_PORT_SERVICE_AER = 1u << PCIE_PORT_SERVICE_AER_SHIFT;
inline constexpr u32 PCIE_PORT_SERVICE_HP_SHIFT = 2;
inline constexpr u32 PCIE_PORT_SERVICE_HP = 1u << PCIE_PORT_SERVICE_HP_SHIFT;
inline constexpr u32 PCIE_PORT_SERVICE_VC_SHIFT = 3;
inline constexpr u32 PCIE_PORT_SERVICE_VC = 1u << PCIE_PORT_SERVICE_VC_SHIFT;
inline constexpr int PCIE_PORT_DEVICE_MAXSERVICES = 4;
// A service driver's port type that matches every port.
inline constexpr int PCIE_ANY_PORT = -1;

// One service of one port; its device is a child of the port on the
// port bus, freed when its last reference goes.
struct pcie_device {
	int irq;	      // the service's interrupt, -1 if none
	struct pci_dev *port; // the port carrying the service
	u32 service;	      // one service bit
	void *priv_data;      // the service driver's
	struct device device;
};

static inline struct pcie_device *to_pcie_device(struct device *d) { return container_of(d, struct pcie_device, device); }
static inline void set_service_data(struct pcie_device *dev, void *data) { dev->priv_data = data; }
static inline void *get_service_data(struct pcie_device *dev) { return dev->priv_data; }

struct pcie_port_service_driver {
	const char *name;
	int (*probe)(struct pcie_device *dev);
	void (*remove)(struct pcie_device *dev);
	int (*suspend)(struct pcie_device *dev);
	int (*resume)(struct pcie_device *dev);
	// Applied to the port during error recovery.
	const struct pci_error_handlers *err_handler;
	// Resets the link below a port (used by AER for fatal errors).
	pci_ers_result_t (*reset_link)(struct pci_dev *dev);
	int port_type; // the PCIe port type served, or PCIE_ANY_PORT
	u32 service;   // the service bit served
	struct device_driver driver;
};

static inline struct pcie_port_service_driver *to_service_driver(struct device_driver *d)
{
	return container_of(d, struct pcie_port_service_driver, driver);
}

extern "C" {
// "pcie_ports=": compat disables the services (ports are still bound and
// enabled), native takes them whatever the firmware granted, auto asks
// the firmware (the default).
extern bool pcie_ports_disabled;
extern bool pcie_ports_auto;
// "pcie_hp=nomsi": a hot-plug capable port uses its INTx interrupt.
extern bool pciehp_msi_disabled;
// "pcie_pme=nomsi" or a listed system: a root port with PME uses INTx.
extern bool pcie_pme_msi_disabled;

extern struct bus_type pcie_port_bus_type;

int pcie_port_service_register(struct pcie_port_service_driver *new_service);
void pcie_port_service_unregister(struct pcie_port_service_driver *service);
int pcie_port_bus_register(void);
void pcie_port_bus_unregister(void);

// The services of a port: created, removed, and told of system sleep.
int pcie_port_device_register(struct pci_dev *dev);
void pcie_port_device_remove(struct pci_dev *dev);
int pcie_port_device_suspend(struct device *dev);
int pcie_port_device_resume(struct device *dev);
// The services the firmware lets the system run on this port, out of
// `*srv_mask`: 0 with the mask reduced, or an error (no services then).
int pcie_port_acpi_setup(struct pci_dev *port, int *srv_mask);
// Clears the PME status bit of a root port's root status register.
void pcie_clear_root_pme_status(struct pci_dev *dev);
// Sets or clears the root port's PME interrupt enable.
void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable);

// The port driver's error handlers, forwarded to its service drivers.
pci_ers_result_t pcie_portdrv_error_detected(struct pci_dev *dev, pci_channel_state_t error);
pci_ers_result_t pcie_portdrv_mmio_enabled(struct pci_dev *dev);
pci_ers_result_t pcie_portdrv_slot_reset(struct pci_dev *dev);
void pcie_portdrv_err_resume(struct pci_dev *dev);
}
