// The EFI variable layer over the firmware's variable services: one
// registered instance whose lock serialises every firmware variable call,
// list change and walk; enumeration into a driver's list; get, set (plain,
// for atomic context, and set-then-reread), delete and iteration. Writes
// pass the store's reserve check; set-then-reread also checks well-known
// boot variables for well-formed contents first.
//
// Lock: __efivars->lock, taken with interrupts off, and held across every
// firmware variable call. efivar_entry_iter_begin/end hand it to the
// caller.
#define pr_fmt(fmt) "efivars: " fmt

#include <varno/bug.h>
#include <varno/efivars.h>
#include <varno/efivars_rules.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// The one registered instance, or null.
constinit struct efivars *__efivars;

const struct efivar_operations *ops()
{
	return __efivars->ops;
}

// The size check before a write: unsupported without a reserve check.
efi_status_t check_var_size(u32 attributes, unsigned long size)
{
	if (!ops()->query_variable_store)
		return EFI_UNSUPPORTED;
	return ops()->query_variable_store(attributes, size);
}

unsigned long name_size(const efi_char16_t *name)
{
	return efivar_rules::name_size(name);
}

bool same_variable(const efi_char16_t *a, const efi_char16_t *b, const efi_guid_t &ga, const efi_guid_t &gb)
{
	unsigned long size = name_size(a);
	return size == name_size(b) && !memcmp(a, b, size) && efi_guidcmp_equal(ga, gb);
}

bool variable_is_present(const efi_char16_t *name, const efi_guid_t &vendor, struct list_head *head)
{
	struct efivar_entry *entry;
	list_for_each_entry(entry, head, list)
		if (same_variable(name, entry->var.VariableName, vendor, entry->var.VendorGuid))
			return true;
	return false;
}

void dup_variable_bug(const efi_char16_t *name, const efi_guid_t &vendor, unsigned long len)
{
	// Firmware that hands the same name out twice would loop the scan for
	// ever: the rescan work is switched off for good.
	efivar_wq_enabled = false;
	char narrow[efivar_rules::NAME_CHARS + 1]; // the whole name, cut to 8 bits
	unsigned long i = 0;
	for (; i < len / 2 && i + 1 < sizeof(narrow) && name[i]; i++)
		narrow[i] = static_cast<char>(name[i]);
	narrow[i] = 0;
	pr_warn("duplicate variable: %s-%pUl\n", narrow, vendor.b);
}

using EfivarsGuard = SpinLockIrqGuard;

} // namespace

extern "C" {

bool efivar_wq_enabled = true;
DECLARE_WORK(efivar_work, nullptr);
EXPORT_SYMBOL_GPL(efivar_work);
EXPORT_SYMBOL_GPL(efivar_wq_enabled);

int efi_status_to_err(efi_status_t status)
{
	return efivar_rules::status_to_err(status);
}
EXPORT_SYMBOL_GPL(efi_status_to_err);

bool efivar_validate(struct efi_variable *var, u8 *data, unsigned long len)
{
	return efivar_rules::validate(var->VariableName, data, len);
}
EXPORT_SYMBOL_GPL(efivar_validate);

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops, struct kobject *kobject)
{
	spin_lock_init(&efivars->lock);
	efivars->ops = ops;
	efivars->kobject = kobject;
	__efivars = efivars;
	return 0;
}
EXPORT_SYMBOL_GPL(efivars_register);

int efivars_unregister(struct efivars *efivars)
{
	if (!__efivars) {
		printk(KERN_ERR "efivars not registered\n");
		return -EINVAL;
	}
	if (__efivars != efivars)
		return -EINVAL;
	__efivars = nullptr;
	return 0;
}
EXPORT_SYMBOL_GPL(efivars_unregister);

struct kobject *efivars_kobject(void)
{
	return __efivars ? __efivars->kobject : nullptr;
}
EXPORT_SYMBOL_GPL(efivars_kobject);

