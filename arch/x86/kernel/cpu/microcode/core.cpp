// The vendor-independent microcode loader: the driver chosen by the boot
// processor's vendor, per-processor signatures and patches, the
// "cpu/microcode" device, the sysfs files and the reload trigger, and the
// updates applied as processors come online and the system resumes.
//
// Lock order: the hotplug hold-off (get_online_cpus), then
// microcode_mutex. Every late load, reload and interface registration
// holds both; the driver's steps that touch the processor run on it
// through a cross-CPU call.
#define pr_fmt(fmt) "microcode: " fmt

#include <asm/microcode.h>
#include <asm/processor.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/miscdevice.h>
#include <varno/mmzone.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/perf_event.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>
#include <varno/sysfs.h>
#include <varno/percpu.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "microcode."

module_param(dis_ucode_ldr, bool, 0);

namespace {

constexpr const char *DRIVER_VERSION = "2.00";
constexpr int MICROCODE_MINOR = 184;

struct platform_device *microcode_pdev;

} // namespace

struct ucode_cpu_info ucode_cpu_info[NR_CPUS];
EXPORT_SYMBOL(ucode_cpu_info);
struct microcode_ops *microcode_ops;
// Serialises all late loading: device writes, reloads, interface adds.
DEFINE_MUTEX(microcode_mutex);

namespace {

struct cpu_info_ctx {
	struct cpu_signature *cpu_sig;
	int err;
};

void collect_cpu_info_local(void *arg)
{
	auto *ctx = static_cast<cpu_info_ctx *>(arg);
	ctx->err = microcode_ops->collect_cpu_info(smp_processor_id(), ctx->cpu_sig);
}

int collect_cpu_info_on_target(int cpu, struct cpu_signature *cpu_sig)
{
	cpu_info_ctx ctx = {cpu_sig, 0};
	const int ret = smp_call_function_single(cpu, collect_cpu_info_local, &ctx, 1);
	return ret ? ret : ctx.err;
}

int collect_cpu_info(int cpu)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	memset(uci, 0, sizeof(*uci));
	const int ret = collect_cpu_info_on_target(cpu, &uci->cpu_sig);
	if (!ret)
		uci->valid = 1;
	return ret;
}

struct apply_microcode_ctx {
	int err;
};

void apply_microcode_local(void *arg)
{
	static_cast<apply_microcode_ctx *>(arg)->err = microcode_ops->apply_microcode(smp_processor_id());
}

int apply_microcode_on_target(int cpu)
{
	apply_microcode_ctx ctx = {0};
	const int ret = smp_call_function_single(cpu, apply_microcode_local, &ctx, 1);
	return ret ? ret : ctx.err;
}

// Called with the hotplug hold-off and microcode_mutex held.
int do_microcode_update(const void __user *buf, size_t size)
{
	int cpu;
	for_each_online_cpu(cpu) {
		if (!ucode_cpu_info[cpu].valid)
			continue;
		const enum ucode_state ustate = microcode_ops->request_microcode_user(cpu, buf, size);
		if (ustate == UCODE_ERROR)
			return -EINVAL;
		if (ustate == UCODE_OK)
			apply_microcode_on_target(cpu);
	}
	return 0;
}

int microcode_open(struct inode *inode, struct file *file)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	return nonseekable_open(inode, file);
}

ssize_t microcode_write(struct file *, const char __user *buf, size_t len, loff_t *)
{
	if ((len >> PAGE_SHIFT) > totalram_pages) {
		pr_err("too much data (max %ld pages)\n", static_cast<long>(totalram_pages));
		return -EINVAL;
	}
	OnlineCpusGuard online;
	MutexGuard guard(microcode_mutex);
	if (do_microcode_update(buf, len))
		return -EINVAL;
	perf_check_microcode();
	return static_cast<ssize_t>(len);
}

constinit const struct file_operations microcode_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.write = microcode_write,
	.open = microcode_open,
};

struct miscdevice microcode_dev = {
	.minor = MICROCODE_MINOR,
	.name = "microcode",
	.fops = &microcode_fops,
	.nodename = "cpu/microcode",
};

