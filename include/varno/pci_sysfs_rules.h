// Plain decisions behind the PCI device files: how much of configuration
// space a reader may see, whether a user mapping fits inside a BAR, how many bits a DMA
// mask covers, and the text of a bus speed code. The sysfs and slot code
// call them; the host tests check them as tables.
#pragma once

#include <varno/types.h>

// The bytes of configuration space a reader of "config" may see: all of
// it with the administration capability, else the standard header (64
// bytes, 128 for a CardBus bridge, header type 2).
constexpr unsigned int pci_config_readable_size(unsigned int cfg_size, bool privileged, u8 hdr_type)
{
	if (privileged)
		return cfg_size;
	return hdr_type == 2 ? 128 : 64;
}

// The count an access at `off` may move within `size` bytes: 0 at or past
// the end, else the request cut at the end.
constexpr unsigned long pci_config_clip(long long off, unsigned long count, unsigned int size)
{
	if (off < 0 || static_cast<unsigned long long>(off) >= size)
		return 0;
	const unsigned long left = size - static_cast<unsigned long>(off);
	return count < left ? count : left;
}

// Whether a mapping of `pages` pages at page `pgoff` (relative to the BAR
// start) stays inside a BAR of `len` bytes.
constexpr bool pci_mmap_fits(unsigned long pgoff, unsigned long pages, unsigned long long len, unsigned int page_shift)
{
	if (!len || !pages)
		return false;
	const unsigned long long bar_pages = ((len - 1) >> page_shift) + 1;
	return pgoff < bar_pages && bar_pages - pgoff >= pages;
}

// Index of the highest set bit plus one; 0 for an empty mask.
constexpr int pci_mask_bits(u64 mask)
{
	int bits = 0;
	for (; mask; mask >>= 1)
		bits++;
	return bits;
}

// The text of a bus speed code; codes 5 to 8 name nothing, and every code
// past the last one (the unknown speed 0xff among them) reads "Unknown".
constexpr const char *pci_bus_speed_name(unsigned int code)
{
	constexpr const char *names[] = {
		"33 MHz PCI",	     "66 MHz PCI",	   "66 MHz PCI-X",     "100 MHz PCI-X",	    "133 MHz PCI-X",
		nullptr,	     nullptr,		   nullptr,	       nullptr,		    "66 MHz PCI-X 266",
		"100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP",      "1x AGP",		    "2x AGP",
		"4x AGP",	     "8x AGP",		   "66 MHz PCI-X 533", "100 MHz PCI-X 533", "133 MHz PCI-X 533",
		"2.5 GT/s PCIe",     "5.0 GT/s PCIe",	   "8.0 GT/s PCIe",
	};
	static_assert(sizeof(names) / sizeof(names[0]) == 23);
	if (code >= sizeof(names) / sizeof(names[0]))
		return "Unknown";
	return names[code];
}
