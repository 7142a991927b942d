// The firmware's boot logo: the BGRT is read once at EFI start-up and the
// image it describes copied into kernel memory, before boot-services
// memory (where firmware leaves it) is given back.
#include <acpi/acpixf.h>
#include <asm/page.h>
#include <varno/acpi.h>
#include <varno/efi-bgrt.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {
struct acpi_table_bgrt *bgrt_tab;
void *bgrt_image;
size_t bgrt_image_size;
}

namespace {

// Images larger than this are no boot logo.
constexpr u32 BGRT_IMAGE_MAX = 64u << 20;

// A copy of the table the kernel keeps, so that no firmware mapping stays.
struct acpi_table_bgrt bgrt_copy;

} // namespace

extern "C" int efi_bgrt_take(const struct acpi_table_bgrt *tab, u32 length)
{
	if (!tab || !bgrt_rules::image_acceptable(*tab, length))
		return -EINVAL;
	u8 header[bgrt_rules::BMP_HEADER_BYTES];
	void *map = acpi_os_map_memory(tab->image_address, sizeof(header));
	if (!map)
		return -EIO;
	memcpy(header, map, sizeof(header));
	acpi_os_unmap_memory(map, sizeof(header));
	const u32 size = bgrt_rules::image_size(header);
	if (size < sizeof(header) || size > BGRT_IMAGE_MAX)
		return -EINVAL;
	void *image = kmalloc(size, GFP_KERNEL);
	if (!image)
		return -ENOMEM;
	// Copied a page at a time: the firmware may leave its logo in RAM,
	// which is reached one page per mapping.
	for (u32 done = 0; done < size;) {
		const u64 phys = tab->image_address + done;
		u32 chunk = static_cast<u32>(PAGE_SIZE - (phys & (PAGE_SIZE - 1)));
		if (chunk > size - done)
			chunk = size - done;
		map = acpi_os_map_memory(phys, chunk);
		if (!map) {
			kfree(image);
			return -EIO;
		}
		memcpy(static_cast<u8 *>(image) + done, map, chunk);
		acpi_os_unmap_memory(map, chunk);
		done += chunk;
	}
	efi_bgrt_forget();
	bgrt_copy = *tab;
	bgrt_tab = &bgrt_copy;
	bgrt_image = image;
	bgrt_image_size = size;
	return 0;
}

extern "C" void efi_bgrt_forget(void)
{
	kfree(bgrt_image);
	bgrt_image = nullptr;
	bgrt_image_size = 0;
	bgrt_tab = nullptr;
}

extern "C" void __init efi_bgrt_init(void)
{
	if (acpi_disabled)
		return;
	struct acpi_table_header *table = nullptr;
	acpi_size size = 0;
	if (ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_BGRT, 0, &table, &size)) || !table)
		return;
	if (table->length >= sizeof(struct acpi_table_bgrt)) {
		struct acpi_table_bgrt tab;
		memcpy(&tab, table, sizeof(tab));
		if (efi_bgrt_take(&tab, table->length))
			printk(KERN_WARNING "efi_bgrt: Ignoring BGRT: the table or its image is unusable\n");
	}
	early_acpi_os_unmap_memory(table, size);
}
