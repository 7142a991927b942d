// O2Micro SD host controllers: the chip set-up (with the write-protect
// lock opened and closed around it), the slot set-up and resume, all
// through the chip's configuration space except the two slot registers.
// Each branch is a list of read-modify-write steps; a failed read ends
// the set-up at that step and its error is returned.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/sdhci-pci-o2micro.h>

namespace {

// The set-up's registers are named by their configuration-space offsets:
// nothing here relies on their bits beyond the values written. The
// slot's two memory-mapped registers are named the same way.
constexpr unsigned int O2_MMIO_SLOT_FLAGS = 0x110;
constexpr unsigned int O2_MMIO_1C8 = 0x1c8;

enum class Branch { none, a, b, d };

constexpr Branch branch_of(u16 device)
{
	switch (device) {
	case PCI_DEVICE_ID_O2_8220:
	case PCI_DEVICE_ID_O2_8221:
	case PCI_DEVICE_ID_O2_8320:
	case PCI_DEVICE_ID_O2_8321:
		return Branch::a;
	case PCI_DEVICE_ID_O2_8420:
	case PCI_DEVICE_ID_O2_8421:
	case PCI_DEVICE_ID_O2_8520:
		return Branch::b;
	case PCI_DEVICE_ID_O2_8620:
	case PCI_DEVICE_ID_O2_8621:
		return Branch::d;
	default:
		return Branch::none;
	}
}

int config_read(struct pci_dev *pdev, int reg, u8 *value) { return pci_read_config_byte(pdev, reg, value); }
int config_read(struct pci_dev *pdev, int reg, u32 *value) { return pci_read_config_dword(pdev, reg, value); }
void config_write(struct pci_dev *pdev, int reg, u8 value) { pci_write_config_byte(pdev, reg, value); }
void config_write(struct pci_dev *pdev, int reg, u32 value) { pci_write_config_dword(pdev, reg, value); }

// Reads the register, writes back change(value): 0, or the read's error.
template <typename T, typename Change>
int update(struct pci_dev *pdev, int reg, Change change)
{
	T value = 0;
	if (const int err = config_read(pdev, reg, &value))
		return pcibios_err_to_errno(err);
	config_write(pdev, reg, static_cast<T>(change(value)));
	return 0;
}

int set_write_protect(struct pci_dev *pdev, bool locked)
{
	return update<u8>(pdev, O2_CONFIG_LOCK, [locked](u8 v) {
		return locked ? v | O2_CONFIG_LOCK_BIT : v & ~O2_CONFIG_LOCK_BIT;
	});
}

int probe_branch_a(struct pci_dev *pdev)
{
	config_write(pdev, 0xee, u8{0x08});
	if (const int err = update<u8>(pdev, 0xec, [](u8 v) { return v | 0x20; }))
		return err;
	if (const int err = update<u8>(pdev, 0xe0, [](u8 v) { return v | 0x01; }))
		return err;
	config_write(pdev, 0xe0, u8{0x73});
	config_write(pdev, 0xe2, u8{0x39});
	config_write(pdev, 0xe7, u8{0x08});
	if (const int err = update<u8>(pdev, 0xf1, [](u8 v) { return v | 0x08; }))
		return err;
	return set_write_protect(pdev, true);
}

// The PLL word: the low half of `low` (the word read to choose the
// setting) under the setting's high half.
void set_pll(struct pci_dev *pdev, u32 low, u32 high)
{
	config_write(pdev, 0x304, (low & 0xffff) | high);
}

int probe_branch_b(struct sdhci_pci_chip *chip)
{
	struct pci_dev *pdev = chip->pdev;
	if (pdev->device == PCI_DEVICE_ID_O2_8520) {
		u32 func = 0;
		if (const int err = config_read(pdev, 0xdc, &func))
			return pcibios_err_to_errno(err);
		const u32 revision = func >> 24;
		if (revision == 0x11 || revision == 0x12) {
			// These revisions are set up by this alone, and stay
			// unlocked.
			set_pll(pdev, func, 0x2c280000);
			if (const int err = update<u32>(pdev, 0x3e4, [](u32 v) { return v | 0x00400000; }))
				return err;
			config_write(pdev, 0x300, u8{0x44});
			return 0;
		}
	}
	// Both only when their register answers.
	u32 value = 0;
	if (!config_read(pdev, 0xdc, &value)) {
		config_write(pdev, 0xdc, value & ~(1u << 13));
		if (!config_read(pdev, 0xd4, &value))
			config_write(pdev, 0xd4, value | (1u << 6));
	}
	if (const int err = update<u32>(pdev, 0x328, [](u32 v) { return (v & 0xffff00ff) | 0x07e0c800; }))
		return err;
	if (const int err = update<u32>(pdev, 0xec, [](u32 v) { return v | 0x03; }))
		return err;
	if (const int err = update<u32>(pdev, 0x304, [](u32 v) { return (v & 0xe0c0f8f1) | 0x18270106; }))
		return err;
	if (const int err = update<u32>(pdev, 0x330, [](u32 v) { return v & ~(7u << 5); }))
		return err;
	if (pdev->device == PCI_DEVICE_ID_O2_8520)
		sdhci_pci_o2_fujin2_pci_init(chip);
	return set_write_protect(pdev, true);
}

int probe_branch_d(struct pci_dev *pdev)
{
	u32 pll = 0;
	if (const int err = config_read(pdev, 0x304, &pll))
		return pcibios_err_to_errno(err);
	if ((pll >> 24) == 0x01) {
		set_pll(pdev, pll, 0x1f340000);
	} else {
		set_pll(pdev, pll, 0x2c280000);
		if (const int err = update<u32>(pdev, 0x3e4, [](u32 v) { return v | 0x00400000; }))
			return err;
	}
	config_write(pdev, 0x300, u8{0x55});
	return set_write_protect(pdev, true);
}

} // namespace

