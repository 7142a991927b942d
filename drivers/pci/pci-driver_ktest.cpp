// The PCI bus type over a stand-in function on a bus of its own, whose
// configuration space is memory: binding through ids added and removed by
// the driver files, driver_override, the probe's result rules, the
// hot-plug event variables, shutdown, and every sleep phase reaching the
// driver's dev_pm_ops or its legacy callbacks with the fix-ups of each
// phase. QEMU's machine has no function these could be tried on safely.
#include "../base/base.h"

#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/kexec.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pm_runtime.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>

namespace {

// A vendor id no device carries, and a device id of this file's own.
constexpr u16 STAND_IN_VENDOR = 0xfffe;
constexpr u16 STAND_IN_DEVICE = 0x7e59;
// An EHCI controller, so that the command-register rule applies.
constexpr u32 STAND_IN_CLASS = 0x0c0320;
// Its power-management capability.
constexpr int STAND_IN_PM = 0x40;

// The stand-in's configuration space; the power state bits are obeyed at
// once. Guarded by pci_lock like any configuration access.
constinit u8 config[256];

u32 config_get(int where, int size)
{
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= static_cast<u32>(config[where + i]) << (8 * i);
	return v;
}

void config_put(int where, int size, u32 v)
{
	for (int i = 0; i < size; i++)
		config[where + i] = static_cast<u8>(v >> (8 * i));
}

int standin_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	if (devfn != 0 || where < 0 || where + size > 256)
		return PCIBIOS_DEVICE_NOT_FOUND;
	*val = config_get(where, size);
	return PCIBIOS_SUCCESSFUL;
}

int standin_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
	if (devfn != 0 || where < 0 || where + size > 256)
		return PCIBIOS_DEVICE_NOT_FOUND;
	// The read-only ids and capability header keep their values.
	if (where < PCI_COMMAND || (where >= STAND_IN_PM && where < STAND_IN_PM + PCI_PM_CTRL))
		return PCIBIOS_SUCCESSFUL;
	config_put(where, size, val);
	return PCIBIOS_SUCCESSFUL;
}

constinit struct pci_ops standin_ops = {standin_read, standin_write};
constinit struct pci_bus standin_bus;

