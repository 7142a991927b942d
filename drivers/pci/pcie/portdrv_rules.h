// PCIe port service decisions over plain values: the boot option that
// says whether ports run services, the services the firmware's grant
// allows, the identifier in a service device's name, how the votes of
// error recovery merge, and which MSI-X entries a port's services use.
// The port driver and the AER service call them; the host tests check
// them as tables.
#pragma once

#include <varno/types.h>

namespace portdrv_rules {

// Service bits, also the order of the per-service vector table.
inline constexpr u32 PCIE_PORT_SERVICE_PME = 1;
inline constexpr u32 PCIE_PORT_SERVICE_AER = 2;
inline constexpr u32 PCIE_PORT_SERVICE_HP = 4;
inline constexpr u32 PCIE_PORT_SERVICE_VC = 8;
inline constexpr int PCIE_PORT_DEVICE_MAXSERVICES = 4;

// What a "pcie_ports=" value asks for; each word is compared as a prefix.
enum class PortsOption { ignored, compat, native, automatic };

constexpr bool starts_with(const char *s, const char *prefix)
{
	for (; *prefix; s++, prefix++)
		if (*s != *prefix)
			return false;
	return true;
}

constexpr PortsOption pcie_ports_option(const char *value)
{
	if (starts_with(value, "compat"))
		return PortsOption::compat;
	if (starts_with(value, "native"))
		return PortsOption::native;
	if (starts_with(value, "auto"))
		return PortsOption::automatic;
	return PortsOption::ignored;
}

// The firmware's grant (the _OSC control bits: 0x01 native hot-plug,
// 0x04 PME, 0x08 AER) as the services it allows; VC needs no grant.
constexpr u32 pcie_port_services_granted(u32 control)
{
	u32 services = PCIE_PORT_SERVICE_VC;
	if (control & 0x01)
		services |= PCIE_PORT_SERVICE_HP;
	if (control & 0x04)
		services |= PCIE_PORT_SERVICE_PME;
	if (control & 0x08)
		services |= PCIE_PORT_SERVICE_AER;
	return services;
}

// The identifier in "%s:pcie%02x": the port type counted from the root
// port (4) in the high nibble, the service bit in the low one.
constexpr unsigned int pcie_port_service_id(int port_type, u32 service)
{
	return (unsigned(port_type - 4) << 4) | service;
}

// Results of the steps of error recovery.
inline constexpr unsigned int PCI_ERS_RESULT_NONE = 1;
inline constexpr unsigned int PCI_ERS_RESULT_CAN_RECOVER = 2;
inline constexpr unsigned int PCI_ERS_RESULT_NEED_RESET = 3;
inline constexpr unsigned int PCI_ERS_RESULT_DISCONNECT = 4;
inline constexpr unsigned int PCI_ERS_RESULT_RECOVERED = 5;
inline constexpr unsigned int PCI_ERS_RESULT_NO_AER_DRIVER = 6;

// One more vote merged into the result so far: a device without an
// AER-aware driver always wins, no vote keeps the result, a result that
// could go on takes the new vote, and a disconnect gives way only to a
// reset request.
constexpr unsigned int merge_result(unsigned int orig, unsigned int vote)
{
	if (vote == PCI_ERS_RESULT_NO_AER_DRIVER)
		return PCI_ERS_RESULT_NO_AER_DRIVER;
	if (vote == PCI_ERS_RESULT_NONE)
		return orig;
	switch (orig) {
	case PCI_ERS_RESULT_CAN_RECOVER:
	case PCI_ERS_RESULT_RECOVERED:
		return vote;
	case PCI_ERS_RESULT_DISCONNECT:
		return vote == PCI_ERS_RESULT_NEED_RESET ? PCI_ERS_RESULT_NEED_RESET : orig;
	default:
		return orig;
	}
}

// Which MSI-X entries a port's services use. PME and hot-plug share the
// entry the PCIe capabilities register names; AER uses the one its root
// error status names. Entries are numbered in order of first use.
struct msix_plan {
	bool ok;	       // false: MSI-X is abandoned (entry beyond the table)
	int used;	       // how many distinct entries
	u16 entry[2];	       // the table entries, in order of first use
	int index[PCIE_PORT_DEVICE_MAXSERVICES]; // per service bit order: which entry (-1 none)
};

constexpr msix_plan pcie_port_msix_plan(int table_size, u32 services, unsigned int pme_hp_entry,
					unsigned int aer_entry)
{
	msix_plan plan{true, 0, {0, 0}, {-1, -1, -1, -1}};
	if (services & (PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP)) {
		if (pme_hp_entry >= unsigned(table_size))
			return msix_plan{false, 0, {0, 0}, {-1, -1, -1, -1}};
		plan.entry[plan.used] = u16(pme_hp_entry);
		if (services & PCIE_PORT_SERVICE_PME)
			plan.index[0] = plan.used;
		if (services & PCIE_PORT_SERVICE_HP)
			plan.index[2] = plan.used;
		plan.used++;
	}
	if (services & PCIE_PORT_SERVICE_AER) {
		if (aer_entry >= unsigned(table_size))
			return msix_plan{false, 0, {0, 0}, {-1, -1, -1, -1}};
		int index = -1;
		for (int i = 0; i < plan.used; i++)
			if (plan.entry[i] == aer_entry)
				index = i;
		if (index < 0) {
			index = plan.used;
			plan.entry[plan.used++] = u16(aer_entry);
		}
		plan.index[1] = index;
	}
	return plan;
}

// The MSI-X table size the port driver enables first: the table's size,
// at least 1 and at most 32 entries.
constexpr int pcie_port_msix_count(int table_size)
{
	return table_size < 1 ? 1 : table_size > 32 ? 32 : table_size;
}

} // namespace portdrv_rules
