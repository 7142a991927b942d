// The serio bus: ports, their drivers, and the event work that registers,
// binds, rescans and reconnects ports one request at a time.
//
// Lock order: serio_mutex (the port tree, serio_list and all binding; held
// by the event work for a whole batch), a port's drv_mutex, the device
// model's locks, a port's lock (interrupts off), serio_event_lock.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/serio.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/workqueue.h>

namespace {

// The kinds of requests the event work carries out; the numbers are those
// of the bus's request list.
enum class serio_event_type : int {
	SERIO_RESCAN_PORT = 0,
	SERIO_RECONNECT_PORT = 1,
	SERIO_RECONNECT_SUBTREE = 2,
	SERIO_REGISTER_PORT = 3,
	SERIO_ATTACH_DRIVER = 4,
};
using enum serio_event_type;

struct serio_event {
	enum serio_event_type type;
	void *object;	      // the port or the driver it concerns
	struct module *owner; // referenced while the event is pending
	struct list_head node; // in serio_event_list, under serio_event_lock
};

DEFINE_MUTEX(serio_mutex);
LIST_HEAD(serio_list); // registered ports, under serio_mutex

// Taken from interrupt context too (a rescan on an unbound port's byte),
// so interrupts are saved.
DEFINE_SPINLOCK(serio_event_lock);
LIST_HEAD(serio_event_list); // pending events, oldest first; under serio_event_lock

constinit atomic_long_t serio_no = ATOMIC_LONG_INIT(0);

void serio_handle_event(struct work_struct *work);
DECLARE_WORK(serio_event_work, serio_handle_event);

bool serio_port_registered(const struct serio *serio) { return serio->dev.kobj.state_in_sysfs; }

int serio_queue_event(void *object, struct module *owner, enum serio_event_type type)
{
	SpinLockIrqSaveGuard guard(serio_event_lock);
	// The newest pending event for this object decides: of the same type,
	// the request is already there; of another, order must be kept.
	struct serio_event *event;
	list_for_each_entry_reverse(event, &serio_event_list, node) {
		if (event->object == object) {
			if (event->type == type)
				return 0;
			break;
		}
	}
	event = static_cast<struct serio_event *>(kmalloc(sizeof(*event), GFP_ATOMIC));
	if (!event) {
		pr_err("serio: Not enough memory to queue event %d\n", static_cast<int>(type));
		return -ENOMEM;
	}
	if (!try_module_get(owner)) {
		pr_warn("serio: Can't get module reference, dropping event %d\n", static_cast<int>(type));
		kfree(event);
		return -EINVAL;
	}
	event->type = type;
	event->object = object;
	event->owner = owner;
	list_add_tail(&event->node, &serio_event_list);
	queue_work(system_long_wq, &serio_event_work);
	return 0;
}

void serio_free_event(struct serio_event *event)
{
	module_put(event->owner);
	kfree(event);
}

// Drops the pending events that repeat the one just handled: every later
// event of the same object and type, up to the first event of that object
// of another type, so the order of distinct requests stands.
void serio_remove_duplicate_events(void *object, enum serio_event_type type)
{
	SpinLockIrqSaveGuard guard(serio_event_lock);
	struct serio_event *event, *next;
	list_for_each_entry_safe(event, next, &serio_event_list, node) {
		if (event->object != object)
			continue;
		if (event->type != type)
			break;
		list_del_init(&event->node);
		serio_free_event(event);
	}
}

struct serio_event *serio_get_event()
{
	SpinLockIrqSaveGuard guard(serio_event_lock);
	if (list_empty(&serio_event_list))
		return nullptr;
	struct serio_event *event = list_first_entry(&serio_event_list, struct serio_event, node);
	list_del_init(&event->node);
	return event;
}

void serio_remove_pending_events(void *object)
{
	SpinLockIrqSaveGuard guard(serio_event_lock);
	struct serio_event *event, *next;
	list_for_each_entry_safe(event, next, &serio_event_list, node) {
		if (event->object == object) {
			list_del_init(&event->node);
			serio_free_event(event);
		}
	}
}

// A child of `parent` still waiting for its registration event, or null.
struct serio *serio_get_pending_child(struct serio *parent)
{
	SpinLockIrqSaveGuard guard(serio_event_lock);
	struct serio_event *event;
	list_for_each_entry(event, &serio_event_list, node) {
		if (event->type != SERIO_REGISTER_PORT)
			continue;
		auto *serio = static_cast<struct serio *>(event->object);
		if (serio->parent == parent)
			return serio;
	}
	return nullptr;
}

void serio_find_driver(struct serio *serio)
{
	int error = device_attach(&serio->dev);
	if (error < 0 && error != -EPROBE_DEFER)
		dev_warn(&serio->dev, "device_attach() failed for %s (%s), error: %d\n", serio->phys, serio->name,
			 error);
}

void serio_add_port(struct serio *serio)
{
	lockdep_assert_held(&serio_mutex);
	if (struct serio *parent = serio->parent) {
		SerioPauseRx pause(parent);
		list_add_tail(&serio->child_node, &parent->children);
	}
	list_add_tail(&serio->node, &serio_list);
	if (serio->start)
		serio->start(serio);
	int error = device_add(&serio->dev);
	if (error)
		dev_err(&serio->dev, "device_add() failed for %s (%s), error: %d\n", serio->phys, serio->name, error);
}

// Takes the port out of the tree and the bus and drops the registration's
// reference; its children are gone already (disconnected) or never came to
// life (still pending).
void serio_destroy_port(struct serio *serio)
{
	lockdep_assert_held(&serio_mutex);
	while (struct serio *child = serio_get_pending_child(serio)) {
		serio_remove_pending_events(child);
		put_device(&child->dev);
	}
	if (serio->stop)
		serio->stop(serio);
	if (struct serio *parent = serio->parent) {
		{
			SerioPauseRx pause(parent);
			list_del_init(&serio->child_node);
		}
		serio->parent = nullptr;
	}
	if (serio_port_registered(serio))
		device_del(&serio->dev);
	list_del_init(&serio->node);
	serio_remove_pending_events(serio);
	put_device(&serio->dev);
}

// Releases the drivers of the port's whole subtree, destroying every
// descendant leaf first, and last the port's own driver.
void serio_disconnect_port(struct serio *serio)
{
	lockdep_assert_held(&serio_mutex);
	struct serio *s = serio;
	while (!list_empty(&serio->children)) {
		while (!list_empty(&s->children))
			s = list_first_entry(&s->children, struct serio, child_node);
		if (s != serio) {
			struct serio *parent = s->parent;
			device_release_driver(&s->dev);
			serio_destroy_port(s);
			s = parent;
		}
	}
	device_release_driver(&serio->dev);
}

int serio_reconnect_driver(struct serio *serio)
{
	MutexGuard guard(serio->drv_mutex);
	if (serio->drv && serio->drv->reconnect)
		return serio->drv->reconnect(serio);
	return -1;
}

// A port whose driver cannot take it back is probed afresh.
int serio_reconnect_port(struct serio *serio)
{
	int error = serio_reconnect_driver(serio);
	if (error) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
	}
	return error;
}

