// The kit's notification handlers: one system-notify handler per node,
// kept in a small table. With no interpreter running "Notify" opcodes,
// acpi_ev_queue_notify_request is the one way a notification reaches a
// handler, and it runs the handler in the caller's context.
#include <acpi/acpixf.h>
#include <varno/mutex.h>

namespace {

struct notify_entry {
	acpi_handle node;
	acpi_notify_handler handler;
	void *context;
};

constexpr unsigned int MAX_NOTIFY_HANDLERS = 64;
constinit DEFINE_MUTEX(notify_lock);
constinit notify_entry notify_table[MAX_NOTIFY_HANDLERS] = {}; // notify_lock

notify_entry *find_entry_locked(acpi_handle node)
{
	for (notify_entry &e : notify_table)
		if (e.node == node)
			return &e;
	return nullptr;
}

} // namespace

extern "C" {

acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler,
					void *context)
{
	if (!device || !handler || handler_type != ACPI_SYSTEM_NOTIFY)
		return AE_BAD_PARAMETER;
	MutexGuard guard(notify_lock);
	if (find_entry_locked(device))
		return AE_ALREADY_EXISTS;
	notify_entry *free_slot = find_entry_locked(nullptr);
	if (!free_slot)
		return AE_NO_MEMORY;
	*free_slot = {device, handler, context};
	return AE_OK;
}

acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler)
{
	if (!device || handler_type != ACPI_SYSTEM_NOTIFY)
		return AE_BAD_PARAMETER;
	MutexGuard guard(notify_lock);
	notify_entry *e = find_entry_locked(device);
	if (!e || e->handler != handler)
		return AE_BAD_PARAMETER;
	*e = {};
	return AE_OK;
}

acpi_status acpi_ev_queue_notify_request(acpi_handle device, u32 value)
{
	acpi_notify_handler handler = nullptr;
	void *context = nullptr;
	{
		MutexGuard guard(notify_lock);
		notify_entry *e = device ? find_entry_locked(device) : nullptr;
		if (!e)
			return AE_NOT_EXIST;
		handler = e->handler;
		context = e->context;
	}
	handler(device, value, context);
	return AE_OK;
}

} // extern "C"
