// The front-end bus "xen": devices under the store's "device" directory
// (device/TYPE/ID), the reset of front ends an earlier kernel left
// connected, and the boot wait for the front ends to connect.
#define pr_fmt(fmt) "xenbus_probe_frontend: " fmt

#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/xs_wire_rules.h>

using namespace xs_wire_rules;

namespace {

int frontend_bus_id(char bus_id[XEN_BUS_ID_SIZE], const char *nodename)
{
	char id[BUS_ID_SIZE];
	switch (xs_wire_rules::frontend_bus_id(id, nodename)) {
	case BusIdError::none:
		memcpy(bus_id, id, BUS_ID_SIZE);
		return 0;
	case BusIdError::no_slash:
		pr_warn("bus_id %s no slash\n", nodename);
		return -EINVAL;
	case BusIdError::bad:
		break;
	}
	pr_warn("bad frontend %s\n", strchr(nodename, '/'));
	return -EINVAL;
}

int xenbus_probe_frontend(struct xen_bus_type *bus, const char *type, const char *name)
{
	if (!strncmp(type, "console", 7) && !strncmp(name, "0", 1)) {
		pr_debug("(%s:%d) Ignoring buggy device entry console/0\n", __func__, __LINE__);
		return 0;
	}
	char *nodename = kasprintf(GFP_KERNEL, "%s/%s/%s", bus->root, type, name);
	if (!nodename)
		return -ENOMEM;
	const int err = xenbus_probe_node(bus, type, nodename);
	kfree(nodename);
	return err;
}

void backend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	xenbus_otherend_changed(watch, vec, len, 1);
}

int xenbus_uevent_frontend(struct device *dev, struct kobj_uevent_env *env)
{
	if (add_uevent_var(env, "MODALIAS=xen:%s", to_xenbus_device(dev)->devicetype))
		return -ENOMEM;
	return 0;
}

// The single-threaded queue of deferred resumes, with a local store.
constinit struct workqueue_struct *xenbus_frontend_wq;

void xenbus_frontend_delayed_resume(struct work_struct *w)
{
	struct xenbus_device *xdev = container_of(w, struct xenbus_device, work);
	xenbus_dev_resume(&xdev->dev);
}

int xenbus_frontend_dev_resume(struct device *dev)
{
	if (xen_store_domain_type != XS_LOCAL)
		return xenbus_dev_resume(dev);
	struct xenbus_device *xdev = to_xenbus_device(dev);
	if (!xenbus_frontend_wq) {
		pr_err("%s: no workqueue to process delayed resume\n", xdev->nodename);
		return -EFAULT;
	}
	queue_work(xenbus_frontend_wq, &xdev->work);
	return 0;
}

int xenbus_frontend_dev_probe(struct device *dev)
{
	if (xen_store_domain_type == XS_LOCAL)
		INIT_WORK(&to_xenbus_device(dev)->work, xenbus_frontend_delayed_resume);
	return xenbus_dev_probe(dev);
}

constinit const struct dev_pm_ops xenbus_pm_ops = {
	.suspend = xenbus_dev_suspend,
	.resume = xenbus_frontend_dev_resume,
	.freeze = xenbus_dev_suspend,
	.thaw = xenbus_dev_cancel,
	.restore = xenbus_dev_resume,
};

int read_backend_details(struct xenbus_device *dev)
{
	return xenbus_read_otherend_details(dev, "backend-id", "backend");
}

} // namespace

extern "C" {

struct xen_bus_type xenbus_frontend = {
	.root = "device",
	.levels = 2,
	.get_bus_id = frontend_bus_id,
	.probe = xenbus_probe_frontend,
	.otherend_changed = backend_changed,
	.bus =
		{
			.name = "xen",
			.dev_groups = xenbus_dev_groups,
			.match = xenbus_match,
			.uevent = xenbus_uevent_frontend,
			.probe = xenbus_frontend_dev_probe,
			.remove = xenbus_dev_remove,
			.shutdown = xenbus_dev_shutdown,
			.pm = &xenbus_pm_ops,
		},
};

} // extern "C"