void reset_config()
{
	memset(config, 0, sizeof(config));
	config_put(PCI_VENDOR_ID, 2, STAND_IN_VENDOR);
	config_put(PCI_DEVICE_ID, 2, STAND_IN_DEVICE);
	config_put(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	config_put(PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
	config_put(PCI_CLASS_REVISION, 4, STAND_IN_CLASS << 8);
	config_put(PCI_SUBSYSTEM_VENDOR_ID, 2, 0x1af4);
	config_put(PCI_SUBSYSTEM_ID, 2, 0x1100);
	config_put(PCI_CAPABILITY_LIST, 1, STAND_IN_PM);
	config_put(STAND_IN_PM, 1, PCI_CAP_ID_PM);
	// PME from D0 and D3hot.
	config_put(STAND_IN_PM + 2, 2, (1u << 11) | (1u << 14));
}

pci_power_t config_power_state() { return config_get(STAND_IN_PM + PCI_PM_CTRL, 2) & PCI_PM_CTRL_STATE_MASK; }

constinit int released;

void release_standin(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	kfree(pdev->driver_override);
	kfree(pdev);
	released++;
}

// The fix-up phases the sleep callbacks must run, counted per phase.
constinit int fixups[8];

} // namespace

extern "C" {
void pcidrv_fixup_suspend(struct pci_dev *) { fixups[pci_fixup_suspend]++; }
void pcidrv_fixup_suspend_late(struct pci_dev *) { fixups[pci_fixup_suspend_late]++; }
void pcidrv_fixup_resume_early(struct pci_dev *) { fixups[pci_fixup_resume_early]++; }
void pcidrv_fixup_resume(struct pci_dev *) { fixups[pci_fixup_resume]++; }
}
DECLARE_PCI_FIXUP_SUSPEND(STAND_IN_VENDOR, STAND_IN_DEVICE, pcidrv_fixup_suspend);
DECLARE_PCI_FIXUP_SUSPEND_LATE(STAND_IN_VENDOR, STAND_IN_DEVICE, pcidrv_fixup_suspend_late);
DECLARE_PCI_FIXUP_RESUME_EARLY(STAND_IN_VENDOR, STAND_IN_DEVICE, pcidrv_fixup_resume_early);
DECLARE_PCI_FIXUP_RESUME(STAND_IN_VENDOR, STAND_IN_DEVICE, pcidrv_fixup_resume);

namespace {

// One stand-in function added to the "pci" bus for a test, removed at the
// end of it.
class StandIn {
public:
	explicit StandIn(const char *override_name = nullptr)
	{
		reset_config();
		standin_bus.ops = &standin_ops;
		standin_bus.number = 0x7e;
		INIT_LIST_HEAD(&standin_bus.devices);
		INIT_LIST_HEAD(&standin_bus.children);
		dev_ = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!dev_)
			return;
		INIT_LIST_HEAD(&dev_->bus_list);
		dev_->bus = &standin_bus;
		dev_->vendor = STAND_IN_VENDOR;
		dev_->device = STAND_IN_DEVICE;
		dev_->subsystem_vendor = 0x1af4;
		dev_->subsystem_device = 0x1100;
		dev_->class_ = STAND_IN_CLASS;
		dev_->d3cold_allowed = true;
		dev_->current_state = PCI_D0;
		dev_->match_driver = true;
		atomic_set(&dev_->enable_cnt, 1);
		if (override_name)
			dev_->driver_override = kstrdup(override_name, GFP_KERNEL);
		device_initialize(&dev_->dev);
		dev_->dev.release = release_standin;
		dev_->dev.bus = &pci_bus_type;
		dev_set_name(&dev_->dev, "0000:7e:00.0");
		// The power-management capability is found once, as at set-up.
		pci_pm_init(dev_);
		dev_->current_state = PCI_D0;
		released = 0;
		added_ = device_add(&dev_->dev) == 0;
	}
	~StandIn()
	{
		if (!dev_)
			return;
		if (added_)
			device_del(&dev_->dev);
		put_device(&dev_->dev);
	}
	StandIn(const StandIn &) = delete;
	StandIn &operator=(const StandIn &) = delete;
	bool ready() const { return added_; }
	struct pci_dev *operator->() { return dev_; }
	struct pci_dev *get() { return dev_; }

private:
	struct pci_dev *dev_ = nullptr;
	bool added_ = false;
};

// Writes `text` to a file of the driver's directory as write(2) would:
// -ENOENT when the file is not there; its mode in *mode.
ssize_t write_driver_file(struct device_driver *drv, const char *name, const char *text, u16 *mode = nullptr)
{
	struct kernfs_node *kn = kernfs_find_and_get(drv->p->kobj.sd, name);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	if (mode)
		*mode = attr->mode;
	const ssize_t ret = drv->p->kobj.ktype->sysfs_ops->store(&drv->p->kobj, attr, text, strlen(text));
	kernfs_put(kn);
	return ret;
}

ssize_t whole(const char *text) { return static_cast<ssize_t>(strlen(text)); }

// What the test driver saw.
struct Seen {
	struct pci_dev *probed;
	const struct pci_device_id *id;
	unsigned long data;
	int probes, removes, shutdowns;
	int probe_result;
};
constinit Seen seen;

int record_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
	seen.probed = dev;
	seen.id = id;
	seen.data = id->driver_data;
	seen.probes++;
	return seen.probe_result;
}

void record_remove(struct pci_dev *) { seen.removes++; }
void record_shutdown(struct pci_dev *) { seen.shutdowns++; }

struct pci_driver test_driver(const char *name, const struct pci_device_id *ids)
{
	struct pci_driver drv{};
	drv.name = name;
	drv.id_table = ids;
	drv.probe = record_probe;
	drv.remove = record_remove;
	drv.shutdown = record_shutdown;
	return drv;
}

int dynid_count(struct pci_driver *drv)
{
	int n = 0;
	struct pci_dynid *d;
	list_for_each_entry(d, &drv->dynids.list, node)
		n++;
	return n;
}

} // namespace

