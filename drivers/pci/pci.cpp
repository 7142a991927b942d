// Enabling a function, saving and restoring its header, its power state,
// and the mapping of its memory BARs.
//
// The firmware assigned the BARs and routed the interrupt; enabling turns
// on the decoding of what the function has, and the last disable turns off
// bus mastering. Power states go through the power-management capability
// when the function has one.
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/iomap.h>
#include <varno/pci.h>
#include <varno/ratelimit.h>
#include <varno/timer.h>

namespace {

// The offset of the power-management capability, 0 when there is none.
// The walk is bounded: a looping list in broken hardware must not hang.
int pci_find_pm_capability(struct pci_dev *dev)
{
	u16 status = 0;
	if (pci_read_config_word(dev, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
		return 0;
	u8 pos = 0;
	pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
	for (int ttl = 48; ttl > 0 && pos >= 0x40; ttl--) {
		pos &= ~3;
		u8 id = 0, next = 0;
		pci_read_config_byte(dev, pos, &id);
		if (id == 0xff)
			return 0;
		if (id == PCI_CAP_ID_PM)
			return pos;
		pci_read_config_byte(dev, pos + 1, &next);
		pos = next;
	}
	return 0;
}

// Turns on the decoding of the BARs the function has.
int pci_enable_resources(struct pci_dev *dev)
{
	pci_set_power_state(dev, PCI_D0);
	u16 cmd = 0;
	const int err = pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (err)
		return pcibios_err_to_errno(err);
	u16 want = cmd;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const unsigned long flags = pci_resource_flags(dev, i);
		if (!pci_resource_start(dev, i))
			continue;
		if (flags & RESF_IO)
			want |= PCI_COMMAND_IO;
		if ((flags & RESF_MEM) && i != PCI_ROM_RESOURCE)
			want |= PCI_COMMAND_MEMORY;
	}
	if (want != cmd)
		pci_write_config_word(dev, PCI_COMMAND, want);
	return 0;
}

} // namespace

extern "C" {

int pci_enable_device(struct pci_dev *dev)
{
	if (atomic_inc_return(&dev->enable_cnt) > 1)
		return 0;
	if (const int err = pci_enable_resources(dev)) {
		atomic_dec(&dev->enable_cnt);
		return err;
	}
	pci_fixup_device(pci_fixup_enable, dev);
	return 0;
}
EXPORT_SYMBOL(pci_enable_device);

// After resume: the enable again, with its fix-ups (they may restore
// what the device lost).
int pci_reenable_device(struct pci_dev *dev)
{
	if (atomic_read(&dev->enable_cnt) <= 0)
		return 0;
	if (const int err = pci_enable_resources(dev))
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	return 0;
}
EXPORT_SYMBOL(pci_reenable_device);

bool pci_command_master_off(struct pci_dev *dev)
{
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_MASTER))
		return false;
	pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	return true;
}

// Before sleep: bus mastering off for an enabled device, without counting
// a disable; whether it was on is kept for the re-enable after resume.
void pci_disable_enabled_device(struct pci_dev *dev)
{
	if (atomic_read(&dev->enable_cnt) <= 0)
		return;
	dev->is_busmaster = pci_command_master_off(dev);
}
EXPORT_SYMBOL(pci_disable_enabled_device);

void pci_disable_device(struct pci_dev *dev)
{
	if (atomic_read(&dev->enable_cnt) <= 0) {
		dev_warn(&dev->dev, "disabling already-disabled device\n");
		return;
	}
	if (atomic_dec_return(&dev->enable_cnt) > 0)
		return;
	dev->is_busmaster = false;
	pci_command_master_off(dev);
}
EXPORT_SYMBOL(pci_disable_device);

int pci_save_state(struct pci_dev *dev)
{
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = true;
	return 0;
}
EXPORT_SYMBOL(pci_save_state);

