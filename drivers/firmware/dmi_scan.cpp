// Finding the SMBIOS tables in the BIOS area early in the architecture
// set-up, keeping the strings that name the machine, and matching quirk
// tables against them.
#include <asm/early_ioremap.h>
#include <asm/ioremap.h>
#include <asm/setup.h>
#include <varno/bug.h>
#include <varno/dmi.h>
#include <varno/dmi_rules.h>
#include <varno/efi.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/string.h>

const char *dmi_ident[DMI_STRING_MAX];
int dmi_available;
EXPORT_SYMBOL(dmi_available);
int dmi_initialized;

namespace {

constexpr resource_size_t bios_area_start = 0xF0000;
constexpr unsigned long bios_area_len = 0x10000;
constexpr size_t window_step = 16;

u16 dmi_ver;
u32 dmi_base;
u16 dmi_len;
u16 dmi_num;
char dmi_ids_string[128];

// The copies live in the brk area: memblock is not ready this early, and
// they are kept for the system's whole life.
char *dmi_alloc(size_t size)
{
	return static_cast<char *>(extend_brk(size, 4));
}

void decode_early(const struct dmi_header *dm, void *)
{
	dmi_decode_idents(dm, dmi_ident, dmi_alloc);
}

// The memory devices (structure type 17) by handle, with their bank and
// device locator strings: how error records name a failing module.
struct dmi_memdev_info {
	const char *device;
	const char *bank;
	u16 handle;
};
constexpr u8 dmi_entry_mem_device = 17;
constexpr u8 memdev_device_locator = 0x10;
constexpr u8 memdev_bank_locator = 0x11;

struct dmi_memdev_info *dmi_memdev;
int dmi_memdev_nr;

// What keeping the memory devices costs in the brk area: the records and
// their copied strings.
struct memdev_count {
	int devices;
	size_t bytes;
};

// The identification strings share the area; past this the devices are
// not kept and error records name them by handle only.
constexpr size_t memdev_brk_budget = 16384;

void count_mem_devices(const struct dmi_header *dm, void *priv)
{
	auto *count = static_cast<struct memdev_count *>(priv);
	if (dm->type != dmi_entry_mem_device)
		return;
	count->devices++;
	count->bytes += sizeof(struct dmi_memdev_info) + alignof(struct dmi_memdev_info);
	static constexpr u8 locators[] = {memdev_device_locator, memdev_bank_locator};
	for (u8 offset : locators) {
		if (offset < dm->length)
			count->bytes += strlen(dmi_string_nosave(dm, reinterpret_cast<const u8 *>(dm)[offset])) + 1;
	}
}

const char *memdev_string(const struct dmi_header *dm, u8 offset)
{
	if (offset >= dm->length)
		return nullptr;
	const char *s = dmi_string_nosave(dm, reinterpret_cast<const u8 *>(dm)[offset]);
	size_t len = strlen(s);
	char *copy = dmi_alloc(len + 1);
	if (copy)
		memcpy(copy, s, len + 1);
	return copy;
}

void save_mem_devices(const struct dmi_header *dm, void *priv)
{
	int *filled = static_cast<int *>(priv);
	if (dm->type != dmi_entry_mem_device || *filled >= dmi_memdev_nr)
		return;
	struct dmi_memdev_info &info = dmi_memdev[(*filled)++];
	info.handle = dm->handle;
	info.device = memdev_string(dm, memdev_device_locator);
	info.bank = memdev_string(dm, memdev_bank_locator);
}

void __init dmi_memdev_walk(const u8 *table)
{
	struct memdev_count count = {};
	dmi_table_walk(table, dmi_len, dmi_num, count_mem_devices, &count);
	if (!count.devices || count.bytes > memdev_brk_budget)
		return;
	dmi_memdev = static_cast<struct dmi_memdev_info *>(
		extend_brk(sizeof(*dmi_memdev) * static_cast<size_t>(count.devices), alignof(struct dmi_memdev_info)));
	dmi_memdev_nr = count.devices;
	int filled = 0;
	dmi_table_walk(table, dmi_len, dmi_num, save_mem_devices, &filled);
	dmi_memdev_nr = filled;
}

int __init dmi_walk_early()
{
	auto *table = static_cast<const u8 *>(early_memremap(dmi_base, dmi_len));
	if (!table)
		return -1;
	dmi_table_walk(table, dmi_len, dmi_num, decode_early, nullptr);
	dmi_memdev_walk(table);
	add_device_randomness(table, dmi_len);
	early_memunmap(const_cast<u8 *>(table), dmi_len);
	return 0;
}

int __init dmi_present(const u8 *window)
{
	struct dmi_entry_point ep;
	if (dmi_parse_entry_point(window, &ep))
		return 1;
	if (ep.version != ep.raw_version)
		pr_debug("SMBIOS version fixup(2.%d->2.%d)\n", ep.raw_version & 0xff, ep.version & 0xff);
	dmi_base = ep.base;
	dmi_len = ep.len;
	dmi_num = ep.num;
	dmi_ver = ep.version;
	if (dmi_walk_early())
		return 1;
	if (dmi_ver)
		pr_info("SMBIOS %d.%d present.\n", dmi_ver >> 8, dmi_ver & 0xff);
	else
		pr_info("Legacy DMI %d.%d present.\n", ep.legacy_revision >> 4, ep.legacy_revision & 0xf);
	dmi_format_ids(dmi_ident, dmi_ids_string, sizeof(dmi_ids_string));
	pr_debug("DMI: %s\n", dmi_ids_string);
	return 0;
}

bool dmi_matches(const struct dmi_system_id *d)
{
	WARN(!dmi_initialized, "dmi check: not initialized yet.\n");
	return dmi_matches_idents(d, dmi_ident);
}

bool dmi_is_end_of_table(const struct dmi_system_id *d)
{
	return d->matches[0].slot == DMI_NONE;
}

} // namespace

