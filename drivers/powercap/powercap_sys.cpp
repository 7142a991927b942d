// The power-capping class "powercap": control types and their trees of
// power zones as class devices, whose files call the driver's operations
// directly (the handlers take no class lock).
//
// A control type lives from registration until the last reference of its
// device, which unregistration drops and refuses to drop while zones
// remain; a zone likewise. A zone's device holds its parent's, so the
// parent's record, identifier space and lock outlive every child.
//
// Lock order: powercap_cntrl_list_lock, then a control type's lock.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/powercap.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

LIST_HEAD(powercap_cntrl_list);
DEFINE_MUTEX(powercap_cntrl_list_lock); // guards powercap_cntrl_list

// The constraint files every zone shares; their names are made at start.
constinit struct powercap_constraint_attr constraint_attrs[MAX_CONSTRAINTS_PER_ZONE];

// Files of a zone, and the entries the attribute list needs: the zone's
// own five at most, seven per constraint, and the end.
constexpr int ZONE_ATTRS = 5;
constexpr int CONSTRAINT_ATTRS = 7;
static_assert(ZONE_ATTRS + 2 + CONSTRAINT_ATTRS * MAX_CONSTRAINTS_PER_ZONE <= 8 * MAX_CONSTRAINTS_PER_ZONE + 7);
constexpr int zone_attr_slots(int nr_constraints) { return 8 * nr_constraints + 7; }

bool is_zone(struct device *dev) { return dev->parent != nullptr; }

bool control_type_registered_locked(struct powercap_control_type *control_type)
{
	lockdep_assert_held(&powercap_cntrl_list_lock);
	struct powercap_control_type *pos;
	list_for_each_entry(pos, &powercap_cntrl_list, node)
	{
		if (pos == control_type)
			return true;
	}
	return false;
}

bool control_type_registered(struct powercap_control_type *control_type)
{
	MutexGuard guard(powercap_cntrl_list_lock);
	return control_type_registered_locked(control_type);
}

ssize_t show_u64(char *buf, u64 value) { return sprintf(buf, "%lld\n", static_cast<long long>(value)); }

// --- zone files ---

using ZoneRead = int (*powercap_zone_ops::*)(struct powercap_zone *, u64 *);

template <ZoneRead Op>
ssize_t show_zone_u64(struct device *dev, struct device_attribute *, char *buf)
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	u64 value = 0;
	if (!(zone->ops->*Op) || (zone->ops->*Op)(zone, &value))
		return -EINVAL;
	return show_u64(buf, value);
}

ssize_t show_name(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_powercap_zone(dev)->name);
}

// Writing 0 resets the counter; any other number is accepted and ignored.
ssize_t store_energy_uj(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	unsigned long long value = 0;
	if (kstrtoull(buf, 10, &value))
		return -EINVAL;
	if (value)
		return len;
	if (!zone->ops->reset_energy_uj || zone->ops->reset_energy_uj(zone))
		return -EINVAL;
	return len;
}

constinit struct device_attribute dev_attr_name = {{"name", 0444}, show_name, nullptr};
constinit struct device_attribute dev_attr_max_energy_range_uj = {
	{"max_energy_range_uj", 0444}, show_zone_u64<&powercap_zone_ops::get_max_energy_range_uj>, nullptr};
constinit struct device_attribute dev_attr_energy_uj = {
	{"energy_uj", 0644}, show_zone_u64<&powercap_zone_ops::get_energy_uj>, store_energy_uj};
constinit struct device_attribute dev_attr_energy_uj_ro = {
	{"energy_uj", 0444}, show_zone_u64<&powercap_zone_ops::get_energy_uj>, nullptr};
constinit struct device_attribute dev_attr_power_uw = {
	{"power_uw", 0444}, show_zone_u64<&powercap_zone_ops::get_power_uw>, nullptr};
constinit struct device_attribute dev_attr_max_power_range_uw = {
	{"max_power_range_uw", 0444}, show_zone_u64<&powercap_zone_ops::get_max_power_range_uw>, nullptr};

// --- constraint files ---

// The constraint a file serves, from its own name; null (-EINVAL) past
// the zone's constraints.
struct powercap_zone_constraint *constraint_of(struct powercap_zone *zone, struct device_attribute *attr)
{
	int id = -1;
	if (sscanf(attr->attr.name, "constraint_%d_", &id) != 1 || id < 0 || id >= zone->const_id_cnt)
		return nullptr;
	return &zone->constraints[id];
}

