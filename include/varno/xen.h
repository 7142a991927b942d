// Xen guest services: whether the system runs as a Xen guest, the
// start-of-day information, the device bus (xenbus) and its store, event
// channels bound to interrupts, grant references and the few hypercalls
// the console and input front ends use.
//
// This kernel never runs as a Xen guest on the machines it is built for:
// the hypervisor detection finds no Xen, `xen_domain_type` stays none and
// every call that needs the hypervisor fails with -ENODEV (the hypercalls
// with -ENOSYS). A test may put the services into a test mode (see
// varno/xen_test.h) in which it plays the other domain.
#pragma once

#include <varno/compiler.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/types.h>

enum class xen_domain : u8 { none, pv, hvm };

// The start-of-day information of a paravirtualised guest, reduced to
// what this kernel reads: the flags and the console's ring page and event
// channel. This is varno's own record, filled in by the test mode; it is
// not the layout the hypervisor hands a guest, which a kernel started as a
// Xen guest would have to read field by field.
struct start_info {
	u32 flags;
	struct {
		unsigned long mfn; // machine frame of the console page
		u32 evtchn;	   // 0: no console event channel
	} console;
};

// Flag of start_info: this domain is the initial (control) domain.
inline constexpr u32 SIF_INITDOMAIN = 1u << 1;

// Features the hypervisor reports for this guest.
struct xen_feature_set {
	// Guest frames are machine frames (HVM guests): no translation.
	bool auto_translated_physmap;
};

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

typedef u16 domid_t;
// The calling domain, as a domain argument of a hypercall.
inline constexpr domid_t DOMID_SELF = 0x7FF0;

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

// HVM parameters this kernel reads.
inline constexpr int HVM_PARAM_CONSOLE_PFN = 17;
inline constexpr int HVM_PARAM_CONSOLE_EVTCHN = 18;

// Virtual interrupts of the hypervisor.
inline constexpr unsigned int VIRQ_CONSOLE = 2;

// Commands of the console I/O hypercall.
enum class console_io : u8 { write, read };

extern "C" {
extern enum xen_domain xen_domain_type;
extern struct start_info *xen_start_info;
extern bool xen_has_pv_devices;
extern struct xen_feature_set xen_features;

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

// Event channels and interrupts: each result is an interrupt number or a
// negative error.
int bind_evtchn_to_irq(unsigned int evtchn);
int bind_evtchn_to_irqhandler(unsigned int evtchn, irq_handler_t handler, unsigned long irqflags,
			      const char *devname, void *dev_id);
int bind_virq_to_irq(unsigned int virq, unsigned int cpu);
void unbind_from_irqhandler(unsigned int irq, void *dev_id);
void unbind_from_irq(unsigned int irq);
void rebind_evtchn_irq(int evtchn, int irq);
void notify_remote_via_irq(int irq);
void notify_remote_via_evtchn(int evtchn);

// Grant references: a grant lets domain `domid` map `frame`; the result is
// the reference or a negative error. Ending a grant revokes it and gives
// the reference back.
int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly);
int gnttab_end_foreign_access_ref(int ref, int readonly);

// Frames.
unsigned long get_phys_to_machine(unsigned long pfn);
unsigned long virt_to_mfn(const void *addr);
void *mfn_to_virt(unsigned long mfn);
void *xen_remap(unsigned long phys, unsigned long size);
void xen_unmap(void *addr);

// Hypercalls.
int HYPERVISOR_console_io(enum console_io cmd, int count, char *buffer);
int hvm_get_parameter(int idx, u64 *value);
void HYPERVISOR_sched_op_yield(void);
}

static inline bool xen_domain() { return xen_domain_type != xen_domain::none; }
static inline bool xen_pv_domain() { return xen_domain_type == xen_domain::pv; }
static inline bool xen_hvm_domain() { return xen_domain_type == xen_domain::hvm; }
static inline bool xen_initial_domain()
{
	return xen_domain() && xen_start_info && (xen_start_info->flags & SIF_INITDOMAIN);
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
	if (!xen_domain() || xen_initial_domain() || !xen_has_pv_devices)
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