// Reconnects the port and its descendants depth first; a port that fails
// loses its children and is probed afresh, and the walk goes on with its
// next sibling.
void serio_reconnect_subtree(struct serio *root)
{
	struct serio *s = root;
	do {
		if (serio_reconnect_port(s) == 0 && !list_empty(&s->children)) {
			s = list_first_entry(&s->children, struct serio, child_node);
			continue;
		}
		while (s != root) {
			struct serio *parent = s->parent;
			if (!list_is_last(&s->child_node, &parent->children)) {
				s = list_next_entry(s, child_node);
				break;
			}
			s = parent;
		}
	} while (s != root);
}

void serio_attach_driver(struct serio_driver *drv)
{
	int error = driver_attach(&drv->driver);
	if (error)
		pr_warn("serio: driver_attach() failed for %s with error %d\n", drv->driver.name, error);
}

void serio_handle_event(struct work_struct *)
{
	MutexGuard guard(serio_mutex);
	while (struct serio_event *event = serio_get_event()) {
		switch (event->type) {
		case SERIO_REGISTER_PORT:
			serio_add_port(static_cast<struct serio *>(event->object));
			break;
		case SERIO_RECONNECT_PORT:
			serio_reconnect_port(static_cast<struct serio *>(event->object));
			break;
		case SERIO_RESCAN_PORT:
			serio_disconnect_port(static_cast<struct serio *>(event->object));
			serio_find_driver(static_cast<struct serio *>(event->object));
			break;
		case SERIO_RECONNECT_SUBTREE:
			serio_reconnect_subtree(static_cast<struct serio *>(event->object));
			break;
		case SERIO_ATTACH_DRIVER:
			serio_attach_driver(static_cast<struct serio_driver *>(event->object));
			break;
		}
		serio_remove_duplicate_events(event->object, event->type);
		serio_free_event(event);
	}
}

// Port attributes.