// "new_id" with a vendor and a device binds the unbound stand-in through a
// dynamic id; the driver files refuse short text, ids the static table
// already serves and unknown driver_data; "remove_id" removes only what
// was added.
KTEST(pci_driver, new_id_binds_and_remove_id_drops_dynamic_ids)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, 0x7e60, 0), PCI_DEVICE_ID_END()};
	struct pci_driver drv = test_driver("ktpci_newid", ids);
	seen = {};
	StandIn dev;
	KT_ASSERT(dev.ready());
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	KT_EXPECT(dev->driver == nullptr);

	u16 mode = 0;
	KT_EXPECT_EQ(write_driver_file(&drv.driver, "new_id", "fffe", &mode), -EINVAL);
	KT_EXPECT_EQ(mode, S_IWUSR);
	KT_EXPECT_EQ(write_driver_file(&drv.driver, "remove_id", "fffe 7e59", &mode), -ENODEV);
	KT_EXPECT_EQ(mode, S_IWUSR);
	const struct {
		const char *text;
		ssize_t result;
	} refused[] = {
		{"", -EINVAL},
		{"fffe\n", -EINVAL},
		{"zz 7e59", -EINVAL},
		{"fffe 7e60\n", -EEXIST},
		{"fffe 7e59 0 0 0 0 5", -EINVAL},
		{"100000000 7e59", -EINVAL},
	};
	for (const auto &r : refused)
		KT_EXPECT_EQ(write_driver_file(&drv.driver, "new_id", r.text), r.result);
	KT_EXPECT_EQ(dynid_count(&drv), 0);
	KT_EXPECT(dev->driver == nullptr);

	KT_EXPECT_EQ(write_driver_file(&drv.driver, "new_id", "fffe 7e59\n"), whole("fffe 7e59\n"));
	KT_ASSERT(dev->driver == &drv);
	KT_EXPECT(seen.probed == dev.get());
	KT_EXPECT_EQ(seen.id->subvendor, PCI_ANY_ID);
	KT_EXPECT_EQ(seen.id->class_mask, 0u);
	KT_EXPECT_EQ(dynid_count(&drv), 1);

	KT_EXPECT_EQ(write_driver_file(&drv.driver, "remove_id", "fffe"), -EINVAL);
	KT_EXPECT_EQ(write_driver_file(&drv.driver, "remove_id", "fffe 7e60"), -ENODEV);
	KT_EXPECT_EQ(write_driver_file(&drv.driver, "remove_id", "fffe 7e59 1af4 1"), -ENODEV);
	KT_EXPECT_EQ(write_driver_file(&drv.driver, "remove_id", "fffe 7e59"), whole("fffe 7e59"));
	KT_EXPECT_EQ(dynid_count(&drv), 0);
	KT_EXPECT_EQ(write_driver_file(&drv.driver, "remove_id", "fffe 7e59"), -ENODEV);
	// Removing the id leaves the binding; unregistering ends it.
	KT_EXPECT(dev->driver == &drv);
	unregister.release();
	pci_unregister_driver(&drv);
	KT_EXPECT(dev->driver == nullptr);
	KT_EXPECT_EQ(seen.removes, 1);
}

// Dynamic ids are tried before the static table: the same device gets the
// dynamic row's driver_data once one is added, and ids left at
// unregistration are freed.
KTEST(pci_driver, dynamic_ids_come_before_the_static_table)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1),
					    PCI_DEVICE_DATA(STAND_IN_VENDOR, 0x7e60, 2), PCI_DEVICE_ID_END()};
	struct pci_driver drv = test_driver("ktpci_order", ids);
	seen = {};
	StandIn dev;
	KT_ASSERT(dev.ready());
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	KT_EXPECT(dev->driver == &drv);
	KT_EXPECT_EQ(seen.data, 1u);
	device_release_driver(&dev->dev);
	KT_ASSERT(dev->driver == nullptr);
	// All seven fields: the static-table test is skipped; 2 is a known
	// driver_data.
	const char *text = "fffe 7e59 ffffffff ffffffff 0 0 2";
	KT_EXPECT_EQ(write_driver_file(&drv.driver, "new_id", text), whole(text));
	KT_EXPECT(dev->driver == &drv);
	KT_EXPECT_EQ(seen.data, 2u);
	KT_EXPECT_EQ(pci_add_dynid(&drv, 0xfffe, 0x1234, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1), 0);
	KT_EXPECT_EQ(dynid_count(&drv), 2);
	pci_unregister_driver(&drv);
	KT_EXPECT(list_empty(&drv.dynids.list));
}

// A device whose driver_override names a driver matches no other driver,
// and binds to that one without any row, receiving the any-row.
KTEST(pci_driver, driver_override_binds_only_the_named_driver)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1), PCI_DEVICE_ID_END()};
	struct pci_driver other = test_driver("ktpci_other", ids);
	struct pci_driver named = test_driver("ktpci_named", nullptr);
	seen = {};
	StandIn dev("ktpci_named");
	KT_ASSERT(dev.ready());
	KT_ASSERT_EQ(pci_register_driver(&other), 0);
	KT_EXPECT(dev->driver == nullptr);
	KT_EXPECT_EQ(seen.probes, 0);
	KT_ASSERT_EQ(pci_register_driver(&named), 0);
	KT_EXPECT(dev->driver == &named);
	KT_EXPECT(seen.id == &pci_device_id_any);
	pci_unregister_driver(&named);
	pci_unregister_driver(&other);
	KT_EXPECT(dev->driver == nullptr);
}