namespace {

void frontend_changed(struct xenbus_watch *, const char **vec, unsigned int)
{
	xenbus_dev_changed(vec[XS_WATCH_PATH], &xenbus_frontend);
}

constinit struct xenbus_watch fe_watch = {.list = {}, .node = "device", .callback = frontend_changed};

// The reset of one front end: the state its back end reaches, woken by a
// watch on the back end's "state".
constinit DECLARE_WAIT_QUEUE_HEAD(backend_state_wq);
constinit int backend_state;

void xenbus_reset_backend_state_changed(struct xenbus_watch *, const char **vec, unsigned int)
{
	int state = XenbusStateUnknown;
	xenbus_scanf(XBT_NIL, vec[XS_WATCH_PATH], "", "%i", &state);
	WRITE_ONCE(backend_state, state);
	pr_debug("XENBUS: backend %s %s\n", vec[XS_WATCH_PATH], xenbus_strstate(static_cast<enum xenbus_state>(state)));
	wake_up(&backend_state_wq);
}

void xenbus_reset_wait_for_backend(const char *be, int expected)
{
	const long timeout = wait_event_interruptible_timeout(backend_state_wq, READ_ONCE(backend_state) == expected,
							     5 * HZ);
	if (timeout <= 0)
		pr_info("backend %s timed out\n", be);
}

// Walks a front end that an earlier kernel left connected back to
// Initialising, following its back end through Closing and Closed.
void xenbus_reset_frontend(const char *fe, const char *be, int be_state)
{
	WRITE_ONCE(backend_state, XenbusStateUnknown);
	char *path = kasprintf(gfp_t{GFP_NOIO} | GFP_HIGH, "%s/state", be);
	if (!path)
		return;
	struct xenbus_watch watch = {.list = {}, .node = path, .callback = xenbus_reset_backend_state_changed};
	if (register_xenbus_watch(&watch)) {
		kfree(path);
		return;
	}
	pr_info("triggering reconnect on %s\n", be);
	switch (be_state) {
	case XenbusStateConnected:
		xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateClosing);
		xenbus_reset_wait_for_backend(be, XenbusStateClosing);
		[[fallthrough]];
	case XenbusStateClosing:
		xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateClosed);
		xenbus_reset_wait_for_backend(be, XenbusStateClosed);
		[[fallthrough]];
	case XenbusStateClosed:
		xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateInitialising);
		xenbus_reset_wait_for_backend(be, XenbusStateInitWait);
		break;
	default:
		break;
	}
	unregister_xenbus_watch(&watch);
	kfree(path);
	pr_info("reconnect done on %s\n", be);
}

void xenbus_check_frontend(const char *klass, const char *dev)
{
	char *frontend = kasprintf(gfp_t{GFP_NOIO} | GFP_HIGH, "device/%s/%s", klass, dev);
	if (!frontend)
		return;
	int fe_state;
	if (xenbus_scanf(XBT_NIL, frontend, "state", "%i", &fe_state) == 1 &&
	    (fe_state == XenbusStateConnected || fe_state == XenbusStateClosed)) {
		pr_debug("XENBUS: frontend %s %s\n", frontend,
			 xenbus_strstate(static_cast<enum xenbus_state>(fe_state)));
		auto *backend = static_cast<char *>(xenbus_read(XBT_NIL, frontend, "backend", nullptr));
		int be_state;
		if (!IS_ERR(backend)) {
			if (xenbus_scanf(XBT_NIL, backend, "state", "%i", &be_state) == 1) {
				pr_debug("XENBUS: backend %s %s\n", backend,
					 xenbus_strstate(static_cast<enum xenbus_state>(be_state)));
				xenbus_reset_frontend(frontend, backend, be_state);
			}
			kfree(backend);
		}
	}
	kfree(frontend);
}

void xenbus_reset_state()
{
	unsigned int classes;
	char **klass = xenbus_directory(XBT_NIL, "device", "", &classes);
	if (IS_ERR(klass))
		return;
	for (unsigned int i = 0; i < classes; i++) {
		unsigned int devices;
		char **dev = xenbus_directory(XBT_NIL, "device", klass[i], &devices);
		if (IS_ERR(dev))
			continue;
		for (unsigned int j = 0; j < devices; j++)
			xenbus_check_frontend(klass[i], dev[j]);
		kfree(dev);
	}
	kfree(klass);
}

int frontend_probe_and_watch(struct notifier_block *, unsigned long, void *)
{
	if (xen_hvm_domain())
		xenbus_reset_state();
	xenbus_probe_devices(&xenbus_frontend);
	register_xenbus_watch(&fe_watch);
	return NOTIFY_DONE;
}

constinit struct notifier_block xenstore_notifier = {.notifier_call = frontend_probe_and_watch, .next = nullptr,
						      .priority = 0};

// The boot wait. A device is still connecting while it has a driver (the
// given one, if any) and is below Connected, or is Connected but its
// driver says it is not ready.
constinit bool ready_to_wait_for_devices;

