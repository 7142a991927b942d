// EFI runtime: the configuration-table scan and the runtime-map directory
// over made-up tables (any boot), and under EFI firmware the switch into
// virtual mode, the clock through the wrappers, a variable of our own
// written, read, changed, listed and deleted in the firmware's store, the
// /sys/firmware/efi files through a sysfs mount, and the ACPI root
// pointer taken from the configuration tables.
#include <acpi/acpiosxf.h>
#include <asm/page.h>
#include <varno/efi.h>
#include <varno/efi_runtime.h>
#include <varno/efi_runtime_rules.h>
#include <varno/efivars.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

using namespace efi_runtime_rules;

constexpr efi_guid_t TEST_GUID = EFI_GUID(0x5661726e, 0x6f00, 0x4b54, 0x81, 0x7e, 0x51, 0x65, 0x73, 0x74, 0x00, 0x02);
constexpr u32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void put_entry(u8 *p, const efi_guid_t &guid, u64 table, bool is64)
{
	memcpy(p, guid.b, 16);
	for (int i = 0; i < (is64 ? 8 : 4); i++)
		p[16 + i] = static_cast<u8>(table >> (8 * i));
}

// The table fields of `efi`, put back when the scope ends.
class SavedTables {
public:
	SavedTables() : saved_(efi) {}
	~SavedTables()
	{
		efi.mps = saved_.mps;
		efi.acpi = saved_.acpi;
		efi.acpi20 = saved_.acpi20;
		efi.smbios = saved_.smbios;
		efi.sal_systab = saved_.sal_systab;
		efi.hcdp = saved_.hcdp;
		efi.uga = saved_.uga;
		efi.uv_systab = saved_.uv_systab;
	}

private:
	struct efi saved_;
};

bool text_has(const char *text, const char *want)
{
	return strstr(text, want) != nullptr;
}

bool booted_by_efi_with_runtime()
{
	return efi_enabled(EFI_BOOT) && efi_enabled(EFI_RUNTIME_SERVICES) && efi.get_variable;
}

} // namespace

KTEST(efi_tables, the_scan_stores_each_wanted_table_and_the_later_duplicate_wins)
{
	SavedTables saved;
	unsigned long arch_slot = EFI_INVALID_TABLE_ADDR;
	constexpr efi_guid_t arch_guid = EFI_GUID(0x11223344, 0x5566, 0x7788, 1, 2, 3, 4, 5, 6, 7, 8);
	const struct efi_config_table_type_t arch_tables[] = {
		{arch_guid, "ARCH", &arch_slot},
		{NULL_GUID, nullptr, nullptr},
	};
	constexpr bool widths[] = {true, false};
	for (bool is64 : widths) {
		u8 tables[6 * 24] = {};
		unsigned long stride = config_entry_size(is64);
		put_entry(tables + 0 * stride, ACPI_20_TABLE_GUID, 0x7fb7e014, is64);
		put_entry(tables + 1 * stride, ACPI_TABLE_GUID, 0x7fb7e000, is64);
		put_entry(tables + 2 * stride, SMBIOS_TABLE_GUID, 0x7f9c1000, is64);
		put_entry(tables + 3 * stride, SMBIOS_TABLE_GUID, 0x7f9c2000, is64);
		put_entry(tables + 4 * stride, arch_guid, 0x1234, is64);
		put_entry(tables + 5 * stride, EFI_DUMMY_GUID, 0x5678, is64); // wanted by nobody
		efi.acpi = efi.acpi20 = efi.smbios = efi.mps = EFI_INVALID_TABLE_ADDR;
		arch_slot = EFI_INVALID_TABLE_ADDR;
		efi_config_parse_tables(tables, 6, is64, arch_tables);
		KT_EXPECT_EQ(efi.acpi20, 0x7fb7e014UL);
		KT_EXPECT_EQ(efi.acpi, 0x7fb7e000UL);
		KT_EXPECT_EQ(efi.smbios, 0x7f9c2000UL);
		KT_EXPECT_EQ(efi.mps, EFI_INVALID_TABLE_ADDR);
		KT_EXPECT_EQ(arch_slot, 0x1234UL);
	}
}

