// The store's start-up and the machinery both xenbus buses share: devices
// made from the store's directories, driver matching and binding, the
// other half's details and state watch, removal, shutdown, suspend and
// resume, and the device attributes.
//
// Watch callbacks (tree changes, other-half changes) all run in the
// "xenwatch" thread one at a time, so creation, removal and the state
// notifications of devices are serialised.
#define pr_fmt(fmt) "xenbus: " fmt

#include <asm/xen/hypercall.h>
#include <varno/xen/features.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/xen/events.h>
#include <varno/xen/interface/hvm_params.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/xs_wire_rules.h>

#include "xenbus_comms.h"

using namespace xs_wire_rules;

extern "C" {
enum xenstore_init xen_store_domain_type;
EXPORT_SYMBOL_GPL(xen_store_domain_type);
int xen_store_evtchn;
EXPORT_SYMBOL_GPL(xen_store_evtchn);
unsigned long xen_store_mfn;
EXPORT_SYMBOL_GPL(xen_store_mfn);
struct xenstore_domain_interface *xen_store_interface;
EXPORT_SYMBOL_GPL(xen_store_interface);
int xenstored_ready;
EXPORT_SYMBOL_GPL(xenstored_ready);
}

namespace {

const struct xenbus_device_id *match_id(const struct xenbus_device_id *ids, const struct xenbus_device *dev)
{
	for (; ids && ids->devicetype[0]; ids++)
		if (!strcmp(ids->devicetype, dev->devicetype))
			return ids;
	return nullptr;
}

struct xen_bus_type *bus_of(struct xenbus_device *dev)
{
	return container_of(dev->dev.bus, struct xen_bus_type, bus);
}

void free_otherend_details(struct xenbus_device *dev)
{
	kfree(dev->otherend);
	dev->otherend = nullptr;
}

void free_otherend_watch(struct xenbus_device *dev)
{
	if (!dev->otherend_watch.node)
		return;
	unregister_xenbus_watch(&dev->otherend_watch);
	kfree(dev->otherend_watch.node);
	dev->otherend_watch.node = nullptr;
}

int talk_to_otherend(struct xenbus_device *dev)
{
	struct xenbus_driver *drv = to_xenbus_driver(dev->dev.driver);
	free_otherend_watch(dev);
	free_otherend_details(dev);
	return drv->read_otherend_details(dev);
}

int watch_otherend(struct xenbus_device *dev)
{
	struct xen_bus_type *bus = bus_of(dev);
	return xenbus_watch_pathfmt(dev, &dev->otherend_watch, bus->otherend_changed, "%s/%s", dev->otherend,
				    "state");
}

void xenbus_dev_release(struct device *dev) { kfree(to_xenbus_device(dev)); }

// The device whose node name is `data`.
int cmp_dev(struct device *dev, void *data)
{
	return !strcmp(to_xenbus_device(dev)->nodename, static_cast<const char *>(data));
}

// A device whose node name is `data` or lies below it.
int cmp_dev_within(struct device *dev, void *data)
{
	return path_within(to_xenbus_device(dev)->nodename, static_cast<const char *>(data));
}

ssize_t nodename_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_xenbus_device(dev)->nodename);
}

ssize_t devtype_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_xenbus_device(dev)->devicetype);
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s:%s\n", dev->bus->name, to_xenbus_device(dev)->devicetype);
}

DEVICE_ATTR(nodename, 0444, nodename_show, nullptr);
DEVICE_ATTR(devtype, 0444, devtype_show, nullptr);
DEVICE_ATTR(modalias, 0444, modalias_show, nullptr);

struct attribute *xenbus_dev_attrs[] = {&dev_attr_nodename.attr, &dev_attr_devtype.attr, &dev_attr_modalias.attr,
					nullptr};
struct attribute_group xenbus_dev_group = {
	.name = nullptr, .is_visible = nullptr, .attrs = xenbus_dev_attrs, .bin_attrs = nullptr};

const char *hvm_param_name(unsigned int index)
{
	switch (index) {
	case HVM_PARAM_STORE_PFN:
		return "STORE_PFN";
	case HVM_PARAM_STORE_EVTCHN:
		return "STORE_EVTCHN";
	}
	return index >= 19 ? "unknown" : "reserved";
}

// The store a paravirtual guest's start-of-day record names: port 0 is
// none.
u32 start_info_store_port(const struct start_info *info) { return info ? info->store_evtchn : 0; }