// A probe result above 0 binds with a warning; a negative one leaves the
// device unbound with its references back where they were.
KTEST(pci_driver, probe_results_bind_or_leave_unbound)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1), PCI_DEVICE_ID_END()};
	StandIn dev;
	KT_ASSERT(dev.ready());
	const int refs = atomic_read(&dev->dev.kobj.kref.refcount);
	const int usage = atomic_read(&dev->dev.power.usage_count);

	struct pci_driver failing = test_driver("ktpci_failing", ids);
	seen = {};
	seen.probe_result = -ENXIO;
	KT_ASSERT_EQ(pci_register_driver(&failing), 0);
	KT_EXPECT_EQ(seen.probes, 1);
	KT_EXPECT(dev->driver == nullptr);
	KT_EXPECT(dev->dev.driver == nullptr);
	KT_EXPECT_EQ(atomic_read(&dev->dev.kobj.kref.refcount), refs);
	KT_EXPECT_EQ(atomic_read(&dev->dev.power.usage_count), usage);
	pci_unregister_driver(&failing);

	struct pci_driver odd = test_driver("ktpci_odd", ids);
	seen = {};
	seen.probe_result = 1;
	const unsigned long long seq = ktest_log_seq();
	KT_ASSERT_EQ(pci_register_driver(&odd), 0);
	KT_EXPECT(dev->driver == &odd);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "ktpci_odd 0000:7e:00.0: Driver probe function unexpectedly returned 1"),
		     1);
	// Bound: one device reference and one usage reference more.
	KT_EXPECT_EQ(atomic_read(&dev->dev.kobj.kref.refcount), refs + 1);
	KT_EXPECT_EQ(atomic_read(&dev->dev.power.usage_count), usage + 1);
	pci_unregister_driver(&odd);
	KT_EXPECT_EQ(atomic_read(&dev->dev.kobj.kref.refcount), refs);
	KT_EXPECT_EQ(atomic_read(&dev->dev.power.usage_count), usage);
	// Unbound from D0: the state is no longer known.
	KT_EXPECT_EQ(dev->current_state, PCI_UNKNOWN);
}

KTEST(pci_driver, uevent_carries_ids_class_slot_and_modalias)
{
	StandIn dev;
	KT_ASSERT(dev.ready());
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	KT_ASSERT(env != nullptr);
	ScopeExit free_env([&] { kfree(env); });
	KT_EXPECT_EQ(pci_bus_type.uevent(nullptr, env), -ENODEV);
	KT_ASSERT_EQ(pci_bus_type.uevent(&dev->dev, env), 0);
	const char *want[] = {
		"PCI_CLASS=C0320",
		"PCI_ID=FFFE:7E59",
		"PCI_SUBSYS_ID=1AF4:1100",
		"PCI_SLOT_NAME=0000:7e:00.0",
		"MODALIAS=pci:v0000FFFEd00007E59sv00001AF4sd00001100bc0Csc03i20",
	};
	KT_ASSERT_EQ(env->envp_idx, 5);
	for (int i = 0; i < 5; i++)
		KT_EXPECT_STREQ(env->envp[i], want[i]);
}

// Shutdown reaches the driver; during a kexec reboot bus mastering is
// also turned off so the device stops DMA.
KTEST(pci_driver, shutdown_calls_the_driver_and_stops_dma_for_kexec)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1), PCI_DEVICE_ID_END()};
	struct pci_driver drv = test_driver("ktpci_shutdown", ids);
	seen = {};
	StandIn dev;
	KT_ASSERT(dev.ready());
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	pci_bus_type.shutdown(&dev->dev);
	KT_EXPECT_EQ(seen.shutdowns, 1);
	KT_EXPECT(config_get(PCI_COMMAND, 2) & PCI_COMMAND_MASTER);
	{
		RestoreOnExit<bool> kexec{kexec_in_progress};
		kexec_in_progress = true;
		pci_bus_type.shutdown(&dev->dev);
	}
	KT_EXPECT_EQ(seen.shutdowns, 2);
	KT_EXPECT(!(config_get(PCI_COMMAND, 2) & PCI_COMMAND_MASTER));
	KT_EXPECT(config_get(PCI_COMMAND, 2) & PCI_COMMAND_MEMORY);
}