void pci_restore_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return;
	// Highest register first: the command register goes back only once
	// the BARs it enables hold their addresses again.
	for (int i = 15; i >= 0; i--) {
		u32 now = 0;
		pci_read_config_dword(dev, i * 4, &now);
		if (now != dev->saved_config_space[i])
			pci_write_config_dword(dev, i * 4, dev->saved_config_space[i]);
	}
	dev->state_saved = false;
}
EXPORT_SYMBOL(pci_restore_state);

pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state)
{
	if (!pci_find_pm_capability(dev))
		return PCI_D0;
	switch (state.event) {
	case PMEV_ON:
		return PCI_D0;
	case PMEV_FREEZE:
	case PMEV_SUSPEND:
	case PMEV_HIBERNATE:
	case PMEV_QUIESCE:
		return PCI_D3hot;
	default:
		dev_err(&dev->dev, "unrecognized suspend event %d\n", state.event);
		return PCI_D0;
	}
}
EXPORT_SYMBOL(pci_choose_state);

int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	if (state < PCI_D0 || state > PCI_D3hot)
		return -EINVAL;
	const int pm = pci_find_pm_capability(dev);
	if (!pm) {
		if (state != PCI_D0)
			return -EIO;
		dev->current_state = PCI_D0;
		return 0;
	}
	u16 ctrl = 0;
	pci_read_config_word(dev, pm + PCI_PM_CTRL, &ctrl);
	const pci_power_t old = ctrl & PCI_PM_CTRL_STATE_MASK;
	if (old == state) {
		dev->current_state = state;
		return 0;
	}
	// Out of D3hot the whole register is written as 0: PME off, state D0.
	if (old == PCI_D3hot)
		ctrl = 0;
	else
		ctrl = static_cast<u16>((ctrl & ~PCI_PM_CTRL_STATE_MASK) | static_cast<u16>(state));
	if (const int err = pci_write_config_word(dev, pm + PCI_PM_CTRL, ctrl))
		return pcibios_err_to_errno(err);
	// The device may ignore its configuration space until the move is
	// done: writes straight after leaving D3hot could be lost.
	if (state == PCI_D3hot || old == PCI_D3hot)
		msleep(PCI_PM_D3_WAIT);
	else if (state == PCI_D2 || old == PCI_D2)
		udelay(PCI_PM_D2_DELAY);
	pci_read_config_word(dev, pm + PCI_PM_CTRL, &ctrl);
	dev->current_state = ctrl & PCI_PM_CTRL_STATE_MASK;
	if ((ctrl & PCI_PM_CTRL_STATE_MASK) != static_cast<u16>(state) && printk_ratelimit())
		dev_info(&dev->dev, "Refused to change power state, currently in D%d\n",
			 ctrl & PCI_PM_CTRL_STATE_MASK);
	return 0;
}
EXPORT_SYMBOL(pci_set_power_state);

// The state from the power-management control register; without the
// capability the caller's `state` is taken as it stands.
void pci_update_current_state(struct pci_dev *dev, pci_power_t state)
{
	const int pm = pci_find_pm_capability(dev);
	if (!pm) {
		dev->current_state = state;
		return;
	}
	u16 ctrl = 0;
	pci_read_config_word(dev, pm + PCI_PM_CTRL, &ctrl);
	dev->current_state = ctrl & PCI_PM_CTRL_STATE_MASK;
}
EXPORT_SYMBOL(pci_update_current_state);

// No platform power control here: powering up is the move to D0.
int pci_power_up(struct pci_dev *dev) { return pci_set_power_state(dev, PCI_D0); }
EXPORT_SYMBOL(pci_power_up);

