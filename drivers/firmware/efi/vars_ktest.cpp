// The variable layer over a small store of our own with the firmware's
// variable semantics: registration, the scan into a list (and its stop at
// a name handed out twice), find, get, size, set with its list check,
// set-then-reread with the boot-variable checks and the unchecked-size
// limit, the atomic set's refusals, delete and the positioned walk. Runs
// only while no firmware instance is registered (a boot without EFI); the
// firmware's own store is tested by the efi_runtime suite.
#include <varno/efi.h>
#include <varno/efivars.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr int STORE_SLOTS = 8;
constexpr unsigned long STORE_DATA = 256;

struct store_var {
	bool used;
	efi_char16_t name[32];
	efi_guid_t guid;
	u32 attr;
	unsigned long size;
	u8 data[STORE_DATA];
};

// Under the variable lock, as the layer calls the operations.
constinit store_var store[STORE_SLOTS];
// The scan hands the first name out twice.
constinit bool store_repeat_first;
// What the reserve check answers.
constinit efi_status_t store_reserve_status;

constexpr efi_guid_t TEST_GUID = EFI_GUID(0x5661726e, 0x6f00, 0x4b54, 0x81, 0x7e, 0x51, 0x65, 0x73, 0x74, 0x00, 0x01);

unsigned long name_len(const efi_char16_t *n)
{
	unsigned long i = 0;
	while (n[i])
		i++;
	return i;
}

store_var *lookup(const efi_char16_t *name, const efi_guid_t *guid)
{
	for (auto &v : store)
		if (v.used && name_len(v.name) == name_len(name) &&
		    !memcmp(v.name, name, name_len(name) * 2) && efi_guidcmp_equal(v.guid, *guid))
			return &v;
	return nullptr;
}

efi_status_t store_get(efi_char16_t *name, efi_guid_t *vendor, u32 *attr, unsigned long *size, void *data)
{
	store_var *v = lookup(name, vendor);
	if (!v)
		return EFI_NOT_FOUND;
	if (attr)
		*attr = v->attr;
	if (*size < v->size) {
		*size = v->size;
		return EFI_BUFFER_TOO_SMALL;
	}
	*size = v->size;
	memcpy(data, v->data, v->size);
	return EFI_SUCCESS;
}

efi_status_t store_get_next(unsigned long *size, efi_char16_t *name, efi_guid_t *vendor)
{
	int start = 0;
	if (name[0]) {
		store_var *cur = lookup(name, vendor);
		if (!cur)
			return EFI_INVALID_PARAMETER;
		start = static_cast<int>(cur - store) + 1;
		if (store_repeat_first) {
			store_repeat_first = false;
			start = static_cast<int>(cur - store); // the same name again
		}
	}
	for (int i = start; i < STORE_SLOTS; i++) {
		if (!store[i].used)
			continue;
		unsigned long need = (name_len(store[i].name) + 1) * 2;
		if (*size < need) {
			*size = need;
			return EFI_BUFFER_TOO_SMALL;
		}
		memcpy(name, store[i].name, need);
		*vendor = store[i].guid;
		*size = need;
		return EFI_SUCCESS;
	}
	return EFI_NOT_FOUND;
}

efi_status_t store_set(efi_char16_t *name, efi_guid_t *vendor, u32 attr, unsigned long size, void *data)
{
	store_var *v = lookup(name, vendor);
	if (!attr || !size) {
		if (!v)
			return EFI_NOT_FOUND;
		v->used = false;
		return EFI_SUCCESS;
	}
	if (size > STORE_DATA || name_len(name) >= 32)
		return EFI_OUT_OF_RESOURCES;
	if (!v) {
		for (auto &s : store)
			if (!s.used) {
				v = &s;
				break;
			}
		if (!v)
			return EFI_OUT_OF_RESOURCES;
		memset(v, 0, sizeof(*v));
		memcpy(v->name, name, (name_len(name) + 1) * 2);
		v->guid = *vendor;
		v->used = true;
	}
	v->attr = attr;
	v->size = size;
	memcpy(v->data, data, size);
	return EFI_SUCCESS;
}

efi_status_t store_reserve(u32, unsigned long)
{
	return store_reserve_status;
}

constinit struct efivar_operations checked_ops = {store_get, store_get_next, store_set, store_reserve};
constinit struct efivar_operations unchecked_ops = {store_get, store_get_next, store_set, nullptr};
constinit struct efivars test_efivars;

constexpr u32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void set_name(efi_char16_t *dst, const char *src)
{
	for (; *src; src++)
		*dst++ = static_cast<u8>(*src);
	*dst = 0;
}

// The test store registered for the scope, emptied first.
class TestStore {
public:
	explicit TestStore(const struct efivar_operations *ops)
	{
		memset(store, 0, sizeof(store));
		store_repeat_first = false;
		store_reserve_status = EFI_SUCCESS;
		registered_ = !efivars_kobject() && efivars_register(&test_efivars, ops, nullptr) == 0;
	}
	~TestStore()
	{
		if (registered_)
			(void)efivars_unregister(&test_efivars);
		efivar_wq_enabled = true;
	}
	bool registered() const { return registered_; }

private:
	bool registered_;
};

