// The Intel P-state driver: a setpolicy frequency driver that runs its own
// controller on every processor. A per-processor deferrable timer reads the
// actual and maximum performance counters, works out how busy the
// processor was at its current P-state, and a PID controller moves the
// P-state towards a busy set point. User limits come from the policy and
// from the files of the "intel_pstate" directory.
//
// Each processor's timer runs on that processor and is the only writer of
// its controller state, except at initialisation and stop (which waits for
// the timer). The global limits and parameters are plain integers written
// by the files and policy changes without a lock and read by the samples.
#include "freq_table_rules.h"
#include "intel_pstate_rules.h"

#include <acpi/acpixf.h>
#include <acpi/processor.h>
#include <asm/cpu_device_id.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <trace/events/power.h>
#include <varno/acpi.h>
#include <varno/cpu.h>
#include <varno/cpufreq.h>
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>

namespace rules = intel_pstate_rules;
using rules::_pid;
using rules::perf_limits;
using rules::pstate_adjust_policy;
using rules::vid_data;

namespace {

// Registers.
constexpr u32 msr_platform_info = 0xCE;
constexpr u32 msr_turbo_ratio_limit = 0x1AD;
constexpr u32 msr_atom_core_ratios = 0x66A;
constexpr u32 msr_atom_core_vids = 0x66B;
constexpr u32 msr_atom_turbo_ratios = 0x66C;
constexpr u32 msr_atom_turbo_vids = 0x66D;
constexpr u32 msr_bus_freq = 0xCD;
constexpr u32 msr_aperf = 0xE8;
constexpr u32 msr_mperf = 0xE7;
constexpr u32 msr_perf_ctl = 0x199;
static_assert(MSR_IA32_MISC_ENABLE == 0x1A0);

struct sample {
	s32 core_pct_busy; // fixed-point percent
	u64 aperf;
	u64 mperf;
	u32 freq; // kHz
	ktime_t time;
};

struct pstate_data {
	int current_pstate;
	int min_pstate;
	int max_pstate; // highest non-turbo ratio
	int scaling;    // kHz per ratio step
	int turbo_pstate;
};

struct cpudata {
	int cpu;
	struct timer_list timer;
	struct pstate_data pstate;
	struct vid_data vid;
	struct _pid pid;
	ktime_t last_sample_time;
	u64 prev_aperf; // shifted right by 8
	u64 prev_mperf;
	struct sample sample;
};

struct pstate_funcs {
	int (*get_max)();
	int (*get_min)();
	int (*get_turbo)();
	int (*get_scaling)();
	void (*set)(struct cpudata *cpu, int pstate);
	void (*get_vid)(struct cpudata *cpu);
};

struct cpu_defaults {
	struct pstate_adjust_policy pid_policy;
	struct pstate_funcs funcs;
};

// Indexed by processor number; an entry lives from the processor's first
// initialisation on.
struct cpudata **all_cpu_data;

constinit struct pstate_adjust_policy pid_params = {};
constinit struct pstate_funcs pstate_funcs = {};
constinit perf_limits limits = rules::initial_limits;

bool load_disabled; // "intel_pstate=disable"

u64 read_msr(u32 msr)
{
	u64 value;
	rdmsrl(msr, value);
	return value;
}

// ---------------------------------------------------------------------
// Core processors.

int core_get_min_pstate() { return rules::core_min_pstate(read_msr(msr_platform_info)); }
int core_get_max_pstate() { return rules::core_max_pstate(read_msr(msr_platform_info)); }
int core_get_turbo_pstate()
{
	return rules::core_turbo_pstate(read_msr(msr_turbo_ratio_limit), core_get_max_pstate());
}
int core_get_scaling() { return rules::core_scaling; }

void core_set_pstate(struct cpudata *cpudata, int pstate)
{
	wrmsrl_on_cpu(static_cast<unsigned int>(cpudata->cpu), msr_perf_ctl,
		      rules::pstate_request(pstate, limits.no_turbo, limits.turbo_disabled));
}

// ---------------------------------------------------------------------
// Atom processors.

int byt_get_min_pstate() { return rules::byt_min_pstate(read_msr(msr_atom_core_ratios)); }
int byt_get_max_pstate() { return rules::byt_max_pstate(read_msr(msr_atom_core_ratios)); }
int byt_get_turbo_pstate() { return rules::byt_turbo_pstate(read_msr(msr_atom_turbo_ratios)); }
int byt_get_scaling() { return rules::byt_scaling(read_msr(msr_bus_freq)); }

void byt_get_vid(struct cpudata *cpudata)
{
	cpudata->vid = rules::byt_vid(read_msr(msr_atom_core_vids), read_msr(msr_atom_turbo_vids),
				      cpudata->pstate.min_pstate, cpudata->pstate.max_pstate);
}

void byt_set_pstate(struct cpudata *cpudata, int pstate)
{
	wrmsrl(msr_perf_ctl, rules::byt_pstate_request(cpudata->vid, pstate, cpudata->pstate.min_pstate,
						       cpudata->pstate.max_pstate, limits.no_turbo,
						       limits.turbo_disabled));
}

constexpr struct cpu_defaults core_params = {
	.pid_policy = {.sample_rate_ms = 10, .deadband = 0, .setpoint = 97, .p_gain_pct = 20, .d_gain_pct = 0,
		       .i_gain_pct = 0},
	.funcs = {.get_max = core_get_max_pstate,
		  .get_min = core_get_min_pstate,
		  .get_turbo = core_get_turbo_pstate,
		  .get_scaling = core_get_scaling,
		  .set = core_set_pstate,
		  .get_vid = nullptr},
};

constexpr struct cpu_defaults byt_params = {
	.pid_policy = {.sample_rate_ms = 10, .deadband = 0, .setpoint = 97, .p_gain_pct = 14, .d_gain_pct = 0,
		       .i_gain_pct = 4},
	.funcs = {.get_max = byt_get_max_pstate,
		  .get_min = byt_get_min_pstate,
		  .get_turbo = byt_get_turbo_pstate,
		  .get_scaling = byt_get_scaling,
		  .set = byt_set_pstate,
		  .get_vid = byt_get_vid},
};

constexpr struct x86_cpu_id supported_model(u16 model, const struct cpu_defaults &defaults)
{
	return {X86_VENDOR_INTEL, 6, model, X86_FEATURE_APERFMPERF, reinterpret_cast<unsigned long>(&defaults)};
}

const struct x86_cpu_id intel_pstate_cpu_ids[] = {
	supported_model(0x2a, core_params), supported_model(0x2d, core_params), supported_model(0x37, byt_params), supported_model(0x3a, core_params),
	supported_model(0x3c, core_params), supported_model(0x3d, core_params), supported_model(0x3e, core_params), supported_model(0x3f, core_params),
	supported_model(0x45, core_params), supported_model(0x46, core_params), supported_model(0x4c, byt_params), supported_model(0x4f, core_params),
	supported_model(0x56, core_params), {0, 0, 0, 0, 0},
};

// ---------------------------------------------------------------------
// The controller.

void intel_pstate_busy_pid_reset(struct cpudata *cpu) { rules::busy_pid_reset(cpu->pid, pid_params); }

void reset_every_controller()
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (all_cpu_data[cpu])
			intel_pstate_busy_pid_reset(all_cpu_data[cpu]);
	}
}