int hvm_param(unsigned int index, u64 *value)
{
	struct xen_hvm_param param = {DOMID_SELF, index, 0};
	const int err = HYPERVISOR_hvm_op(HVMOP_get_param, &param);
	if (err) {
		pr_err("Cannot get hvm parameter %s (%d): %d!\n", hvm_param_name(index), static_cast<int>(index), err);
		return err;
	}
	*value = param.value;
	return 0;
}

// This domain keeps the store itself: a zeroed page and an unbound port
// with this domain at both ends, for the daemon started later.
int local_store_setup()
{
	void *page = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	xen_store_mfn = xen_feature(XENFEAT_auto_translated_physmap) ? __pa(page) >> PAGE_SHIFT : virt_to_mfn(page);
	struct evtchn_alloc_unbound alloc = {DOMID_SELF, DOMID_SELF, 0};
	const int err = HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &alloc);
	if (err) {
		free_page(reinterpret_cast<unsigned long>(page));
		xen_store_mfn = 0;
		return err;
	}
	xen_store_evtchn = static_cast<int>(alloc.port);
	if (xen_start_info) {
		xen_start_info->store_mfn = xen_store_mfn;
		xen_start_info->store_evtchn = alloc.port;
	}
	xen_store_interface = static_cast<struct xenstore_domain_interface *>(page);
	return 0;
}

int hvm_store_setup()
{
	u64 value;
	if (int err = hvm_param(HVM_PARAM_STORE_EVTCHN, &value))
		return err;
	xen_store_evtchn = static_cast<int>(value);
	if (int err = hvm_param(HVM_PARAM_STORE_PFN, &value))
		return err;
	xen_store_mfn = static_cast<unsigned long>(value);
	xen_store_interface =
		static_cast<struct xenstore_domain_interface *>(xen_remap(xen_store_mfn << PAGE_SHIFT, PAGE_SIZE));
	return xen_store_interface ? 0 : -ENOMEM;
}

int __init xenbus_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	xen_store_domain_type = XS_UNKNOWN;
	xenbus_ring_ops_init();
	if (xen_pv_domain())
		xen_store_domain_type = start_info_store_port(xen_start_info) ? XS_PV : XS_LOCAL;
	else if (xen_hvm_domain())
		xen_store_domain_type =
			xen_start_info && (xen_start_info->flags & SIF_INITDOMAIN) ? XS_LOCAL : XS_HVM;

	switch (xen_store_domain_type) {
	case XS_LOCAL:
		if (int err = local_store_setup())
			return err;
		break;
	case XS_PV:
		xen_store_evtchn = static_cast<int>(start_info_store_port(xen_start_info));
		xen_store_mfn = static_cast<unsigned long>(xen_start_info->store_mfn);
		xen_store_interface = static_cast<struct xenstore_domain_interface *>(mfn_to_virt(xen_store_mfn));
		WRITE_ONCE(xenstored_ready, 1);
		break;
	case XS_HVM:
		if (int err = hvm_store_setup())
			return err;
		break;
	case XS_UNKNOWN:
		pr_warn("Xenstore state unknown\n");
		break;
	}

	if (int err = xs_init()) {
		pr_warn("Error initializing xenstore comms: %i\n", err);
		return err;
	}
	proc_mkdir("xen", nullptr);
	return 0;
}
postcore_initcall(xenbus_init);

// The store of the initial domain announces itself by interrupt, and a
// hardware-virtual guest's through the platform device; other
// paravirtual guests have theirs now.
int __init xenbus_probe_initcall(void)
{
	if (!xen_domain())
		return -ENODEV;
	if (xen_initial_domain() || xen_hvm_domain())
		return 0;
	xenbus_probe(nullptr);
	return 0;
}
device_initcall(xenbus_probe_initcall);

} // namespace

