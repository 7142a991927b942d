// Platform devices: devices declared by board code, firmware tables or
// drivers themselves rather than found by a probing bus, each with a name,
// an instance id and a table of resources.
#pragma once

#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/types.h>

// Instance ids: none, and "allocate one".
inline constexpr int PLATFORM_DEVID_NONE = -1;
inline constexpr int PLATFORM_DEVID_AUTO = -2;

inline constexpr size_t PLATFORM_NAME_SIZE = 20;

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

struct mfd_cell;

struct platform_device {
	const char *name;
	int id;	      // PLATFORM_DEVID_NONE, PLATFORM_DEVID_AUTO while one is wanted, or the instance
	bool id_auto; // `id` was allocated
	struct device dev;
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry; // the driver table entry that matched
	struct mfd_cell *mfd_cell;
	struct pdev_archdata {
	} archdata;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}
static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	int (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	int (*suspend)(struct platform_device *pdev, pm_message_t state);
	int (*resume)(struct platform_device *pdev);
	struct device_driver driver;
	const struct platform_device_id *id_table; // ends with an entry with an empty name
	bool prevent_deferred_probe;
};

static inline struct platform_driver *to_platform_driver(struct device_driver *drv)
{
	return container_of(drv, struct platform_driver, driver);
}

// What platform_device_register_full builds a device from.
struct platform_device_info {
	struct device *parent;
	void *acpi_node;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask; // 0: none
};

extern "C" {
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_full(const struct platform_device_info *info);

struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type, unsigned int num);
int platform_get_irq(struct platform_device *pdev, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type,
					      const char *name);
int platform_get_irq_byname(struct platform_device *pdev, const char *name);

int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *pdev));
struct platform_device *platform_create_bundle(struct platform_driver *driver,
					       int (*probe)(struct platform_device *), struct resource *res,
					       unsigned int n_res, const void *data, size_t size);

int platform_bus_init(void);
}

// Early platform drivers: usable before the device core is up.
inline constexpr int EARLY_PLATFORM_ID_UNSET = -2; // no id asked for on the command line
inline constexpr int EARLY_PLATFORM_ID_ERROR = -3; // the command line's text did not parse

struct early_platform_driver {
	const char *class_str; // the early class, e.g. a console class
	struct platform_driver *pdrv;
	struct list_head list; // in the early driver list; zero until registered
	int requested_id;
	char *buffer; // receives the options after the name on the command line
	int bufsize;
};

extern "C" {
int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf);
void early_platform_add_devices(struct platform_device **devs, int num);
void early_platform_driver_register_all(char *class_str);
int early_platform_driver_probe(char *class_str, int nr_probe, int user_only);
void early_platform_cleanup(void);
}

#define platform_driver_register(drv) __platform_driver_register((drv), nullptr)

static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								      const struct resource *res,
								      unsigned int num)
{
	struct platform_device_info info = {};
	info.name = name;
	info.id = id;
	info.res = res;
	info.num_res = num;
	return platform_device_register_full(&info);
}