struct ConnectingArgs {
	struct xenbus_driver *drv;
	bool ignore_slow; // the second pass: keyboards and framebuffers don't count
};

int is_device_connecting(struct device *dev, void *data)
{
	const auto *args = static_cast<const ConnectingArgs *>(data);
	struct xenbus_device *xdev = to_xenbus_device(dev);
	if (!dev->driver)
		return 0;
	struct xenbus_driver *xdrv = to_xenbus_driver(dev->driver);
	if (args->drv && xdrv != args->drv)
		return 0;
	if (args->ignore_slow &&
	    (!strncmp(xdev->nodename, "device/vkbd", 11) || !strncmp(xdev->nodename, "device/vfb", 10)))
		return 0;
	return xdev->state < XenbusStateConnected ||
	       (xdev->state == XenbusStateConnected && xdrv->is_ready && !xdrv->is_ready(xdev));
}

bool exists_connecting_device(struct xenbus_driver *drv, bool ignore_slow)
{
	ConnectingArgs args = {drv, ignore_slow};
	return bus_for_each_dev(&xenbus_frontend.bus, nullptr, &args, is_device_connecting) != 0;
}

int print_device_status(struct device *dev, void *data)
{
	struct xenbus_device *xdev = to_xenbus_device(dev);
	auto *drv = static_cast<struct xenbus_driver *>(data);
	if (drv && (!dev->driver || to_xenbus_driver(dev->driver) != drv))
		return 0;
	if (!dev->driver) {
		pr_info("Device with no driver: %s\n", xdev->nodename);
	} else if (xdev->state < XenbusStateConnected) {
		const enum xenbus_state rstate =
			xdev->otherend ? xenbus_read_driver_state(xdev->otherend) : XenbusStateUnknown;
		pr_warn("Timeout connecting to device: %s (local state %d, remote state %d)\n", xdev->nodename,
			xdev->state, rstate);
	}
	return 0;
}

// Waits while a device of the pass is connecting, until `limit` seconds
// from `start`, logging the seconds left every 5 seconds.
bool wait_pass(struct xenbus_driver *drv, bool ignore_slow, unsigned long start, unsigned int limit,
	       unsigned long *next_report, bool logged)
{
	while (exists_connecting_device(drv, ignore_slow)) {
		if (time_after(jiffies, *next_report)) {
			if (!logged)
				pr_warn("Waiting for devices to initialise: ");
			logged = true;
			*next_report += 5 * HZ;
			const unsigned long left = start + limit * HZ - jiffies;
			if (time_after_eq(jiffies, start + limit * HZ)) {
				pr_cont("\n");
				break;
			}
			pr_cont("%lus...", left / HZ);
		}
		schedule_timeout_interruptible(HZ / 10);
	}
	return logged;
}

void wait_for_devices(struct xenbus_driver *drv)
{
	if (!ready_to_wait_for_devices || !xen_domain())
		return;
	const unsigned long start = jiffies;
	unsigned long next_report = start + 5 * HZ;
	bool logged = wait_pass(drv, false, start, 30, &next_report, false);
	logged = wait_pass(drv, true, start, 270, &next_report, logged);
	if (logged)
		pr_cont("\n");
	bus_for_each_dev(&xenbus_frontend.bus, nullptr, drv, print_device_status);
}

int __init xenbus_probe_frontend_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	if (int err = bus_register(&xenbus_frontend.bus))
		return err;
	register_xenstore_notifier(&xenstore_notifier);
	if (xen_store_domain_type == XS_LOCAL) {
		xenbus_frontend_wq = alloc_ordered_workqueue("xenbus_frontend", WQ_MEM_RECLAIM);
		if (!xenbus_frontend_wq)
			pr_warn("create xenbus frontend workqueue failed, S3 resume is likely to fail\n");
	}
	return 0;
}
subsys_initcall(xenbus_probe_frontend_init);

int __init boot_wait_for_devices(void)
{
	if (!xen_has_pv_devices())
		return -ENODEV;
	ready_to_wait_for_devices = true;
	wait_for_devices(nullptr);
	return 0;
}
late_initcall(boot_wait_for_devices);

} // namespace

extern "C" {

int xenbus_register_frontend(struct xenbus_driver *drv)
{
	if (!xen_domain())
		return -ENODEV;
	drv->read_otherend_details = read_backend_details;
	if (int err = xenbus_register_driver_common(drv, &xenbus_frontend))
		return err;
	wait_for_devices(drv);
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_register_frontend);

} // extern "C"