int reload_for_cpu(int cpu)
{
	if (!ucode_cpu_info[cpu].valid)
		return 0;
	const enum ucode_state ustate = microcode_ops->request_microcode_fw(cpu, &microcode_pdev->dev, true);
	if (ustate == UCODE_ERROR)
		return -EINVAL;
	if (ustate == UCODE_OK)
		apply_microcode_on_target(cpu);
	return 0;
}

ssize_t reload_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	unsigned long val;
	if (int ret = kstrtoul(buf, 0, &val))
		return ret;
	if (val != 1)
		return static_cast<ssize_t>(size);

	int first_error = 0;
	OnlineCpusGuard online;
	MutexGuard guard(microcode_mutex);
	int cpu;
	for_each_online_cpu(cpu) {
		// A failing processor does not keep the others from reloading.
		if (const int err = reload_for_cpu(cpu)) {
			pr_warn("Error reloading microcode on CPU %d\n", cpu);
			if (!first_error)
				first_error = err;
		}
	}
	if (first_error)
		return first_error;
	perf_check_microcode();
	return static_cast<ssize_t>(size);
}

ssize_t version_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.rev);
}

ssize_t pf_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.pf);
}

struct device_attribute dev_attr_reload = {{"reload", 0200}, nullptr, reload_store};
struct device_attribute dev_attr_version = {{"version", 0400}, version_show, nullptr};
struct device_attribute dev_attr_processor_flags = {{"processor_flags", 0400}, pf_show, nullptr};

struct attribute *mc_default_attrs[] = {&dev_attr_version.attr, &dev_attr_processor_flags.attr, nullptr};
const struct attribute_group mc_attr_group = {.name = "microcode", .attrs = mc_default_attrs};

struct attribute *cpu_root_microcode_attrs[] = {&dev_attr_reload.attr, nullptr};
const struct attribute_group cpu_root_microcode_group = {.name = "microcode", .attrs = cpu_root_microcode_attrs};

void microcode_fini_cpu(int cpu) { microcode_ops->microcode_fini_cpu(cpu); }

enum ucode_state microcode_resume_cpu(int cpu)
{
	pr_debug("CPU%d updated upon resume\n", cpu);
	if (apply_microcode_on_target(cpu))
		return UCODE_ERROR;
	return UCODE_OK;
}

enum ucode_state microcode_init_cpu(int cpu, bool refresh_fw)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	if (uci->valid)
		return UCODE_OK;
	if (collect_cpu_info(cpu))
		return UCODE_ERROR;
	// Firmware files can be read only once the system runs.
	if (system_state != SYSTEM_RUNNING)
		return UCODE_NFOUND;
	const enum ucode_state ustate = microcode_ops->request_microcode_fw(cpu, &microcode_pdev->dev, refresh_fw);
	if (ustate == UCODE_OK) {
		pr_debug("CPU%d updated upon init\n", cpu);
		apply_microcode_on_target(cpu);
	}
	return ustate;
}

// A processor that was seen before keeps its patch: it gets that one
// again without a new firmware request.
enum ucode_state microcode_update_cpu(int cpu)
{
	if (ucode_cpu_info[cpu].valid)
		return microcode_resume_cpu(cpu);
	return microcode_init_cpu(cpu, false);
}

int mc_device_add(struct device *dev, struct subsys_interface *)
{
	const int cpu = static_cast<int>(dev->id);
	if (!cpu_online(cpu))
		return 0;
	pr_debug("CPU%d added\n", cpu);
	if (int err = sysfs_create_group(&dev->kobj, &mc_attr_group))
		return err;
	// The group stays when the driver fails: the interface does not
	// undo a failed add, and the remove and the CPU-down notifier remove
	// the group of every online processor.
	if (microcode_init_cpu(cpu, true) == UCODE_ERROR)
		return -EINVAL;
	return 0;
}

void mc_device_remove(struct device *dev, struct subsys_interface *)
{
	const int cpu = static_cast<int>(dev->id);
	if (!cpu_online(cpu))
		return;
	pr_debug("CPU%d removed\n", cpu);
	microcode_fini_cpu(cpu);
	sysfs_remove_group(&dev->kobj, &mc_attr_group);
}


} // namespace

struct subsys_interface mc_cpu_interface = {
	.name = "microcode",
	.subsys = &cpu_subsys,
	.add_dev = mc_device_add,
	.remove_dev = mc_device_remove,
};

