// The ids the PnP layer handles: a scan handler claims the ACPI devices
// that carry one, so that no platform device is made for them and the PnP
// ACPI protocol takes them instead. RTC devices are PnP devices as well.
#include <acpi/acpi_bus.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pnp_rules.h>
#include <varno/string.h>

namespace {

constinit const struct acpi_device_id acpi_pnp_device_ids[] = {
	{"PNP0C40", 0}, {"PNP0600", 0}, {"PNP0700", 0}, {"IPI0001", 0}, {"IFX0101", 0}, {"IFX0102", 0},
	{"PNP0C31", 0}, {"ATM1200", 0}, {"IFX0102", 0}, {"BCM0101", 0}, {"BCM0102", 0}, {"NSC1200", 0},
	{"ICO0102", 0}, {"PNP0600", 0}, {"ASB16fd", 0}, {"AZT3001", 0}, {"CDC0001", 0}, {"CSC0001", 0},
	{"CSC000f", 0}, {"CSC0101", 0}, {"CTL7001", 0}, {"CTL7002", 0}, {"CTL7005", 0}, {"ENS2020", 0},
	{"ESS0001", 0}, {"ESS0005", 0}, {"ESS6880", 0}, {"IBM0012", 0}, {"OPT0001", 0}, {"YMH0006", 0},
	{"YMH0022", 0}, {"PNPb02f", 0}, {"PNP0300", 0}, {"PNP0301", 0}, {"PNP0302", 0}, {"PNP0303", 0},
	{"PNP0304", 0}, {"PNP0305", 0}, {"PNP0306", 0}, {"PNP0309", 0}, {"PNP030a", 0}, {"PNP030b", 0},
	{"PNP0320", 0}, {"PNP0343", 0}, {"PNP0344", 0}, {"PNP0345", 0}, {"CPQA0D7", 0}, {"AUI0200", 0},
	{"FJC6000", 0}, {"FJC6001", 0}, {"PNP0f03", 0}, {"PNP0f0b", 0}, {"PNP0f0e", 0}, {"PNP0f12", 0},
	{"PNP0f13", 0}, {"PNP0f19", 0}, {"PNP0f1c", 0}, {"SYN0801", 0}, {"AVM0900", 0}, {"MSM0c24", 0},
	{"ADS7183", 0}, {"MFRad13", 0}, {"ENE0100", 0}, {"ENE0200", 0}, {"ENE0201", 0}, {"ENE0202", 0},
	{"FIT0002", 0}, {"ITE8704", 0}, {"ITE8713", 0}, {"ITE8708", 0}, {"ITE8709", 0}, {"WEC0530", 0},
	{"NTN0530", 0}, {"WEC1022", 0}, {"WEC0517", 0}, {"WEC0518", 0}, {"TCM5090", 0}, {"TCM5091", 0},
	{"TCM5094", 0}, {"TCM5095", 0}, {"TCM5098", 0}, {"PNP80f7", 0}, {"PNP80f8", 0}, {"NSC6001", 0},
	{"HWPC224", 0}, {"IBM0071", 0}, {"SMCf010", 0}, {"GIC1000", 0}, {"PNP0400", 0}, {"PNP0401", 0},
	{"APP000B", 0}, {"FUJ02bf", 0}, {"FUJ02B1", 0}, {"FUJ02E3", 0}, {"PNP0c02", 0}, {"PNP0c01", 0},
	{"PNP0b00", 0}, {"PNP0b01", 0}, {"PNP0b02", 0}, {"PNP0400", 0}, {"PNP0401", 0}, {"NIC1900", 0},
	{"NIC2400", 0}, {"NIC2500", 0}, {"NIC2600", 0}, {"NIC2700", 0}, {"AAC000F", 0}, {"ADC0001", 0},
	{"ADC0002", 0}, {"AEI0250", 0}, {"AEI1240", 0}, {"AKY1021", 0}, {"AZT4001", 0}, {"BDP3336", 0},
	{"BRI0A49", 0}, {"BRI1400", 0}, {"BRI3400", 0}, {"BRI0A49", 0}, {"BDP3336", 0}, {"CPI4050", 0},
	{"CTL3001", 0}, {"CTL3011", 0}, {"DAV0336", 0}, {"DMB1032", 0}, {"DMB2001", 0}, {"ETT0002", 0},
	{"FUJ0202", 0}, {"FUJ0205", 0}, {"FUJ0206", 0}, {"FUJ0209", 0}, {"GVC000F", 0}, {"GVC0303", 0},
	{"HAY0001", 0}, {"HAY000C", 0}, {"HAY000D", 0}, {"HAY5670", 0}, {"HAY5674", 0}, {"HAY5675", 0},
	{"HAYF000", 0}, {"HAYF001", 0}, {"IBM0033", 0}, {"PNP4972", 0}, {"IXDC801", 0}, {"IXDC901", 0},
	{"IXDD801", 0}, {"IXDD901", 0}, {"IXDF401", 0}, {"IXDF801", 0}, {"IXDF901", 0}, {"KOR4522", 0},
	{"KORF661", 0}, {"LAS4040", 0}, {"LAS4540", 0}, {"LAS5440", 0}, {"MNP0281", 0}, {"MNP0336", 0},
	{"MNP0339", 0}, {"MNP0342", 0}, {"MNP0500", 0}, {"MNP0501", 0}, {"MNP0502", 0}, {"MOT1105", 0},
	{"MOT1111", 0}, {"MOT1114", 0}, {"MOT1115", 0}, {"MOT1190", 0}, {"MOT1501", 0}, {"MOT1502", 0},
	{"MOT1505", 0}, {"MOT1509", 0}, {"MOT150A", 0}, {"MOT150F", 0}, {"MOT1510", 0}, {"MOT1550", 0},
	{"MOT1560", 0}, {"MOT1580", 0}, {"MOT15B0", 0}, {"MOT15F0", 0}, {"MVX00A1", 0}, {"MVX00F2", 0},
	{"nEC8241", 0}, {"PMC2430", 0}, {"PNP0500", 0}, {"PNP0501", 0}, {"PNPC000", 0}, {"PNPC001", 0},
	{"PNPC031", 0}, {"PNPC032", 0}, {"PNPC100", 0}, {"PNPC101", 0}, {"PNPC102", 0}, {"PNPC103", 0},
	{"PNPC104", 0}, {"PNPC105", 0}, {"PNPC106", 0}, {"PNPC107", 0}, {"PNPC108", 0}, {"PNPC109", 0},
	{"PNPC10A", 0}, {"PNPC10B", 0}, {"PNPC10C", 0}, {"PNPC10D", 0}, {"PNPC10E", 0}, {"PNPC10F", 0},
	{"PNP2000", 0}, {"ROK0030", 0}, {"ROK0100", 0}, {"ROK4120", 0}, {"ROK4920", 0}, {"RSS00A0", 0},
	{"RSS0262", 0}, {"RSS0250", 0}, {"SUP1310", 0}, {"SUP1381", 0}, {"SUP1421", 0}, {"SUP1590", 0},
	{"SUP1620", 0}, {"SUP1760", 0}, {"SUP2171", 0}, {"TEX0011", 0}, {"UAC000F", 0}, {"USR0000", 0},
	{"USR0002", 0}, {"USR0004", 0}, {"USR0006", 0}, {"USR0007", 0}, {"USR0009", 0}, {"USR2002", 0},
	{"USR2070", 0}, {"USR2080", 0}, {"USR3031", 0}, {"USR3050", 0}, {"USR3070", 0}, {"USR3080", 0},
	{"USR3090", 0}, {"USR9100", 0}, {"USR9160", 0}, {"USR9170", 0}, {"USR9180", 0}, {"USR9190", 0},
	{"WACFXXX", 0}, {"FPI2002", 0}, {"FUJ02B2", 0}, {"FUJ02B3", 0}, {"FUJ02B4", 0}, {"FUJ02B6", 0},
	{"FUJ02B7", 0}, {"FUJ02B8", 0}, {"FUJ02B9", 0}, {"FUJ02BC", 0}, {"FUJ02E5", 0}, {"FUJ02E6", 0},
	{"FUJ02E7", 0}, {"FUJ02E9", 0}, {"LTS0001", 0}, {"WCI0003", 0}, {"WEC1022", 0}, {"NSC0800", 0},
	{"PNPb006", 0}, {"CSC0100", 0}, {"CSC0000", 0}, {"GIM0100", 0}, {"ESS1869", 0}, {"ESS1879", 0},
	{"YMH0021", 0}, {"NMX2210", 0},
	{"", 0},
};
static_assert(sizeof(acpi_pnp_device_ids) / sizeof(acpi_pnp_device_ids[0]) == 266 + 1);

bool acpi_pnp_match(const char *idstr, const struct acpi_device_id **matchid)
{
	if (!pnp_rules::acpi_pnp_id_can_match(idstr))
		return false;
	for (const struct acpi_device_id *devid = acpi_pnp_device_ids; devid->id[0]; devid++)
		if (pnp_rules::acpi_pnp_entry_takes(devid->id, idstr)) {
			if (matchid)
				*matchid = devid;
			return true;
		}
	return false;
}

int acpi_pnp_attach(struct acpi_device *, const struct acpi_device_id *) { return 1; }

struct acpi_scan_handler acpi_pnp_handler = {
	.ids = acpi_pnp_device_ids,
	.list_node = {},
	.match = acpi_pnp_match,
	.attach = acpi_pnp_attach,
	.detach = nullptr,
	.bind = nullptr,
	.unbind = nullptr,
	.hotplug = {},
};

} // namespace

extern "C" void __init acpi_pnp_init(void)
{
	acpi_scan_add_handler(&acpi_pnp_handler);
}

extern "C" bool acpi_is_pnp_device(struct acpi_device *adev)
{
	if (adev->handler == &acpi_pnp_handler)
		return true;
	struct acpi_hardware_id *hwid;
	list_for_each_entry(hwid, &adev->pnp.ids, list)
		if (!strcmp(hwid->id, "PNP0B00") || !strcmp(hwid->id, "PNP0B01") || !strcmp(hwid->id, "PNP0B02"))
			return true;
	return false;
}
EXPORT_SYMBOL_GPL(acpi_is_pnp_device);
