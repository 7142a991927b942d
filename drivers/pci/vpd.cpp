// Parsing of vital product data a driver has read into memory: finding a
// resource tag and an information field by keyword.
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/vpd_rules.h>

extern "C" {

int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt)
{
	return vpd_find_tag(buf, off, len, rdt);
}
EXPORT_SYMBOL_GPL(pci_vpd_find_tag);

int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw)
{
	return vpd_find_info_keyword(buf, off, len, kw);
}
EXPORT_SYMBOL_GPL(pci_vpd_find_info_keyword);

} // extern "C"