using ConstraintRead = int (*powercap_zone_constraint_ops::*)(struct powercap_zone *, int, u64 *);
using ConstraintWrite = int (*powercap_zone_constraint_ops::*)(struct powercap_zone *, int, u64);

template <ConstraintRead Op>
ssize_t show_constraint_u64(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	struct powercap_zone_constraint *pconst = constraint_of(zone, attr);
	if (!pconst)
		return -EINVAL;
	u64 value = 0;
	if (!pconst->ops || !(pconst->ops->*Op) || (pconst->ops->*Op)(zone, pconst->id, &value))
		return -ENODATA;
	return show_u64(buf, value);
}

template <ConstraintWrite Op>
ssize_t store_constraint_u64(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	unsigned long long value = 0;
	if (kstrtoull(buf, 10, &value))
		return -EINVAL;
	struct powercap_zone_constraint *pconst = constraint_of(zone, attr);
	if (!pconst)
		return -EINVAL;
	if (!pconst->ops || !(pconst->ops->*Op) || (pconst->ops->*Op)(zone, pconst->id, value))
		return -ENODATA;
	return len;
}

// The name and its newline, cut to the file's length.
ssize_t show_constraint_name(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct powercap_zone *zone = to_powercap_zone(dev);
	struct powercap_zone_constraint *pconst = constraint_of(zone, attr);
	if (!pconst)
		return -EINVAL;
	const char *name = pconst->ops && pconst->ops->get_name ? pconst->ops->get_name(zone, pconst->id) : nullptr;
	if (!name)
		return -ENODATA;
	snprintf(buf, POWERCAP_CONSTRAINT_NAME_LEN, "%s\n", name);
	return static_cast<ssize_t>(strlen(buf));
}

// One file of a constraint: the name's suffix, mode and handlers, and
// where it sits in the record.
struct ConstraintFile {
	struct device_attribute powercap_constraint_attr::*member;
	const char *suffix;
	u16 mode;
	ssize_t (*show)(struct device *, struct device_attribute *, char *);
	ssize_t (*store)(struct device *, struct device_attribute *, const char *, size_t);
};

using Ops = powercap_zone_constraint_ops;
constinit const ConstraintFile constraint_files[CONSTRAINT_ATTRS] = {
	{&powercap_constraint_attr::power_limit_attr, "power_limit_uw", 0644,
	 show_constraint_u64<&Ops::get_power_limit_uw>, store_constraint_u64<&Ops::set_power_limit_uw>},
	{&powercap_constraint_attr::time_window_attr, "time_window_us", 0644,
	 show_constraint_u64<&Ops::get_time_window_us>, store_constraint_u64<&Ops::set_time_window_us>},
	{&powercap_constraint_attr::max_power_attr, "max_power_uw", 0444, show_constraint_u64<&Ops::get_max_power_uw>,
	 nullptr},
	{&powercap_constraint_attr::min_power_attr, "min_power_uw", 0444, show_constraint_u64<&Ops::get_min_power_uw>,
	 nullptr},
	{&powercap_constraint_attr::max_time_window_attr, "max_time_window_us", 0444,
	 show_constraint_u64<&Ops::get_max_time_window_us>, nullptr},
	{&powercap_constraint_attr::min_time_window_attr, "min_time_window_us", 0444,
	 show_constraint_u64<&Ops::get_min_time_window_us>, nullptr},
	{&powercap_constraint_attr::name_attr, "name", 0444, show_constraint_name, nullptr},
};

void free_constraint_file_names()
{
	for (struct powercap_constraint_attr &attrs : constraint_attrs) {
		for (const ConstraintFile &file : constraint_files) {
			struct device_attribute &attr = attrs.*file.member;
			kfree(const_cast<char *>(attr.attr.name));
			attr.attr.name = nullptr;
		}
	}
}

int make_constraint_file_names()
{
	for (int i = 0; i < MAX_CONSTRAINTS_PER_ZONE; i++) {
		for (const ConstraintFile &file : constraint_files) {
			struct device_attribute &attr = constraint_attrs[i].*file.member;
			attr.attr.name = kasprintf(GFP_KERNEL, "constraint_%d_%s", i, file.suffix);
			if (!attr.attr.name) {
				free_constraint_file_names();
				return -ENOMEM;
			}
			attr.attr.mode = file.mode;
			attr.show = file.show;
			attr.store = file.store;
		}
	}
	return 0;
}

