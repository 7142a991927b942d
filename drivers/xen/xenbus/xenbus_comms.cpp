// The store's rings: the request ring this domain writes and the response
// ring it reads, in the page shared with the store daemon, and the event
// channel each side signals after every step. Both ends move through the
// rings in chunks up to the ring's end; the indexes run freely and a used
// space above the ring's size means they are corrupt.
#define pr_fmt(fmt) "xenbus: " fmt

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/xen/events.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/xs_wire_rules.h>

#include "xenbus_comms.h"

using namespace xs_wire_rules;

namespace {

// The store's interrupt, bound at the first xb_init_comms; later calls
// give it the current port.
constinit int xenbus_irq;

void probe_store(struct work_struct *) { xenbus_probe(nullptr); }
constinit DECLARE_WORK(probe_work, probe_store);

// The first interrupt while the store is not known to answer says it
// does: the store's users start from the system work queue.
irqreturn_t wake_waiting(int, void *)
{
	if (unlikely(READ_ONCE(xenstored_ready) == 0)) {
		WRITE_ONCE(xenstored_ready, 1);
		schedule_work(&probe_work);
	}
	wake_up(&xb_waitq);
	return IRQ_HANDLED;
}

} // namespace

extern "C" {

DECLARE_WAIT_QUEUE_HEAD(xb_waitq);

int xb_data_to_read(void)
{
	struct xenstore_domain_interface *intf = xen_store_interface;
	return intf && READ_ONCE(intf->rsp_cons) != READ_ONCE(intf->rsp_prod);
}

int xb_wait_for_data_to_read(void) { return wait_event_interruptible(xb_waitq, xb_data_to_read()); }

int xb_write(const void *data, unsigned int len)
{
	// No store at all (not a Xen guest, or its store unknown).
	struct xenstore_domain_interface *intf = xen_store_interface;
	if (!intf)
		return -ENODEV;
	const char *bytes = static_cast<const char *>(data);
	while (len != 0) {
		if (int rc = wait_event_interruptible(
			    xb_waitq, READ_ONCE(intf->req_prod) - READ_ONCE(intf->req_cons) != XENSTORE_RING_SIZE))
			return rc;
		const XENSTORE_RING_IDX cons = READ_ONCE(intf->req_cons);
		const XENSTORE_RING_IDX prod = READ_ONCE(intf->req_prod);
		if (!ring_indexes_ok(cons, prod)) {
			intf->req_cons = intf->req_prod = 0;
			return -EIO;
		}
		const u32 avail = write_chunk(cons, prod, len);
		if (avail == 0)
			continue;
		// The store must see the indexes read before the bytes are
		// written, and the bytes before the new producer index.
		smp_mb();
		memcpy(intf->req + MASK_XENSTORE_IDX(prod), bytes, avail);
		smp_wmb();
		WRITE_ONCE(intf->req_prod, prod + avail);
		notify_remote_via_evtchn(xen_store_evtchn);
		bytes += avail;
		len -= avail;
	}
	return 0;
}

int xb_read(void *data, unsigned int len)
{
	struct xenstore_domain_interface *intf = xen_store_interface;
	if (!intf)
		return -ENODEV;
	char *bytes = static_cast<char *>(data);
	while (len != 0) {
		if (int rc = xb_wait_for_data_to_read())
			return rc;
		const XENSTORE_RING_IDX cons = READ_ONCE(intf->rsp_cons);
		const XENSTORE_RING_IDX prod = READ_ONCE(intf->rsp_prod);
		if (!ring_indexes_ok(cons, prod)) {
			intf->rsp_cons = intf->rsp_prod = 0;
			return -EIO;
		}
		const u32 avail = read_chunk(cons, prod, len);
		if (avail == 0)
			continue;
		// The bytes are read after the producer index, and the store
		// may reuse them only after the new consumer index.
		smp_rmb();
		memcpy(bytes, intf->rsp + MASK_XENSTORE_IDX(cons), avail);
		smp_mb();
		WRITE_ONCE(intf->rsp_cons, cons + avail);
		bytes += avail;
		len -= avail;
		pr_debug("Finished read of %i bytes (%i to go)\n", static_cast<int>(avail), static_cast<int>(len));
		notify_remote_via_evtchn(xen_store_evtchn);
	}
	return 0;
}

int xb_init_comms(void)
{
	struct xenstore_domain_interface *intf = xen_store_interface;
	if (!intf)
		return -ENODEV;
	if (intf->req_prod != intf->req_cons)
		pr_err("request ring is not quiescent (%08x:%08x)!\n", intf->req_cons, intf->req_prod);
	if (intf->rsp_prod != intf->rsp_cons) {
		pr_warn("response ring is not quiescent (%08x:%08x): fixing up\n", intf->rsp_cons, intf->rsp_prod);
		if (!reset_devices)
			intf->rsp_cons = intf->rsp_prod;
	}
	if (xenbus_irq) {
		rebind_evtchn_irq(xen_store_evtchn, xenbus_irq);
		return 0;
	}
	const int irq = bind_evtchn_to_irqhandler(static_cast<unsigned int>(xen_store_evtchn), wake_waiting, 0,
						  "xenbus", &xb_waitq);
	if (irq < 0) {
		pr_err("request irq failed %i\n", irq);
		return irq;
	}
	xenbus_irq = irq;
	return 0;
}
EXPORT_SYMBOL_GPL(xb_init_comms);

void xb_deinit_comms(void)
{
	if (!xenbus_irq)
		return;
	unbind_from_irqhandler(static_cast<unsigned int>(xenbus_irq), &xb_waitq);
	xenbus_irq = 0;
}
EXPORT_SYMBOL_GPL(xb_deinit_comms);

} // extern "C"
