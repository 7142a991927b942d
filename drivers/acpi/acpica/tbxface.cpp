// The table handler: told of every definition block loaded or unloaded
// after start-up (the AML Load operator, hot-plugged tables).
#include <acpi/acpixf.h>
#include <varno/mutex.h>
#include <varno/slab.h>

#include "achware.h"

namespace {

// Guards table_handler and its context; the handler runs without it.
constinit DEFINE_MUTEX(table_handler_lock);
constinit acpi_table_handler table_handler = nullptr; // table_handler_lock
constinit void *table_handler_context = nullptr;     // table_handler_lock

} // namespace

extern "C" acpi_status acpi_install_table_handler(acpi_table_handler handler, void *context)
{
	if (!handler)
		return AE_BAD_PARAMETER;
	MutexGuard guard(table_handler_lock);
	if (table_handler)
		return AE_ALREADY_EXISTS;
	table_handler = handler;
	table_handler_context = context;
	return AE_OK;
}

extern "C" acpi_status acpi_remove_table_handler(acpi_table_handler handler)
{
	MutexGuard guard(table_handler_lock);
	if (!handler || handler != table_handler)
		return AE_BAD_PARAMETER;
	table_handler = nullptr;
	table_handler_context = nullptr;
	return AE_OK;
}

extern "C" void acpi_tb_notify_table(u32 event, struct acpi_table_header *table)
{
	// A new block may bring GPE methods.
	if (event == ACPI_TABLE_EVENT_LOAD)
		acpi_ev_tables_changed();
	acpi_table_handler handler;
	void *context;
	{
		MutexGuard guard(table_handler_lock);
		handler = table_handler;
		context = table_handler_context;
	}
	if (handler)
		handler(event, table, context);
}

extern "C" u32 acpi_tb_directory_size(void);
extern "C" void acpi_tb_move_directory(struct acpi_table_desc *room);

// The start-up directory lives in memory freed after start-up: it moves
// into an allocation of its own, once.
extern "C" acpi_status acpi_reallocate_root_table(void)
{
	static bool moved;
	if (moved)
		return AE_SUPPORT;
	const u32 entries = acpi_tb_directory_size();
	if (!entries)
		return AE_OK; // no directory was read
	auto *room = static_cast<struct acpi_table_desc *>(kcalloc(entries, sizeof(struct acpi_table_desc), GFP_KERNEL));
	if (!room)
		return AE_NO_MEMORY;
	acpi_tb_move_directory(room);
	moved = true;
	return AE_OK;
}