// Turbo is judged by the firmware's switch on the running processor and by
// processor 0's ratios; until processor 0 has data, by the ratios of the
// processor asking, and with no ratios known at all it counts as
// unavailable.
void update_turbo_state(const struct cpudata *asking)
{
	const struct cpudata *reference = all_cpu_data[0] ? all_cpu_data[0] : asking;
	const int turbo = reference ? reference->pstate.turbo_pstate : 0;
	const int max = reference ? reference->pstate.max_pstate : 0;
	limits.turbo_disabled = rules::turbo_unavailable(read_msr(MSR_IA32_MISC_ENABLE), turbo, max);
}

// The lowest and highest P-states the limits allow this processor now.
rules::pstate_range intel_pstate_get_min_max(const struct cpudata *cpu)
{
	return rules::allowed_pstates(limits, cpu->pstate.min_pstate, cpu->pstate.max_pstate,
				      cpu->pstate.turbo_pstate);
}

void intel_pstate_set_pstate(struct cpudata *cpu, s64 pstate)
{
	update_turbo_state(cpu);
	const int p = rules::clamp_pstate(pstate, intel_pstate_get_min_max(cpu));
	if (p == cpu->pstate.current_pstate)
		return;
	trace_cpu_frequency(static_cast<unsigned int>(p * cpu->pstate.scaling), static_cast<unsigned int>(cpu->cpu));
	cpu->pstate.current_pstate = p;
	pstate_funcs.set(cpu, p);
}

