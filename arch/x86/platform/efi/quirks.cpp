// Boot-services memory kept until the kernel no longer needs it, the
// memory-map quirks, and the guard that keeps the firmware's variable store
// from being filled completely.
#include <asm/e820.h>
#include <asm/efi_rules.h>
#include <varno/bootmem.h>
#include <varno/efi.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/efi_runtime.h>
#include <varno/efivars_rules.h>

// "DUMMY", a variable no one else uses, written to make the firmware
// collect its garbage (and deleted after the switch to virtual mode).
extern "C" {
efi_char16_t efi_dummy_name[6] = {'D', 'U', 'M', 'M', 'Y', 0};
}

namespace {

template <typename Fn>
void for_each_boot_services_desc(Fn fn)
{
	if (!memmap.map)
		return;
	for (int i = 0; i < memmap.nr_map; i++) {
		efi_memory_desc_t *md = efi_rules::desc_at(memmap.map, memmap.desc_size, i);
		if (md->type == EFI_BOOT_SERVICES_CODE || md->type == EFI_BOOT_SERVICES_DATA)
			fn(md);
	}
}

} // namespace

// The firmware may still reach into its boot-services memory while it
// switches to virtual mode: those ranges stay out of the allocator until
// then. One the kernel image reaches, or that is not wholly RAM, or that
// is reserved already is neither kept nor ever freed.
extern "C" void __init efi_reserve_boot_services(void)
{
	const u64 text_start = __pa_symbol(_text);
	const u64 image_last = __pa_symbol(_end) - 1;
	for_each_boot_services_desc([&](efi_memory_desc_t *md) {
		u64 end;
		if (!efi_rules::desc_end(*md, &end) || end == md->phys_addr) {
			md->num_pages = 0;
			return;
		}
		const u64 start = md->phys_addr;
		if (efi_rules::reaches_into_image(start, end, text_start, image_last) ||
		    !e820_all_mapped(start, end, E820_RAM) || memblock_is_region_reserved(start, end - start)) {
			md->num_pages = 0;
			if (memblock_debug)
				pr_info("efi: Could not reserve boot range [0x%010llx-0x%010llx]\n",
					static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1));
			return;
		}
		if (memblock_reserve(start, end - start))
			md->num_pages = 0;
	});
}

extern "C" void __init efi_free_boot_services(void)
{
	for_each_boot_services_desc([](efi_memory_desc_t *md) {
		if (!md->num_pages)
			return;
		free_bootmem_late(static_cast<unsigned long>(md->phys_addr),
				  static_cast<unsigned long>(md->num_pages << EFI_PAGE_SHIFT));
	});
	efi_unmap_memmap();
}

extern "C" void __init efi_apply_memmap_quirks(void)
{
	// The direct mapping now covers the memory map.
	efi_memmap_to_direct_map();
	if (!efi_runtime_supported()) {
		pr_info("efi: efi: Setup done, disabling due to 32/64-bit mismatch\n");
		efi_unmap_memmap();
	}
}

extern "C" efi_status_t efi_query_variable_store(u32 attributes, unsigned long size)
{
	if (!(attributes & EFI_VARIABLE_NON_VOLATILE))
		return EFI_SUCCESS;
	if (!efi.query_variable_info)
		return EFI_UNSUPPORTED;
	u64 storage_size = 0, remaining_size = 0, max_size = 0;
	efi_status_t status = efi.query_variable_info(attributes, &storage_size, &remaining_size, &max_size);
	if (status != EFI_SUCCESS)
		return status;
	if (!efivar_rules::below_reserve(remaining_size, size) || efi_no_storage_paranoia)
		return EFI_SUCCESS;

	// Writing a variable the store cannot hold may make the firmware
	// collect garbage; the write is expected to fail.
	const unsigned long dummy_size = static_cast<unsigned long>(remaining_size + efivar_rules::DUMMY_EXTRA);
	void *dummy = kzalloc(dummy_size, GFP_ATOMIC);
	if (!dummy)
		return EFI_OUT_OF_RESOURCES;
	efi_guid_t guid = EFI_DUMMY_GUID;
	constexpr u32 attrs =
		EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
	status = efi.set_variable(efi_dummy_name, &guid, attrs, dummy_size, dummy);
	if (status == EFI_SUCCESS)
		efi.set_variable(efi_dummy_name, &guid, attrs, 0, dummy);
	kfree(dummy);

	status = efi.query_variable_info(attributes, &storage_size, &remaining_size, &max_size);
	if (status != EFI_SUCCESS)
		return status;
	if (efivar_rules::below_reserve(remaining_size, size))
		return EFI_OUT_OF_RESOURCES;
	return EFI_SUCCESS;
}
EXPORT_SYMBOL(efi_query_variable_store);
