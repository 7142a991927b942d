// Which operating-system interface strings the firmware's _OSI answers as
// supported: the choices of "acpi_osi=" and of the DMI quirks, kept in
// slots at boot and applied to the kit's list once the interpreter is up,
// and the product's own string "Varno", which is answered only when a
// choice asks for it.
//
// The slots and flags are written by boot options and the boot-time DMI
// check, before the interpreter runs; acpi_osi_setup_late reads them once.
#include "osl_internal.h"

#include <acpi/acpiosxf.h>
#include <acpi/osl_rules.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

using osl_rules::OSI_STRING_ENTRIES;
using osl_rules::osi_setup_entry;
using osl_rules::OsiSetup;

// The four feature strings this system supports start enabled.
constinit osi_setup_entry osi_setup_entries[OSI_STRING_ENTRIES] = {
	{"Module Device", true},
	{"Processor Device", true},
	{"3.0 _SCP Extensions", true},
	{"Processor Aggregator Device", true},
};

struct osi_varno {
	unsigned int enable : 1;            // answer "Varno" as supported
	unsigned int dmi : 1;               // the choice came from a DMI quirk
	unsigned int cmdline : 1;           // the choice came from the command line
	unsigned int default_disabling : 1; // disable the kit's vendor strings at start-up
};
constinit osi_varno osi_varno_setup = {0, 0, 0, 0};

const char *const varno_string = "Varno";

void set_osi_varno(unsigned int enable)
{
	osi_varno_setup.enable = enable;
	acpi_osi_setup(enable ? "Varno" : "!Varno");
}

// Told of every query; answers as the kit did, and reports once what the
// firmware learnt when it asked for this system by name.
u32 acpi_osi_handler(const char *interface, u32 supported)
{
	static bool reported;
	if (!strcmp(varno_string, interface) && !reported) {
		reported = true;
		printk(KERN_NOTICE "[Firmware Bug]: ACPI: BIOS _OSI(Varno) query %s%s\n",
		       osi_varno_setup.enable ? "honored" : "ignored",
		       osi_varno_setup.cmdline ? " via cmdline" : osi_varno_setup.dmi ? " via DMI" : "");
	}
	return supported;
}

} // namespace

extern "C" {

void acpi_osi_setup(const char *str)
{
	switch (osl_rules::osi_setup_apply(osi_setup_entries, str, !acpi_gbl_create_osi_method)) {
	case OsiSetup::DisableOsiMethod:
		printk(KERN_INFO "ACPI: _OSI method disabled\n");
		acpi_gbl_create_osi_method = 0;
		break;
	case OsiSetup::DefaultDisabling:
		osi_varno_setup.default_disabling = 1;
		break;
	case OsiSetup::DisableAll:
		acpi_update_interfaces(ACPI_DISABLE_ALL_STRINGS);
		break;
	case OsiSetup::Ignored:
	case OsiSetup::Stored:
	case OsiSetup::Dropped:
		break;
	}
}

void acpi_dmi_osi_varno(int enable, const char *dmi_ident)
{
	printk(KERN_NOTICE "ACPI: DMI detected: %s\n", dmi_ident);
	if (enable == -1)
		return;
	osi_varno_setup.dmi = 1;
	set_osi_varno(static_cast<unsigned int>(enable));
}

void acpi_osi_setup_late(void)
{
	acpi_install_interface_handler(acpi_osi_handler);
	if (osi_varno_setup.default_disabling &&
	    ACPI_SUCCESS(acpi_update_interfaces(ACPI_DISABLE_ALL_VENDOR_STRINGS)))
		printk(KERN_INFO "ACPI: Disabled all _OSI OS vendors\n");
	for (const osi_setup_entry &entry : osi_setup_entries) {
		if (!entry.string[0])
			break;
		if (entry.enable) {
			if (ACPI_SUCCESS(acpi_install_interface(entry.string)))
				printk(KERN_INFO "ACPI: Added _OSI(%s)\n", entry.string);
		} else if (ACPI_SUCCESS(acpi_remove_interface(entry.string))) {
			printk(KERN_INFO "ACPI: Deleted _OSI(%s)\n", entry.string);
		}
	}
}

} // extern "C"

static int __init osi_setup(char *str)
{
	if (str && !strcmp("Varno", str)) {
		osi_varno_setup.cmdline = 1;
		osi_varno_setup.dmi = 0;
		set_osi_varno(1);
	} else if (str && !strcmp("!Varno", str)) {
		osi_varno_setup.cmdline = 1;
		osi_varno_setup.dmi = 0;
		set_osi_varno(0);
	} else {
		acpi_osi_setup(str);
	}
	return 1;
}
__setup("acpi_osi=", osi_setup);
