// Pure helpers of the architecture set-up, kept apart so that they can be
// checked on their own.
#pragma once

#include <asm/bootparam.h>
#include <varno/types.h>

// The initial RAM disk's 64-bit address and size: the header holds the low
// 32 bits, the extended fields the high ones.
constexpr u64 ramdisk_image_of(const struct boot_params &bp)
{
	return bp.hdr.ramdisk_image | (static_cast<u64>(bp.ext_ramdisk_image) << 32);
}

constexpr u64 ramdisk_size_of(const struct boot_params &bp)
{
	return bp.hdr.ramdisk_size | (static_cast<u64>(bp.ext_ramdisk_size) << 32);
}

// Type nibble 0xE means "see the extended type", which counts from 0x10.
constexpr int compute_bootloader_type(u8 type_of_loader, u8 ext_loader_type)
{
	int type = type_of_loader;
	if ((type >> 4) == 0xe)
		type = ((ext_loader_type + 0x10) << 4) | (type_of_loader & 0xf);
	return type;
}

constexpr int compute_bootloader_version(int bootloader_type, u8 ext_loader_ver)
{
	return (ext_loader_ver << 4) | (bootloader_type & 0xf);
}

// reservelow= keeps between one page and all 640 KiB of conventional memory.
constexpr u32 clamp_reserve_low(unsigned long long size)
{
	if (size < 4096)
		return 4096;
	if (size > 640 * 1024)
		return 640 * 1024;
	return static_cast<u32>(size);
}

// Device numbers in the old 16-bit form: major in the high byte.
constexpr unsigned int old_decode_dev(u16 val)
{
	return (static_cast<unsigned int>((val >> 8) & 0xff) << 20) | (val & 0xff);
}

// Reserves or moves the initial RAM disk (a step of setup_arch).
void reserve_initrd();

// Where a brk request of size bytes, aligned to align (a power of two),
// starts given the area's current top and its end; 0 when it does not fit:
// the alignment alone may carry the start past the end, and the request
// may run over it or wrap.
constexpr unsigned long brk_request_start(unsigned long top, unsigned long size, unsigned long align,
					  unsigned long limit)
{
	const unsigned long start = (top + align - 1) & ~(align - 1);
	if (start < top || start > limit || size > limit - start)
		return 0;
	return start;
}
