// The EFI variable layer: one registered set of variable operations with
// one lock, entries that the variable drivers keep on their own lists, and
// get, set, delete and iteration, all serialised by that lock. Firmware
// statuses become error numbers through efi_status_to_err.
#pragma once

#include <varno/efi.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/workqueue.h>

// A variable as the variable drivers exchange it with user space.
struct [[gnu::packed, gnu::aligned(4)]] efi_variable {
	efi_char16_t VariableName[1024 / sizeof(efi_char16_t)];
	efi_guid_t VendorGuid;
	unsigned long DataSize;
	u8 Data[1024];
	efi_status_t Status;
	u32 Attributes;
};
static_assert(sizeof(efi_variable) == 2084);
static_assert(__builtin_offsetof(efi_variable, VendorGuid) == 1024);
static_assert(__builtin_offsetof(efi_variable, DataSize) == 1040);
static_assert(__builtin_offsetof(efi_variable, Data) == 1048);
static_assert(__builtin_offsetof(efi_variable, Status) == 2072);
static_assert(__builtin_offsetof(efi_variable, Attributes) == 2080);

// One variable known to a driver.
struct efivar_entry {
	struct efi_variable var;
	struct list_head list; // in the driver's list, under the efivars lock
	struct kobject kobj;   // the driver's sysfs object
	bool scanning;         // the driver walks its list: unlink later
	bool deleting;         // unlink when the walk ends
};

typedef efi_status_t efi_query_variable_store_t(u32 attributes, unsigned long size);

struct efivar_operations {
	efi_get_variable_t *get_variable;
	efi_get_next_variable_t *get_next_variable;
	efi_set_variable_t *set_variable;
	efi_query_variable_store_t *query_variable_store; // may be null
};

struct efivars {
	// Serialises every firmware variable call, list change and walk;
	// taken with interrupts off (the persistent-store path writes from
	// atomic context).
	spinlock_t lock;
	struct kset *kset;
	struct kobject *kobject;
	const struct efivar_operations *ops;
};

extern "C" {
int efi_status_to_err(efi_status_t status);

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops, struct kobject *kobject);
int efivars_unregister(struct efivars *efivars);
struct kobject *efivars_kobject(void);

bool efivar_validate(struct efi_variable *var, u8 *data, unsigned long len);

int efivar_init(int (*func)(efi_char16_t *, efi_guid_t, unsigned long, void *), void *data, bool atomic,
		bool duplicates, struct list_head *head);

void efivar_entry_add(struct efivar_entry *entry, struct list_head *head);
void efivar_entry_remove(struct efivar_entry *entry);

struct efivar_entry *efivar_entry_find(efi_char16_t *name, efi_guid_t guid, struct list_head *head, bool remove);

int efivar_entry_size(struct efivar_entry *entry, unsigned long *size);
int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data);
int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data);
int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, void *data,
		     struct list_head *head);
int efivar_entry_set_safe(efi_char16_t *name, efi_guid_t vendor, u32 attributes, bool block, unsigned long size,
			  void *data);
int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size, void *data,
			      bool *set);
int __efivar_entry_delete(struct efivar_entry *entry);
int efivar_entry_delete(struct efivar_entry *entry);

void efivar_entry_iter_begin(void);
void efivar_entry_iter_end(void);
int __efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data,
			struct efivar_entry **prev);
int efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data);

bool efivar_run_worker(void);
extern bool efivar_wq_enabled;
extern struct work_struct efivar_work;
}
