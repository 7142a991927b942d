// EFI. Present form: the kernel is entered without EFI, so no EFI facility
// is ever in use.
#include <varno/efi-bgrt.h>
#include <varno/efi.h>
#include <varno/init.h>

extern "C" {
// Bits of the EFI facilities in use.
unsigned long efi_facility;
}

extern "C" bool efi_enabled(int facility)
{
	return (efi_facility >> facility) & 1;
}

extern "C" void __init efi_enter_virtual_mode(void)
{
}

extern "C" void __init efi_late_init(void)
{
	efi_bgrt_init();
}

extern "C" void __init efi_free_boot_services(void)
{
}
