// The back-end bus "xen-backend": devices under the store's "backend"
// directory (backend/TYPE/DOMAIN/ID, DOMAIN being the front end's), for
// back-end drivers of this domain.
#define pr_fmt(fmt) "xenbus_probe_backend: " fmt

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/xs_wire_rules.h>

using namespace xs_wire_rules;

namespace {

// "TYPE-FRONTENDDOMAIN-ID" from the node name and the front end's id.
int backend_bus_id(char bus_id[XEN_BUS_ID_SIZE], const char *nodename)
{
	BackendName name;
	if (!backend_name(nodename, &name))
		return -EINVAL;
	int domid;
	const int n = xenbus_scanf(XBT_NIL, nodename, "frontend-id", "%i", &domid);
	if (n < 0)
		return n;
	auto *frontend = static_cast<char *>(xenbus_read(XBT_NIL, nodename, "frontend", nullptr));
	if (IS_ERR(frontend))
		return static_cast<int>(PTR_ERR(frontend));
	int err = 0;
	if (!*frontend)
		err = -ERANGE;
	else if (!xenbus_exists(XBT_NIL, frontend, ""))
		err = -ENOENT;
	kfree(frontend);
	if (err)
		return err;
	char id[BUS_ID_SIZE];
	if (!xs_wire_rules::backend_bus_id(id, name, domid))
		return -ENOSPC;
	memcpy(bus_id, id, BUS_ID_SIZE);
	return 0;
}

// Every device of one type for one front-end domain.
int xenbus_probe_backend(struct xen_bus_type *bus, const char *type, const char *domid)
{
	char *nodename = kasprintf(GFP_KERNEL, "%s/%s/%s", bus->root, type, domid);
	if (!nodename)
		return -ENOMEM;
	unsigned int count;
	char **dir = xenbus_directory(XBT_NIL, nodename, "", &count);
	if (IS_ERR(dir)) {
		kfree(nodename);
		return static_cast<int>(PTR_ERR(dir));
	}
	int err = 0;
	for (unsigned int i = 0; i < count && !err; i++) {
		char *path = kasprintf(GFP_KERNEL, "%s/%s", nodename, dir[i]);
		err = path ? xenbus_probe_node(bus, type, path) : -ENOMEM;
		kfree(path);
	}
	kfree(dir);
	kfree(nodename);
	return err;
}

void frontend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	xenbus_otherend_changed(watch, vec, len, 0);
}

int xenbus_uevent_backend(struct device *dev, struct kobj_uevent_env *env);

int read_frontend_details(struct xenbus_device *dev)
{
	return xenbus_read_otherend_details(dev, "frontend-id", "frontend");
}

} // namespace

extern "C" {

struct xen_bus_type xenbus_backend = {
	.root = "backend",
	.levels = 3,
	.get_bus_id = backend_bus_id,
	.probe = xenbus_probe_backend,
	.otherend_changed = frontend_changed,
	.bus =
		{
			.name = "xen-backend",
			.dev_groups = xenbus_dev_groups,
			.match = xenbus_match,
			.uevent = xenbus_uevent_backend,
			.probe = xenbus_dev_probe,
			.remove = xenbus_dev_remove,
			.shutdown = xenbus_dev_shutdown,
		},
};

} // extern "C"

namespace {

int xenbus_uevent_backend(struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	struct xenbus_device *xdev = to_xenbus_device(dev);
	if (add_uevent_var(env, "MODALIAS=xen-backend:%s", xdev->devicetype) ||
	    add_uevent_var(env, "XENBUS_TYPE=%s", xdev->devicetype) ||
	    add_uevent_var(env, "XENBUS_PATH=%s", xdev->nodename) ||
	    add_uevent_var(env, "XENBUS_BASE_PATH=%s", xenbus_backend.root))
		return -ENOMEM;
	if (dev->driver) {
		struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
		if (drv->uevent)
			return drv->uevent(xdev, env);
	}
	return 0;
}

void backend_changed(struct xenbus_watch *, const char **vec, unsigned int)
{
	xenbus_dev_changed(vec[XS_WATCH_PATH], &xenbus_backend);
}

constinit struct xenbus_watch be_watch = {.list = {}, .node = "backend", .callback = backend_changed};

int backend_probe_and_watch(struct notifier_block *, unsigned long, void *)
{
	xenbus_probe_devices(&xenbus_backend);
	register_xenbus_watch(&be_watch);
	return NOTIFY_DONE;
}

constinit struct notifier_block xenstore_notifier = {.notifier_call = backend_probe_and_watch, .next = nullptr,
						      .priority = 0};

int __init xenbus_probe_backend_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	if (int err = bus_register(&xenbus_backend.bus))
		return err;
	register_xenstore_notifier(&xenstore_notifier);
	return 0;
}
subsys_initcall(xenbus_probe_backend_init);

} // namespace

extern "C" {

int xenbus_register_backend(struct xenbus_driver *drv)
{
	if (!xen_domain())
		return -ENODEV;
	drv->read_otherend_details = read_frontend_details;
	return xenbus_register_driver_common(drv, &xenbus_backend);
}
EXPORT_SYMBOL_GPL(xenbus_register_backend);

} // extern "C"
