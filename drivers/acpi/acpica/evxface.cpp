// The kit's notification handlers: per node, one system handler (values
// 0x00-0x7f) and one device handler (0x80 and up), and on the root
// (ACPI_ROOT_OBJECT) one of each that sees every node's notifications.
// A notification, from the Notify opcode or a wake GPE, is delivered on
// the OS layer's notify queue: the root's handler first, then the node's.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/slab.h>

namespace {

struct notify_entry {
	struct list_head node; // in notify_list
	acpi_handle device;
	u32 handler_type; // ACPI_SYSTEM_NOTIFY or ACPI_DEVICE_NOTIFY
	acpi_notify_handler handler;
	void *context;
};

// Guards notify_list. Queuing a delivery happens with it held, so that a
// handler removed (and then waited for) has no delivery queued after.
constinit DEFINE_MUTEX(notify_lock);
LIST_HEAD(notify_list);

notify_entry *find_entry_locked(acpi_handle device, u32 handler_type)
{
	lockdep_assert_held(&notify_lock);
	notify_entry *e;
	list_for_each_entry(e, &notify_list, node) if (e->device == device && e->handler_type == handler_type) return e;
	return nullptr;
}

constexpr u32 handler_types[] = {ACPI_SYSTEM_NOTIFY, ACPI_DEVICE_NOTIFY};

bool valid_type(u32 handler_type)
{
	return handler_type && !(handler_type & ~ACPI_ALL_NOTIFY);
}

// One delivery: the handlers as they were when it was queued.
struct notify_delivery {
	acpi_handle device;
	u32 value;
	acpi_notify_handler global_handler;
	void *global_context;
	acpi_notify_handler handler;
	void *context;
};

void deliver(void *context)
{
	auto *d = static_cast<notify_delivery *>(context);
	if (d->global_handler)
		d->global_handler(d->device, d->value, d->global_context);
	if (d->handler)
		d->handler(d->device, d->value, d->context);
	kfree(d);
}

} // namespace

extern "C" {

acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler,
					void *context)
{
	if (!device || !handler || !valid_type(handler_type))
		return AE_BAD_PARAMETER;
	notify_entry *made[2] = {};
	unsigned int count = 0;
	for (u32 type : handler_types) {
		if (!(handler_type & type))
			continue;
		auto *e = static_cast<notify_entry *>(kzalloc(sizeof(notify_entry), GFP_KERNEL));
		if (!e) {
			for (unsigned int i = 0; i < count; i++)
				kfree(made[i]);
			return AE_NO_MEMORY;
		}
		*e = {{}, device, type, handler, context};
		made[count++] = e;
	}
	MutexGuard guard(notify_lock);
	for (unsigned int i = 0; i < count; i++)
		if (find_entry_locked(device, made[i]->handler_type)) {
			for (unsigned int k = 0; k < count; k++)
				kfree(made[k]);
			return AE_ALREADY_EXISTS;
		}
	for (unsigned int i = 0; i < count; i++)
		list_add_tail(&made[i]->node, &notify_list);
	return AE_OK;
}

acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler)
{
	if (!device || !handler || !valid_type(handler_type))
		return AE_BAD_PARAMETER;
	{
		MutexGuard guard(notify_lock);
		for (u32 type : handler_types) {
			if (!(handler_type & type))
				continue;
			notify_entry *e = find_entry_locked(device, type);
			if (!e || e->handler != handler)
				return AE_BAD_PARAMETER;
		}
		for (u32 type : handler_types) {
			if (!(handler_type & type))
				continue;
			notify_entry *e = find_entry_locked(device, type);
			list_del(&e->node);
			kfree(e);
		}
	}
	// Deliveries queued before the removal finish before it returns: the
	// caller may free the handler's context then.
	acpi_os_wait_events_complete();
	return AE_OK;
}

acpi_status acpi_ev_queue_notify_request(acpi_handle device, u32 value)
{
	if (!device)
		return AE_NOT_EXIST;
	const u32 type = value <= ACPI_MAX_SYS_NOTIFY ? ACPI_SYSTEM_NOTIFY : ACPI_DEVICE_NOTIFY;
	auto *d = static_cast<notify_delivery *>(kzalloc(sizeof(notify_delivery), GFP_KERNEL));
	if (!d)
		return AE_NO_MEMORY;
	MutexGuard guard(notify_lock);
	d->device = device;
	d->value = value;
	if (notify_entry *g = find_entry_locked(ACPI_ROOT_OBJECT, type); g && device != ACPI_ROOT_OBJECT) {
		d->global_handler = g->handler;
		d->global_context = g->context;
	}
	if (notify_entry *e = find_entry_locked(device, type)) {
		d->handler = e->handler;
		d->context = e->context;
	}
	if (!d->handler && !d->global_handler) {
		kfree(d);
		return AE_NOT_EXIST;
	}
	if (acpi_status status = acpi_os_execute(OSL_NOTIFY_HANDLER, deliver, d); ACPI_FAILURE(status)) {
		kfree(d);
		return status;
	}
	return AE_OK;
}

} // extern "C"