// Under EFI the configuration tables name the entry point; else it is
// sought in the BIOS area, at every 16-byte boundary, with the "_SM_" one
// allowed 16 bytes before the "_DMI_" one.
extern "C" void __init dmi_scan_machine(void)
{
	if (efi_enabled(EFI_CONFIG_TABLES)) {
		if (efi.smbios != EFI_INVALID_TABLE_ADDR) {
			u8 window[2 * window_step];
			if (auto *p = static_cast<const u8 *>(early_memremap(efi.smbios, sizeof(window)))) {
				memcpy(window, p, sizeof(window));
				early_memunmap(const_cast<u8 *>(p), sizeof(window));
				if (!dmi_present(window))
					dmi_available = 1;
			}
		}
		if (!dmi_available)
			pr_info("DMI not present or invalid.\n");
		dmi_initialized = 1;
		return;
	}
	auto *area = static_cast<const u8 *>(early_memremap(bios_area_start, bios_area_len));
	if (area) {
		u8 window[2 * window_step];
		memset(window, 0, window_step);
		for (unsigned long off = 0; off < bios_area_len; off += window_step) {
			memcpy(window + window_step, area + off, window_step);
			if (!dmi_present(window)) {
				dmi_available = 1;
				break;
			}
			memcpy(window, window + window_step, window_step);
		}
		early_memunmap(const_cast<u8 *>(area), bios_area_len);
	}
	if (!dmi_available)
		pr_info("DMI not present or invalid.\n");
	dmi_initialized = 1;
}

extern "C" int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;
	for (const struct dmi_system_id *d = list; !dmi_is_end_of_table(d); d++) {
		if (!dmi_matches(d))
			continue;
		count++;
		if (d->callback && d->callback(d))
			break;
	}
	return count;
}
EXPORT_SYMBOL(dmi_check_system);

extern "C" const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list)
{
	for (const struct dmi_system_id *d = list; !dmi_is_end_of_table(d); d++)
		if (dmi_matches(d))
			return d;
	return nullptr;
}
EXPORT_SYMBOL(dmi_first_match);

extern "C" const char *dmi_get_system_info(int field)
{
	if (field < 0 || field >= DMI_STRING_MAX)
		return nullptr;
	return dmi_ident[field];
}
EXPORT_SYMBOL(dmi_get_system_info);

// The date in a DMI field (the BIOS date): false when the field is empty.
extern "C" bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp)
{
	dmi_rules::dmi_date d{};
	const bool found = dmi_rules::dmi_parse_date(dmi_get_system_info(field), &d);
	if (yearp)
		*yearp = d.year;
	if (monthp)
		*monthp = d.month;
	if (dayp)
		*dayp = d.day;
	return found;
}
EXPORT_SYMBOL(dmi_get_date);

extern "C" bool dmi_match(enum dmi_field f, const char *str)
{
	const char *info = dmi_get_system_info(f);
	if (!info || !str)
		return info == str;
	return strcmp(info, str) == 0;
}
EXPORT_SYMBOL(dmi_match);

