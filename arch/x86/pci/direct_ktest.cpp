// The port mechanisms' probing rules: the sanity check that keeps an
// echoing port from passing for a PCI bus on old firmware, and the early
// dump of every function's registers.
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <varno/dmi.h>
#include <varno/ktest.h>
#include <varno/pci.h>

namespace {

// What bus 0 shows through stand-in raw operations: a class and a vendor
// at devfn 5, nothing elsewhere.
struct Bus0 {
	u16 class_;
	u16 vendor;
};
constinit Bus0 shown;

int standin_read(unsigned int, unsigned int bus, unsigned int devfn, int reg, int, u32 *val)
{
	if (bus || devfn != 5)
		return PCIBIOS_DEVICE_NOT_FOUND;
	*val = reg == PCI_CLASS_DEVICE ? shown.class_ : shown.vendor;
	return 0;
}
int standin_write(unsigned int, unsigned int, unsigned int, int, int, u32) { return 0; }
constinit const struct pci_raw_ops standin_ops = {standin_read, standin_write};

// Sets the firmware date for the length of a scope.
class BiosDate {
public:
	explicit BiosDate(const char *date) : saved_(dmi_ident[DMI_BIOS_DATE]) { dmi_ident[DMI_BIOS_DATE] = date; }
	~BiosDate() { dmi_ident[DMI_BIOS_DATE] = saved_; }

private:
	const char *saved_;
};

} // namespace

KTEST(pci_direct, sanity_check_on_old_firmware)
{
	const unsigned int probe = pci_probe;
	pci_probe &= ~PCI_NO_CHECKS;
	struct Case {
		const char *date;
		u16 class_, vendor;
		bool passes;
	};
	const Case cases[] = {
		{"06/15/2000", 0x0c03, 0x1af4, false}, // no host bridge, display, Intel or Compaq
		{"06/15/2000", 0x0600, 0x1af4, true},  // a host bridge
		{"06/15/2000", 0x0300, 0x1af4, true},  // a display
		{"06/15/2000", 0x0c03, 0x8086, true},  // an Intel function
		{"06/15/2000", 0x0c03, 0x0e11, true},  // a Compaq function
		{"01/01/2001", 0x0c03, 0x1af4, true},  // firmware new enough is trusted
	};
	for (const Case &c : cases) {
		BiosDate date(c.date);
		shown = {c.class_, c.vendor};
		KT_EXPECT_EQ(pci_sanity_check(&standin_ops), c.passes);
	}
	{
		BiosDate date("06/15/2000");
		shown = {0x0c03, 0x1af4};
		pci_probe |= PCI_NO_CHECKS;
		KT_EXPECT(pci_sanity_check(&standin_ops));
	}
	pci_probe = probe;
}

// Every function's 256 bytes in rows of sixteen; the boot row checks the
// host bridge's first row.
KTEST(pci_direct, early_dump_of_every_function)
{
	if (!early_pci_allowed())
		KT_SKIP("early type 1 access is off");
	early_dump_pci_devices();
	KT_EXPECT_EQ(read_pci_config_16(0, 0, 0, PCI_VENDOR_ID), PCI_VENDOR_ID_INTEL);
}
