// The Plug and Play bus "pnp": legacy and firmware-described motherboard
// devices named by EISA-style ids ("PNP0501"), enumerated by protocols
// (back ends that read, set and disable a device's resources), with their
// current resources, their possible configurations (options), the driver
// binding and the resource manager that configures them.
//
// Locking: pnp_lock (a spin lock) guards the global lists, each protocol's
// and card's lists and every device's status; it is never held across a
// callback, a registration or resource work. pnp_res_mutex serialises
// automatic assignment, the cleaning of a resource list, the changes the
// sysfs "resources" commands make and their readers, and the attaching of
// a device; it is taken before pnp_lock.
#pragma once

#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/pnp_rules.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

inline constexpr unsigned PNP_NAME_LEN = 50;
inline constexpr unsigned PNP_ID_LEN = 8;
inline constexpr unsigned PNP_MAX_DEVICES = 8;

// Device status.
inline constexpr int PNP_STATUS_READY = 0;
inline constexpr int PNP_STATUS_ATTACHED = 1;

// Device capabilities.
inline constexpr int PNP_CAP_READ = 0x01;
inline constexpr int PNP_CAP_WRITE = 0x02;
inline constexpr int PNP_CAP_DISABLE = 0x04;
inline constexpr int PNP_CAP_CONFIGURABLE = 0x08;
inline constexpr int PNP_CAP_REMOVABLE = 0x10;
inline constexpr int PNP_CAP_CONSOLE = 0x20;

// Driver flags: leave the resources as they are; the value that also
// disables an active device before probing.
inline constexpr unsigned PNP_DRIVER_KEEP_RESOURCES = 0x1;
inline constexpr unsigned PNP_DRIVER_DISABLE_FIRST = 0x3;

// Resource flag bits of the PnP layer beyond those of <varno/ioport.h>.
enum : unsigned long {
	RESF_RANGELENGTH = 0x10000,
	RESF_SHADOWABLE = 0x20000,
	RESF_AUTO = 0x40000000,
};
static_assert(RESF_IO == pnp_rules::KIND_IO && RESF_MEM == pnp_rules::KIND_MEM && RESF_IRQ == pnp_rules::KIND_IRQ &&
	      RESF_DMA == pnp_rules::KIND_DMA && RESF_BUS == pnp_rules::KIND_BUS && RESF_TYPE_MASK == pnp_rules::KIND_MASK);

// Option rule bits.
inline constexpr u8 PNP_PORT_16BIT = 0x01;
inline constexpr u8 PNP_PORT_FIXED = 0x02;
inline constexpr u8 PNP_MEM_WRITEABLE = 0x01;
inline constexpr u8 PNP_MEM_CACHEABLE = 0x02;
inline constexpr u8 PNP_MEM_RANGELENGTH = 0x04;
inline constexpr u8 PNP_MEM_TYPE_MASK = 0x18;
inline constexpr u8 PNP_MEM_SHADOWABLE = 0x20;
inline constexpr u8 PNP_MEM_EXPANSIONROM = 0x40;
inline constexpr u8 PNP_IRQ_HIGHEDGE = 0x01;
inline constexpr u8 PNP_IRQ_LOWEDGE = 0x02;
inline constexpr u8 PNP_IRQ_HIGHLEVEL = 0x04;
inline constexpr u8 PNP_IRQ_LOWLEVEL = 0x08;
inline constexpr u8 PNP_IRQ_SHAREABLE = 0x10;
inline constexpr u8 PNP_IRQ_OPTIONAL = 0x20;
inline constexpr u8 PNP_DMA_TYPE_MASK = 0x03;
inline constexpr u8 PNP_DMA_MASTER = 0x04;
inline constexpr u8 PNP_DMA_BYTE = 0x08;
inline constexpr u8 PNP_DMA_WORD = 0x10;
inline constexpr u8 PNP_DMA_SPEED_MASK = 0xc0;

struct pnp_id {
	char id[PNP_ID_LEN];
	struct pnp_id *next;
};

struct pnp_dev;
struct pnp_card;
struct pnp_card_link;

struct pnp_protocol {
	struct list_head protocol_list; // in pnp_protocols, under pnp_lock
	const char *name;
	int (*get)(struct pnp_dev *dev);
	int (*set)(struct pnp_dev *dev);
	int (*disable)(struct pnp_dev *dev);
	bool (*can_wakeup)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	u8 number;
	struct device dev;	 // "pnp%d", parent of its devices
	struct list_head cards;	 // under pnp_lock
	struct list_head devices; // under pnp_lock
};

struct pnp_driver;

