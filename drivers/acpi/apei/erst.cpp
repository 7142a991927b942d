// The error record serialisation interface: stores whole error records
// in the firmware's persistent store and walks, reads and clears them.
//
// Only the store's absence is served here: the firmware's instruction
// table is not interpreted, so a machine whose firmware offers a store
// still answers as one without, -ENODEV from every call. A store behind
// erst_store (one that understands the firmware, or a test's) is driven
// through the same calls.
//
// Every store operation runs under erst_lock with interrupts off; writing
// only tries the lock, since it is called while the machine panics and
// must not wait for a CPU that may never let go.

#include <acpi/acpixf.h>
#include <acpi/actbl.h>
#include <acpi/apei.h>
#include <varno/acpi.h>
#include <varno/cper.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/lock_tags.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>

extern "C" {
constinit int erst_disable;
EXPORT_SYMBOL_GPL(erst_disable);
constinit const struct erst_store_ops *erst_store = nullptr;
}

namespace {

DEFINE_RAW_SPINLOCK(erst_lock);

const struct erst_store_ops *store()
{
	return erst_disable ? nullptr : erst_store;
}

int __init setup_erst_disable(char *)
{
	erst_disable = 1;
	return 1;
}

int __init erst_init()
{
	if (acpi_disabled)
		return 0;
	if (erst_disable) {
		pr_info("ERST: Error Record Serialization Table (ERST) support is disabled.\n");
		return 0;
	}
	struct acpi_table_header *table = nullptr;
	const acpi_status status = acpi_get_table("ERST", 0, &table);
	if (status == AE_NOT_FOUND) {
		erst_disable = 1;
		return 0;
	}
	if (ACPI_FAILURE(status)) {
		pr_err("ERST: Failed to get table, 0x%x\n", status);
		erst_disable = 1;
		return -EINVAL;
	}
	// A firmware store whose instructions this kernel does not run: it
	// stays unused, as if absent.
	erst_disable = 1;
	return 0;
}
device_initcall(erst_init);

} // namespace

__setup("erst_disable", setup_erst_disable);

extern "C" {

int erst_write(const struct cper_record_header *record)
{
	const struct erst_store_ops *ops = store();
	if (!ops)
		return -ENODEV;
	if (memcmp(record->signature, CPER_SIG_RECORD, sizeof(CPER_SIG_RECORD)))
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(erst_lock, try_to_lock);
	if (!guard.owns_lock())
		return -EBUSY;
	return ops->write(record);
}
EXPORT_SYMBOL_GPL(erst_write);

ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen)
{
	const struct erst_store_ops *ops = store();
	if (!ops)
		return -ENODEV;
	RawSpinLockIrqSaveGuard guard(erst_lock);
	return ops->read(record_id, record, buflen);
}
EXPORT_SYMBOL_GPL(erst_read);

int erst_clear(u64 record_id)
{
	const struct erst_store_ops *ops = store();
	if (!ops)
		return -ENODEV;
	RawSpinLockIrqSaveGuard guard(erst_lock);
	return ops->clear(record_id);
}
EXPORT_SYMBOL_GPL(erst_clear);

int erst_get_record_count(void)
{
	const struct erst_store_ops *ops = store();
	if (!ops)
		return -ENODEV;
	RawSpinLockIrqSaveGuard guard(erst_lock);
	return ops->count();
}
EXPORT_SYMBOL_GPL(erst_get_record_count);

int erst_get_record_id_begin(int *pos)
{
	if (!store())
		return -ENODEV;
	*pos = 0;
	return 0;
}
EXPORT_SYMBOL_GPL(erst_get_record_id_begin);

// Slots emptied by a clear are passed over; the end of the store ends the
// walk with position -1 and the all-ones id.
int erst_get_record_id_next(int *pos, u64 *record_id)
{
	const struct erst_store_ops *ops = store();
	if (!ops)
		return -ENODEV;
	RawSpinLockIrqSaveGuard guard(erst_lock);
	for (; *pos >= 0; (*pos)++) {
		const int rc = ops->id_at(*pos, record_id);
		if (rc == -ENOENT)
			break;
		if (rc < 0)
			return rc;
		if (rc > 0) {
			(*pos)++;
			return 0;
		}
	}
	*pos = -1;
	*record_id = APEI_ERST_INVALID_RECORD_ID;
	return 0;
}
EXPORT_SYMBOL_GPL(erst_get_record_id_next);

void erst_get_record_id_end(void) {}
EXPORT_SYMBOL_GPL(erst_get_record_id_end);

} // extern "C"
