// The xenstore client and the xenbus device model: store operations,
// transactions and watches; the front-end and back-end buses, their
// devices and drivers, the connection states and the error reports; the
// split-driver ring and channel operations.
//
// Store operations return 0 or a negative errno; data comes back in an
// allocation the caller frees (kfree), or as an error pointer.
#pragma once

#include <varno/completion.h>
#include <varno/device.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/types.h>
#include <varno/workqueue.h>
#include <varno/xen.h>
#include <varno/xen/interface/grant_table.h>
#include <varno/xen/interface/io/xs_wire.h>

// The connection states a device half publishes in its "state" node.
enum xenbus_state {
	XenbusStateUnknown = 0,
	XenbusStateInitialising = 1,
	XenbusStateInitWait = 2,
	XenbusStateInitialised = 3,
	XenbusStateConnected = 4,
	XenbusStateClosing = 5,
	XenbusStateClosed = 6,
	XenbusStateReconfiguring = 7,
	XenbusStateReconfigured = 8,
};

// A store transaction; id 0 is "none" (each access stands alone).
struct xenbus_transaction {
	u32 id;
};
inline constexpr struct xenbus_transaction XBT_NIL = {0};

// Where the store is (set once at start).
enum xenstore_init { XS_UNKNOWN = 0, XS_PV = 1, XS_HVM = 2, XS_LOCAL = 3 };

// A watch on a store node, owned by the caller. The callback runs in the
// "xenwatch" thread; vec[XS_WATCH_PATH] is the path that changed and
// vec[XS_WATCH_TOKEN] the token.
struct xenbus_watch {
	struct list_head list; // in the client's watches, under watches_lock
	const char *node;
	void (*callback)(struct xenbus_watch *watch, const char **vec, unsigned int len);
};

// One half of a split device. One allocation holds the record and copies
// of its node name and type; freeing the device frees it.
struct xenbus_device {
	const char *devicetype;
	const char *nodename;
	const char *otherend; // allocated, or null
	int otherend_id;
	struct xenbus_watch otherend_watch; // node allocated while registered
	struct device dev;
	enum xenbus_state state; // our last written state
	struct completion down;	 // a front end has closed
	struct work_struct work; // deferred resume with a local store
};

static inline struct xenbus_device *to_xenbus_device(struct device *d)
{
	return container_of(d, struct xenbus_device, dev);
}

struct xenbus_device_id {
	char devicetype[32]; // NUL-padded; an entry starting with 0 ends a table
};

struct kobj_uevent_env;

// A driver of one half, bound to every device of one of its types.
struct xenbus_driver {
	const char *name; // becomes the embedded driver's name at registration
	const struct xenbus_device_id *ids;
	int (*probe)(struct xenbus_device *dev, const struct xenbus_device_id *id);
	void (*otherend_changed)(struct xenbus_device *dev, enum xenbus_state backend_state);
	int (*remove)(struct xenbus_device *dev);
	int (*suspend)(struct xenbus_device *dev);
	int (*resume)(struct xenbus_device *dev);
	int (*uevent)(struct xenbus_device *dev, struct kobj_uevent_env *env);
	struct device_driver driver;
	int (*read_otherend_details)(struct xenbus_device *dev); // set by registration
	int (*is_ready)(struct xenbus_device *dev);		  // optional
};

static inline struct xenbus_driver *to_xenbus_driver(struct device_driver *d)
{
	return container_of(d, struct xenbus_driver, driver);
}

// One bus of split devices.
struct xen_bus_type {
	const char *root;    // store directory of the bus
	unsigned int levels; // path components below root that name a device
	int (*get_bus_id)(char bus_id[20], const char *nodename);
	int (*probe)(struct xen_bus_type *bus, const char *type, const char *dir);
	void (*otherend_changed)(struct xenbus_watch *watch, const char **vec, unsigned int len);
	struct bus_type bus;
};

inline constexpr size_t XEN_BUS_ID_SIZE = 20;