// Appends a file to the zone's list.
void add_zone_attr(struct powercap_zone *zone, struct device_attribute *attr)
{
	zone->zone_dev_attrs[zone->zone_attr_count++] = &attr->attr;
}

void create_power_zone_common_attributes(struct powercap_zone *zone)
{
	const struct powercap_zone_ops *ops = zone->ops;
	add_zone_attr(zone, &dev_attr_name);
	if (ops->get_max_energy_range_uj)
		add_zone_attr(zone, &dev_attr_max_energy_range_uj);
	if (ops->get_energy_uj)
		add_zone_attr(zone, ops->reset_energy_uj ? &dev_attr_energy_uj : &dev_attr_energy_uj_ro);
	if (ops->get_power_uw)
		add_zone_attr(zone, &dev_attr_power_uw);
	if (ops->get_max_power_range_uw)
		add_zone_attr(zone, &dev_attr_max_power_range_uw);
}

// The constraint's files in their order: power limit, time window, name,
// max power, min power, max time window, min time window; the optional
// ones only with their operation.
void create_constraint_attributes(struct powercap_zone *zone, int id, const struct powercap_zone_constraint_ops *ops)
{
	struct powercap_constraint_attr &attrs = constraint_attrs[id];
	add_zone_attr(zone, &attrs.power_limit_attr);
	add_zone_attr(zone, &attrs.time_window_attr);
	if (ops->get_name)
		add_zone_attr(zone, &attrs.name_attr);
	if (ops->get_max_power_uw)
		add_zone_attr(zone, &attrs.max_power_attr);
	if (ops->get_min_power_uw)
		add_zone_attr(zone, &attrs.min_power_attr);
	if (ops->get_max_time_window_us)
		add_zone_attr(zone, &attrs.max_time_window_attr);
	if (ops->get_min_time_window_us)
		add_zone_attr(zone, &attrs.min_time_window_attr);
}

int create_constraints(struct powercap_zone *zone, int nr_constraints, const struct powercap_zone_constraint_ops *ops)
{
	if (!ops || !ops->get_power_limit_uw || !ops->set_power_limit_uw || !ops->get_time_window_us ||
	    !ops->set_time_window_us)
		return -EINVAL;
	for (int i = 0; i < nr_constraints; i++) {
		struct powercap_zone_constraint &pconst = zone->constraints[i];
		pconst.ops = ops;
		pconst.id = zone->const_id_cnt++;
		pconst.power_zone = zone;
		create_constraint_attributes(zone, i, ops);
	}
	return 0;
}

// --- "enabled", for control types and zones alike ---

ssize_t enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
	bool mode = true;
	if (is_zone(dev)) {
		struct powercap_zone *zone = to_powercap_zone(dev);
		if (zone->ops->get_enable && zone->ops->get_enable(zone, &mode))
			mode = false;
	} else {
		struct powercap_control_type *type = to_powercap_control_type(dev);
		if (type->ops && type->ops->get_enable && type->ops->get_enable(type, &mode))
			mode = false;
	}
	return sprintf(buf, "%d\n", mode ? 1 : 0);
}

ssize_t enabled_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	bool mode = false;
	if (strtobool(buf, &mode))
		return -EINVAL;
	if (is_zone(dev)) {
		struct powercap_zone *zone = to_powercap_zone(dev);
		if (!zone->ops->set_enable || zone->ops->set_enable(zone, mode))
			return -ENOSYS;
	} else {
		struct powercap_control_type *type = to_powercap_control_type(dev);
		if (!type->ops || !type->ops->set_enable || type->ops->set_enable(type, mode))
			return -ENOSYS;
	}
	return len;
}

constinit struct device_attribute dev_attr_enabled = {{"enabled", 0644}, enabled_show, enabled_store};
constinit struct attribute *powercap_attrs[] = {&dev_attr_enabled.attr, nullptr};
constinit const struct attribute_group powercap_group = {nullptr, nullptr, powercap_attrs, nullptr};
constinit const struct attribute_group *powercap_groups[] = {&powercap_group, nullptr};