ssize_t serio_show_description(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->name);
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	const struct serio_device_id &id = to_serio_port(dev)->id;
	return sprintf(buf, "serio:ty%02Xpr%02Xid%02Xex%02X\n", id.type, id.proto, id.id, id.extra);
}

ssize_t firmware_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->firmware_id);
}

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%02x\n", to_serio_port(dev)->id.type);
}

ssize_t proto_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%02x\n", to_serio_port(dev)->id.proto);
}

ssize_t id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%02x\n", to_serio_port(dev)->id.id);
}

ssize_t extra_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%02x\n", to_serio_port(dev)->id.extra);
}

// Binds `drv` to the port directly, as a write of its name asked; the
// caller has disconnected the port and holds serio_mutex.
int serio_bind_driver_by_name(struct serio *serio, struct serio_driver *drv)
{
	if (!serio_rules::match_id_table(drv->id_table, serio->id))
		return 0;
	{
		MutexGuard drv_guard(serio->drv_mutex);
		serio->dev.driver = &drv->driver;
		if (drv->connect(serio, drv)) {
			serio->dev.driver = nullptr;
			return -ENODEV;
		}
	}
	int error;
	{
		MutexGuard dev_guard(serio->dev.mutex);
		error = device_bind_driver(&serio->dev);
		if (error)
			serio->dev.driver = nullptr;
	}
	if (error) {
		dev_warn(&serio->dev, "device_bind_driver() failed for %s (%s) and %s, error: %d\n", serio->phys,
			 serio->name, drv->description, error);
		MutexGuard drv_guard(serio->drv_mutex);
		drv->disconnect(serio);
		return error;
	}
	return 0;
}

ssize_t drvctl_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct serio *serio = to_serio_port(dev);
	InterruptibleMutexGuard guard(serio_mutex);
	if (int error = guard.error())
		return error;
	using serio_rules::keyword_matches;
	if (keyword_matches(buf, count, "none")) {
		serio_disconnect_port(serio);
		return count;
	}
	if (keyword_matches(buf, count, "reconnect")) {
		serio_reconnect_subtree(serio);
		return count;
	}
	if (keyword_matches(buf, count, "rescan")) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
		serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
		return count;
	}
	// A driver name: the written bytes as they stand, bounded, so that a
	// name with a trailing newline or an overlong write names no driver.
	char name[64];
	if (count >= sizeof(name) || memchr(buf, '\0', count))
		return -EINVAL;
	memcpy(name, buf, count);
	name[count] = '\0';
	struct device_driver *drv = driver_find(name, &serio_bus);
	if (!drv)
		return -EINVAL;
	serio_disconnect_port(serio);
	int error = serio_bind_driver_by_name(serio, to_serio_driver(drv));
	serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
	return error ? error : static_cast<ssize_t>(count);
}

// Reads and writes of bind_mode, shared by ports and drivers.
ssize_t bind_mode_text(bool manual, char *buf) { return sprintf(buf, "%s\n", manual ? "manual" : "auto"); }

ssize_t bind_mode_parse(bool *manual, const char *buf, size_t count)
{
	if (serio_rules::keyword_matches(buf, count, "manual"))
		*manual = true;
	else if (serio_rules::keyword_matches(buf, count, "auto"))
		*manual = false;
	else
		return -EINVAL;
	return count;
}

ssize_t serio_show_bind_mode(struct device *dev, struct device_attribute *, char *buf)
{
	return bind_mode_text(to_serio_port(dev)->manual_bind, buf);
}

ssize_t serio_set_bind_mode(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return bind_mode_parse(&to_serio_port(dev)->manual_bind, buf, count);
}

DEVICE_ATTR(description, 0444, serio_show_description, nullptr);
DEVICE_ATTR(modalias, 0444, modalias_show, nullptr);
DEVICE_ATTR(drvctl, 0200, nullptr, drvctl_store);
DEVICE_ATTR(bind_mode, 0644, serio_show_bind_mode, serio_set_bind_mode);
DEVICE_ATTR(firmware_id, 0444, firmware_id_show, nullptr);
DEVICE_ATTR(type, 0444, type_show, nullptr);
DEVICE_ATTR(proto, 0444, proto_show, nullptr);
DEVICE_ATTR(id, 0444, id_show, nullptr);
DEVICE_ATTR(extra, 0444, extra_show, nullptr);

struct attribute *serio_device_id_attrs[] = {&dev_attr_type.attr, &dev_attr_proto.attr, &dev_attr_id.attr,
					     &dev_attr_extra.attr, nullptr};
const struct attribute_group serio_id_attr_group = {"id", nullptr, serio_device_id_attrs, nullptr};