extern "C" {
extern enum xenstore_init xen_store_domain_type;
extern int xen_store_evtchn;
extern unsigned long xen_store_mfn;
extern struct xenstore_domain_interface *xen_store_interface;
extern int xenstored_ready;

// Store operations.
char **xenbus_directory(struct xenbus_transaction t, const char *dir, const char *node, unsigned int *num);
int xenbus_exists(struct xenbus_transaction t, const char *dir, const char *node);
void *xenbus_read(struct xenbus_transaction t, const char *dir, const char *node, unsigned int *len);
int xenbus_write(struct xenbus_transaction t, const char *dir, const char *node, const char *string);
int xenbus_mkdir(struct xenbus_transaction t, const char *dir, const char *node);
int xenbus_rm(struct xenbus_transaction t, const char *dir, const char *node);
int xenbus_transaction_start(struct xenbus_transaction *t);
int xenbus_transaction_end(struct xenbus_transaction t, int abort);
int xenbus_scanf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
	__scanf(4, 5);
int xenbus_printf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
	__printf(4, 5);
// Triples of name, format (or null: the allocated string) and result,
// ended by a null name.
int xenbus_gather(struct xenbus_transaction t, const char *dir, ...);
int register_xenbus_watch(struct xenbus_watch *watch);
void unregister_xenbus_watch(struct xenbus_watch *watch);
// A message built by the caller (header and payload contiguous); the
// reply body, with the reply's type and length written into msg.
void *xenbus_dev_request_and_reply(struct xsd_sockmsg *msg);
int register_xenstore_notifier(struct notifier_block *nb);
void unregister_xenstore_notifier(struct notifier_block *nb);
void xenbus_probe(struct work_struct *work);
void xs_suspend(void);
void xs_resume(void);
void xs_suspend_cancel(void);
int xb_init_comms(void);
void xb_deinit_comms(void);

// The device model.
[[nodiscard]] int xenbus_register_frontend(struct xenbus_driver *drv);
[[nodiscard]] int xenbus_register_backend(struct xenbus_driver *drv);
int xenbus_register_driver_common(struct xenbus_driver *drv, struct xen_bus_type *bus);
void xenbus_unregister_driver(struct xenbus_driver *drv);
// Publishes a new state of this side; a failure is reported as the
// device's error and closes it. Always 0.
int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state);
int xenbus_frontend_closed(struct xenbus_device *dev);
// A device's error, logged and left under "error/<node>/error" for the
// toolstack; a fatal one also closes the device.
void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...) __printf(3, 4);
void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...) __printf(3, 4);
int xenbus_watch_path(struct xenbus_device *dev, const char *path, struct xenbus_watch *watch,
		      void (*callback)(struct xenbus_watch *, const char **, unsigned int));
int xenbus_watch_pathfmt(struct xenbus_device *dev, struct xenbus_watch *watch,
			 void (*callback)(struct xenbus_watch *, const char **, unsigned int), const char *fmt, ...)
	__printf(4, 5);
enum xenbus_state xenbus_read_driver_state(const char *path);
const char *xenbus_strstate(enum xenbus_state state);
int xenbus_dev_is_online(struct xenbus_device *dev);

// The bus machinery, for bus implementations.
extern struct xen_bus_type xenbus_frontend;
extern struct xen_bus_type xenbus_backend;
extern const struct attribute_group *xenbus_dev_groups[];
int xenbus_probe_node(struct xen_bus_type *bus, const char *type, const char *nodename);
int xenbus_probe_devices(struct xen_bus_type *bus);
void xenbus_dev_changed(const char *node, struct xen_bus_type *bus);
void xenbus_otherend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len, int ignore_on_shutdown);
int xenbus_read_otherend_details(struct xenbus_device *dev, const char *id_node, const char *path_node);
int xenbus_match(struct device *dev, struct device_driver *drv);
int xenbus_dev_probe(struct device *dev);
int xenbus_dev_remove(struct device *dev);
void xenbus_dev_shutdown(struct device *dev);
int xenbus_dev_suspend(struct device *dev);
int xenbus_dev_resume(struct device *dev);
int xenbus_dev_cancel(struct device *dev);