struct pnp_dev {
	struct device dev;
	u64 dma_mask;
	unsigned int number;
	int status; // PNP_STATUS_READY or PNP_STATUS_ATTACHED, under pnp_lock
	struct list_head global_list;	// under pnp_lock
	struct list_head protocol_list; // under pnp_lock
	struct list_head card_list;	// under pnp_lock
	struct list_head rdev_list;
	struct pnp_protocol *protocol;
	struct pnp_card *card;
	struct pnp_driver *driver;
	struct pnp_card_link *card_link;
	struct pnp_id *id;
	int active;
	int capabilities;
	unsigned int num_dependent_sets;
	struct list_head resources; // of pnp_resource
	struct list_head options;   // of pnp_option, in registration order
	char name[PNP_NAME_LEN];
	int flags;
	void *procent;
	void *data; // the protocol's
};

static inline struct pnp_dev *to_pnp_dev(struct device *dev) { return container_of(dev, struct pnp_dev, dev); }

struct pnp_card {
	struct device dev;
	u8 number;
	struct list_head global_list;	// in pnp_cards, under pnp_lock
	struct list_head protocol_list; // under pnp_lock
	struct list_head devices;	// under pnp_lock
	struct pnp_protocol *protocol;
	struct pnp_id *id;
	char name[PNP_NAME_LEN];
	u8 pnpver;
	u8 productver;
	unsigned int serial;
	u8 checksum;
	void *procdir;
};

struct pnp_device_id {
	char id[PNP_ID_LEN];
	unsigned long driver_data;
};

struct pnp_card_device_id {
	char id[PNP_ID_LEN];
	unsigned long driver_data;
	struct {
		char id[PNP_ID_LEN];
	} devs[PNP_MAX_DEVICES];
};

struct pnp_driver {
	const char *name;
	const struct pnp_device_id *id_table; // ends at an empty id
	unsigned int flags;
	int (*probe)(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
	void (*remove)(struct pnp_dev *dev);
	void (*shutdown)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	struct device_driver driver;
};

static inline struct pnp_driver *to_pnp_driver(struct device_driver *drv)
{
	return container_of(drv, struct pnp_driver, driver);
}

struct pnp_card_driver {
	struct list_head global_list; // in pnp_card_drivers, under pnp_lock
	const char *name;
	const struct pnp_card_device_id *id_table; // ends at an empty card id
	unsigned int flags;
	int (*probe)(struct pnp_card_link *card, const struct pnp_card_device_id *card_id);
	void (*remove)(struct pnp_card_link *card);
	int (*suspend)(struct pnp_card_link *card, pm_message_t state);
	int (*resume)(struct pnp_card_link *card);
	struct pnp_driver link;
};

static inline struct pnp_card_driver *to_pnp_card_driver(struct pnp_driver *drv)
{
	return container_of(drv, struct pnp_card_driver, link);
}

static inline struct pnp_card *to_pnp_card(struct device *dev) { return container_of(dev, struct pnp_card, dev); }

struct pnp_card_link {
	struct pnp_card *card;
	struct pnp_card_driver *driver;
	void *driver_data;
	pm_message_t pm_state;
};

// ---------------------------------------------------------------------
// Resources and options.

struct pnp_resource {
	struct list_head list; // in the device's resources
	struct resource res;
};

struct pnp_irq_mask_t {
	unsigned long bits[4]; // IRQs 0-255
};

struct pnp_port {
	resource_size_t min, max, align, size;
	u8 flags;
};

struct pnp_mem {
	resource_size_t min, max, align, size;
	u8 flags;
};

struct pnp_irq {
	pnp_irq_mask_t map;
	u8 flags;
};

struct pnp_dma {
	u8 map; // channels 0-7
	u8 flags;
};

struct pnp_option {
	struct list_head list; // in the device's options
	unsigned int flags;    // pnp_rules: dependent, set, priority
	unsigned long type;    // RESF_IO, RESF_MEM, RESF_IRQ or RESF_DMA
	union {
		struct pnp_port port;
		struct pnp_mem mem;
		struct pnp_irq irq;
		struct pnp_dma dma;
	} u;
};

static inline bool pnp_irq_mask_test(const pnp_irq_mask_t &map, unsigned irq)
{
	return irq < 256 && (map.bits[irq / 64] & (1UL << (irq % 64)));
}
static inline void pnp_irq_mask_set(pnp_irq_mask_t &map, unsigned irq)
{
	if (irq < 256)
		map.bits[irq / 64] |= 1UL << (irq % 64);
}

extern "C" {
extern struct bus_type pnp_bus_type;
extern struct list_head pnp_protocols;
extern struct list_head pnp_global;
extern struct list_head pnp_cards;
extern struct list_head pnp_card_drivers;
extern spinlock_t pnp_lock;
extern struct mutex pnp_res_mutex;
extern int pnp_platform_devices;
extern const struct attribute_group *pnp_dev_groups[];

// Core (drivers/pnp/core.cpp).
int pnp_register_protocol(struct pnp_protocol *protocol);
void pnp_unregister_protocol(struct pnp_protocol *protocol);
struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid);
struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id);
int pnp_add_device(struct pnp_dev *dev);
void pnp_remove_device(struct pnp_dev *dev);
void *pnp_alloc(long size);