// An unbound device claimed through its resources names the compat
// driver; a bound one its own.
KTEST(pci_driver, dev_driver_names_compat_for_claimed_unbound_devices)
{
	StandIn dev;
	KT_ASSERT(dev.ready());
	KT_EXPECT(pci_dev_driver(dev.get()) == nullptr);
	dev->resource[PCI_ROM_RESOURCE].flags = RESF_MEM | RESF_BUSY;
	KT_EXPECT(pci_dev_driver(dev.get()) == &pci_compat_driver);
	KT_EXPECT_STREQ(pci_compat_driver.name, "compat");
	dev->resource[PCI_ROM_RESOURCE].flags = 0;
	dev->resource[PCI_ROM_RESOURCE + 1].flags = RESF_MEM | RESF_BUSY;
	KT_EXPECT(pci_dev_driver(dev.get()) == nullptr);
}

namespace {

// The dev_pm_ops callbacks a driver can have, counted.
enum PmSlot : int {
	s_prepare, s_suspend, s_resume, s_freeze, s_thaw, s_poweroff, s_restore, s_suspend_noirq, s_resume_noirq,
	s_freeze_noirq, s_thaw_noirq, s_poweroff_noirq, s_restore_noirq, s_runtime_suspend, s_runtime_resume,
	s_runtime_idle, s_count
};
constinit int pm_calls[s_count];

template <PmSlot S> int count_call(struct device *)
{
	pm_calls[S]++;
	return 0;
}

constinit const struct dev_pm_ops driver_pm_ops = {
	.prepare = count_call<s_prepare>,
	.complete = nullptr,
	.suspend = count_call<s_suspend>,
	.resume = count_call<s_resume>,
	.freeze = count_call<s_freeze>,
	.thaw = count_call<s_thaw>,
	.poweroff = count_call<s_poweroff>,
	.restore = count_call<s_restore>,
	.suspend_late = nullptr,
	.resume_early = nullptr,
	.freeze_late = nullptr,
	.thaw_early = nullptr,
	.poweroff_late = nullptr,
	.restore_early = nullptr,
	.suspend_noirq = count_call<s_suspend_noirq>,
	.resume_noirq = count_call<s_resume_noirq>,
	.freeze_noirq = count_call<s_freeze_noirq>,
	.thaw_noirq = count_call<s_thaw_noirq>,
	.poweroff_noirq = count_call<s_poweroff_noirq>,
	.restore_noirq = count_call<s_restore_noirq>,
	.runtime_suspend = count_call<s_runtime_suspend>,
	.runtime_resume = count_call<s_runtime_resume>,
	.runtime_idle = count_call<s_runtime_idle>,
};

// The legacy callbacks, with the event each got.
struct LegacySeen {
	int suspend_events[4], nsuspend;
	int late_events[4], nlate;
	int resume_early, resume;
};
constinit LegacySeen legacy;

int legacy_suspend(struct pci_dev *, pm_message_t state)
{
	if (legacy.nsuspend < 4)
		legacy.suspend_events[legacy.nsuspend] = state.event;
	legacy.nsuspend++;
	return 0;
}
int legacy_suspend_late(struct pci_dev *, pm_message_t state)
{
	if (legacy.nlate < 4)
		legacy.late_events[legacy.nlate] = state.event;
	legacy.nlate++;
	return 0;
}
int legacy_resume_early(struct pci_dev *)
{
	legacy.resume_early++;
	return 0;
}
int legacy_resume(struct pci_dev *)
{
	legacy.resume++;
	return 0;
}

constexpr pm_message_t pmsg_suspend = {PMEV_SUSPEND};
constexpr pm_message_t pmsg_resume = {PMEV_RESUME};

} // namespace