int efivar_init(int (*func)(efi_char16_t *, efi_guid_t, unsigned long, void *), void *data, bool atomic,
		bool duplicates, struct list_head *head)
{
	if (!__efivars)
		return -EINVAL;
	auto *name = static_cast<efi_char16_t *>(kzalloc(efivar_rules::NAME_BYTES, GFP_KERNEL));
	if (!name) {
		pr_err("Memory allocation failed.\n");
		return -ENOMEM;
	}
	int err = 0;
	efi_guid_t vendor{};
	{
		EfivarsGuard guard(__efivars->lock);
		while (true) {
			unsigned long size = efivar_rules::NAME_BYTES;
			efi_status_t status = ops()->get_next_variable(&size, name, &vendor);
			if (status == EFI_NOT_FOUND)
				break;
			if (status != EFI_SUCCESS) {
				pr_warn("get_next_variable: status=%lx\n", status);
				break;
			}
			// The callback may sleep unless the caller is atomic; the
			// firmware's walk keeps its place in name and vendor.
			if (!atomic)
				guard.unlock();
			unsigned long name_len = efivar_rules::name_strnsize(name, size);
			bool stop = false;
			if (duplicates && variable_is_present(name, vendor, head)) {
				dup_variable_bug(name, vendor, name_len);
				stop = true;
			} else {
				err = func(name, vendor, name_len, data);
				stop = err != 0;
			}
			if (!atomic)
				guard.relock();
			if (stop)
				break;
		}
	}
	kfree(name);
	return err;
}
EXPORT_SYMBOL_GPL(efivar_init);

void efivar_entry_add(struct efivar_entry *entry, struct list_head *head)
{
	EfivarsGuard guard(__efivars->lock);
	list_add(&entry->list, head);
}
EXPORT_SYMBOL_GPL(efivar_entry_add);

void efivar_entry_remove(struct efivar_entry *entry)
{
	EfivarsGuard guard(__efivars->lock);
	list_del(&entry->list);
}
EXPORT_SYMBOL_GPL(efivar_entry_remove);

struct efivar_entry *efivar_entry_find(efi_char16_t *name, efi_guid_t guid, struct list_head *head, bool remove)
{
	lockdep_assert_held(&__efivars->lock);
	struct efivar_entry *entry;
	list_for_each_entry(entry, head, list) {
		if (!same_variable(name, entry->var.VariableName, guid, entry->var.VendorGuid))
			continue;
		if (remove) {
			if (entry->scanning)
				entry->deleting = true; // the walker unlinks it
			else
				list_del(&entry->list);
		}
		return entry;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(efivar_entry_find);

int efivar_entry_size(struct efivar_entry *entry, unsigned long *size)
{
	*size = 0;
	efi_status_t status;
	{
		EfivarsGuard guard(__efivars->lock);
		status = ops()->get_variable(entry->var.VariableName, &entry->var.VendorGuid, nullptr, size, nullptr);
	}
	if (status == EFI_BUFFER_TOO_SMALL)
		return 0;
	return efi_status_to_err(status);
}
EXPORT_SYMBOL_GPL(efivar_entry_size);

int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data)
{
	lockdep_assert_held(&__efivars->lock);
	return efi_status_to_err(
		ops()->get_variable(entry->var.VariableName, &entry->var.VendorGuid, attributes, size, data));
}
EXPORT_SYMBOL_GPL(__efivar_entry_get);

int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data)
{
	EfivarsGuard guard(__efivars->lock);
	return __efivar_entry_get(entry, attributes, size, data);
}
EXPORT_SYMBOL_GPL(efivar_entry_get);

int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, void *data,
		     struct list_head *head)
{
	efi_char16_t *name = entry->var.VariableName;
	EfivarsGuard guard(__efivars->lock);
	if (head && efivar_entry_find(name, entry->var.VendorGuid, head, false))
		return -EEXIST;
	efi_status_t status = check_var_size(attributes, size + name_size(name));
	if (status == EFI_SUCCESS || status == EFI_UNSUPPORTED)
		status = ops()->set_variable(name, &entry->var.VendorGuid, attributes, size, data);
	return efi_status_to_err(status);
}
EXPORT_SYMBOL_GPL(efivar_entry_set);

int efivar_entry_set_safe(efi_char16_t *name, efi_guid_t vendor, u32 attributes, bool block, unsigned long size,
			  void *data)
{
	if (!__efivars || !ops()->query_variable_store)
		return -ENOSYS;
	// Usable where sleeping is not allowed: interrupts are saved, and
	// without block the lock is only tried.
	if (!block) {
		SpinLockIrqSaveGuard guard(__efivars->lock, TryToLock{});
		if (!guard.owns_lock())
			return -EBUSY;
		if (check_var_size(attributes, size + name_size(name)) != EFI_SUCCESS)
			return -ENOSPC;
		return efi_status_to_err(ops()->set_variable(name, &vendor, attributes, size, data));
	}
	SpinLockIrqSaveGuard guard(__efivars->lock);
	if (check_var_size(attributes, size + name_size(name)) != EFI_SUCCESS)
		return -ENOSPC;
	return efi_status_to_err(ops()->set_variable(name, &vendor, attributes, size, data));
}
EXPORT_SYMBOL_GPL(efivar_entry_set_safe);