extern "C" {

void sdhci_pci_o2_fujin2_pci_init(struct sdhci_pci_chip *chip)
{
	struct pci_dev *pdev = chip->pdev;
	struct Step {
		int reg;
		u32 keep; // bits kept of the value read
		u32 set;  // bits then set
	};
	// Step 4 is a plain write between them.
	constexpr Step before[] = {
		{0x88, ~(7u << 12), 0},
		{0x64, ~((1u << 19) | (1u << 11)), 1u << 10},
		{0xd4, ~0u, 1u << 4},
	};
	constexpr Step after[] = {
		{0x68, ~(3u << 12), 0},
		{0x334, 0xfffffe01, 0xcc},
		{0x300, 0xffffff00, 0x66},
		{0x35c, 0xffffff03, 0x84},
		{0x3e0, ~((1u << 30) | (1u << 21)), 0},
		{0xe0, 0x0fffffff, 3u << 28},
		{0xfc, ~(0xfu << 16), 8u << 16},
	};
	const auto run = [pdev](const Step &step) {
		return update<u32>(pdev, step.reg, [&step](u32 v) { return (v & step.keep) | step.set; }) == 0;
	};
	for (const Step &step : before)
		if (!run(step))
			return;
	config_write(pdev, 0x350, u32{0x2492});
	for (const Step &step : after)
		if (!run(step))
			return;
}
EXPORT_SYMBOL_GPL(sdhci_pci_o2_fujin2_pci_init);

int sdhci_pci_o2_probe(struct sdhci_pci_chip *chip)
{
	struct pci_dev *pdev = chip->pdev;
	const Branch branch = branch_of(pdev->device);
	if (branch == Branch::none)
		return 0;
	if (const int err = set_write_protect(pdev, false))
		return err;
	switch (branch) {
	case Branch::a:
		return probe_branch_a(pdev);
	case Branch::b:
		return probe_branch_b(chip);
	default:
		return probe_branch_d(pdev);
	}
}
EXPORT_SYMBOL_GPL(sdhci_pci_o2_probe);

int sdhci_pci_o2_probe_slot(struct sdhci_pci_slot *slot)
{
	struct sdhci_host *host = slot->host;
	const u16 device = slot->chip->pdev->device;
	if (branch_of(device) != Branch::b && branch_of(device) != Branch::d)
		return 0;
	auto *regs = static_cast<u8 __iomem *>(host->ioaddr);
	if (ioread32(regs + O2_MMIO_SLOT_FLAGS) & 1)
		host->quirks |= SDHCI_O2_SLOT_QUIRK;
	if (device == PCI_DEVICE_ID_O2_8520)
		iowrite32(ioread32(regs + O2_MMIO_1C8) | (1u << 12), regs + O2_MMIO_1C8);
	return 0;
}
EXPORT_SYMBOL_GPL(sdhci_pci_o2_probe_slot);

int sdhci_pci_o2_resume(struct sdhci_pci_chip *chip)
{
	sdhci_pci_o2_probe(chip);
	return 0;
}
EXPORT_SYMBOL_GPL(sdhci_pci_o2_resume);

} // extern "C"