// A whole system suspend and resume through the sleep core reaches the
// driver's dev_pm_ops in each phase, runs the suspend, late-suspend,
// early-resume and resume fix-ups once each, applies the EHCI rule and
// the low-power move after the configuration was saved, and brings the
// configuration back on resume.
KTEST(pci_driver, system_sleep_runs_driver_pm_and_every_fixup_phase)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1), PCI_DEVICE_ID_END()};
	struct pci_driver drv = test_driver("ktpci_pm", ids);
	drv.driver.pm = &driver_pm_ops;
	seen = {};
	StandIn dev;
	KT_ASSERT(dev.ready());
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	KT_ASSERT(dev->driver == &drv);
	memset(pm_calls, 0, sizeof(pm_calls));
	memset(fixups, 0, sizeof(fixups));

	KT_ASSERT_EQ(dpm_suspend_start(pmsg_suspend), 0);
	KT_EXPECT_EQ(pm_calls[s_prepare], 1);
	KT_EXPECT_EQ(pm_calls[s_suspend], 1);
	KT_EXPECT_EQ(fixups[pci_fixup_suspend], 1);
	const int end = dpm_suspend_end(pmsg_suspend);
	KT_EXPECT_EQ(end, 0);
	KT_EXPECT_EQ(pm_calls[s_suspend_noirq], 1);
	KT_EXPECT_EQ(fixups[pci_fixup_suspend_late], 1);
	// Saved first, then the command register cleared and D3hot entered.
	KT_EXPECT(dev->state_saved);
	KT_EXPECT_EQ(config_get(PCI_COMMAND, 2), 0u);
	KT_EXPECT_EQ(config_power_state(), PCI_D3hot);
	KT_EXPECT_EQ(fixups[pci_fixup_resume_early], 0);
	if (end == 0)
		dpm_resume_start(pmsg_resume);
	KT_EXPECT_EQ(pm_calls[s_resume_noirq], 1);
	KT_EXPECT_EQ(fixups[pci_fixup_resume_early], 1);
	KT_EXPECT_EQ(config_power_state(), PCI_D0);
	KT_EXPECT_EQ(config_get(PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
	dpm_resume_end(pmsg_resume);
	KT_EXPECT_EQ(pm_calls[s_resume], 1);
	KT_EXPECT_EQ(fixups[pci_fixup_resume], 1);
	KT_EXPECT_EQ(dev->current_state, PCI_D0);
}

// The hibernation phases and the run-time callbacks each reach the
// driver's callback of the same name once; thaw forgets the saved state.
KTEST(pci_driver, hibernation_and_runtime_phases_reach_driver_pm)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1), PCI_DEVICE_ID_END()};
	struct pci_driver drv = test_driver("ktpci_hib", ids);
	drv.driver.pm = &driver_pm_ops;
	StandIn dev;
	KT_ASSERT(dev.ready());
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	memset(pm_calls, 0, sizeof(pm_calls));
	memset(fixups, 0, sizeof(fixups));
	struct device *d = &dev->dev;
	const struct dev_pm_ops &ops = *pci_bus_type.pm;
	KT_ASSERT(&ops == &pci_dev_pm_ops);
	KT_EXPECT(!ops.complete && !ops.suspend_late && !ops.resume_early && !ops.freeze_late && !ops.thaw_early &&
		  !ops.poweroff_late && !ops.restore_early);

	KT_EXPECT_EQ(ops.freeze(d), 0);
	KT_EXPECT_EQ(ops.freeze_noirq(d), 0);
	KT_EXPECT(dev->state_saved);
	KT_EXPECT_EQ(dev->current_state, PCI_UNKNOWN);
	KT_EXPECT_EQ(ops.thaw_noirq(d), 0);
	KT_EXPECT_EQ(dev->current_state, PCI_D0);
	KT_EXPECT_EQ(ops.thaw(d), 0);
	KT_EXPECT(!dev->state_saved);
	KT_EXPECT_EQ(ops.poweroff(d), 0);
	KT_EXPECT_EQ(fixups[pci_fixup_suspend], 1);
	KT_EXPECT_EQ(ops.poweroff_noirq(d), 0);
	KT_EXPECT_EQ(fixups[pci_fixup_suspend_late], 1);
	// Not saved in this phase: the device is left as the image found it.
	KT_EXPECT(!dev->state_saved);
	KT_EXPECT_EQ(config_get(PCI_COMMAND, 2), 0u);
	KT_EXPECT_EQ(config_power_state(), PCI_D3hot);
	KT_EXPECT_EQ(ops.restore_noirq(d), 0);
	KT_EXPECT_EQ(config_power_state(), PCI_D0);
	KT_EXPECT_EQ(fixups[pci_fixup_resume_early], 1);
	KT_EXPECT_EQ(ops.restore(d), 0);
	KT_EXPECT_EQ(fixups[pci_fixup_resume], 1);
	constexpr PmSlot hibernation[] = {s_freeze,	    s_freeze_noirq,  s_thaw_noirq,    s_thaw,
					  s_poweroff,	    s_poweroff_noirq, s_restore_noirq, s_restore};
	for (PmSlot s : hibernation)
		KT_EXPECT_EQ(pm_calls[s], 1);

	// Run time: suspend saves and enters D3hot, resume brings it back.
	KT_EXPECT_EQ(ops.runtime_suspend(d), 0);
	KT_EXPECT_EQ(pm_calls[s_runtime_suspend], 1);
	KT_EXPECT_EQ(config_power_state(), PCI_D3hot);
	KT_EXPECT(!dev->no_d3cold);
	KT_EXPECT_EQ(ops.runtime_resume(d), 0);
	KT_EXPECT_EQ(pm_calls[s_runtime_resume], 1);
	KT_EXPECT_EQ(config_power_state(), PCI_D0);
	KT_EXPECT_EQ(ops.runtime_idle(d), 0);
	KT_EXPECT_EQ(pm_calls[s_runtime_idle], 1);
	dev->d3cold_allowed = false;
	KT_EXPECT_EQ(ops.runtime_suspend(d), 0);
	KT_EXPECT(dev->no_d3cold);
	KT_EXPECT_EQ(ops.runtime_resume(d), 0);
}

