// Generic PHYs: PHY drivers publish their PHYs as devices of the class
// "phy"; controller drivers find one by their port name, initialise it and
// power it on and off. Every operation is counted, so the driver's hooks
// run only on the first and the last call. There is no device tree here:
// its entry points report -ENODEV.
#pragma once

#include <varno/device.h>
#include <varno/mutex.h>
#include <varno/types.h>

struct phy;
struct module;

struct phy_ops {
	int (*init)(struct phy *phy);
	int (*exit)(struct phy *phy);
	int (*power_on)(struct phy *phy);
	int (*power_off)(struct phy *phy);
	struct module *owner; // pinned while a consumer holds the PHY
};

// A consumer device (by name) and its name for the PHY.
struct phy_consumer {
	const char *dev_name;
	const char *port;
};

struct phy_init_data {
	unsigned int num_consumers;
	struct phy_consumer *consumers;
};

struct phy_attrs {
	u32 bus_width;
};

struct phy {
	struct device dev; // parent: the PHY driver's device
	int id;
	const struct phy_ops *ops;
	struct phy_init_data *init_data;
	struct mutex mutex; // serialises the init, exit and power transitions
	int init_count;	    // under mutex
	int power_count;    // under mutex
	struct phy_attrs attrs;
};

// Arguments of a device-tree translation.
struct of_phandle_args;

struct phy_provider {
	struct device *dev;
	struct module *owner;
	struct list_head list; // in the provider list, under its mutex
	struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args);
};

static inline struct phy *to_phy(struct device *dev) { return container_of(dev, struct phy, dev); }

extern "C" {
struct phy *phy_create(struct device *dev, const struct phy_ops *ops, struct phy_init_data *init_data);
void phy_destroy(struct phy *phy);
struct phy *devm_phy_create(struct device *dev, const struct phy_ops *ops, struct phy_init_data *init_data);
void devm_phy_destroy(struct device *dev, struct phy *phy);

struct phy *phy_get(struct device *dev, const char *string);
// Null instead of -ENODEV.
struct phy *phy_optional_get(struct device *dev, const char *string);
void phy_put(struct phy *phy);
struct phy *devm_phy_get(struct device *dev, const char *string);
struct phy *devm_phy_optional_get(struct device *dev, const char *string);
void devm_phy_put(struct device *dev, struct phy *phy);

// A null PHY succeeds without action.
int phy_init(struct phy *phy);
int phy_exit(struct phy *phy);
int phy_power_on(struct phy *phy);
int phy_power_off(struct phy *phy);

// -ENOTSUPP while run-time power management is disabled on the PHY.
int phy_pm_runtime_get(struct phy *phy);
int phy_pm_runtime_get_sync(struct phy *phy);
int phy_pm_runtime_put(struct phy *phy);
int phy_pm_runtime_put_sync(struct phy *phy);
void phy_pm_runtime_allow(struct phy *phy);
void phy_pm_runtime_forbid(struct phy *phy);

// Device tree: not in this system.
struct phy *of_phy_get(struct device *dev, const char *con_id);
struct phy *devm_of_phy_get(struct device *dev, const char *con_id);
struct phy *of_phy_simple_xlate(struct device *dev, struct of_phandle_args *args);
struct phy_provider *__of_phy_provider_register(struct device *dev, struct module *owner,
						struct phy *(*of_xlate)(struct device *dev,
									struct of_phandle_args *args));
struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct module *owner,
						     struct phy *(*of_xlate)(struct device *dev,
									     struct of_phandle_args *args));
void of_phy_provider_unregister(struct phy_provider *phy_provider);
void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *phy_provider);
}
