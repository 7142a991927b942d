// Naming rules of ACPI device objects: the bus id made from a node's
// four-character name. Freestanding, so that the host tests run the
// routine the kernel runs.
#pragma once

namespace acpi_scan_rules {

// The node's name without its trailing '_' at the fourth and then the
// third place (at least two characters stay): "_SB_" gives "_SB", "S1__"
// gives "S1", "PCI0" stays. out holds at least five bytes.
constexpr void bus_id_from_name(const char *name, char *out)
{
	int len = 0;
	while (len < 4 && name[len])
		len++;
	for (int i = 0; i < len; i++)
		out[i] = name[i];
	out[len] = '\0';
	if (len == 4 && out[3] == '_') {
		out[3] = '\0';
		len = 3;
		if (out[2] == '_')
			out[2] = '\0';
	}
}

} // namespace acpi_scan_rules