extern "C" {

const struct attribute_group *xenbus_dev_groups[] = {&xenbus_dev_group, nullptr};
EXPORT_SYMBOL_GPL(xenbus_dev_groups);

int xenbus_match(struct device *dev, struct device_driver *drv)
{
	const struct xenbus_driver *xdrv = to_xenbus_driver(drv);
	return xdrv->ids && match_id(xdrv->ids, to_xenbus_device(dev)) != nullptr;
}
EXPORT_SYMBOL_GPL(xenbus_match);

int xenbus_read_otherend_details(struct xenbus_device *dev, const char *id_node, const char *path_node)
{
	char *otherend = nullptr;
	const int err = xenbus_gather(XBT_NIL, dev->nodename, id_node, "%i", &dev->otherend_id, path_node,
				      static_cast<const char *>(nullptr), &otherend, static_cast<const char *>(nullptr));
	if (err) {
		xenbus_dev_fatal(dev, err, "reading other end details from %s", dev->nodename);
		return err;
	}
	dev->otherend = otherend;
	if (!*otherend || !xenbus_exists(XBT_NIL, otherend, "")) {
		xenbus_dev_fatal(dev, -ENOENT, "unable to read other end from %s.  missing or inaccessible.",
				 dev->nodename);
		free_otherend_details(dev);
		return -ENOENT;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_read_otherend_details);

void xenbus_otherend_changed(struct xenbus_watch *watch, const char **vec, unsigned int, int ignore_on_shutdown)
{
	struct xenbus_device *dev = container_of(watch, struct xenbus_device, otherend_watch);
	const char *path = vec[XS_WATCH_PATH];
	// A watch left from earlier details.
	if (!dev->otherend || strncmp(dev->otherend, path, strlen(dev->otherend))) {
		dev_dbg(&dev->dev, "Ignoring watch at %s\n", path);
		return;
	}
	const enum xenbus_state state = xenbus_read_driver_state(dev->otherend);
	dev_dbg(&dev->dev, "state is %d, (%s), %s, %s\n", state, xenbus_strstate(state), dev->otherend_watch.node,
		path);
	// Going down: only a front end follows its back end's Closing.
	if (system_state > SYSTEM_RUNNING) {
		if (ignore_on_shutdown && state == XenbusStateClosing)
			xenbus_frontend_closed(dev);
		return;
	}
	if (!dev->dev.driver)
		return;
	struct xenbus_driver *drv = to_xenbus_driver(dev->dev.driver);
	if (drv->otherend_changed)
		drv->otherend_changed(dev, state);
}
EXPORT_SYMBOL_GPL(xenbus_otherend_changed);

int xenbus_dev_probe(struct device *_dev)
{
	struct xenbus_device *dev = to_xenbus_device(_dev);
	struct xenbus_driver *drv = to_xenbus_driver(_dev->driver);
	const struct xenbus_device_id *id = drv->probe ? match_id(drv->ids, dev) : nullptr;
	int err = -ENODEV;
	if (id) {
		err = talk_to_otherend(dev);
		if (err) {
			dev_warn(&dev->dev, "talk_to_otherend on %s failed.\n", dev->nodename);
			return err;
		}
		err = drv->probe(dev, id);
	}
	if (err) {
		xenbus_dev_error(dev, err, "xenbus_dev_probe on %s", dev->nodename);
		xenbus_switch_state(dev, XenbusStateClosed);
		return err;
	}
	err = watch_otherend(dev);
	if (err)
		dev_warn(&dev->dev, "watch_otherend on %s failed.\n", dev->nodename);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_dev_probe);

int xenbus_dev_remove(struct device *_dev)
{
	struct xenbus_device *dev = to_xenbus_device(_dev);
	struct xenbus_driver *drv = to_xenbus_driver(_dev->driver);
	free_otherend_watch(dev);
	if (drv->remove)
		drv->remove(dev);
	free_otherend_details(dev);
	xenbus_switch_state(dev, XenbusStateClosed);
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_dev_remove);

void xenbus_dev_shutdown(struct device *_dev)
{
	struct xenbus_device *dev = to_xenbus_device(_dev);
	get_device(&dev->dev);
	if (dev->state != XenbusStateConnected) {
		pr_info("%s: %s: %s != Connected, skipping\n", "xenbus_dev_shutdown", dev->nodename,
			xenbus_strstate(dev->state));
	} else {
		xenbus_switch_state(dev, XenbusStateClosing);
		if (!wait_for_completion_timeout(&dev->down, 1250))
			pr_info("%s: %s timeout closing device\n", "xenbus_dev_shutdown", dev->nodename);
	}
	put_device(&dev->dev);
}
EXPORT_SYMBOL_GPL(xenbus_dev_shutdown);

int xenbus_register_driver_common(struct xenbus_driver *drv, struct xen_bus_type *bus)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &bus->bus;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL_GPL(xenbus_register_driver_common);

void xenbus_unregister_driver(struct xenbus_driver *drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL_GPL(xenbus_unregister_driver);

int xenbus_probe_node(struct xen_bus_type *bus, const char *type, const char *nodename)
{
	if (xenbus_read_driver_state(nodename) != XenbusStateInitialising)
		return 0;
	const size_t node_size = strlen(nodename) + 1;
	const size_t type_size = strlen(type) + 1;
	auto *dev = static_cast<struct xenbus_device *>(
		kzalloc(sizeof(struct xenbus_device) + node_size + type_size, GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	char *strings = reinterpret_cast<char *>(dev + 1);
	memcpy(strings, nodename, node_size);
	memcpy(strings + node_size, type, type_size);
	dev->nodename = strings;
	dev->devicetype = strings + node_size;
	dev->state = XenbusStateInitialising;
	init_completion(&dev->down);
	device_initialize(&dev->dev);
	dev->dev.bus = &bus->bus;
	dev->dev.release = xenbus_dev_release;
	char bus_id[XEN_BUS_ID_SIZE];
	if (int err = bus->get_bus_id(bus_id, dev->nodename)) {
		put_device(&dev->dev);
		return err;
	}
	dev_set_name(&dev->dev, "%s", bus_id);
	if (int err = device_add(&dev->dev)) {
		put_device(&dev->dev);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_probe_node);

int xenbus_probe_devices(struct xen_bus_type *bus)
{
	unsigned int types;
	char **type = xenbus_directory(XBT_NIL, bus->root, "", &types);
	if (IS_ERR(type))
		return static_cast<int>(PTR_ERR(type));
	int err = 0;
	for (unsigned int i = 0; i < types && !err; i++) {
		unsigned int entries;
		char **entry = xenbus_directory(XBT_NIL, bus->root, type[i], &entries);
		if (IS_ERR(entry)) {
			err = static_cast<int>(PTR_ERR(entry));
			break;
		}
		for (unsigned int j = 0; j < entries && !err; j++)
			err = bus->probe(bus, type[i], entry[j]);
		kfree(entry);
	}
	kfree(type);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_probe_devices);

void xenbus_dev_changed(const char *node, struct xen_bus_type *bus)
{
	if (slash_count(node) < 2)
		return;
	if (!xenbus_exists(XBT_NIL, node, "")) {
		// The directory went: every device at or below it goes.
		while (struct device *dev = bus_find_device(&bus->bus, nullptr, const_cast<char *>(node),
							    cmp_dev_within)) {
			device_unregister(dev);
			put_device(dev);
		}
		return;
	}
	char type[BUS_ID_SIZE];
	if (!path_type(type, node))
		return;
	const size_t root_len = device_root_length(node, bus->levels);
	if (!root_len)
		return;
	char *root = kstrndup(node, root_len, GFP_KERNEL);
	if (!root)
		return;
	if (struct device *dev = bus_find_device(&bus->bus, nullptr, root, cmp_dev))
		put_device(dev);
	else
		xenbus_probe_node(bus, type, root);
	kfree(root);
}
EXPORT_SYMBOL_GPL(xenbus_dev_changed);

int xenbus_dev_suspend(struct device *dev)
{
	struct xenbus_device *xdev = to_xenbus_device(dev);
	if (!dev->driver)
		return 0;
	struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
	if (drv->suspend) {
		if (int err = drv->suspend(xdev))
			pr_warn("suspend %s failed: %i\n", dev_name(dev), err);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_dev_suspend);

int xenbus_dev_resume(struct device *dev)
{
	struct xenbus_device *xdev = to_xenbus_device(dev);
	if (!dev->driver)
		return 0;
	struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
	if (int err = talk_to_otherend(xdev)) {
		pr_warn("resume (talk_to_otherend) %s failed: %i\n", dev_name(dev), err);
		return err;
	}
	xdev->state = XenbusStateInitialising;
	if (drv->resume) {
		if (int err = drv->resume(xdev)) {
			pr_warn("resume %s failed: %i\n", dev_name(dev), err);
			return err;
		}
	}
	if (int err = watch_otherend(xdev)) {
		pr_warn("resume (watch_otherend) %s failed: %d.\n", dev_name(dev), err);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_dev_resume);

int xenbus_dev_cancel(struct device *) { return 0; }
EXPORT_SYMBOL_GPL(xenbus_dev_cancel);

} // extern "C"
