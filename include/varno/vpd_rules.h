// Walks over vital product data held in memory: the resource tags of the
// format (large tags: the tag byte and a 16-bit little-endian length;
// small tags: name in bits 6:3 and length in bits 2:0; the small end tag
// 0x78 closes the data) and the information fields of a large resource
// (two keyword bytes, a length byte, the data). Neither walk reads past
// the length it is given.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

inline constexpr u8 PCI_VPD_LRDT = 0x80;	  // large resource tag bit
inline constexpr u8 PCI_VPD_LRDT_ID_STRING = 0x82;
inline constexpr u8 PCI_VPD_LRDT_RO_DATA = 0x90;
inline constexpr u8 PCI_VPD_LRDT_RW_DATA = 0x91;
inline constexpr u8 PCI_VPD_STIN_END = 0x78;	  // small end tag
inline constexpr u8 PCI_VPD_SRDT_TIN_MASK = 0xf8; // name bits of a small tag byte
inline constexpr u8 PCI_VPD_SRDT_LEN_MASK = 0x07;
inline constexpr unsigned int PCI_VPD_LRDT_TAG_SIZE = 3;
inline constexpr unsigned int PCI_VPD_SRDT_TAG_SIZE = 1;
inline constexpr unsigned int PCI_VPD_INFO_FLD_HDR_SIZE = 3;

constexpr u16 pci_vpd_lrdt_size(const u8 *lrdt) { return static_cast<u16>(lrdt[1] | (lrdt[2] << 8)); }
constexpr u8 pci_vpd_srdt_size(const u8 *srdt) { return srdt[0] & PCI_VPD_SRDT_LEN_MASK; }
constexpr u8 pci_vpd_info_field_size(const u8 *field) { return field[2]; }

// The offset of the first tag from `off` that is `rdt`: a large tag by
// its whole byte, a small one by its name bits; -ENOENT otherwise.
constexpr int vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt)
{
	unsigned int i = off;
	while (i < len) {
		const u8 val = buf[i];
		if (val & PCI_VPD_LRDT) {
			// A header that would pass the end ends the search.
			if (i + PCI_VPD_LRDT_TAG_SIZE > len)
				break;
			if (val == rdt)
				return static_cast<int>(i);
			i += PCI_VPD_LRDT_TAG_SIZE + pci_vpd_lrdt_size(&buf[i]);
		} else {
			const u8 tag = val & PCI_VPD_SRDT_TIN_MASK;
			if (tag == rdt)
				return static_cast<int>(i);
			if (tag == PCI_VPD_STIN_END)
				break;
			i += PCI_VPD_SRDT_TAG_SIZE + pci_vpd_srdt_size(&buf[i]);
		}
	}
	return -ENOENT;
}

// The offset of the first information field from `off` (within
// `off + len`) whose keyword is `kw` (two bytes); -ENOENT otherwise.
constexpr int vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw)
{
	for (unsigned int i = off; i + PCI_VPD_INFO_FLD_HDR_SIZE <= off + len;) {
		if (buf[i] == static_cast<u8>(kw[0]) && buf[i + 1] == static_cast<u8>(kw[1]))
			return static_cast<int>(i);
		i += PCI_VPD_INFO_FLD_HDR_SIZE + pci_vpd_info_field_size(&buf[i]);
	}
	return -ENOENT;
}
