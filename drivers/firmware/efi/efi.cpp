// EFI. Present form: the switch of the run-time services into virtual mode
// is not made; the boot set-up lives in arch/x86/platform/efi.
#include <varno/efi.h>
#include <varno/init.h>

extern "C" void __init efi_enter_virtual_mode(void)
{
}