extern "C" bool dmi_name_in_vendors(const char *str)
{
	const char *sys = dmi_ident[DMI_SYS_VENDOR];
	const char *board = dmi_ident[DMI_BOARD_VENDOR];
	return (sys && strstr(sys, str)) || (board && strstr(board, str));
}
EXPORT_SYMBOL(dmi_name_in_vendors);

extern "C" bool dmi_name_in_serial(const char *str)
{
	const char *serial = dmi_ident[DMI_PRODUCT_SERIAL];
	return serial && strstr(serial, str);
}

// Each caller maps the table afresh and uncached, so readers share no
// mapping and see the firmware's bytes as they are now.
extern "C" int dmi_walk(void (*decode)(const struct dmi_header *dm, void *priv), void *private_data)
{
	if (!dmi_available)
		return -1;
	auto *table = static_cast<const u8 *>(ioremap(dmi_base, dmi_len));
	if (!table)
		return -1;
	dmi_table_walk(table, dmi_len, dmi_num, decode, private_data);
	iounmap(const_cast<u8 *>(table));
	return 0;
}
EXPORT_SYMBOL_GPL(dmi_walk);

extern "C" void dmi_memdev_name(u16 handle, const char **bank, const char **device)
{
	for (int n = 0; n < dmi_memdev_nr; n++) {
		if (dmi_memdev[n].handle == handle) {
			*bank = dmi_memdev[n].bank;
			*device = dmi_memdev[n].device;
			return;
		}
	}
}
EXPORT_SYMBOL_GPL(dmi_memdev_name);

namespace {

// The extended onboard-device structure: reference designation (a string
// number), kind, instance, segment, bus and devfn.
constexpr u8 dmi_entry_onboard_devices_extended = 41;
struct dmi_onboard_devices_extended {
	struct dmi_header header;
	u8 designation;
	u8 kind;
	u8 instance;
	u16 segment;
	u8 bus;
	u8 devfn;
} __attribute__((packed));
static_assert(sizeof(struct dmi_onboard_devices_extended) == 11);
static_assert(__builtin_offsetof(struct dmi_onboard_devices_extended, designation) == 4);
static_assert(__builtin_offsetof(struct dmi_onboard_devices_extended, instance) == 6);
static_assert(__builtin_offsetof(struct dmi_onboard_devices_extended, segment) == 7);
static_assert(__builtin_offsetof(struct dmi_onboard_devices_extended, bus) == 9);
static_assert(__builtin_offsetof(struct dmi_onboard_devices_extended, devfn) == 10);

// The device records are made at the first search, when the allocator is
// up, and never change after: the list is read without the lock once
// built.
constinit DEFINE_MUTEX(dmi_devices_lock); // guards dmi_devices_built and the building
constinit bool dmi_devices_built;
constinit const struct dmi_device *dmi_devices;

void save_onboard_device(const struct dmi_header *dm, void *priv)
{
	// Where the next record is linked in: the list head, then the last
	// record's next.
	auto *tail = static_cast<const struct dmi_device ***>(priv);
	if (dm->type != dmi_entry_onboard_devices_extended ||
	    dm->length < sizeof(struct dmi_onboard_devices_extended))
		return;
	const auto *rec = reinterpret_cast<const struct dmi_onboard_devices_extended *>(dm);
	const char *name = dmi_string_nosave(dm, rec->designation);
	const size_t len = strlen(name);
	// The name is kept right after the record, freed with it (never).
	auto *dev = static_cast<struct dmi_onboard_device *>(
		kzalloc(sizeof(struct dmi_onboard_device) + len + 1, GFP_KERNEL));
	if (!dev)
		return;
	char *copy = reinterpret_cast<char *>(dev + 1);
	memcpy(copy, name, len + 1);
	dev->dev.type = DMI_DEV_TYPE_ONBOARD;
	dev->dev.name = copy;
	dev->instance = rec->instance;
	dev->segment = rec->segment;
	dev->bus = rec->bus;
	dev->devfn = rec->devfn;
	**tail = &dev->dev;
	*tail = &dev->dev.next;
}

} // namespace

extern "C" const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from)
{
	{
		MutexGuard guard(dmi_devices_lock);
		if (!dmi_devices_built) {
			const struct dmi_device **tail = &dmi_devices;
			dmi_walk(save_onboard_device, &tail);
			dmi_devices_built = true;
		}
	}
	for (const struct dmi_device *d = from ? from->next : dmi_devices; d; d = d->next)
		if ((type == DMI_DEV_TYPE_ANY || d->type == type) && (!name || !strcmp(d->name, name)))
			return d;
	return nullptr;
}
EXPORT_SYMBOL(dmi_find_device);
