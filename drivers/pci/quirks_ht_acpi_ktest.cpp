// The quirks that follow capability chains and firmware methods: the
// HyperTransport MSI mappings of ServerWorks, ALi and NVIDIA parts over
// stand-in capability lists, and the Apple Thunderbolt power-off over a
// test namespace (on a machine whose board vendor is "Apple Inc.", as the
// boot row's SMBIOS says).
#include "quirks_fixture_ktest.h"
#include "quirks_internal.h"

#include <acpi/acnamesp.h>
#include <acpi/acpi_bus.h>
#include <varno/dmi.h>
#include <varno/ktest.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/string.h>

using quirk_fixture::Bus;
using quirk_fixture::device_lines;

namespace {

// One HyperTransport capability at `pos` of type `type`, the list's only
// entry; `enabled` sets an MSI mapping's enable bit.
void put_ht_capability(Bus &bus, unsigned int devfn, int pos, u8 type, bool enabled)
{
	bus.put(devfn, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
	bus.put(devfn, PCI_CAPABILITY_LIST, 1, static_cast<u32>(pos));
	bus.put(devfn, pos, 1, PCI_CAP_ID_HT);
	bus.put(devfn, pos + 1, 1, 0);
	bus.put(devfn, pos + 2, 1, enabled ? 1 : 0);
	bus.put(devfn, pos + 3, 1, type);
}


} // namespace

KTEST(pci_quirks_ht, mapping_enabled_on_the_header_phase)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *ht = bus.add(PCI_DEVFN(1, 0), 0x1166, 0x0036, 0x060400);
	KT_ASSERT(ht);
	ht->hdr_type = PCI_HEADER_TYPE_BRIDGE;
	put_ht_capability(bus, ht->devfn, 0x50, HT_CAPTYPE_MSI_MAPPING, false);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_header, ht);
	KT_EXPECT_EQ(bus.get(ht->devfn, 0x52, 1), 1u);
	KT_EXPECT_EQ(device_lines(seq, ht, "Enabling HT MSI Mapping"), 1);
}

KTEST(pci_quirks_ht, bridge_without_an_enabled_mapping_loses_subordinate_msi)
{
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_bus secondary {};
	INIT_LIST_HEAD(&secondary.devices);
	struct pci_dev *off = bus.add(PCI_DEVFN(1, 0), 0x1166, 0x0132, 0x060400);
	KT_ASSERT(off);
	off->hdr_type = PCI_HEADER_TYPE_BRIDGE;
	off->subordinate = &secondary;
	put_ht_capability(bus, off->devfn, 0x50, HT_CAPTYPE_MSI_MAPPING, false);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_final, off);
	KT_EXPECT(secondary.bus_flags & PCI_BUS_FLAGS_NO_MSI);
	KT_EXPECT_EQ(device_lines(seq, off, "Found disabled HT MSI Mapping"), 1);
	// With the mapping on the bridge keeps MSI below it.
	secondary.bus_flags = 0;
	bus.put(off->devfn, 0x52, 1, 1);
	pci_fixup_device(pci_fixup_final, off);
	KT_EXPECT_EQ(secondary.bus_flags, 0);
	off->subordinate = nullptr;
}

// The machine's host bridge (00:00.0) has no HyperTransport capability:
// an enabled mapping on an ALi or NVIDIA device is turned off.
KTEST(pci_quirks_ht, mapping_turned_off_without_a_hypertransport_host)
{
	struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
	if (!host)
		KT_SKIP("no host bridge at 0000:00:00.0");
	const bool ht_host = pci_find_capability(host, PCI_CAP_ID_HT);
	pci_dev_put(host);
	if (ht_host)
		KT_SKIP("the machine's host bridge is a HyperTransport host");
	if (!pci_msi_enabled())
		KT_SKIP("MSI is switched off");
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *ali = bus.add(PCI_DEVFN(2, 0), 0x10b9, 0x5229, 0x010100);
	struct pci_dev *nv = bus.add(PCI_DEVFN(3, 0), 0x10de, 0x0054, 0x010185);
	KT_ASSERT(ali && nv);
	put_ht_capability(bus, ali->devfn, 0x60, HT_CAPTYPE_MSI_MAPPING, true);
	put_ht_capability(bus, nv->devfn, 0x60, HT_CAPTYPE_MSI_MAPPING, true);
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_final, ali);
	pci_fixup_device(pci_fixup_resume_early, nv);
	KT_EXPECT_EQ(bus.get(ali->devfn, 0x62, 1), 0u);
	KT_EXPECT_EQ(bus.get(nv->devfn, 0x62, 1), 0u);
	KT_EXPECT_EQ(device_lines(seq, ali, "Disabling HT MSI Mapping"), 1);
	KT_EXPECT_EQ(device_lines(seq, nv, "Disabling HT MSI Mapping"), 1);
	// A disabled mapping stays so.
	pci_fixup_device(pci_fixup_final, ali);
	KT_EXPECT_EQ(bus.get(ali->devfn, 0x62, 1), 0u);
}