struct scan_list {
	struct list_head head;
	int count;
	bool atomic; // the callback runs under the variable lock
};

int add_scanned(efi_char16_t *name, efi_guid_t vendor, unsigned long name_size, void *data)
{
	auto *list = static_cast<scan_list *>(data);
	auto *entry = static_cast<struct efivar_entry *>(kzalloc(sizeof(struct efivar_entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	memcpy(entry->var.VariableName, name, name_size);
	entry->var.VendorGuid = vendor;
	if (list->atomic)
		list_add_tail(&entry->list, &list->head);
	else
		efivar_entry_add(entry, &list->head);
	list->count++;
	return 0;
}

void free_list(struct list_head *head)
{
	struct efivar_entry *entry, *n;
	list_for_each_entry_safe(entry, n, head, list) {
		list_del(&entry->list);
		kfree(entry);
	}
}

void make_var(const char *name, u8 fill, unsigned long size)
{
	efi_char16_t n[32];
	set_name(n, name);
	u8 data[STORE_DATA];
	memset(data, fill, sizeof(data));
	efi_guid_t guid = TEST_GUID;
	store_set(n, &guid, NV_BS_RT, size, data);
}

int count_entry(struct efivar_entry *, void *data)
{
	++*static_cast<int *>(data);
	return 0;
}

int stop_at_second(struct efivar_entry *, void *data)
{
	return ++*static_cast<int *>(data) == 2 ? 7 : 0;
}

} // namespace

KTEST(efivars, registration_refuses_an_unknown_instance)
{
	if (efivars_kobject())
		KT_SKIP("the firmware's variable operations are registered");
	struct efivars other;
	KT_EXPECT_EQ(efivars_unregister(&other), -EINVAL); // none registered
	TestStore ts(&checked_ops);
	KT_ASSERT(ts.registered());
	KT_EXPECT_EQ(efivars_unregister(&other), -EINVAL); // another one is
}

KTEST(efivars, scan_lists_every_variable_and_stops_at_a_repeated_name)
{
	TestStore ts(&checked_ops);
	if (!ts.registered())
		KT_SKIP("the firmware's variable operations are registered");
	make_var("Alpha", 1, 4);
	make_var("Beta", 2, 8);
	make_var("Gamma", 3, 16);

	scan_list list;
	INIT_LIST_HEAD(&list.head);
	list.count = 0;
	list.atomic = false;
	KT_EXPECT_EQ(efivar_init(add_scanned, &list, false, true, &list.head), 0);
	KT_EXPECT_EQ(list.count, 3);
	efi_char16_t beta[32];
	set_name(beta, "Beta");
	{
		efivar_entry_iter_begin(); // the find runs under the lock
		struct efivar_entry *found = efivar_entry_find(beta, TEST_GUID, &list.head, false);
		efivar_entry_iter_end();
		KT_EXPECT(found != nullptr);
	}

	// A second scan into the same list meets every name again, so the
	// first one already listed ends it and switches the rescan off.
	store_repeat_first = true;
	scan_list again;
	INIT_LIST_HEAD(&again.head);
	again.count = 0;
	again.atomic = true;
	KT_EXPECT_EQ(efivar_init(add_scanned, &again, true, true, &again.head), 0);
	KT_EXPECT_EQ(again.count, 1);
	KT_EXPECT(!efivar_wq_enabled);
	KT_EXPECT(!efivar_run_worker());
	free_list(&again.head);
	free_list(&list.head);
}

KTEST(efivars, set_get_size_and_delete)
{
	TestStore ts(&checked_ops);
	if (!ts.registered())
		KT_SKIP("the firmware's variable operations are registered");
	LIST_HEAD(head);
	auto *entry = static_cast<struct efivar_entry *>(kzalloc(sizeof(struct efivar_entry), GFP_KERNEL));
	KT_ASSERT(entry);
	set_name(entry->var.VariableName, "VarnoTest");
	entry->var.VendorGuid = TEST_GUID;

	u8 data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	KT_EXPECT_EQ(efivar_entry_set(entry, NV_BS_RT, sizeof(data), data, &head), 0);
	unsigned long size = 0;
	KT_EXPECT_EQ(efivar_entry_size(entry, &size), 0);
	KT_EXPECT_EQ(size, sizeof(data));
	u8 back[32];
	u32 attr = 0;
	size = sizeof(back);
	KT_EXPECT_EQ(efivar_entry_get(entry, &attr, &size, back), 0);
	KT_EXPECT_EQ(size, sizeof(data));
	KT_EXPECT_EQ(attr, NV_BS_RT);
	KT_EXPECT(!memcmp(back, data, sizeof(data)));

	// Listed already: a set through the list is refused.
	efivar_entry_add(entry, &head);
	KT_EXPECT_EQ(efivar_entry_set(entry, NV_BS_RT, sizeof(data), data, &head), -EEXIST);

	// The reserve check's failure is the write's error.
	store_reserve_status = EFI_OUT_OF_RESOURCES;
	KT_EXPECT_EQ(efivar_entry_set(entry, NV_BS_RT, sizeof(data), data, nullptr), -ENOSPC);
	store_reserve_status = EFI_SUCCESS;

	KT_EXPECT_EQ(efivar_entry_delete(entry), 0);
	KT_EXPECT(list_empty(&head));
	size = sizeof(back);
	KT_EXPECT_EQ(efivar_entry_get(entry, &attr, &size, back), -ENOENT);
	KT_EXPECT_EQ(efivar_entry_size(entry, &size), -ENOENT);
	kfree(entry);
}

KTEST(efivars, set_then_reread_checks_boot_variables_and_unchecked_sizes)
{
	if (efivars_kobject())
		KT_SKIP("the firmware's variable operations are registered");
	struct efivar_entry *entry = static_cast<struct efivar_entry *>(kzalloc(sizeof(struct efivar_entry), GFP_KERNEL));
	KT_ASSERT(entry);
	LIST_HEAD(head);
	entry->var.VendorGuid = TEST_GUID;
	bool set = true;
	{
		TestStore ts(&checked_ops);
		KT_ASSERT(ts.registered());
		set_name(entry->var.VariableName, "BootOrder");
		u8 odd[3] = {1, 0, 2};
		unsigned long size = sizeof(odd);
		KT_EXPECT_EQ(efivar_entry_set_get_size(entry, NV_BS_RT, &size, odd, &set), -EINVAL);
		KT_EXPECT(!set);

		u8 even[4] = {1, 0, 2, 0};
		size = sizeof(even);
		KT_EXPECT_EQ(efivar_entry_set_get_size(entry, NV_BS_RT, &size, even, &set), 0);
		KT_EXPECT(set);
		KT_EXPECT_EQ(size, sizeof(even));

		// A write of nothing deletes it: the entry leaves its list.
		efivar_entry_add(entry, &head);
		size = 0;
		KT_EXPECT_EQ(efivar_entry_set_get_size(entry, NV_BS_RT, &size, even, &set), -ENOENT);
		KT_EXPECT(set);
		KT_EXPECT(list_empty(&head));
	}
	{
		// Without a reserve check, more than 65536 bytes are refused.
		TestStore ts(&unchecked_ops);
		KT_ASSERT(ts.registered());
		set_name(entry->var.VariableName, "VarnoBig");
		unsigned long size = 70000;
		void *big = kzalloc(size, GFP_KERNEL);
		KT_ASSERT(big);
		KT_EXPECT_EQ(efivar_entry_set_get_size(entry, NV_BS_RT, &size, big, &set), -ENOSPC);
		KT_EXPECT(!set);
		kfree(big);
	}
	kfree(entry);
}

KTEST(efivars, the_atomic_set_needs_a_reserve_check_and_a_free_lock)
{
	efi_char16_t name[32];
	set_name(name, "VarnoSafe");
	u8 data[4] = {9, 9, 9, 9};
	{
		TestStore ts(&unchecked_ops);
		if (!ts.registered())
			KT_SKIP("the firmware's variable operations are registered");
		KT_EXPECT_EQ(efivar_entry_set_safe(name, TEST_GUID, NV_BS_RT, true, sizeof(data), data), -ENOSYS);
	}
	TestStore ts(&checked_ops);
	KT_ASSERT(ts.registered());
	KT_EXPECT_EQ(efivar_entry_set_safe(name, TEST_GUID, NV_BS_RT, true, sizeof(data), data), 0);
	KT_EXPECT(lookup(name, &TEST_GUID) != nullptr);
	store_reserve_status = EFI_UNSUPPORTED;
	KT_EXPECT_EQ(efivar_entry_set_safe(name, TEST_GUID, NV_BS_RT, true, sizeof(data), data), -ENOSPC);
	store_reserve_status = EFI_SUCCESS;
	efivar_entry_iter_begin(); // held: the non-blocking form gives up
	int busy = efivar_entry_set_safe(name, TEST_GUID, NV_BS_RT, false, sizeof(data), data);
	efivar_entry_iter_end();
	KT_EXPECT_EQ(busy, -EBUSY);
}

KTEST(efivars, the_walk_goes_on_from_where_it_stopped)
{
	TestStore ts(&checked_ops);
	if (!ts.registered())
		KT_SKIP("the firmware's variable operations are registered");
	LIST_HEAD(head);
	struct efivar_entry entries[4] = {};
	for (auto &e : entries)
		list_add_tail(&e.list, &head);
	int n = 0;
	KT_EXPECT_EQ(efivar_entry_iter(count_entry, &head, &n), 0);
	KT_EXPECT_EQ(n, 4);

	struct efivar_entry *pos = nullptr;
	n = 0;
	efivar_entry_iter_begin();
	int stopped = __efivar_entry_iter(stop_at_second, &head, &n, &pos);
	efivar_entry_iter_end();
	KT_EXPECT_EQ(stopped, 7);
	KT_EXPECT(pos == &entries[1]);
	n = 0;
	efivar_entry_iter_begin();
	int rest = __efivar_entry_iter(count_entry, &head, &n, &pos);
	efivar_entry_iter_end();
	KT_EXPECT_EQ(rest, 0);
	KT_EXPECT_EQ(n, 2);
}
