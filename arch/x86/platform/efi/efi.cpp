// EFI boot set-up: the firmware's system table and memory map taken over
// at boot, boot-services memory kept until the kernel no longer needs it,
// and the questions asked of the memory map.
#include <varno/efi-bgrt.h>
#include <varno/efi.h>
#include <varno/init.h>

extern "C" {
// Every table address starts absent.
constinit struct efi efi = {
	.systab = nullptr,
	.runtime_version = 0,
	.mps = EFI_INVALID_TABLE_ADDR,
	.acpi = EFI_INVALID_TABLE_ADDR,
	.acpi20 = EFI_INVALID_TABLE_ADDR,
	.smbios = EFI_INVALID_TABLE_ADDR,
	.sal_systab = EFI_INVALID_TABLE_ADDR,
	.boot_info = EFI_INVALID_TABLE_ADDR,
	.hcdp = EFI_INVALID_TABLE_ADDR,
	.uga = EFI_INVALID_TABLE_ADDR,
	.uv_systab = EFI_INVALID_TABLE_ADDR,
	.fw_vendor = EFI_INVALID_TABLE_ADDR,
	.runtime = EFI_INVALID_TABLE_ADDR,
	.config_table = EFI_INVALID_TABLE_ADDR,
};
struct efi efi_phys;
efi_system_table_t efi_systab;
struct efi_memory_map memmap;
int add_efi_memmap;
bool disable_runtime;
bool efi_no_storage_paranoia;
u64 efi_setup;
}

extern "C" bool efi_enabled(int facility)
{
	return (__atomic_load_n(&efi.flags, __ATOMIC_RELAXED) >> facility) & 1;
}

extern "C" void efi_set_flag(int facility)
{
	__atomic_fetch_or(&efi.flags, 1UL << facility, __ATOMIC_RELAXED);
}

extern "C" void __init efi_late_init(void)
{
	efi_bgrt_init();
}

extern "C" void __init efi_free_boot_services(void)
{
}

// Present form: the memory map is forgotten (the full form also unmaps it).
extern "C" void efi_unmap_memmap(void)
{
	__atomic_fetch_and(&efi.flags, ~(1UL << EFI_MEMMAP), __ATOMIC_RELAXED);
	memmap.map = nullptr;
}
