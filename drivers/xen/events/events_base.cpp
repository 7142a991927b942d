// Event channels bound to interrupts.
//
// An event channel is bound to an interrupt of its own, allocated from the
// interrupt core with a chip that does nothing and the simple flow: a
// signal from the other end runs the interrupt's handlers as any device
// interrupt does. Unbinding frees the interrupt and closes the channel.
//
// Outside Xen nothing can be bound (-ENODEV). In the test mode channels
// are numbers handed out here and the test's signal is delivered in the
// test's own context, as an interrupt.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/interrupt.h>
#include <varno/lockdep.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/events.h>
#include <varno/xen_test.h>

// The grants' own reset (grant-table.cpp), run with the channels'.
extern "C" void xen_test_reset_grants(void);

namespace {

constexpr int NR_EVENT_CHANNELS = 64;

struct Channel {
	bool open;
	int irq; // -1 while unbound
	unsigned int notifications; // this side's signals toward the other end
};

// Guards channels and virq_ports; interrupts are saved because a
// handler signals its channel from interrupt context.
constinit DEFINE_SPINLOCK(evtchn_lock);
constinit Channel channels[NR_EVENT_CHANNELS]; // port 0 is never valid
constinit int virq_ports[NR_VIRQS];	       // 0: the virtual interrupt has no channel
constinit unsigned int stray_frees;	       // frees of a channel closed or bound

bool valid_port(int port) { return port > 0 && port < NR_EVENT_CHANNELS; }

int open_channel_locked()
{
	lockdep_assert_held(&evtchn_lock);
	for (int port = 1; port < NR_EVENT_CHANNELS; port++) {
		if (!channels[port].open) {
			channels[port] = {true, -1, 0};
			return port;
		}
	}
	return -ENOSPC;
}

int port_of_irq_locked(int irq)
{
	lockdep_assert_held(&evtchn_lock);
	for (int port = 1; port < NR_EVENT_CHANNELS; port++)
		if (channels[port].open && channels[port].irq == irq)
			return port;
	return -1;
}

// A fresh interrupt for a channel; its number or an error.
int new_event_irq()
{
	int irq = irq_alloc_desc(0);
	if (irq < 0)
		return irq;
	irq_set_chip_and_handler_name(static_cast<unsigned int>(irq), &dummy_irq_chip, handle_simple_irq, "event");
	return irq;
}

// The interrupt bound to an open channel, binding a fresh one when it has
// none; its number or an error. *made (when asked) says whether the
// binding was made by this call.
int bind_channel(int port, bool *made)
{
	if (made)
		*made = false;
	if (!xen_domain())
		return -ENODEV;
	{
		SpinLockIrqSaveGuard guard(evtchn_lock);
		if (!valid_port(port) || !channels[port].open)
			return -EINVAL;
		if (channels[port].irq >= 0)
			return channels[port].irq;
	}
	const int irq = new_event_irq();
	if (irq < 0)
		return irq;
	int bound;
	{
		SpinLockIrqSaveGuard guard(evtchn_lock);
		if (channels[port].open && channels[port].irq < 0) {
			channels[port].irq = irq;
			if (made)
				*made = true;
			return irq;
		}
		bound = channels[port].open ? channels[port].irq : -EINVAL;
	}
	// Closed or bound meanwhile: this interrupt is not needed.
	irq_free_desc(static_cast<unsigned int>(irq));
	return bound;
}

// Takes irq off the channel it was bound to and frees it; the channel
// stays open.
void unbind_channel(int port, int irq)
{
	{
		SpinLockIrqSaveGuard guard(evtchn_lock);
		if (channels[port].open && channels[port].irq == irq)
			channels[port].irq = -1;
	}
	irq_free_desc(static_cast<unsigned int>(irq));
}

} // namespace