namespace {

// The Thunderbolt controller's power methods, in the order they ran.
struct PowerCall {
	char method[5];
	u64 arg;
};
constinit PowerCall power_calls[8];
constinit int npower_calls;

template <char A, char B, char C, char D>
acpi_status record_power(struct acpi_namespace_node *, const struct acpi_object_list *args, union acpi_object *)
{
	if (npower_calls < 8) {
		PowerCall &c = power_calls[npower_calls];
		const char name[5] = {A, B, C, D, 0};
		memcpy(c.method, name, sizeof(name));
		c.arg = args && args->count ? args->pointer[0].integer.value : ~0ull;
	}
	npower_calls++;
	return AE_OK;
}

struct acpi_node_object method(const char *name, acpi_method_handler fn)
{
	struct acpi_node_object o;
	memset(&o, 0, sizeof(o));
	memcpy(o.name, name, ACPI_NAME_SIZE);
	o.type = ACPI_TYPE_INTEGER;
	o.method = fn;
	return o;
}

} // namespace

KTEST(pci_quirks_ht, apple_thunderbolt_power_is_cut_on_late_suspend)
{
	if (!dmi_match(DMI_BOARD_VENDOR, "Apple Inc."))
		KT_SKIP("the board vendor is not Apple Inc.");
	const struct acpi_node_object nhi_methods[] = {method("SXIO", record_power<'S', 'X', 'I', 'O'>),
						      method("SXFP", record_power<'S', 'X', 'F', 'P'>),
						      method("SXLV", record_power<'S', 'X', 'L', 'V'>)};
	struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_namespace_node port_node = {{'T', 'B', 'U', 'P'}, &root, nullptr, 0};
	struct acpi_namespace_node dsb = {{'D', 'S', 'B', '0'}, &port_node, nullptr, 0};
	struct acpi_namespace_node nhi = {{'N', 'H', 'I', '0'}, &dsb, nhi_methods, 3};
	acpi_ns_publish_node(&nhi);
	static struct acpi_device companion;
	memset(&companion, 0, sizeof(companion));
	companion.handle = &port_node;
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *up = bus.add(PCI_DEVFN(0, 0), 0x8086, 0x1547, 0x060400);
	struct pci_dev *down = bus.add(PCI_DEVFN(1, 0), 0x8086, 0x1547, 0x060400);
	KT_ASSERT(up && down);
	up->pcie_cap = 0x80;
	up->pcie_flags_reg = PCI_EXP_TYPE_UPSTREAM << 4;
	down->pcie_cap = 0x80;
	down->pcie_flags_reg = PCI_EXP_TYPE_DOWNSTREAM << 4;
	up->dev.acpi_node = &companion;
	down->dev.acpi_node = &companion;
	npower_calls = 0;
	const unsigned long long seq = ktest_log_seq();
	// A downstream port is not the controller's upstream side.
	pci_fixup_device(pci_fixup_suspend_late, down);
	KT_EXPECT_EQ(npower_calls, 0);
	pci_fixup_device(pci_fixup_suspend_late, up);
	acpi_ns_withdraw_node(&nhi);
	up->dev.acpi_node = nullptr;
	down->dev.acpi_node = nullptr;
	KT_EXPECT_EQ(device_lines(seq, up, "quirk: cutting power to thunderbolt controller..."), 1);
	const PowerCall expected[] = {{"SXIO", 1}, {"SXFP", 0}, {"SXLV", 0}, {"SXIO", 0}, {"SXLV", 0}};
	KT_ASSERT_EQ(npower_calls, 5);
	for (int i = 0; i < 5; i++) {
		KT_EXPECT_STREQ(power_calls[i].method, expected[i].method);
		KT_EXPECT_EQ(power_calls[i].arg, expected[i].arg);
	}
	// The downstream port's resume wait finds no controller behind slot 0.
	pci_fixup_device(pci_fixup_resume_early, down);
	KT_EXPECT_EQ(device_lines(seq, down, "quirk: wating for thunderbolt"), 0);
}

KTEST(pci_quirks_ht, thunderbolt_hooks_do_nothing_off_apple_boards)
{
	if (dmi_match(DMI_BOARD_VENDOR, "Apple Inc."))
		KT_SKIP("the board vendor is Apple Inc.");
	Bus bus;
	KT_ASSERT(bus.ready());
	struct pci_dev *up = bus.add(PCI_DEVFN(0, 0), 0x8086, 0x1547, 0x060400);
	KT_ASSERT(up);
	up->pcie_cap = 0x80;
	up->pcie_flags_reg = PCI_EXP_TYPE_UPSTREAM << 4;
	const unsigned long long seq = ktest_log_seq();
	pci_fixup_device(pci_fixup_suspend_late, up);
	KT_EXPECT_EQ(device_lines(seq, up, "quirk: cutting power"), 0);
	KT_EXPECT_EQ(bus.writes(), 0);
}
