// Firmware on which ACPI must not be used, known by the header of one of
// its tables, and the machines whose firmware needs its _OSI answers
// changed to take a working path. Both are checked once at boot, before
// ACPI is enabled.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/blacklist_rules.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

using blacklist_rules::acpi_blacklist_item;
using blacklist_rules::Predicate;

constexpr acpi_blacklist_item acpi_blacklist[] = {
	{"PTLTD ", "  DSDT  ", 0x06040000, ACPI_SIG_DSDT, Predicate::less_than_or_equal, "Multiple problems", 1},
	{"SONY  ", "U0      ", 0x20010313, ACPI_SIG_DSDT, Predicate::less_than_or_equal, "ACPI driver problem", 1},
	{"INT440", "SYSFexxx", 0x00001001, ACPI_SIG_DSDT, Predicate::less_than_or_equal,
	 "Does not use _REG to protect EC OpRegions", 1},
	{"IBM   ", "TP600E  ", 0x00000105, ACPI_SIG_DSDT, Predicate::less_than_or_equal, "Incorrect _ADR", 1},
	{"", "", 0, nullptr, Predicate::all_versions, nullptr, 0},
};

int __init blacklist_by_table(void)
{
	for (const acpi_blacklist_item *item = acpi_blacklist; item->oem_id[0]; item++) {
		struct acpi_table_header header;
		if (ACPI_FAILURE(acpi_get_table_header(item->table, 0, &header)))
			continue;
		if (!blacklist_rules::header_matches(*item, header))
			continue;
		printk(KERN_ERR "ACPI: Vendor \"%6.6s\" System \"%8.8s\" Revision 0x%x has a known ACPI BIOS problem.\n",
		       item->oem_id, item->oem_table_id, item->oem_revision);
		printk(KERN_ERR "ACPI: Reason: %s. This is a %s error\n", item->reason,
		       item->is_critical_error ? "non-recoverable" : "recoverable");
		return static_cast<int>(item->is_critical_error);
	}
	return 0;
}

int __init dmi_disable_osi_vista(const struct dmi_system_id *d)
{
	printk(KERN_NOTICE "ACPI: DMI detected: %s\n", d->ident);
	acpi_osi_setup("!Windows 2006");
	acpi_osi_setup("!Windows 2006 SP1");
	acpi_osi_setup("!Windows 2006 SP2");
	return 0;
}

int __init dmi_disable_osi_win7(const struct dmi_system_id *d)
{
	printk(KERN_NOTICE "ACPI: DMI detected: %s\n", d->ident);
	acpi_osi_setup("!Windows 2009");
	return 0;
}

int __init dmi_disable_osi_win8(const struct dmi_system_id *d)
{
	printk(KERN_NOTICE "ACPI: DMI detected: %s\n", d->ident);
	acpi_osi_setup("!Windows 2012");
	return 0;
}

int __init dmi_enable_osi_varno(const struct dmi_system_id *d)
{
	acpi_dmi_osi_varno(1, d->ident);
	return 0;
}

constexpr dmi_field V = DMI_SYS_VENDOR;
constexpr dmi_field N = DMI_PRODUCT_NAME;
constexpr dmi_field R = DMI_PRODUCT_VERSION;

const struct dmi_system_id acpi_osi_dmi_table[] __initconst = {
	dmi_row(dmi_disable_osi_vista, "Fujitsu Siemens", V, "FUJITSU SIEMENS", N, "ESPRIMO Mobile V5505"),
	dmi_row(dmi_disable_osi_vista, "MSI GX723", V, "Micro-Star International", N, "GX723"),
	dmi_row(dmi_disable_osi_vista, "Sony VGN-NS10J_S", V, "Sony Corporation", N, "VGN-NS10J_S"),
	dmi_row(dmi_disable_osi_vista, "Sony VGN-SR290J", V, "Sony Corporation", N, "VGN-SR290J"),
	dmi_row(dmi_disable_osi_vista, "VGN-NS50B_L", V, "Sony Corporation", N, "VGN-NS50B_L"),
	dmi_row(dmi_disable_osi_vista, "Toshiba Satellite L355", V, "TOSHIBA", R, "Satellite L355"),
	dmi_row(dmi_disable_osi_win7, "ASUS K50IJ", V, "ASUSTeK Computer Inc.", N, "K50IJ"),
	dmi_row(dmi_disable_osi_vista, "Toshiba P305D", V, "TOSHIBA", N, "Satellite P305D"),
	dmi_row(dmi_disable_osi_vista, "Toshiba NB100", V, "TOSHIBA", N, "NB100"),
	dmi_row(dmi_disable_osi_win8, "ASUS Zenbook Prime UX31A", V, "ASUSTeK COMPUTER INC.", N, "UX31A"),
	dmi_row(dmi_disable_osi_win8, "ThinkPad Edge E530", V, "LENOVO", R, "3259A2G"),
	dmi_row(dmi_disable_osi_win8, "ThinkPad Edge E530", V, "LENOVO", R, "3259CTO"),
	dmi_row(dmi_disable_osi_win8, "ThinkPad Edge E530", V, "LENOVO", R, "3259HJG"),
	dmi_row(dmi_disable_osi_win8, "Acer Aspire V5-573G", V, "Acer Aspire", R, "V5-573G/Dazzle_HW"),
	dmi_row(dmi_disable_osi_win8, "Acer Aspire V5-572G", V, "Acer Aspire", R, "V5-572G/Dazzle_CX"),
	dmi_row(dmi_disable_osi_win8, "ThinkPad T431s", V, "LENOVO", R, "20AACTO1WW"),
	dmi_row(dmi_disable_osi_win8, "ThinkPad T430", V, "LENOVO", R, "2349D15"),
	dmi_row(dmi_disable_osi_win8, "Dell Inspiron 7737", V, "Dell Inc.", N, "Inspiron 7737"),
	dmi_row(dmi_enable_osi_varno, "Lenovo ThinkPad R61", V, "LENOVO", R, "ThinkPad R61"),
	dmi_row(dmi_enable_osi_varno, "Lenovo ThinkPad T61", V, "LENOVO", R, "ThinkPad T61"),
	dmi_row(dmi_enable_osi_varno, "Lenovo ThinkPad X61", V, "LENOVO", R, "ThinkPad X61"),
	dmi_row(dmi_enable_osi_varno, "Lenovo ThinkPad T400", V, "LENOVO", R, "ThinkPad T400"),
	dmi_row(dmi_enable_osi_varno, "Lenovo ThinkPad T500", V, "LENOVO", R, "ThinkPad T500"),
	dmi_row(dmi_enable_osi_varno, "Asus EEE PC 1015PX", V, "ASUSTeK Computer INC.", N, "1015PX"),
	{},
};

} // namespace

extern "C" int __init acpi_blacklisted(void)
{
	const int blacklisted = blacklist_by_table();
	dmi_check_system(acpi_osi_dmi_table);
	return blacklisted;
}
