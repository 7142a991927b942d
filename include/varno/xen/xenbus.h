// The device bus of a Xen guest (xenbus) and the store behind it: the
// front ends' devices and drivers, store access and transactions, and the
// state walk every front end follows.
#pragma once

#include <varno/compiler.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/types.h>
#include <asm/xen/hypercall.h>

// The states a xenbus device publishes in its "state" key.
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

// A front-end device on the bus: `nodename` is its store directory (for
// example "device/vkbd/0"), `otherend` the back end's.
struct xenbus_device {
	const char *devicetype;
	const char *nodename;
	const char *otherend;
	domid_t otherend_id;
	enum xenbus_state state; // this side's published state
	struct device dev;
};

static inline struct xenbus_device *to_xenbus_device(struct device *d)
{
	return container_of(d, struct xenbus_device, dev);
}

struct xenbus_device_id {
	char devicetype[32];
};

// A front-end driver: bound to every device of one of its types.
struct xenbus_driver {
	const char *name;
	const struct xenbus_device_id *ids; // ends with an empty type
	int (*probe)(struct xenbus_device *dev, const struct xenbus_device_id *id);
	void (*otherend_changed)(struct xenbus_device *dev, enum xenbus_state backend_state);
	int (*remove)(struct xenbus_device *dev);
	int (*resume)(struct xenbus_device *dev);
	struct device_driver driver;
};

static inline struct xenbus_driver *to_xenbus_driver(struct device_driver *d)
{
	return container_of(d, struct xenbus_driver, driver);
}

extern "C" {
// The device bus.
[[nodiscard]] int xenbus_register_frontend(struct xenbus_driver *drv);
void xenbus_unregister_driver(struct xenbus_driver *drv);
int xenbus_scanf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
	__scanf(4, 5);
int xenbus_printf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
	__printf(4, 5);
int xenbus_transaction_start(struct xenbus_transaction *t);
int xenbus_transaction_end(struct xenbus_transaction t, int abort);
// Publishes a new state of this side; a failure is reported as the
// device's error and closes it. Always 0.
int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state);
void xenbus_frontend_closed(struct xenbus_device *dev);
// A device's error, logged and left under "error/<node>/error" for the
// toolstack; a fatal one also closes the device.
void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...) __printf(3, 4);
void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...) __printf(3, 4);
int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port);
int xenbus_free_evtchn(struct xenbus_device *dev, int port);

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