// Cards (drivers/pnp/card.cpp).
struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid);
struct pnp_id *pnp_add_card_id(struct pnp_card *card, const char *id);
int pnp_add_card(struct pnp_card *card);
void pnp_remove_card(struct pnp_card *card);
int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev);
void pnp_remove_card_device(struct pnp_dev *dev);
int pnp_register_card_driver(struct pnp_card_driver *drv);
void pnp_unregister_card_driver(struct pnp_card_driver *drv);
struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id, struct pnp_dev *from);
void pnp_release_card_device(struct pnp_dev *dev);

// Drivers (drivers/pnp/driver.cpp).
int compare_pnp_id(struct pnp_id *pos, const char *id);
int pnp_register_driver(struct pnp_driver *drv);
void pnp_unregister_driver(struct pnp_driver *drv);
int pnp_device_attach(struct pnp_dev *pnp_dev);
void pnp_device_detach(struct pnp_dev *pnp_dev);

// Resources (drivers/pnp/resource.cpp).
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num);
struct pnp_resource *pnp_add_resource(struct pnp_dev *dev, struct resource *res);
struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, int flags);
struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, int flags);
struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end,
					 int flags);
struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end,
					  int flags);
struct pnp_resource *pnp_add_bus_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end);
void pnp_init_resources(struct pnp_dev *dev);
unsigned long pnp_resource_type(struct resource *res);
int pnp_register_port_resource(struct pnp_dev *dev, unsigned int option_flags, resource_size_t min,
			       resource_size_t max, resource_size_t align, resource_size_t size, unsigned char flags);
int pnp_register_mem_resource(struct pnp_dev *dev, unsigned int option_flags, resource_size_t min,
			      resource_size_t max, resource_size_t align, resource_size_t size, unsigned char flags);
int pnp_register_irq_resource(struct pnp_dev *dev, unsigned int option_flags, const pnp_irq_mask_t *map,
			      unsigned char flags);
int pnp_register_dma_resource(struct pnp_dev *dev, unsigned int option_flags, unsigned char map,
			      unsigned char flags);
void pnp_free_options(struct pnp_dev *dev);
int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size);
int pnp_check_port(struct pnp_dev *dev, struct resource *res);
int pnp_check_mem(struct pnp_dev *dev, struct resource *res);
int pnp_check_irq(struct pnp_dev *dev, struct resource *res);
int pnp_check_dma(struct pnp_dev *dev, struct resource *res);
int pnp_range_reserved(resource_size_t start, resource_size_t end);
int pnp_is_active(struct pnp_dev *dev);
void pnp_eisa_id_to_string(u32 id, char *str);
const char *pnp_resource_type_name(struct resource *res);
const char *pnp_option_priority_name(struct pnp_option *option);
void pnp_fixup_device(struct pnp_dev *dev);
// The reserved tables the boot options fill, -1 for an empty entry.
extern int pnp_reserve_irq[16];
extern int pnp_reserve_dma[8];
extern int pnp_reserve_io[16];
extern int pnp_reserve_mem[16];

// The resource manager (drivers/pnp/manager.cpp).
int pnp_auto_config_dev(struct pnp_dev *dev);
int pnp_start_dev(struct pnp_dev *dev);
int pnp_stop_dev(struct pnp_dev *dev);
int pnp_activate_dev(struct pnp_dev *dev);
int pnp_disable_dev(struct pnp_dev *dev);
void pnp_clean_resource_table(struct pnp_dev *dev);
}

static inline bool pnp_resource_enabled(const struct resource *res) { return res && !(res->flags & RESF_DISABLED); }
static inline bool pnp_can_read(const struct pnp_dev *dev)
{
	return dev->protocol->get && (dev->capabilities & PNP_CAP_READ);
}
static inline bool pnp_can_write(const struct pnp_dev *dev)
{
	return dev->protocol->set && (dev->capabilities & PNP_CAP_WRITE);
}
static inline bool pnp_can_disable(const struct pnp_dev *dev)
{
	return dev->protocol->disable && (dev->capabilities & PNP_CAP_DISABLE);
}
static inline bool pnp_can_configure(const struct pnp_dev *dev)
{
	return !dev->active && (dev->capabilities & PNP_CAP_CONFIGURABLE);
}