// What the zone's set-up allocated, undone in reverse (also by release).
void free_zone_parts(struct powercap_zone *zone)
{
	kfree(zone->zone_dev_attrs);
	zone->zone_dev_attrs = nullptr;
	kfree(zone->constraints);
	zone->constraints = nullptr;
	kfree(zone->name);
	zone->name = nullptr;
}

// The last reference of a class device. Whether to free the record is
// read before the driver's release runs, which may free a record the
// driver provided.
void powercap_release(struct device *dev)
{
	if (is_zone(dev)) {
		struct powercap_zone *zone = to_powercap_zone(dev);
		auto *type = static_cast<struct powercap_control_type *>(zone->control_type_inst);
		{
			MutexGuard guard(type->lock);
			idr_remove(zone->parent_idr, zone->id);
		}
		idr_destroy(&zone->idr);
		free_zone_parts(zone);
		const bool allocated = zone->allocated;
		if (zone->ops->release)
			zone->ops->release(zone);
		if (allocated)
			kfree(zone);
	} else {
		struct powercap_control_type *type = to_powercap_control_type(dev);
		idr_destroy(&type->idr);
		const bool allocated = type->allocated;
		if (type->ops && type->ops->release)
			type->ops->release(type);
		if (allocated)
			kfree(type);
	}
}

// Ends a device whose registration failed: its name goes with the last
// reference, and the caller undoes the rest itself.
void failed_device_release(struct device *) {}

void put_failed_device(struct device *dev)
{
	dev->release = failed_device_release;
	put_device(dev);
}

} // namespace

