// Machines whose firmware needs another reset method than the default,
// recognised by their DMI strings at boot.
#include <asm/reboot.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/reboot.h>

namespace {

void select_reboot_type(const struct dmi_system_id *d, enum reboot_type type, const char *method)
{
	if (reboot_type == type)
		return;
	reboot_type = type;
	if (type == BOOT_KBD)
		pr_info("reboot: %s series board detected. Selecting %s-method for reboot.\n", d->ident, method);
	else
		pr_info("reboot: %s series board detected. Selecting %s-method for reboots.\n", d->ident, method);
}

int set_kbd_reboot(const struct dmi_system_id *d)
{
	select_reboot_type(d, BOOT_KBD, "KBD");
	return 0;
}

int set_bios_reboot(const struct dmi_system_id *d)
{
	select_reboot_type(d, BOOT_BIOS, "BIOS");
	return 0;
}

int set_pci_reboot(const struct dmi_system_id *d)
{
	select_reboot_type(d, BOOT_CF9_FORCE, "PCI");
	return 0;
}

} // namespace

// Applied in order, so a later matching entry wins.
const struct dmi_system_id reboot_dmi_table[] = {
	{set_kbd_reboot, "Acer Aspire One A110", {dmi_match_entry(DMI_SYS_VENDOR, "Acer"), dmi_match_entry(DMI_PRODUCT_NAME, "AOA110")}, nullptr},
	{set_pci_reboot, "Apple MacBook5", {dmi_match_entry(DMI_SYS_VENDOR, "Apple Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "MacBook5")}, nullptr},
	{set_pci_reboot, "Apple MacBookPro5", {dmi_match_entry(DMI_SYS_VENDOR, "Apple Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "MacBookPro5")}, nullptr},
	{set_pci_reboot, "Apple Macmini3,1", {dmi_match_entry(DMI_SYS_VENDOR, "Apple Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Macmini3,1")}, nullptr},
	{set_pci_reboot, "Apple iMac9,1", {dmi_match_entry(DMI_SYS_VENDOR, "Apple Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "iMac9,1")}, nullptr},
	{set_pci_reboot, "ASRock Q1900DC-ITX", {dmi_match_entry(DMI_BOARD_VENDOR, "ASRock"), dmi_match_entry(DMI_BOARD_NAME, "Q1900DC-ITX")}, nullptr},
	{set_bios_reboot, "ASUS P4S800", {dmi_match_entry(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), dmi_match_entry(DMI_BOARD_NAME, "P4S800")}, nullptr},
	{set_pci_reboot, "Certec BPC600", {dmi_match_entry(DMI_SYS_VENDOR, "Certec"), dmi_match_entry(DMI_PRODUCT_NAME, "BPC600")}, nullptr},
	{set_bios_reboot, "Dell DXP061", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Dell DXP061")}, nullptr},
	{set_bios_reboot, "Dell E520", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Dell DM061")}, nullptr},
	{set_pci_reboot, "Dell Latitude E5410", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Latitude E5410")}, nullptr},
	{set_pci_reboot, "Dell Latitude E5420", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Latitude E5420")}, nullptr},
	{set_pci_reboot, "Dell Latitude E6320", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Latitude E6320")}, nullptr},
	{set_pci_reboot, "Dell Latitude E6420", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Latitude E6420")}, nullptr},
	{set_bios_reboot, "Dell OptiPlex 330", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "OptiPlex 330"), dmi_match_entry(DMI_BOARD_NAME, "0KP561")}, nullptr},
	{set_bios_reboot, "Dell OptiPlex 360", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "OptiPlex 360"), dmi_match_entry(DMI_BOARD_NAME, "0T656F")}, nullptr},
	{set_bios_reboot, "Dell OptiPlex 745", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "OptiPlex 745")}, nullptr},
	{set_bios_reboot, "Dell OptiPlex 745", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "OptiPlex 745"), dmi_match_entry(DMI_BOARD_NAME, "0MM599")}, nullptr},
	{set_bios_reboot, "Dell OptiPlex 745", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "OptiPlex 745"), dmi_match_entry(DMI_BOARD_NAME, "0KW626")}, nullptr},
	{set_bios_reboot, "Dell OptiPlex 760", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "OptiPlex 760"), dmi_match_entry(DMI_BOARD_NAME, "0G919G")}, nullptr},
	{set_pci_reboot, "Dell OptiPlex 990", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "OptiPlex 990")}, nullptr},
	{set_bios_reboot, "Dell PowerEdge 300", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Computer Corporation"), dmi_match_entry(DMI_PRODUCT_NAME, "PowerEdge 300/")}, nullptr},
	{set_bios_reboot, "Dell PowerEdge 1300", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Computer Corporation"), dmi_match_entry(DMI_PRODUCT_NAME, "PowerEdge 1300/")}, nullptr},
	{set_bios_reboot, "Dell PowerEdge 2400", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Computer Corporation"), dmi_match_entry(DMI_PRODUCT_NAME, "PowerEdge 2400")}, nullptr},
	{set_pci_reboot, "Dell PowerEdge C6100", {dmi_match_entry(DMI_SYS_VENDOR, "Dell"), dmi_match_entry(DMI_PRODUCT_NAME, "C6100")}, nullptr},
	{set_pci_reboot, "Dell Precision M6600", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Precision M6600")}, nullptr},
	{set_bios_reboot, "Dell Precision T5400", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Precision WorkStation T5400")}, nullptr},
	{set_bios_reboot, "Dell Precision T7400", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Precision WorkStation T7400")}, nullptr},
	{set_bios_reboot, "Dell XPS710", {dmi_match_entry(DMI_SYS_VENDOR, "Dell Inc."), dmi_match_entry(DMI_PRODUCT_NAME, "Dell XPS710")}, nullptr},
	{set_bios_reboot, "HP Compaq Laptop", {dmi_match_entry(DMI_SYS_VENDOR, "Hewlett-Packard"), dmi_match_entry(DMI_PRODUCT_NAME, "HP Compaq")}, nullptr},
	{set_bios_reboot, "Sony VGN-Z540N", {dmi_match_entry(DMI_SYS_VENDOR, "Sony Corporation"), dmi_match_entry(DMI_PRODUCT_NAME, "VGN-Z540N")}, nullptr},
	{},
};

// A "reboot=" option on the command line overrides the machine's own
// choice.
static int __init reboot_init(void)
{
	if (reboot_default)
		dmi_check_system(reboot_dmi_table);
	return 0;
}
core_initcall(reboot_init);