// Without dev_pm_ops the run-time callbacks are refused; for an unbound
// device every one of them succeeds and leaves it in D0.
KTEST(pci_driver, runtime_callbacks_need_a_bound_driver_with_pm)
{
	StandIn dev;
	KT_ASSERT(dev.ready());
	const struct dev_pm_ops &ops = pci_dev_pm_ops;
	struct device *d = &dev->dev;
	KT_EXPECT_EQ(ops.runtime_suspend(d), 0);
	KT_EXPECT_EQ(ops.runtime_resume(d), 0);
	KT_EXPECT_EQ(ops.runtime_idle(d), 0);
	KT_EXPECT_EQ(config_power_state(), PCI_D0);
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1), PCI_DEVICE_ID_END()};
	struct pci_driver drv = test_driver("ktpci_nopm", ids);
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	KT_ASSERT(dev->driver == &drv);
	KT_EXPECT_EQ(ops.runtime_suspend(d), -ENOSYS);
	KT_EXPECT_EQ(ops.runtime_resume(d), -ENOSYS);
	KT_EXPECT_EQ(ops.runtime_idle(d), -ENOSYS);
}

// A driver with legacy callbacks gets them with the event of each phase,
// even when it also has dev_pm_ops (which earns a warning), and the
// fix-up phases still run.
KTEST(pci_driver, legacy_callbacks_get_each_phase_with_its_event)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1), PCI_DEVICE_ID_END()};
	struct pci_driver drv = test_driver("ktpci_legacy", ids);
	drv.suspend = legacy_suspend;
	drv.suspend_late = legacy_suspend_late;
	drv.resume_early = legacy_resume_early;
	drv.resume = legacy_resume;
	drv.driver.pm = &driver_pm_ops;
	StandIn dev;
	KT_ASSERT(dev.ready());
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	legacy = {};
	memset(pm_calls, 0, sizeof(pm_calls));
	memset(fixups, 0, sizeof(fixups));
	struct device *d = &dev->dev;
	const struct dev_pm_ops &ops = pci_dev_pm_ops;

	KT_EXPECT_EQ(ops.suspend(d), 0);
	KT_EXPECT_EQ(ops.suspend_noirq(d), 0);
	KT_EXPECT(dev->state_saved);
	KT_EXPECT_EQ(ops.resume_noirq(d), 0);
	KT_EXPECT_EQ(ops.resume(d), 0);
	KT_EXPECT_EQ(ops.freeze(d), 0);
	KT_EXPECT_EQ(ops.freeze_noirq(d), 0);
	KT_EXPECT_EQ(ops.thaw_noirq(d), 0);
	KT_EXPECT_EQ(ops.thaw(d), 0);
	KT_EXPECT_EQ(ops.poweroff(d), 0);
	KT_EXPECT_EQ(ops.poweroff_noirq(d), 0);

	KT_ASSERT_EQ(legacy.nsuspend, 3);
	KT_EXPECT_EQ(legacy.suspend_events[0], PMEV_SUSPEND);
	KT_EXPECT_EQ(legacy.suspend_events[1], PMEV_FREEZE);
	KT_EXPECT_EQ(legacy.suspend_events[2], PMEV_HIBERNATE);
	KT_ASSERT_EQ(legacy.nlate, 3);
	KT_EXPECT_EQ(legacy.late_events[0], PMEV_SUSPEND);
	KT_EXPECT_EQ(legacy.late_events[1], PMEV_FREEZE);
	KT_EXPECT_EQ(legacy.late_events[2], PMEV_HIBERNATE);
	KT_EXPECT_EQ(legacy.resume_early, 2);
	KT_EXPECT_EQ(legacy.resume, 2);
	for (int n : pm_calls)
		KT_EXPECT_EQ(n, 0);
	KT_EXPECT_EQ(fixups[pci_fixup_suspend], 3);
	KT_EXPECT_EQ(fixups[pci_fixup_suspend_late], 3);
	KT_EXPECT_EQ(fixups[pci_fixup_resume_early], 1);
	KT_EXPECT_EQ(fixups[pci_fixup_resume], 2);
	KT_EXPECT(ktest_log_count("driver ktpci_legacy device fffe:7e59") >= 1);
}