int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size, void *data,
			      bool *set)
{
	efi_char16_t *name = entry->var.VariableName;
	efi_guid_t *vendor = &entry->var.VendorGuid;
	*set = false;
	if (!efivar_validate(&entry->var, static_cast<u8 *>(data), *size))
		return -EINVAL;

	efi_status_t status;
	{
		EfivarsGuard guard(__efivars->lock);
		status = check_var_size(attributes, *size + name_size(name));
		if (status != EFI_SUCCESS) {
			if (status != EFI_UNSUPPORTED)
				return efi_status_to_err(status);
			if (*size > efivar_rules::UNCHECKED_SET_LIMIT)
				return -ENOSPC;
		}
		status = ops()->set_variable(name, vendor, attributes, *size, data);
		if (status != EFI_SUCCESS)
			return efi_status_to_err(status);
		*set = true;

		// The write may have deleted the variable (size 0, or an append
		// of nothing to a missing one): ask for its new size.
		*size = 0;
		status = ops()->get_variable(name, vendor, nullptr, size, nullptr);
		if (status == EFI_NOT_FOUND)
			list_del(&entry->list);
	}
	if (status && status != EFI_BUFFER_TOO_SMALL)
		return efi_status_to_err(status);
	return 0;
}
EXPORT_SYMBOL_GPL(efivar_entry_set_get_size);

int __efivar_entry_delete(struct efivar_entry *entry)
{
	lockdep_assert_held(&__efivars->lock);
	efi_status_t status = ops()->set_variable(entry->var.VariableName, &entry->var.VendorGuid, 0, 0, nullptr);
	return efi_status_to_err(status);
}
EXPORT_SYMBOL_GPL(__efivar_entry_delete);

int efivar_entry_delete(struct efivar_entry *entry)
{
	EfivarsGuard guard(__efivars->lock);
	efi_status_t status = ops()->set_variable(entry->var.VariableName, &entry->var.VendorGuid, 0, 0, nullptr);
	if (status != EFI_SUCCESS && status != EFI_NOT_FOUND)
		return efi_status_to_err(status);
	list_del(&entry->list);
	return 0;
}
EXPORT_SYMBOL_GPL(efivar_entry_delete);

// The walk's bracket: the caller holds the lock, interrupts off, from
// begin to end, across its own list walk and the locked calls above.
void efivar_entry_iter_begin(void)
{
	spin_lock_irq(&__efivars->lock); // released by efivar_entry_iter_end
}
EXPORT_SYMBOL_GPL(efivar_entry_iter_begin);

void efivar_entry_iter_end(void)
{
	spin_unlock_irq(&__efivars->lock); // taken by efivar_entry_iter_begin
}
EXPORT_SYMBOL_GPL(efivar_entry_iter_end);

int __efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data,
			struct efivar_entry **prev)
{
	lockdep_assert_held(&__efivars->lock);
	struct efivar_entry *entry, *n;
	int err = 0;
	if (!prev || !*prev) {
		list_for_each_entry_safe(entry, n, head, list) {
			err = func(entry, data);
			if (err)
				break;
		}
		if (prev)
			*prev = entry;
		return err;
	}
	for (entry = list_next_entry(*prev, list), n = list_next_entry(entry, list); &entry->list != head;
	     entry = n, n = list_next_entry(n, list)) {
		err = func(entry, data);
		if (err)
			break;
	}
	*prev = entry;
	return err;
}
EXPORT_SYMBOL_GPL(__efivar_entry_iter);

int efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data)
{
	EfivarsGuard guard(__efivars->lock);
	return __efivar_entry_iter(func, head, data, nullptr);
}
EXPORT_SYMBOL_GPL(efivar_entry_iter);

bool efivar_run_worker(void)
{
	if (!efivar_wq_enabled)
		return false;
	return schedule_work(&efivar_work);
}
EXPORT_SYMBOL_GPL(efivar_run_worker);

} // extern "C"