namespace {

// Runs on the boot processor with interrupts off.
void mc_bp_resume()
{
	const int cpu = smp_processor_id();
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	if (uci->valid && uci->mc)
		microcode_ops->apply_microcode(cpu);
}

struct syscore_ops mc_syscore_ops = {
	.resume = mc_bp_resume,
};

int mc_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	struct device *dev = get_cpu_device(static_cast<unsigned int>(cpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
		microcode_update_cpu(cpu);
		[[fallthrough]];
	case CPU_EV_DOWN_FAILED:
		if (dev && sysfs_create_group(&dev->kobj, &mc_attr_group))
			pr_err("Failed to create group for CPU%d\n", cpu);
		break;
	case CPU_EV_DOWN_PREPARE:
		// The patch stays with the processor for when it comes back.
		if (dev)
			sysfs_remove_group(&dev->kobj, &mc_attr_group);
		pr_debug("CPU%d removed\n", cpu);
		break;
	}
	if (action == (CPU_EV_UP_CANCELED | CPU_EV_FROZEN))
		microcode_fini_cpu(cpu);
	return NOTIFY_OK;
}

struct notifier_block mc_cpu_notifier = {
	.notifier_call = mc_cpu_callback,
};

struct microcode_ops *choose_driver()
{
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_INTEL:
		return init_intel_microcode();
	case X86_VENDOR_AMD:
		return init_amd_microcode();
	default:
		pr_err("no support for this CPU vendor\n");
		return nullptr;
	}
}

void forget_driver()
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		exit_amd_microcode();
	microcode_ops = nullptr;
}

} // namespace

extern "C" int __ref microcode_init(void)
{
	if (dis_ucode_ldr)
		return 0;
	microcode_ops = choose_driver();
	if (!microcode_ops)
		return -ENODEV;
	bool committed = false;
	UndoUnless undo_driver(committed, [] { forget_driver(); });

	microcode_pdev = platform_device_register_simple("microcode", -1, nullptr, 0);
	if (IS_ERR(microcode_pdev))
		return static_cast<int>(PTR_ERR(microcode_pdev));
	UndoUnless undo_pdev(committed, [] { platform_device_unregister(microcode_pdev); });

	{
		OnlineCpusGuard online;
		MutexGuard guard(microcode_mutex);
		if (int err = subsys_interface_register(&mc_cpu_interface))
			return err;
		perf_check_microcode();
	}
	UndoUnless undo_interface(committed, [] {
		OnlineCpusGuard online;
		MutexGuard guard(microcode_mutex);
		subsys_interface_unregister(&mc_cpu_interface);
	});

	if (int err = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group)) {
		pr_err("Error creating microcode group!\n");
		return err;
	}
	UndoUnless undo_group(committed,
			      [] { sysfs_remove_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group); });

	if (int err = misc_register(&microcode_dev)) {
		pr_err("can't misc_register on minor=%d\n", MICROCODE_MINOR);
		return err;
	}

	register_syscore_ops(&mc_syscore_ops);
	register_cpu_notifier(&mc_cpu_notifier);
	committed = true;
	pr_info("Microcode Update Driver: v%s, loading from firmware files, the initial RAM disk and "
		"the cpu/microcode device\n",
		DRIVER_VERSION);
	return 0;
}
module_init(microcode_init);

extern "C" void microcode_exit(void)
{
	if (!microcode_ops)
		return;
	unregister_cpu_notifier(&mc_cpu_notifier);
	unregister_syscore_ops(&mc_syscore_ops);
	misc_deregister(&microcode_dev);
	sysfs_remove_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
	{
		OnlineCpusGuard online;
		MutexGuard guard(microcode_mutex);
		subsys_interface_unregister(&mc_cpu_interface);
		// The remove skips offline processors, which keep their patch
		// for when they come back: theirs go here.
		int cpu;
		for_each_possible_cpu(cpu)
			microcode_fini_cpu(cpu);
		if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
			exit_intel_microcode();
	}
	platform_device_unregister(microcode_pdev);
	microcode_pdev = nullptr;
	forget_driver();
	pr_info("Microcode Update Driver: v%s removed.\n", DRIVER_VERSION);
}
module_exit(microcode_exit);