void read_cpu_pstates(struct cpudata *cpu)
{
	cpu->pstate.min_pstate = pstate_funcs.get_min();
	cpu->pstate.max_pstate = pstate_funcs.get_max();
	cpu->pstate.turbo_pstate = pstate_funcs.get_turbo();
	cpu->pstate.scaling = pstate_funcs.get_scaling();
	if (pstate_funcs.get_vid)
		pstate_funcs.get_vid(cpu);
	intel_pstate_set_pstate(cpu, cpu->pstate.min_pstate);
}

void intel_pstate_calc_busy(struct cpudata *cpu)
{
	const rules::busy_figures busy =
		rules::calc_busy(cpu->sample.aperf, cpu->sample.mperf, cpu->pstate.max_pstate, cpu->pstate.scaling);
	cpu->sample.core_pct_busy = busy.core_pct_busy;
	cpu->sample.freq = busy.freq;
}

void intel_pstate_sample(struct cpudata *cpu)
{
	const u64 aperf = read_msr(msr_aperf) >> 8;
	const u64 mperf = read_msr(msr_mperf) >> 8;
	cpu->last_sample_time = cpu->sample.time;
	cpu->sample.time = ktime_get();
	cpu->sample.aperf = aperf - cpu->prev_aperf;
	cpu->sample.mperf = mperf - cpu->prev_mperf;
	cpu->prev_aperf = aperf;
	cpu->prev_mperf = mperf;
	intel_pstate_calc_busy(cpu);
}

s32 intel_pstate_get_scaled_busy(const struct cpudata *cpu)
{
	const u32 duration_us = static_cast<u32>(ktime_to_us(ktime_sub(cpu->sample.time, cpu->last_sample_time)));
	return rules::scaled_busy(cpu->sample.core_pct_busy, cpu->pstate.max_pstate, cpu->pstate.current_pstate,
				  duration_us, pid_params.sample_rate_ms);
}

void intel_pstate_adjust_busy_pstate(struct cpudata *cpu)
{
	const int ctl = rules::pid_calc(cpu->pid, intel_pstate_get_scaled_busy(cpu));
	intel_pstate_set_pstate(cpu, static_cast<s64>(cpu->pstate.current_pstate) - ctl);
}

void intel_pstate_set_sample_time(struct cpudata *cpu)
{
	const unsigned long delay = msecs_to_jiffies(static_cast<unsigned int>(pid_params.sample_rate_ms));
	mod_timer_pinned(&cpu->timer, jiffies + delay);
}

void intel_pstate_timer_func(unsigned long data)
{
	struct cpudata *cpu = reinterpret_cast<struct cpudata *>(data);
	intel_pstate_sample(cpu);
	intel_pstate_adjust_busy_pstate(cpu);
	const struct sample &s = cpu->sample;
	trace_pstate_sample(static_cast<u32>(rules::fp_to_int(s.core_pct_busy)),
			    static_cast<u32>(rules::fp_to_int(intel_pstate_get_scaled_busy(cpu))),
			    static_cast<u32>(cpu->pstate.current_pstate), s.mperf, s.aperf, s.freq);
	intel_pstate_set_sample_time(cpu);
}

// ---------------------------------------------------------------------
// Frequency-core operations.

