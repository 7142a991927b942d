// The fix-up table's runner: at fixed points of a device's life the core
// runs every entry of that phase that matches the device, in table order,
// and the start-up pass runs the final phase for every device found before
// it and settles the system cache line size.
//
// Hooks run in their caller's context: scan and add hold the bus
// serialisation, and the early-resume and late-suspend phases run with
// interrupts off, so those hooks must not sleep.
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