// The store device's operations (/dev/xen/xenbus).
extern const struct file_operations xen_xenbus_fops;

// Split-driver ring and channel operations.
int xenbus_grant_ring(struct xenbus_device *dev, unsigned long ring_mfn);
int xenbus_map_ring(struct xenbus_device *dev, grant_ref_t gnt_ref, grant_handle_t *handle, void *vaddr);
int xenbus_unmap_ring(struct xenbus_device *dev, grant_handle_t handle, void *vaddr);
int xenbus_map_ring_valloc(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr);
int xenbus_unmap_ring_vfree(struct xenbus_device *dev, void *vaddr);
int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port);
int xenbus_free_evtchn(struct xenbus_device *dev, int port);
// Chooses the ring-mapping pair for this guest; run at store start-up.
void xenbus_ring_ops_init(void);
}

// A front end follows its back end closing: the back end's Closing, or its
// Closed while this side is not closed yet, completes this side's close.
static inline void xenbus_follow_backend_close(struct xenbus_device *dev, enum xenbus_state backend_state)
{
	if (backend_state == XenbusStateClosing ||
	    (backend_state == XenbusStateClosed && dev->state != XenbusStateClosed))
		xenbus_frontend_closed(dev);
}

// The state walk of a front end that connects once its back end waits for
// it: the back end's InitWait, or a Connected seen before this side got
// there (a back end may pass InitWait so quickly that only Connected is
// seen), brings this side to Connected after connecting() has published
// what it asks of the back end; a Connected seen once connected runs
// connected() to take up the back end's settings; the back end's close is
// followed. The other states need nothing.
template <typename Connecting, typename Connected>
void xenbus_frontend_follow_backend(struct xenbus_device *dev, enum xenbus_state backend_state, Connecting connecting,
				    Connected connected)
{
	switch (backend_state) {
	case XenbusStateInitialising:
	case XenbusStateInitialised:
	case XenbusStateReconfiguring:
	case XenbusStateReconfigured:
	case XenbusStateUnknown:
		break;
	case XenbusStateInitWait:
		connecting();
		xenbus_switch_state(dev, XenbusStateConnected);
		break;
	case XenbusStateConnected:
		if (dev->state != XenbusStateConnected) {
			connecting();
			xenbus_switch_state(dev, XenbusStateConnected);
			break;
		}
		connected();
		break;
	case XenbusStateClosed:
	case XenbusStateClosing:
		xenbus_follow_backend_close(dev, backend_state);
		break;
	}
}

// A paravirtual front end registers only in a guest that is not the
// initial domain and was given paravirtual devices.
[[nodiscard]] static inline int xenbus_register_pv_frontend(struct xenbus_driver *drv)
{
	if (!xen_domain() || xen_initial_domain() || !xen_has_pv_devices())
		return -ENODEV;
	return xenbus_register_frontend(drv);
}

// Publishes a front end's keys in one store transaction: writes(xbt) makes
// the writes and returns 0 or the first error. A transaction that must be
// retried (-EAGAIN) is made again from the start; every failure is
// reported as the device's fatal error ("starting transaction", "writing
// xenstore" after aborting, "completing transaction") and returned.
template <typename Writes>
int xenbus_write_transaction(struct xenbus_device *dev, Writes writes)
{
	for (;;) {
		struct xenbus_transaction xbt;
		if (int error = xenbus_transaction_start(&xbt)) {
			xenbus_dev_fatal(dev, error, "starting transaction");
			return error;
		}
		if (int error = writes(xbt)) {
			xenbus_transaction_end(xbt, 1);
			xenbus_dev_fatal(dev, error, "writing xenstore");
			return error;
		}
		const int error = xenbus_transaction_end(xbt, 0);
		if (error == -EAGAIN)
			continue;
		if (error)
			xenbus_dev_fatal(dev, error, "completing transaction");
		return error;
	}
}