struct attribute *serio_device_attrs[] = {&dev_attr_modalias.attr, &dev_attr_description.attr,
					  &dev_attr_drvctl.attr, &dev_attr_bind_mode.attr,
					  &dev_attr_firmware_id.attr, nullptr};
const struct attribute_group serio_device_attr_group = {nullptr, nullptr, serio_device_attrs, nullptr};

const struct attribute_group *serio_device_attr_groups[] = {&serio_id_attr_group, &serio_device_attr_group,
							    nullptr};

// Driver attributes.

ssize_t description_show(struct device_driver *drv, char *buf)
{
	struct serio_driver *driver = to_serio_driver(drv);
	return sprintf(buf, "%s\n", driver->description ? driver->description : "(none)");
}

ssize_t bind_mode_show(struct device_driver *drv, char *buf) { return bind_mode_text(to_serio_driver(drv)->manual_bind, buf); }

ssize_t bind_mode_store(struct device_driver *drv, const char *buf, size_t count)
{
	return bind_mode_parse(&to_serio_driver(drv)->manual_bind, buf, count);
}

struct driver_attribute driver_attr_description = {{"description", 0444}, description_show, nullptr};
struct driver_attribute driver_attr_bind_mode = {{"bind_mode", 0644}, bind_mode_show, bind_mode_store};

struct attribute *serio_driver_attrs[] = {&driver_attr_description.attr, &driver_attr_bind_mode.attr, nullptr};
const struct attribute_group serio_driver_group = {nullptr, nullptr, serio_driver_attrs, nullptr};
const struct attribute_group *serio_driver_groups[] = {&serio_driver_group, nullptr};

void serio_release_port(struct device *dev) { kfree(to_serio_port(dev)); }

// Bus operations.

int serio_bus_match(struct device *dev, struct device_driver *drv)
{
	struct serio *serio = to_serio_port(dev);
	struct serio_driver *serio_drv = to_serio_driver(drv);
	if (serio->manual_bind || serio_drv->manual_bind)
		return 0;
	return serio_rules::match_id_table(serio_drv->id_table, serio->id) != nullptr;
}

int serio_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	struct serio *serio = to_serio_port(dev);
	const struct serio_device_id &id = serio->id;
	if (int error = add_uevent_var(env, "SERIO_TYPE=%02x", id.type))
		return error;
	if (int error = add_uevent_var(env, "SERIO_PROTO=%02x", id.proto))
		return error;
	if (int error = add_uevent_var(env, "SERIO_ID=%02x", id.id))
		return error;
	if (int error = add_uevent_var(env, "SERIO_EXTRA=%02x", id.extra))
		return error;
	if (int error = add_uevent_var(env, "MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", id.type, id.proto, id.id,
				       id.extra))
		return error;
	if (serio->firmware_id[0])
		return add_uevent_var(env, "SERIO_FIRMWARE_ID=%s", serio->firmware_id);
	return 0;
}

int serio_driver_probe(struct device *dev)
{
	struct serio *serio = to_serio_port(dev);
	struct serio_driver *drv = to_serio_driver(dev->driver);
	MutexGuard guard(serio->drv_mutex);
	return drv->connect(serio, drv);
}

int serio_driver_remove(struct device *dev)
{
	struct serio *serio = to_serio_port(dev);
	struct serio_driver *drv = to_serio_driver(dev->driver);
	MutexGuard guard(serio->drv_mutex);
	if (drv->disconnect)
		drv->disconnect(serio);
	return 0;
}

void serio_cleanup(struct serio *serio)
{
	MutexGuard guard(serio->drv_mutex);
	if (serio->drv && serio->drv->cleanup)
		serio->drv->cleanup(serio);
}

void serio_shutdown(struct device *dev) { serio_cleanup(to_serio_port(dev)); }

int serio_suspend(struct device *dev)
{
	serio_cleanup(to_serio_port(dev));
	return 0;
}

// Resume must not wait for the device: the reconnect runs in the work.
int serio_resume(struct device *dev)
{
	serio_queue_event(to_serio_port(dev), nullptr, SERIO_RECONNECT_PORT);
	return 0;
}

constinit const struct dev_pm_ops serio_pm_ops = {
	.suspend = serio_suspend,
	.resume = serio_resume,
	.poweroff = serio_suspend,
	.restore = serio_resume,
};

} // namespace