KTEST(efi_tables, the_runtime_map_directory_shows_each_saved_descriptor)
{
	if (efi_kobj)
		KT_SKIP("the firmware's runtime map is published");
	// 48-byte descriptors, as firmware with a longer stride gives them.
	constexpr u32 stride = 48;
	u8 map[2 * stride] = {};
	*desc_at(map, 0, stride) = {EFI_RUNTIME_SERVICES_CODE, 0, 0x7f9bf000, 0xfffffffeffdbf000ULL, 0x20,
				    EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
	*desc_at(map, 1, stride) = {EFI_MEMORY_MAPPED_IO, 0, 0xffc00000, 0xfffffffeff800000ULL, 0x400,
				    EFI_MEMORY_RUNTIME | EFI_MEMORY_UC};
	struct kobject *parent = kobject_create_and_add("kefi_rtmap", firmware_kobj);
	KT_ASSERT(parent);
	efi_runtime_map_setup(map, 2, stride);
	int err = efi_runtime_map_init(parent);
	KT_EXPECT_EQ(err, 0);
	{
		KtestSysfsMount sys("/kefi_sys");
		KT_EXPECT(sys.mounted());
		KernelAddrLimitGuard kernel;
		struct Case {
			const char *path;
			const char *text;
		} cases[] = {
			{"/kefi_sys/firmware/kefi_rtmap/runtime-map/0/type", "0x5\n"},
			{"/kefi_sys/firmware/kefi_rtmap/runtime-map/0/phys_addr", "0x7f9bf000\n"},
			{"/kefi_sys/firmware/kefi_rtmap/runtime-map/0/virt_addr", "0xfffffffeffdbf000\n"},
			{"/kefi_sys/firmware/kefi_rtmap/runtime-map/0/num_pages", "0x20\n"},
			{"/kefi_sys/firmware/kefi_rtmap/runtime-map/0/attribute", "0x8000000000000008\n"},
			{"/kefi_sys/firmware/kefi_rtmap/runtime-map/1/type", "0xb\n"},
			{"/kefi_sys/firmware/kefi_rtmap/runtime-map/1/num_pages", "0x400\n"},
			{"/kefi_sys/firmware/kefi_rtmap/runtime-map/1/attribute", "0x8000000000000001\n"},
		};
		for (const auto &c : cases) {
			char text[64] = {};
			long n = ktest_read_text(c.path, text, sizeof(text) - 1);
			KT_EXPECT(n > 0);
			KT_EXPECT_STREQ(text, c.text);
		}
	}
	efi_runtime_map_remove();
	kobject_put(parent);
}

KTEST(efi_runtime, virtual_mode_was_entered)
{
	if (!efi_enabled(EFI_BOOT))
		KT_SKIP("not started by EFI firmware");
	if (disable_runtime)
		KT_SKIP("runtime services switched off (noefi)");
	KT_ASSERT(efi_enabled(EFI_RUNTIME_SERVICES));
	KT_ASSERT(efi.systab);
	u64 systab = reinterpret_cast<u64>(efi.systab);
	if (efi_enabled(EFI_OLD_MEMMAP)) // through the direct mapping
		KT_EXPECT(systab >= __PAGE_OFFSET && systab < EFI_VA_END);
	else // packed downwards from 4 GiB below the top
		KT_EXPECT(systab >= EFI_VA_END && systab < EFI_VA_START);
	KT_EXPECT_EQ(efi.systab->hdr.signature, EFI_SYSTEM_TABLE_SIGNATURE);
	KT_EXPECT(efi.runtime_version >= EFI_2_00_SYSTEM_TABLE_REVISION);
	KT_EXPECT(efi.set_virtual_address_map == nullptr);
	KT_EXPECT(efi.get_time && efi.get_variable && efi.set_variable && efi.query_variable_info);
}

KTEST(efi_runtime, the_clock_reads_through_the_wrappers)
{
	if (!booted_by_efi_with_runtime())
		KT_SKIP("no EFI runtime services");
	efi_time_t tm = {};
	efi_time_cap_t cap = {};
	KT_ASSERT_EQ(efi.get_time(&tm, &cap), EFI_SUCCESS);
	KT_EXPECT(tm.year >= 2000 && tm.year < 2200);
	KT_EXPECT(tm.month >= 1 && tm.month <= 12);
	KT_EXPECT(tm.day >= 1 && tm.day <= 31);
	u32 count = 0;
	efi_status_t mono = efi.get_next_high_mono_count(&count);
	KT_EXPECT(mono == EFI_SUCCESS || mono == EFI_UNSUPPORTED || mono == EFI_DEVICE_ERROR);
}

namespace {

struct found_var {
	bool found;
};

int look_for_test_var(efi_char16_t *name, efi_guid_t vendor, unsigned long, void *data)
{
	static constexpr efi_char16_t want[] = {'V', 'a', 'r', 'n', 'o', 'T', 'e', 's', 't', 0};
	if (efi_guidcmp_equal(vendor, TEST_GUID) && !memcmp(name, want, sizeof(want)))
		static_cast<found_var *>(data)->found = true;
	return 0;
}

} // namespace

KTEST(efi_runtime, a_variable_of_our_own_lives_in_the_firmware_store)
{
	if (!booted_by_efi_with_runtime() || !efivars_kobject())
		KT_SKIP("no EFI variable services");
	auto *entry = static_cast<struct efivar_entry *>(kzalloc(sizeof(struct efivar_entry), GFP_KERNEL));
	KT_ASSERT(entry);
	const char *name = "VarnoTest";
	for (int i = 0; name[i]; i++)
		entry->var.VariableName[i] = static_cast<u8>(name[i]);
	entry->var.VendorGuid = TEST_GUID;
	LIST_HEAD(head);

	u8 first[5] = {'v', 'a', 'r', 'n', 'o'};
	KT_EXPECT_EQ(efivar_entry_set(entry, NV_BS_RT, sizeof(first), first, &head), 0);
	u8 back[64];
	u32 attr = 0;
	unsigned long size = sizeof(back);
	KT_EXPECT_EQ(efivar_entry_get(entry, &attr, &size, back), 0);
	KT_EXPECT_EQ(size, sizeof(first));
	KT_EXPECT_EQ(attr, NV_BS_RT);
	KT_EXPECT(!memcmp(back, first, sizeof(first)));

	// Changed through set-then-reread: the new size comes back.
	u8 second[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	bool set = false;
	size = sizeof(second);
	KT_EXPECT_EQ(efivar_entry_set_get_size(entry, NV_BS_RT, &size, second, &set), 0);
	KT_EXPECT(set);
	KT_EXPECT_EQ(size, sizeof(second));
	size = sizeof(back);
	KT_EXPECT_EQ(efivar_entry_get(entry, &attr, &size, back), 0);
	KT_EXPECT(!memcmp(back, second, sizeof(second)));

	found_var listed = {false};
	LIST_HEAD(scan);
	KT_EXPECT_EQ(efivar_init(look_for_test_var, &listed, false, false, &scan), 0);
	KT_EXPECT(listed.found);

	efivar_entry_add(entry, &head);
	KT_EXPECT_EQ(efivar_entry_delete(entry), 0);
	KT_EXPECT(list_empty(&head));
	size = sizeof(back);
	KT_EXPECT_EQ(efivar_entry_get(entry, &attr, &size, back), -ENOENT);
	listed.found = false;
	KT_EXPECT_EQ(efivar_init(look_for_test_var, &listed, false, false, &scan), 0);
	KT_EXPECT(!listed.found);
	kfree(entry);
}

KTEST(efi_runtime, the_store_keeps_its_reserve)
{
	if (!booted_by_efi_with_runtime())
		KT_SKIP("no EFI runtime services");
	u64 storage = 0, remaining = 0, max_size = 0;
	KT_ASSERT_EQ(efi.query_variable_info(NV_BS_RT, &storage, &remaining, &max_size), EFI_SUCCESS);
	KT_EXPECT(remaining <= storage);
	KT_EXPECT_EQ(efi_query_variable_store(NV_BS_RT, 16), EFI_SUCCESS);
	// Volatile writes are not checked.
	KT_EXPECT_EQ(efi_query_variable_store(EFI_VARIABLE_BOOTSERVICE_ACCESS, remaining), EFI_SUCCESS);
}

KTEST(efi_runtime, the_sysfs_tree_shows_the_system_table_and_the_runtime_map)
{
	if (!efi_enabled(EFI_BOOT))
		KT_SKIP("not started by EFI firmware");
	KT_ASSERT(efi_kobj);
	KtestSysfsMount sys("/kefi_sys");
	KT_ASSERT(sys.mounted());
	KernelAddrLimitGuard kernel;
	char text[512] = {};
	KT_ASSERT(ktest_read_text("/kefi_sys/firmware/efi/systab", text, sizeof(text) - 1) > 0);
	char line[64];
	snprintf(line, sizeof(line), "ACPI20=0x%lx\n", efi.acpi20);
	KT_EXPECT(text_has(text, line));
	snprintf(line, sizeof(line), "SMBIOS=0x%lx\n", efi.smbios);
	KT_EXPECT(text_has(text, line));
	KT_EXPECT(!text_has(text, "MPS="));

	struct Case {
		const char *path;
		unsigned long value;
	} cases[] = {
		{"/kefi_sys/firmware/efi/fw_vendor", efi.fw_vendor},
		{"/kefi_sys/firmware/efi/runtime", efi.runtime},
		{"/kefi_sys/firmware/efi/config_table", efi.config_table},
	};
	for (const auto &c : cases) {
		char want[32], got[32] = {};
		snprintf(want, sizeof(want), "0x%lx\n", c.value);
		KT_EXPECT(ktest_read_text(c.path, got, sizeof(got) - 1) > 0);
		KT_EXPECT_STREQ(got, want);
	}
	char size[8] = {};
	KT_EXPECT(ktest_read_text("/kefi_sys/firmware/efi/fw_platform_size", size, sizeof(size) - 1) > 0);
	KT_EXPECT_STREQ(size, efi_enabled(EFI_64BIT) ? "64\n" : "32\n");
	KT_EXPECT(ktest_sysfs_has(efi_kobj->sd, "efivars"));
	// The variable driver's device exists only with runtime services.
	long fd = sys_open("/kefi_sys/bus/platform/devices/efivars.0", O_RDONLY | O_DIRECTORY, 0);
	bool device = fd >= 0;
	if (fd >= 0)
		sys_close(static_cast<unsigned int>(fd));
	KT_EXPECT_EQ(device, efi_enabled(EFI_RUNTIME_SERVICES));
	if (disable_runtime) {
		// "noefi": the tree and the variable operations stay, nothing
		// calls the firmware, and no map was saved.
		KT_EXPECT(efivars_kobject() != nullptr);
		KT_EXPECT(efi.get_variable == nullptr);
		KT_EXPECT(!ktest_sysfs_has(efi_kobj->sd, "runtime-map"));
		return;
	}

	// The runtime map: its first entry is a runtime region mapped high.
	// The old scheme saves none.
	if (efi_enabled(EFI_OLD_MEMMAP)) {
		KT_EXPECT(!ktest_sysfs_has(efi_kobj->sd, "runtime-map"));
		return;
	}
	char type[16] = {}, attr[32] = {}, virt[32] = {};
	KT_ASSERT(ktest_read_text("/kefi_sys/firmware/efi/runtime-map/0/type", type, sizeof(type) - 1) > 0);
	KT_ASSERT(ktest_read_text("/kefi_sys/firmware/efi/runtime-map/0/attribute", attr, sizeof(attr) - 1) > 0);
	KT_ASSERT(ktest_read_text("/kefi_sys/firmware/efi/runtime-map/0/virt_addr", virt, sizeof(virt) - 1) > 0);
	KT_EXPECT(!strncmp(attr, "0x8", 3)); // the runtime bit
	KT_EXPECT(!strncmp(virt, "0xfffffff", 9));
}

KTEST(efi_runtime, the_acpi_root_pointer_comes_from_the_configuration_tables)
{
	if (!efi_enabled(EFI_BOOT))
		KT_SKIP("not started by EFI firmware");
	KT_ASSERT(efi_enabled(EFI_CONFIG_TABLES));
	KT_ASSERT(efi.acpi20 != EFI_INVALID_TABLE_ADDR || efi.acpi != EFI_INVALID_TABLE_ADDR);
	KT_EXPECT(efi.smbios != EFI_INVALID_TABLE_ADDR);
	unsigned long want = efi.acpi20 != EFI_INVALID_TABLE_ADDR ? efi.acpi20 : efi.acpi;
	KT_EXPECT_EQ(static_cast<unsigned long>(acpi_os_get_root_pointer()), want);
}

KTEST(efi_runtime, noefi_leaves_the_firmware_uncalled)
{
	if (!efi_enabled(EFI_BOOT) || !disable_runtime)
		KT_SKIP("needs an EFI boot with noefi");
	KT_EXPECT(!efi_enabled(EFI_RUNTIME_SERVICES));
	KT_EXPECT(efi.set_variable == nullptr && efi.get_time == nullptr);
	KT_EXPECT(efi_enabled(EFI_CONFIG_TABLES));
}