int start_cpu_controller(unsigned int cpunum)
{
	if (!all_cpu_data[cpunum]) {
		all_cpu_data[cpunum] = static_cast<struct cpudata *>(kzalloc(sizeof(struct cpudata), GFP_KERNEL));
		if (!all_cpu_data[cpunum])
			return -ENOMEM;
	} else {
		// Data kept from an earlier start: its timer may still run when
		// that start's policy failed after this step, and a pending timer
		// must not be set up anew.
		del_timer_sync(&all_cpu_data[cpunum]->timer);
	}
	struct cpudata *cpu = all_cpu_data[cpunum];
	cpu->cpu = static_cast<int>(cpunum);
	read_cpu_pstates(cpu);

	setup_deferrable_timer(&cpu->timer, intel_pstate_timer_func, reinterpret_cast<unsigned long>(cpu));
	cpu->timer.expires = jiffies + HZ / 100;
	intel_pstate_busy_pid_reset(cpu);
	intel_pstate_sample(cpu);
	add_timer_on(&cpu->timer, static_cast<int>(cpunum));
	pr_info("Intel pstate controlling: cpu %d\n", cpunum);
	return 0;
}

int intel_pstate_cpu_init(struct cpufreq_policy *policy)
{
	const int rc = start_cpu_controller(policy->cpu);
	if (rc)
		return rc;
	const struct cpudata *cpu = all_cpu_data[policy->cpu];
	policy->policy = rules::initial_policy_kind(limits);
	policy->min = static_cast<unsigned int>(cpu->pstate.min_pstate * cpu->pstate.scaling);
	policy->max = static_cast<unsigned int>(cpu->pstate.turbo_pstate * cpu->pstate.scaling);
	policy->cpuinfo.min_freq = policy->min;
	policy->cpuinfo.max_freq = policy->max;
	policy->cpuinfo.transition_latency = 0xFFFFFFFFu; // unknown
	cpumask_clear(&policy->cpus);
	cpumask_set_cpu(static_cast<int>(policy->cpu), &policy->cpus);
	return 0;
}

int intel_pstate_verify_policy(struct cpufreq_policy *policy)
{
	// The hardware limits, applied as the frequency tables apply them.
	freq_table_rules::clamp_to_hardware(policy->cpuinfo.min_freq, policy->cpuinfo.max_freq, policy->min,
					    policy->max);
	if (policy->policy != SETPOLICY_POWERSAVE && policy->policy != SETPOLICY_PERFORMANCE)
		return -EINVAL;
	return 0;
}

int intel_pstate_set_policy(struct cpufreq_policy *policy)
{
	if (!policy->cpuinfo.max_freq)
		return -ENODEV;
	rules::apply_policy(limits, policy->policy, policy->min, policy->max, policy->cpuinfo.max_freq);
	return 0;
}

unsigned int intel_pstate_get(unsigned int cpu_num)
{
	if (cpu_num >= static_cast<unsigned int>(nr_cpu_ids) || !all_cpu_data[cpu_num])
		return 0;
	return all_cpu_data[cpu_num]->sample.freq;
}

void intel_pstate_stop_cpu(struct cpufreq_policy *policy)
{
	struct cpudata *cpu = all_cpu_data[policy->cpu];
	pr_info("intel_pstate CPU %d exiting\n", policy->cpu);
	del_timer_sync(&cpu->timer);
	intel_pstate_set_pstate(cpu, cpu->pstate.min_pstate);
}

constinit struct cpufreq_driver intel_pstate_driver = {
	.name = "intel_pstate",
	.flags = DRV_CONST_LOOPS,
	.init = intel_pstate_cpu_init,
	.verify = intel_pstate_verify_policy,
	.setpolicy = intel_pstate_set_policy,
	.target = nullptr,
	.target_index = nullptr,
	.get_intermediate = nullptr,
	.target_intermediate = nullptr,
	.get = intel_pstate_get,
	.bios_limit = nullptr,
	.exit = nullptr,
	.stop_cpu = intel_pstate_stop_cpu,
	.suspend = nullptr,
	.resume = nullptr,
	.attr = nullptr,
	.boost_supported = false,
	.boost_enabled = false,
	.set_boost = nullptr,
};

// ---------------------------------------------------------------------
// Debug files: the controller's parameters, each a plain integer; a write
// resets every controller so the new gains start from a clean state.

