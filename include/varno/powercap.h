// The power-capping class: a common sysfs model for power-limiting
// drivers. A driver registers a control type (one kind of power-capping
// mechanism) and a tree of power zones under it, each with energy and
// power readings and up to 10 constraints (a power limit over a time
// window). The class holds no power values: every read and write of the
// class "powercap" files goes to the driver's operations.
//
// Units: energy in µJ, power in µW, time in µs, all unsigned 64-bit.
#pragma once

#include <varno/device.h>
#include <varno/idr.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/sysfs.h>
#include <varno/types.h>

struct powercap_control_type;
struct powercap_zone;

inline constexpr int MAX_CONSTRAINTS_PER_ZONE = 10;
// A constraint name as its file reads it, the newline and the end
// included.
inline constexpr int POWERCAP_CONSTRAINT_NAME_LEN = 30;

// All return 0 or a negative error.
struct powercap_control_type_ops {
	int (*set_enable)(struct powercap_control_type *type, bool mode);
	int (*get_enable)(struct powercap_control_type *type, bool *mode);
	// At the last reference of the type's device; its result is ignored.
	int (*release)(struct powercap_control_type *type);
};

struct powercap_control_type {
	struct device dev;
	struct idr idr; // identifiers of the top-level zones, under lock
	int nr_zones;	// registered zones, under lock
	const struct powercap_control_type_ops *ops;
	struct mutex lock;
	bool allocated;	       // the class allocated the record
	struct list_head node; // in powercap_cntrl_list, under powercap_cntrl_list_lock
};

// All but release return 0 or a negative error.
struct powercap_zone_ops {
	int (*get_max_energy_range_uj)(struct powercap_zone *zone, u64 *value);
	int (*get_energy_uj)(struct powercap_zone *zone, u64 *value);
	int (*reset_energy_uj)(struct powercap_zone *zone);
	int (*get_max_power_range_uw)(struct powercap_zone *zone, u64 *value);
	int (*get_power_uw)(struct powercap_zone *zone, u64 *value);
	int (*set_enable)(struct powercap_zone *zone, bool mode);
	int (*get_enable)(struct powercap_zone *zone, bool *mode);
	// At the last reference of the zone's device; its result is ignored.
	int (*release)(struct powercap_zone *zone);
};

struct powercap_zone_constraint_ops {
	int (*set_power_limit_uw)(struct powercap_zone *zone, int id, u64 value);
	int (*get_power_limit_uw)(struct powercap_zone *zone, int id, u64 *value);
	int (*set_time_window_us)(struct powercap_zone *zone, int id, u64 value);
	int (*get_time_window_us)(struct powercap_zone *zone, int id, u64 *value);
	int (*get_max_power_uw)(struct powercap_zone *zone, int id, u64 *value);
	int (*get_min_power_uw)(struct powercap_zone *zone, int id, u64 *value);
	int (*get_max_time_window_us)(struct powercap_zone *zone, int id, u64 *value);
	int (*get_min_time_window_us)(struct powercap_zone *zone, int id, u64 *value);
	const char *(*get_name)(struct powercap_zone *zone, int id);
};

struct powercap_zone_constraint {
	int id;
	struct powercap_zone *power_zone;
	const struct powercap_zone_constraint_ops *ops;
};

struct powercap_zone {
	int id; // within the parent's identifier space
	char *name;
	void *control_type_inst; // the struct powercap_control_type
	const struct powercap_zone_ops *ops;
	struct device dev;
	int const_id_cnt;      // constraints
	struct idr idr;	       // identifiers of child zones
	struct idr *parent_idr; // where id was allocated
	void *private_data;    // the driver's
	struct attribute **zone_dev_attrs; // null-terminated
	int zone_attr_count;
	struct attribute_group dev_zone_attr_group;
	const struct attribute_group *dev_attr_groups[2];
	bool allocated;
	struct powercap_zone_constraint *constraints;
};

// One constraint's files; ten of these serve every zone.
struct powercap_constraint_attr {
	struct device_attribute power_limit_attr;
	struct device_attribute time_window_attr;
	struct device_attribute max_power_attr;
	struct device_attribute min_power_attr;
	struct device_attribute max_time_window_attr;
	struct device_attribute min_time_window_attr;
	struct device_attribute name_attr;
};

static inline struct powercap_zone *to_powercap_zone(struct device *dev)
{
	return container_of(dev, struct powercap_zone, dev);
}
static inline struct powercap_control_type *to_powercap_control_type(struct device *dev)
{
	return container_of(dev, struct powercap_control_type, dev);
}
static inline void *powercap_get_zone_data(struct powercap_zone *zone) { return zone ? zone->private_data : nullptr; }
static inline void powercap_set_zone_data(struct powercap_zone *zone, void *data)
{
	if (zone)
		zone->private_data = data;
}

extern "C" {
// The type (the record given, zeroed, or one allocated) or an error
// pointer: -EINVAL without a name, or for a record given with no release
// operation.
struct powercap_control_type *powercap_register_control_type(struct powercap_control_type *control_type,
							     const char *name,
							     const struct powercap_control_type_ops *ops);
// 0, -EINVAL while zones remain, -ENODEV for a type not registered.
int powercap_unregister_control_type(struct powercap_control_type *instance);
// The zone (the record given, zeroed, or one allocated) named after its
// parent, or an error pointer.
struct powercap_zone *powercap_register_zone(struct powercap_zone *power_zone,
					     struct powercap_control_type *control_type, const char *name,
					     struct powercap_zone *parent, const struct powercap_zone_ops *ops,
					     int nr_constraints, const struct powercap_zone_constraint_ops *const_ops);
// 0, or -EINVAL for a missing zone or type. Children go before parents.
int powercap_unregister_zone(struct powercap_control_type *control_type, struct powercap_zone *power_zone);
}