extern "C" {

struct class_ powercap_class = {
	.name = "powercap",
	.dev_groups = powercap_groups,
	.dev_release = powercap_release,
};

struct powercap_control_type *powercap_register_control_type(struct powercap_control_type *control_type,
							     const char *name,
							     const struct powercap_control_type_ops *ops)
{
	if (!name)
		return static_cast<struct powercap_control_type *>(ERR_PTR(-EINVAL));
	if (control_type) {
		if (!ops || !ops->release)
			return static_cast<struct powercap_control_type *>(ERR_PTR(-EINVAL));
		memset(control_type, 0, sizeof(*control_type));
	} else {
		control_type = static_cast<struct powercap_control_type *>(kzalloc(sizeof(*control_type), GFP_KERNEL));
		if (!control_type)
			return static_cast<struct powercap_control_type *>(ERR_PTR(-ENOMEM));
		control_type->allocated = true;
	}
	mutex_init(&control_type->lock);
	control_type->ops = ops;
	INIT_LIST_HEAD(&control_type->node);
	idr_init(&control_type->idr);
	control_type->dev.class_ = &powercap_class;
	if (const int result = dev_set_name(&control_type->dev, "%s", name); result < 0) {
		if (control_type->allocated)
			kfree(control_type);
		return static_cast<struct powercap_control_type *>(ERR_PTR(result));
	}
	if (const int result = device_register(&control_type->dev)) {
		const bool allocated = control_type->allocated;
		put_failed_device(&control_type->dev);
		if (allocated)
			kfree(control_type);
		return static_cast<struct powercap_control_type *>(ERR_PTR(result));
	}
	MutexGuard guard(powercap_cntrl_list_lock);
	list_add_tail(&control_type->node, &powercap_cntrl_list);
	return control_type;
}
EXPORT_SYMBOL_GPL(powercap_register_control_type);

int powercap_unregister_control_type(struct powercap_control_type *control_type)
{
	if (!control_type)
		return -EINVAL;
	{
		MutexGuard guard(control_type->lock);
		if (control_type->nr_zones) {
			dev_err(&control_type->dev, "Zones of this type still not freed\n");
			return -EINVAL;
		}
	}
	{
		MutexGuard guard(powercap_cntrl_list_lock);
		if (!control_type_registered_locked(control_type))
			return -ENODEV;
		list_del(&control_type->node);
	}
	device_unregister(&control_type->dev);
	return 0;
}
EXPORT_SYMBOL_GPL(powercap_unregister_control_type);

struct powercap_zone *powercap_register_zone(struct powercap_zone *power_zone,
					     struct powercap_control_type *control_type, const char *name,
					     struct powercap_zone *parent, const struct powercap_zone_ops *ops,
					     int nr_constraints, const struct powercap_zone_constraint_ops *const_ops)
{
	const auto error = [](int err) { return static_cast<struct powercap_zone *>(ERR_PTR(err)); };
	if (!name || !control_type || nr_constraints < 0 || nr_constraints > MAX_CONSTRAINTS_PER_ZONE || !ops ||
	    (!ops->get_energy_uj && !ops->get_power_uw) || !control_type_registered(control_type))
		return error(-EINVAL);

	if (power_zone) {
		if (!ops->release)
			return error(-EINVAL);
		memset(power_zone, 0, sizeof(*power_zone));
	} else {
		power_zone = static_cast<struct powercap_zone *>(kzalloc(sizeof(*power_zone), GFP_KERNEL));
		if (!power_zone)
			return error(-ENOMEM);
		power_zone->allocated = true;
	}
	power_zone->ops = ops;
	power_zone->control_type_inst = control_type;
	struct device *parent_dev;
	if (parent) {
		parent_dev = &parent->dev;
		power_zone->parent_idr = &parent->idr;
	} else {
		parent_dev = &control_type->dev;
		power_zone->parent_idr = &control_type->idr;
	}
	power_zone->dev.parent = parent_dev;
	power_zone->dev.class_ = &powercap_class;
	idr_init(&power_zone->idr);

	// Every failure from here undoes what was done, newest first.
	const auto undo = [&](int err, bool id_taken) {
		free_zone_parts(power_zone);
		if (id_taken)
			idr_remove(power_zone->parent_idr, power_zone->id);
		idr_destroy(&power_zone->idr);
		if (power_zone->allocated)
			kfree(power_zone);
		return error(err);
	};

	MutexGuard guard(control_type->lock);
	const int id = idr_alloc(power_zone->parent_idr, nullptr, 0, 0, GFP_KERNEL);
	if (id < 0)
		return undo(id, false);
	power_zone->id = id;
	power_zone->name = kstrdup(name, GFP_KERNEL);
	if (!power_zone->name)
		return undo(-ENOMEM, true);
	power_zone->constraints = static_cast<struct powercap_zone_constraint *>(
		kcalloc(nr_constraints ? nr_constraints : 1, sizeof(struct powercap_zone_constraint), GFP_KERNEL));
	power_zone->zone_dev_attrs = static_cast<struct attribute **>(
		kcalloc(zone_attr_slots(nr_constraints), sizeof(struct attribute *), GFP_KERNEL));
	if (!power_zone->constraints || !power_zone->zone_dev_attrs)
		return undo(-ENOMEM, true);
	create_power_zone_common_attributes(power_zone);
	if (const int result = create_constraints(power_zone, nr_constraints, const_ops))
		return undo(result, true);
	power_zone->zone_dev_attrs[power_zone->zone_attr_count] = nullptr;
	power_zone->dev_zone_attr_group.attrs = power_zone->zone_dev_attrs;
	power_zone->dev_attr_groups[0] = &power_zone->dev_zone_attr_group;
	power_zone->dev_attr_groups[1] = nullptr;
	power_zone->dev.groups = power_zone->dev_attr_groups;
	// The device is named after its parent: "t:0", its child "t:0:0".
	if (const int result = dev_set_name(&power_zone->dev, "%s:%x", dev_name(parent_dev), id); result < 0)
		return undo(result, true);
	if (const int result = device_register(&power_zone->dev)) {
		// The reference drops the device's name; the rest is undone here.
		put_failed_device(&power_zone->dev);
		return undo(result, true);
	}
	control_type->nr_zones++;
	return power_zone;
}
EXPORT_SYMBOL_GPL(powercap_register_zone);

int powercap_unregister_zone(struct powercap_control_type *control_type, struct powercap_zone *power_zone)
{
	if (!power_zone || !control_type)
		return -EINVAL;
	{
		MutexGuard guard(control_type->lock);
		control_type->nr_zones--;
	}
	device_unregister(&power_zone->dev);
	return 0;
}
EXPORT_SYMBOL_GPL(powercap_unregister_zone);

} // extern "C"

static int __init powercap_init(void)
{
	if (const int result = make_constraint_file_names())
		return result;
	return class_register(&powercap_class);
}
device_initcall(powercap_init);