int debug_param_get(void *data, u64 *val)
{
	*val = static_cast<u64>(static_cast<s64>(*static_cast<int *>(data)));
	return 0;
}

int debug_param_set(void *data, u64 val)
{
	*static_cast<int *>(data) = static_cast<int>(val);
	reset_every_controller();
	return 0;
}

int debug_param_open(struct inode *inode, struct file *file)
{
	return simple_attr_open(inode, file, debug_param_get, debug_param_set, "%llu\n");
}

constinit const struct file_operations debug_param_fops = {
	.llseek = generic_file_llseek,
	.read = simple_attr_read,
	.write = simple_attr_write,
	.open = debug_param_open,
	.release = simple_attr_release,
};

struct debug_param_file {
	const char *name;
	int *value;
};

void create_debug_files()
{
	struct dentry *dir = debugfs_create_dir("pstate_snb", nullptr);
	if (IS_ERR_OR_NULL(dir))
		return;
	const struct debug_param_file files[] = {
		{"sample_rate_ms", &pid_params.sample_rate_ms}, {"d_gain_pct", &pid_params.d_gain_pct},
		{"i_gain_pct", &pid_params.i_gain_pct},	       {"deadband", &pid_params.deadband},
		{"setpoint", &pid_params.setpoint},	       {"p_gain_pct", &pid_params.p_gain_pct},
	};
	for (const struct debug_param_file &f : files)
		debugfs_create_file(f.name, 0660, dir, f.value, &debug_param_fops);
}

// ---------------------------------------------------------------------
// The "intel_pstate" directory.

bool parse_u32(const char *buf, unsigned int &out) { return sscanf(buf, "%u", &out) == 1; }

ssize_t show_no_turbo(struct kobject *, struct kobj_attribute *, char *buf)
{
	update_turbo_state(nullptr);
	return sprintf(buf, "%u\n", limits.turbo_disabled ? 1u : static_cast<unsigned int>(limits.no_turbo));
}

ssize_t store_no_turbo(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input))
		return -EINVAL;
	update_turbo_state(nullptr);
	if (limits.turbo_disabled) {
		pr_warn("Turbo disabled by BIOS or unavailable on processor\n");
		return -EPERM;
	}
	limits.no_turbo = static_cast<int>(rules::clamp<unsigned int>(input, 0, 1));
	return static_cast<ssize_t>(count);
}

ssize_t show_max_perf_pct(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", static_cast<unsigned int>(limits.max_perf_pct));
}

ssize_t store_max_perf_pct(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input))
		return -EINVAL;
	rules::store_max_perf_pct(limits, input);
	return static_cast<ssize_t>(count);
}

ssize_t show_min_perf_pct(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", static_cast<unsigned int>(limits.min_perf_pct));
}

ssize_t store_min_perf_pct(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input))
		return -EINVAL;
	rules::store_min_perf_pct(limits, input);
	return static_cast<ssize_t>(count);
}

constinit struct kobj_attribute no_turbo = {{"no_turbo", 0644}, show_no_turbo, store_no_turbo};
constinit struct kobj_attribute max_perf_pct = {{"max_perf_pct", 0644}, show_max_perf_pct, store_max_perf_pct};
constinit struct kobj_attribute min_perf_pct = {{"min_perf_pct", 0644}, show_min_perf_pct, store_min_perf_pct};

constinit struct attribute *limit_files[] = {&no_turbo.attr, &max_perf_pct.attr, &min_perf_pct.attr,
							 nullptr};
constinit struct attribute_group limit_file_group = {.name = nullptr, .is_visible = nullptr,
							    .attrs = limit_files, .bin_attrs = nullptr};

struct kobject *limits_directory;

// Without the directory the driver still runs; only the user's extra
// limits are missing, which the log says.
void create_limit_files()
{
	limits_directory = kobject_create_and_add("intel_pstate", &cpu_subsys.dev_root->kobj);
	if (!limits_directory) {
		pr_warn("intel_pstate: cannot create the sysfs directory\n");
		return;
	}
	if (sysfs_create_group(limits_directory, &limit_file_group))
		pr_warn("intel_pstate: cannot create the sysfs files\n");
}

