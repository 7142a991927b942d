// Early microcode loading: the dispatch to the vendor's early loader on
// the boot processor (before the kernel proper starts), on each other
// processor as it starts, and the hand-over of what the initial RAM disk
// held before that disk is freed. Nothing here takes a lock: each
// processor runs it on itself before it is online.
#include <asm/cmdline.h>
#include <asm/microcode.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/string.h>

bool dis_ucode_ldr;

extern "C" int x86_vendor(void)
{
	u32 eax, ebx, ecx, edx;
	cpuid(0, &eax, &ebx, &ecx, &edx);
	char vendor[12];
	memcpy(vendor, &ebx, 4);
	memcpy(vendor + 4, &edx, 4);
	memcpy(vendor + 8, &ecx, 4);
	if (!memcmp(vendor, "GenuineIntel", 12))
		return X86_VENDOR_INTEL;
	if (!memcmp(vendor, "AuthenticAMD", 12))
		return X86_VENDOR_AMD;
	return X86_VENDOR_UNKNOWN;
}

extern "C" unsigned int x86_family(void)
{
	u32 eax, ebx, ecx, edx;
	cpuid(1, &eax, &ebx, &ecx, &edx);
	return ucode_rules::x86_family(eax);
}

namespace {

// The early loader of this processor's vendor, when its family has one.
enum class EarlyVendor { none, intel, amd };

EarlyVendor early_vendor()
{
	const int vendor = x86_vendor();
	const unsigned int family = x86_family();
	if (vendor == X86_VENDOR_INTEL && family >= 6)
		return EarlyVendor::intel;
	if (vendor == X86_VENDOR_AMD && family >= 0x10)
		return EarlyVendor::amd;
	return EarlyVendor::none;
}

} // namespace

extern "C" void __init load_ucode_bsp(void)
{
	if (cmdline_find_option_bool(boot_command_line, "dis_ucode_ldr") > 0)
		dis_ucode_ldr = true;
	if (dis_ucode_ldr)
		return;
	switch (early_vendor()) {
	case EarlyVendor::intel:
		load_ucode_intel_bsp();
		break;
	case EarlyVendor::amd:
		load_ucode_amd_bsp();
		break;
	case EarlyVendor::none:
		break;
	}
}

extern "C" void load_ucode_ap(void)
{
	if (dis_ucode_ldr)
		return;
	switch (early_vendor()) {
	case EarlyVendor::intel:
		load_ucode_intel_ap();
		break;
	case EarlyVendor::amd:
		load_ucode_amd_ap();
		break;
	case EarlyVendor::none:
		break;
	}
}

extern "C" int save_microcode_in_initrd(void)
{
	switch (early_vendor()) {
	case EarlyVendor::intel:
		save_microcode_in_initrd_intel();
		break;
	case EarlyVendor::amd:
		save_microcode_in_initrd_amd();
		break;
	case EarlyVendor::none:
		break;
	}
	return 0;
}