namespace {

constinit int noirq_result;

// Puts the device into D3hot itself without saving its configuration.
int sleep_without_saving(struct device *dev)
{
	if (noirq_result)
		return noirq_result;
	pci_set_power_state(to_pci_dev(dev), PCI_D3hot);
	return 0;
}

} // namespace

// A driver that put its device to sleep without saving it is warned about
// once and left alone: no save, no EHCI rule, but the late fix-ups run; a
// failing callback ends the phase with its result.
KTEST(pci_driver, a_driver_that_slept_its_device_unsaved_is_left_alone)
{
	const struct pci_device_id ids[] = {PCI_DEVICE_DATA(STAND_IN_VENDOR, STAND_IN_DEVICE, 1), PCI_DEVICE_ID_END()};
	struct pci_driver drv = test_driver("ktpci_unsaved", ids);
	struct dev_pm_ops pm{};
	pm.suspend_noirq = sleep_without_saving;
	drv.driver.pm = &pm;
	StandIn dev;
	KT_ASSERT(dev.ready());
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	memset(fixups, 0, sizeof(fixups));
	struct device *d = &dev->dev;

	noirq_result = -EIO;
	KT_EXPECT_EQ(pci_dev_pm_ops.suspend_noirq(d), -EIO);
	KT_EXPECT_EQ(fixups[pci_fixup_suspend_late], 0);
	KT_EXPECT(!dev->state_saved);

	noirq_result = 0;
	KT_EXPECT_EQ(pci_dev_pm_ops.suspend_noirq(d), 0);
	KT_EXPECT(!dev->state_saved);
	KT_EXPECT_EQ(dev->current_state, PCI_D3hot);
	KT_EXPECT_EQ(config_get(PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
	KT_EXPECT_EQ(fixups[pci_fixup_suspend_late], 1);
	KT_EXPECT(ktest_log_count("PCI PM: State of device not saved by sleep_without_saving") >= 1);
	pci_set_power_state(dev.get(), PCI_D0);
}

// The same binding on a function QEMU provides (its PCI test device): a
// driver with no table binds through "new_id", is unbound and bound again
// through the device model, and a driver_override naming another driver
// keeps it away until the override is cleared.
KTEST(pci_driver, binds_and_unbinds_qemu_test_device)
{
	struct pci_dev *pdev = pci_get_device(0x1b36, 0x0005, nullptr);
	if (!pdev)
		KT_SKIP("no PCI test device (-device pci-testdev) on this machine");
	ScopeExit put_dev([&] { pci_dev_put(pdev); });
	if (pdev->dev.driver)
		KT_SKIP("the PCI test device is bound already");
	struct pci_driver drv = test_driver("ktpci_qemu", nullptr);
	seen = {};
	KT_ASSERT_EQ(pci_register_driver(&drv), 0);
	ScopeExit unregister([&] { pci_unregister_driver(&drv); });
	KT_EXPECT(pdev->driver == nullptr);
	KT_EXPECT_EQ(write_driver_file(&drv.driver, "new_id", "1b36"), -EINVAL);
	KT_ASSERT_EQ(write_driver_file(&drv.driver, "new_id", "1b36 0005"), whole("1b36 0005"));
	KT_ASSERT(pdev->driver == &drv);
	KT_EXPECT(seen.probed == pdev);

	device_release_driver(&pdev->dev);
	KT_EXPECT(pdev->driver == nullptr);
	KT_EXPECT_EQ(seen.removes, 1);

	pdev->driver_override = kstrdup("ktpci_other", GFP_KERNEL);
	KT_ASSERT(pdev->driver_override);
	ScopeExit clear_override([&] {
		kfree(pdev->driver_override);
		pdev->driver_override = nullptr;
	});
	KT_EXPECT_EQ(device_attach(&pdev->dev), 0);
	KT_EXPECT(pdev->driver == nullptr);
	kfree(pdev->driver_override);
	pdev->driver_override = nullptr;
	KT_EXPECT_EQ(device_attach(&pdev->dev), 1);
	KT_EXPECT(pdev->driver == &drv);
	KT_EXPECT_EQ(seen.probes, 2);
}