// ---------------------------------------------------------------------
// Start.

int intel_pstate_msrs_not_valid()
{
	const u64 aperf = read_msr(msr_aperf);
	const u64 mperf = read_msr(msr_mperf);
	if (!pstate_funcs.get_max() || !pstate_funcs.get_min() || !pstate_funcs.get_turbo())
		return -ENODEV;
	if (aperf == read_msr(msr_aperf) || mperf == read_msr(msr_mperf))
		return -ENODEV;
	return 0;
}

// Platforms whose firmware manages performance itself: on the servers
// listed, a processor object without "_PSS" means the firmware keeps the
// control.
struct firmware_managed_platform {
	char oem_id[ACPI_OEM_ID_SIZE + 1];
	char oem_table_id[ACPI_OEM_TABLE_ID_SIZE + 1];
};

constexpr struct firmware_managed_platform vendor_info[] = {
	{"HP    ", "ProLiant"},
};

bool no_processor_has_pss()
{
	unsigned int i;
	for_each_possible_cpu(i) {
		struct acpi_processor *pr = per_cpu(processors, i);
		if (!pr)
			continue;
		union acpi_object result;
		struct acpi_buffer buffer = {sizeof(result), &result};
		if (ACPI_SUCCESS(acpi_evaluate_object(pr->handle, "_PSS", nullptr, &buffer)) &&
		    result.type == ACPI_TYPE_PACKAGE)
			return false;
	}
	return true;
}

bool intel_pstate_platform_pwr_mgmt_exists()
{
	if (acpi_disabled)
		return false;
	struct acpi_table_header *hdr = nullptr;
	acpi_size size = 0;
	if (ACPI_FAILURE(acpi_get_table_with_size("FACP", 1, &hdr, &size)) || !hdr)
		return false;
	bool listed = false;
	for (const struct firmware_managed_platform &v : vendor_info) {
		if (!strncmp(hdr->oem_id, v.oem_id, ACPI_OEM_ID_SIZE) &&
		    !strncmp(hdr->oem_table_id, v.oem_table_id, ACPI_OEM_TABLE_ID_SIZE))
			listed = true;
	}
	early_acpi_os_unmap_memory(hdr, size);
	return listed && no_processor_has_pss();
}

void stop_and_free_cpu_data()
{
	unsigned int cpu;
	{
		OnlineCpusGuard hotplug;
		for_each_online_cpu(cpu) {
			if (all_cpu_data[cpu]) {
				del_timer_sync(&all_cpu_data[cpu]->timer);
				kfree(all_cpu_data[cpu]);
				all_cpu_data[cpu] = nullptr;
			}
		}
	}
	kfree(all_cpu_data);
	all_cpu_data = nullptr;
}

int parse_boot_option(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "disable"))
		load_disabled = true;
	return 0;
}

} // namespace

early_param("intel_pstate", parse_boot_option);

extern "C" int intel_pstate_init(void)
{
	if (load_disabled)
		return -ENODEV;
	const struct x86_cpu_id *id = x86_match_cpu(intel_pstate_cpu_ids);
	if (!id)
		return -ENODEV;
	if (intel_pstate_platform_pwr_mgmt_exists())
		return -ENODEV;

	const struct cpu_defaults *cpu_info = reinterpret_cast<const struct cpu_defaults *>(id->driver_data);
	pid_params = cpu_info->pid_policy;
	pstate_funcs = cpu_info->funcs;
	if (intel_pstate_msrs_not_valid())
		return -ENODEV;

	pr_info("Intel P-state driver initializing.\n");
	all_cpu_data = static_cast<struct cpudata **>(kcalloc(static_cast<size_t>(nr_cpu_ids), sizeof(void *), GFP_KERNEL));
	if (!all_cpu_data)
		return -ENOMEM;

	if (cpufreq_register_driver(&intel_pstate_driver)) {
		stop_and_free_cpu_data();
		return -ENODEV;
	}
	create_debug_files();
	create_limit_files();
	return 0;
}
device_initcall(intel_pstate_init);
