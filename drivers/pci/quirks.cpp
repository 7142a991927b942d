// The fix-up table's runner: at fixed points of a device's life the core
// runs every entry of that phase that matches the device, in table order,
// and the start-up pass runs the final phase for every device found before
// it and settles the system cache line size. Beside it, the four tables of
// device-specific behaviour (reset, DMA source, ACS state and ACS enabling)
// and their dispatchers; the rows' functions live in the quirk files.
//
// Hooks run in their caller's context: scan and add hold the bus
// serialisation, and the early-resume and late-suspend phases run with
// interrupts off, so those hooks must not sleep.
#include "quirks_internal.h"

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/pci_rules.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/timekeeping.h>

extern "C" {
constinit bool pci_apply_fixup_final_quirks;
constinit u8 pci_cache_line_size;
constinit u8 pci_dfl_cache_line_size = 16;
}

namespace {

struct FixupRun {
	const struct pci_fixup *start, *end;
};

// The phases' runs by pass value (which is not the table order: suspend
// is 5 and lies after resume_early).
FixupRun fixup_run(enum pci_fixup_pass pass)
{
	switch (pass) {
	case pci_fixup_early:
		return {__start_pci_fixups_early, __end_pci_fixups_early};
	case pci_fixup_header:
		return {__start_pci_fixups_header, __end_pci_fixups_header};
	case pci_fixup_final:
		return {__start_pci_fixups_final, __end_pci_fixups_final};
	case pci_fixup_enable:
		return {__start_pci_fixups_enable, __end_pci_fixups_enable};
	case pci_fixup_resume:
		return {__start_pci_fixups_resume, __end_pci_fixups_resume};
	case pci_fixup_suspend:
		return {__start_pci_fixups_suspend, __end_pci_fixups_suspend};
	case pci_fixup_resume_early:
		return {__start_pci_fixups_resume_early, __end_pci_fixups_resume_early};
	case pci_fixup_suspend_late:
		return {__start_pci_fixups_suspend_late, __end_pci_fixups_suspend_late};
	}
	return {nullptr, nullptr};
}

void do_one_fixup_debug(void (*hook)(struct pci_dev *), struct pci_dev *dev)
{
	printk(KERN_DEBUG "calling  %pF @ %i for %s\n", reinterpret_cast<void *>(hook), task_pid_nr(current),
	       dev_name(&dev->dev));
	const ktime_t calltime = ktime_get();
	hook(dev);
	const long long duration = ktime_to_ns(ktime_sub(ktime_get(), calltime)) >> 10;
	printk(KERN_DEBUG "pci fixup %pF returned after %lld usecs for %s\n", reinterpret_cast<void *>(hook),
	       duration, dev_name(&dev->dev));
}

void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end)
{
	for (; f < end; f++) {
		if (!pci_fixup_matches(f->vendor, f->device, f->class_, f->class_shift, dev->vendor, dev->device,
				       dev->class_))
			continue;
		dev_printk(KERN_DEBUG, &dev->dev, "calling %pF\n", reinterpret_cast<void *>(f->hook));
		if (initcall_debug)
			do_one_fixup_debug(f->hook, dev);
		else
			f->hook(dev);
	}
}

} // namespace

extern "C" {

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	// A pass from outside the enum names no run.
	if (static_cast<unsigned int>(pass) >= 8)
		return;
	if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks)
		return;
	const FixupRun run = fixup_run(pass);
	pci_do_fixups(dev, run.start, run.end);
}
EXPORT_SYMBOL(pci_fixup_device);

} // extern "C"

static int __init pci_apply_final_quirks(void)
{
	if (pci_cache_line_size)
		printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size * 4u);
	pci_apply_fixup_final_quirks = true;
	u8 reference = 0;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		pci_fixup_device(pci_fixup_final, dev);
		// An architecture-set size, or a mismatch already seen, ends the
		// comparison.
		if (pci_cache_line_size)
			continue;
		u8 value = 0;
		pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &value);
		switch (pci_cls_step(reference, value)) {
		case PciClsStep::reference:
			reference = value;
			break;
		case PciClsStep::mismatch:
			printk(KERN_DEBUG "PCI: CLS mismatch (%u != %u), using %u bytes\n", reference * 4u, value * 4u,
			       pci_dfl_cache_line_size * 4u);
			pci_cache_line_size = pci_dfl_cache_line_size;
			break;
		case PciClsStep::ignored:
		case PciClsStep::agrees:
			break;
		}
	}
	if (!pci_cache_line_size) {
		printk(KERN_DEBUG "PCI: CLS %u bytes, default %u\n", reference * 4u, pci_dfl_cache_line_size * 4u);
		pci_cache_line_size = pci_cls_settled(reference, pci_dfl_cache_line_size);
	}
	return 0;
}
fs_initcall(pci_apply_final_quirks);