extern "C" {

int bind_evtchn_to_irq(unsigned int evtchn) { return bind_channel(static_cast<int>(evtchn), nullptr); }
EXPORT_SYMBOL(bind_evtchn_to_irq);

// A handler on the channel's interrupt. When the handler cannot be added
// only a binding made here is undone: an interrupt bound before belongs to
// its first user, whose handler stays. The channel stays open either way;
// its opener closes it.
int bind_evtchn_to_irqhandler(unsigned int evtchn, irq_handler_t handler, unsigned long irqflags,
			      const char *devname, void *dev_id)
{
	bool made;
	const int irq = bind_channel(static_cast<int>(evtchn), &made);
	if (irq < 0)
		return irq;
	if (int error = request_irq(static_cast<unsigned int>(irq), handler, irqflags, devname, dev_id)) {
		if (made)
			unbind_channel(static_cast<int>(evtchn), irq);
		return error;
	}
	return irq;
}
EXPORT_SYMBOL(bind_evtchn_to_irqhandler);

int bind_virq_to_irq(unsigned int virq, unsigned int cpu)
{
	if (!xen_domain())
		return -ENODEV;
	if (virq >= NR_VIRQS || cpu != 0)
		return -EINVAL;
	int port;
	{
		SpinLockIrqSaveGuard guard(evtchn_lock);
		port = virq_ports[virq];
		if (!port) {
			port = open_channel_locked();
			if (port < 0)
				return port;
			virq_ports[virq] = port;
		}
	}
	return bind_evtchn_to_irq(static_cast<unsigned int>(port));
}
EXPORT_SYMBOL(bind_virq_to_irq);

void unbind_from_irq(unsigned int irq)
{
	{
		SpinLockIrqSaveGuard guard(evtchn_lock);
		const int port = port_of_irq_locked(static_cast<int>(irq));
		if (port < 0)
			return;
		channels[port] = {};
		for (int &p : virq_ports)
			if (p == port)
				p = 0;
	}
	irq_free_desc(irq);
}
EXPORT_SYMBOL(unbind_from_irq);

void unbind_from_irqhandler(unsigned int irq, void *dev_id)
{
	free_irq(irq, dev_id);
	unbind_from_irq(irq);
}
EXPORT_SYMBOL(unbind_from_irqhandler);

// After a resume the channel behind an interrupt may be a new one: irq
// now stands for evtchn, and its handlers stay.
void rebind_evtchn_irq(int evtchn, int irq)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	if (!valid_port(evtchn) || !channels[evtchn].open)
		return;
	const int old = port_of_irq_locked(irq);
	if (old > 0 && old != evtchn)
		channels[old].irq = -1;
	channels[evtchn].irq = irq;
}
EXPORT_SYMBOL(rebind_evtchn_irq);

void notify_remote_via_evtchn(int evtchn)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	if (valid_port(evtchn) && channels[evtchn].open)
		channels[evtchn].notifications++;
}
EXPORT_SYMBOL(notify_remote_via_evtchn);

void notify_remote_via_irq(int irq)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	const int port = port_of_irq_locked(irq);
	if (port > 0)
		channels[port].notifications++;
}
EXPORT_SYMBOL(notify_remote_via_irq);

int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port)
{
	if (!xen_domain())
		return -ENODEV;
	int p;
	{
		SpinLockIrqSaveGuard guard(evtchn_lock);
		p = open_channel_locked();
	}
	if (p < 0) {
		xenbus_dev_fatal(dev, p, "allocating event channel");
		return p;
	}
	*port = p;
	return 0;
}
EXPORT_SYMBOL(xenbus_alloc_evtchn);

// Closes a channel that no interrupt is bound to. A channel bound to an
// interrupt is closed by unbinding it instead, and left alone here; so is
// one already closed. Its number may already stand for someone else's
// channel, so a front end frees only a channel it never bound.
int xenbus_free_evtchn(struct xenbus_device *, int port)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	if (!valid_port(port))
		return -EINVAL;
	if (channels[port].open && channels[port].irq < 0)
		channels[port] = {};
	else
		stray_frees++;
	return 0;
}
EXPORT_SYMBOL(xenbus_free_evtchn);

// The test's side.

void xen_test_reset_events(void)
{
	xen_test_reset_grants();
	int irqs[NR_EVENT_CHANNELS];
	int n = 0;
	{
		SpinLockIrqSaveGuard guard(evtchn_lock);
		for (Channel &c : channels) {
			if (c.open && c.irq >= 0)
				irqs[n++] = c.irq;
			c = {};
		}
		for (int &p : virq_ports)
			p = 0;
		stray_frees = 0;
	}
	// A front end that left an interrupt bound leaked it; the test that
	// checks for leaks sees it before this.
	for (int i = 0; i < n; i++)
		irq_free_desc(static_cast<unsigned int>(irqs[i]));
}

int xen_test_evtchn_open(void)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	return open_channel_locked();
}

bool xen_test_evtchn_signal(int port)
{
	int irq;
	{
		SpinLockIrqSaveGuard guard(evtchn_lock);
		if (!valid_port(port) || !channels[port].open || channels[port].irq < 0)
			return false;
		irq = channels[port].irq;
	}
	IrqSaveGuard irqs_off;
	irq_enter();
	generic_handle_irq(static_cast<unsigned int>(irq));
	irq_exit();
	return true;
}

unsigned int xen_test_evtchn_notifications(int port)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	return valid_port(port) ? channels[port].notifications : 0;
}

bool xen_test_evtchn_allocated(int port)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	return valid_port(port) && channels[port].open;
}

unsigned int xen_test_evtchn_stray_frees(void)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	return stray_frees;
}

int xen_test_evtchn_irq(int port)
{
	SpinLockIrqSaveGuard guard(evtchn_lock);
	return valid_port(port) && channels[port].open ? channels[port].irq : -1;
}

} // extern "C"