// Wake-up signalling (PME) for `state`: enabling needs the capability and
// PME support from that state; disabling also clears a pending PME.
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable)
{
	const int pm = pci_find_pm_capability(dev);
	if (!pm)
		return enable ? -EINVAL : 0;
	if (enable && !(runtime ? dev->dev.power.run_wake : device_may_wakeup(&dev->dev)))
		return -EINVAL;
	u16 pmc = 0, ctrl = 0;
	pci_read_config_word(dev, pm + 2, &pmc);
	pci_read_config_word(dev, pm + PCI_PM_CTRL, &ctrl);
	// PME_Support: bit 11 + state for D0 .. D3hot, bit 15 for D3cold.
	if (enable && !(pmc & (1u << (11 + (state > PCI_D3cold ? PCI_D3cold : state)))))
		return -EINVAL;
	ctrl = static_cast<u16>((ctrl & ~PCI_PM_CTRL_PME_ENABLE) | PCI_PM_CTRL_PME_STATUS);
	if (enable)
		ctrl |= PCI_PM_CTRL_PME_ENABLE;
	pci_write_config_word(dev, pm + PCI_PM_CTRL, ctrl);
	return 0;
}
EXPORT_SYMBOL(__pci_enable_wake);

namespace {

// The lowest state the device may sleep in here: D3hot with the
// capability (no platform support for D3cold), else D0.
pci_power_t pci_target_state(struct pci_dev *dev) { return pci_find_pm_capability(dev) ? PCI_D3hot : PCI_D0; }

} // namespace

int pci_prepare_to_sleep(struct pci_dev *dev)
{
	const pci_power_t target = pci_target_state(dev);
	__pci_enable_wake(dev, target, false, device_may_wakeup(&dev->dev));
	const int error = pci_set_power_state(dev, target);
	if (error)
		__pci_enable_wake(dev, target, false, false);
	return error;
}
EXPORT_SYMBOL(pci_prepare_to_sleep);

int pci_finish_runtime_suspend(struct pci_dev *dev)
{
	const pci_power_t target = pci_target_state(dev);
	dev->runtime_d3cold = target == PCI_D3cold;
	__pci_enable_wake(dev, target, true, dev->dev.power.run_wake);
	const int error = pci_set_power_state(dev, target);
	if (error) {
		__pci_enable_wake(dev, target, true, false);
		dev->runtime_d3cold = false;
	}
	return error;
}
EXPORT_SYMBOL(pci_finish_runtime_suspend);

void pci_restore_standard_config(struct pci_dev *dev)
{
	pci_update_current_state(dev, PCI_UNKNOWN);
	if (dev->current_state != PCI_D0)
		pci_set_power_state(dev, PCI_D0);
	pci_restore_state(dev);
}
EXPORT_SYMBOL(pci_restore_standard_config);

void __iomem *pci_ioremap_bar(struct pci_dev *dev, int bar)
{
	if (bar < 0 || bar > PCI_STD_RESOURCE_END || !(pci_resource_flags(dev, bar) & RESF_MEM)) {
		dev_warn(&dev->dev, "BAR %d is no memory BAR\n", bar);
		return nullptr;
	}
	return ioremap_nocache(pci_resource_start(dev, bar), static_cast<unsigned long>(pci_resource_len(dev, bar)));
}
EXPORT_SYMBOL(pci_ioremap_bar);

} // extern "C"

namespace {
// The platform's VGA routing hook; null on this platform unless a
// platform driver installs one.
constinit arch_set_vga_state_t arch_set_vga_state = nullptr;
} // namespace

extern "C" {

void pci_register_set_vga_state(arch_set_vga_state_t func) { arch_set_vga_state = func; }
EXPORT_SYMBOL(pci_register_set_vga_state);

int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, unsigned int flags)
{
	WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) && (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
	if (arch_set_vga_state) {
		if (const int rc = arch_set_vga_state(dev, decode, command_bits, flags))
			return rc;
	}
	if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
		u16 cmd = 0;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		cmd = static_cast<u16>(decode ? cmd | command_bits : cmd & ~command_bits);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGES))
		return 0;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		u16 ctl = 0;
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
		ctl = static_cast<u16>(decode ? ctl | PCI_BRIDGE_CTL_VGA : ctl & ~PCI_BRIDGE_CTL_VGA);
		pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl);
	}
	return 0;
}
EXPORT_SYMBOL(pci_set_vga_state);

} // extern "C"