// The device-specific tables: rows {vendor, device, function}, 0xffff
// matching any id, searched in order; each table ends with a row without
// a function.
namespace {

constexpr u16 ANY = 0xffff;

template <typename Function>
struct DeviceRow {
	u16 vendor;
	u16 device;
	Function function;
};

template <typename Function>
constexpr bool row_matches(const DeviceRow<Function> &row, const struct pci_dev *dev)
{
	return (row.vendor == dev->vendor || row.vendor == ANY) && (row.device == dev->device || row.device == ANY);
}

using ResetFunction = int (*)(struct pci_dev *dev, int probe);
using DmaSourceFunction = struct pci_dev *(*)(struct pci_dev *dev);
using AcsEnabledFunction = int (*)(struct pci_dev *dev, u16 acs_flags);
using EnableAcsFunction = int (*)(struct pci_dev *dev);

constinit const DeviceRow<ResetFunction> pci_dev_reset_methods[] = {
	{0x8086, 0x10ed, reset_intel_82599_sfp_virtfn},
	{0x8086, 0x0156, reset_ivb_igd},
	{0x8086, 0x0166, reset_ivb_igd},
	{0x8086, ANY, reset_intel_generic_dev},
	{0x1425, ANY, reset_chelsio_generic_dev},
	{0, 0, nullptr},
};

constinit const DeviceRow<DmaSourceFunction> pci_dev_dma_source[] = {
	{0x1180, 0xe822, pci_func_0_dma_source},
	{0x1180, 0xe230, pci_func_0_dma_source},
	{0x1180, 0xe832, pci_func_0_dma_source},
	{0x1180, 0xe476, pci_func_0_dma_source},
	{0, 0, nullptr},
};

constinit const DeviceRow<AcsEnabledFunction> pci_dev_acs_enabled[] = {
	{0x1002, 0x4385, pci_quirk_amd_sb_acs},
	{0x1002, 0x439c, pci_quirk_amd_sb_acs},
	{0x1002, 0x4383, pci_quirk_amd_sb_acs},
	{0x1002, 0x439d, pci_quirk_amd_sb_acs},
	{0x1002, 0x4384, pci_quirk_amd_sb_acs},
	{0x1002, 0x4399, pci_quirk_amd_sb_acs},
	{0x8086, ANY, pci_quirk_intel_pch_acs},
	{0, 0, nullptr},
};

constinit const DeviceRow<EnableAcsFunction> pci_dev_enable_acs[] = {
	{0x8086, ANY, pci_quirk_enable_intel_pch_acs},
	{0, 0, nullptr},
};

} // namespace

extern "C" {

int pci_dev_specific_reset(struct pci_dev *dev, int probe)
{
	// The first matching row decides, even when it declines.
	for (const auto *row = pci_dev_reset_methods; row->function; row++)
		if (row_matches(*row, dev))
			return row->function(dev, probe);
	return -ENOTTY;
}

struct pci_dev *pci_get_dma_source(struct pci_dev *dev)
{
	for (const auto *row = pci_dev_dma_source; row->function; row++)
		if (row_matches(*row, dev))
			return row->function(dev);
	return pci_dev_get(dev);
}
EXPORT_SYMBOL(pci_get_dma_source);

int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags)
{
	// A row that gives no answer lets the search go on.
	for (const auto *row = pci_dev_acs_enabled; row->function; row++) {
		if (!row_matches(*row, dev))
			continue;
		const int ret = row->function(dev, acs_flags);
		if (ret >= 0)
			return ret;
	}
	return -ENOTTY;
}

void pci_dev_specific_enable_acs(struct pci_dev *dev)
{
	for (const auto *row = pci_dev_enable_acs; row->function; row++)
		if (row_matches(*row, dev) && row->function(dev) >= 0)
			return;
}

} // extern "C"
