// The serio bus: byte-stream ports (the keyboard and auxiliary ports of
// the PC keyboard controller, ports behind a multiplexer) and the drivers
// of the devices behind them. A port driver registers a `struct serio` per
// port and hands every received byte to serio_interrupt; the bound driver
// gets the bytes in interrupt context and writes through serio_write.
// Registration, binding, rescans and reconnects are queued as events and
// carried out one by one by the bus's work item.
//
// Lock order: serio_mutex, then a port's drv_mutex, then the device
// model's locks, then a port's lock, then serio_event_lock.
#pragma once

#include <varno/device.h>
#include <varno/irqreturn.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/serio_rules.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct module;
struct serio_driver;

struct serio {
	void *port_data; // the port driver's

	char name[32];
	char phys[32];		// physical path, such as "isa0060/serio0"
	char firmware_id[128];	// firmware identifiers, may be empty

	bool manual_bind; // bound only on explicit request

	struct serio_device_id id;

	// Guards drv against the interrupt path, and the children list; taken
	// with interrupts off around every call of the driver's interrupt.
	spinlock_t lock;

	int (*write)(struct serio *serio, unsigned char byte);
	int (*open)(struct serio *serio);
	void (*close)(struct serio *serio);
	int (*start)(struct serio *serio);
	void (*stop)(struct serio *serio);

	struct serio *parent;	     // under serio_mutex
	struct list_head child_node; // in the parent's children, under serio_mutex and the parent's lock
	struct list_head children;
	unsigned int depth; // 0 for a root port

	struct serio_driver *drv; // set and cleared under lock
	struct mutex drv_mutex;	  // serialises connect, reconnect, disconnect and cleanup

	struct device dev; // on the bus "serio"

	struct list_head node; // in serio_list, under serio_mutex
};

static inline struct serio *to_serio_port(struct device *dev) { return container_of(dev, struct serio, dev); }

struct serio_driver {
	const char *description;

	const struct serio_device_id *id_table;
	bool manual_bind;

	void (*write_wakeup)(struct serio *serio);
	// Called with the port's lock held and interrupts off.
	irqreturn_t (*interrupt)(struct serio *serio, unsigned char data, unsigned int flags);
	// Must call serio_open.
	int (*connect)(struct serio *serio, struct serio_driver *drv);
	int (*reconnect)(struct serio *serio);
	// Must call serio_close.
	void (*disconnect)(struct serio *serio);
	void (*cleanup)(struct serio *serio);

	struct device_driver driver;
};

static inline struct serio_driver *to_serio_driver(struct device_driver *drv)
{
	return container_of(drv, struct serio_driver, driver);
}

extern "C" {
extern struct bus_type serio_bus;

void __serio_register_port(struct serio *serio, struct module *owner);
void serio_unregister_port(struct serio *serio);
void serio_unregister_child_port(struct serio *serio);
[[nodiscard]] int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name);
void serio_unregister_driver(struct serio_driver *drv);
int serio_open(struct serio *serio, struct serio_driver *drv);
void serio_close(struct serio *serio);
irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags);
void serio_rescan(struct serio *serio);
void serio_reconnect(struct serio *serio);
// For in-kernel tests: returns once the events queued so far are handled.
void serio_flush_events(void);
}

#define serio_register_port(serio) __serio_register_port((serio), THIS_MODULE)
#define serio_register_driver(drv) __serio_register_driver((drv), THIS_MODULE, KBUILD_MODNAME)

static inline int serio_write(struct serio *serio, unsigned char data)
{
	return serio->write ? serio->write(serio, data) : -1;
}

static inline void serio_drv_write_wakeup(struct serio *serio)
{
	if (serio->drv && serio->drv->write_wakeup)
		serio->drv->write_wakeup(serio);
}

// Holds off the port's interrupt path, so that a driver can change state
// its interrupt routine reads.
class SerioPauseRx {
public:
	[[nodiscard]] explicit SerioPauseRx(struct serio *serio) : guard_(serio->lock) {}

private:
	SpinLockIrqGuard guard_;
};

static inline void *serio_get_drvdata(struct serio *serio) { return dev_get_drvdata(&serio->dev); }
static inline void serio_set_drvdata(struct serio *serio, void *data) { dev_set_drvdata(&serio->dev, data); }