extern "C" {

void serio_flush_events(void) { flush_work(&serio_event_work); }

struct bus_type serio_bus = {
	.name = "serio",
	.drv_groups = serio_driver_groups,
	.match = serio_bus_match,
	.uevent = serio_uevent,
	.probe = serio_driver_probe,
	.remove = serio_driver_remove,
	.shutdown = serio_shutdown,
	.pm = &serio_pm_ops,
};
EXPORT_SYMBOL(serio_bus);

void serio_rescan(struct serio *serio) { serio_queue_event(serio, nullptr, SERIO_RESCAN_PORT); }
EXPORT_SYMBOL(serio_rescan);

void serio_reconnect(struct serio *serio) { serio_queue_event(serio, nullptr, SERIO_RECONNECT_SUBTREE); }
EXPORT_SYMBOL(serio_reconnect);

// The port appears on the bus only when its registration event runs.
void __serio_register_port(struct serio *serio, struct module *owner)
{
	INIT_LIST_HEAD(&serio->node);
	INIT_LIST_HEAD(&serio->child_node);
	INIT_LIST_HEAD(&serio->children);
	spin_lock_init(&serio->lock);
	mutex_init(&serio->drv_mutex);
	device_initialize(&serio->dev);
	dev_set_name(&serio->dev, "serio%lu", static_cast<unsigned long>(atomic_long_inc_return(&serio_no) - 1));
	serio->dev.bus = &serio_bus;
	serio->dev.release = serio_release_port;
	serio->dev.groups = serio_device_attr_groups;
	if (serio->parent) {
		serio->dev.parent = &serio->parent->dev;
		serio->depth = serio->parent->depth + 1;
	} else {
		serio->depth = 0;
	}
	serio_queue_event(serio, owner, SERIO_REGISTER_PORT);
}
EXPORT_SYMBOL(__serio_register_port);

void serio_unregister_port(struct serio *serio)
{
	MutexGuard guard(serio_mutex);
	serio_disconnect_port(serio);
	serio_destroy_port(serio);
}
EXPORT_SYMBOL(serio_unregister_port);

void serio_unregister_child_port(struct serio *serio)
{
	MutexGuard guard(serio_mutex);
	struct serio *s, *next;
	list_for_each_entry_safe(s, next, &serio->children, child_node) {
		serio_disconnect_port(s);
		serio_destroy_port(s);
	}
}
EXPORT_SYMBOL(serio_unregister_child_port);

int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name)
{
	const bool manual_bind = drv->manual_bind;
	drv->driver.bus = &serio_bus;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	// Nothing binds while the device model registers the driver: binding
	// is the event work's, so that the caller never waits for a probe.
	drv->manual_bind = true;
	if (int error = driver_register(&drv->driver)) {
		pr_err("serio: driver_register() failed for %s, error: %d\n", drv->driver.name, error);
		return error;
	}
	if (!manual_bind) {
		drv->manual_bind = false;
		if (int error = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER)) {
			driver_unregister(&drv->driver);
			return error;
		}
	}
	return 0;
}
EXPORT_SYMBOL(__serio_register_driver);

void serio_unregister_driver(struct serio_driver *drv)
{
	MutexGuard guard(serio_mutex);
	drv->manual_bind = true; // no port binds to it again
	serio_remove_pending_events(drv);
	// Each disconnect may destroy ports, so the walk starts over each time.
	for (;;) {
		struct serio *bound = nullptr;
		struct serio *serio;
		list_for_each_entry(serio, &serio_list, node) {
			if (serio->drv == drv) {
				bound = serio;
				break;
			}
		}
		if (!bound)
			break;
		serio_disconnect_port(bound);
		serio_find_driver(bound);
	}
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(serio_unregister_driver);

int serio_open(struct serio *serio, struct serio_driver *drv)
{
	{
		SerioPauseRx pause(serio);
		serio->drv = drv;
	}
	if (serio->open && serio->open(serio)) {
		SerioPauseRx pause(serio);
		serio->drv = nullptr;
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(serio_open);

void serio_close(struct serio *serio)
{
	if (serio->close)
		serio->close(serio);
	SerioPauseRx pause(serio);
	serio->drv = nullptr;
}
EXPORT_SYMBOL(serio_close);

// A byte on a registered port with no driver is a device plugged in: it
// asks for a probe, unless it arrived damaged.
irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	SpinLockIrqSaveGuard guard(serio->lock);
	if (serio->drv)
		return serio->drv->interrupt(serio, data, flags);
	if (!flags && serio_port_registered(serio)) {
		serio_rescan(serio);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}
EXPORT_SYMBOL(serio_interrupt);

} // extern "C"

static int __init serio_init()
{
	if (int error = bus_register(&serio_bus)) {
		pr_err("serio: Failed to register serio bus, error: %d\n", error);
		return error;
	}
	return 0;
}
subsys_initcall(serio_init);
