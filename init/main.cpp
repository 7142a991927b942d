// The start-up sequence: from the entry code's hand-over to the first
// user program. start_kernel runs on the boot processor with interrupts off
// as the boot task; rest_init makes processes 1 and 2 and turns the boot
// task into the idle task; process 1 runs the initcall levels and starts
// the first program.

// The initcall blacklist's debug messages are part of the boot log (at
// debug level, so shown only with "debug").
#define DEBUG

#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/stackprotector.h>
#include <varno/binfmts.h>
#include <varno/boot_flag.h>
#include <varno/boot_phases.h>
#include <varno/completion.h>
#include <varno/console.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/initrd.h>
#include <varno/kernel.h>
#include <varno/kmod.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/moduleparam.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/start_kernel.h>
#include <varno/string.h>

#include <uapi/varno/sched.h>

#include "start_kernel.h"



extern "C" {
char boot_command_line[COMMAND_LINE_SIZE] __initdata;
// Kept for the life of the system.
char *saved_command_line;
bool early_boot_irqs_disabled;
enum system_states system_state = SYSTEM_BOOTING;
int reset_devices;
// The target of the ctrl-alt-del signal: process 1.
struct pid *cad_pid;
// Set by the platform's time set-up when part of it must wait until
// interrupts are on.
void (*late_time_init)(void) __initdata;
}

// Scratch copy re-made before each initcall level's parameter pass.
static char *initcall_command_line __initdata;
// The architecture's command line, parsed by the main pass. Its memory
// stays: values of parameters and options (console options among them)
// point into it.
static char *static_command_line __initdata;

static char *execute_command;
static char *ramdisk_execute_command;

extern "C" {
const char *panic_later, *panic_param;
const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=varno", nullptr};
}

extern "C" {
bool initcall_debug;
}
core_param(initcall_debug, initcall_debug, bool, 0644);

static DECLARE_COMPLETION(kthreadd_done);

// ---------------------------------------------------------------- options

boot_flag("reset_devices", reset_devices, 1);

// Drops the arguments gathered so far: every entry after the program's
// name up to the last one a word can be stored in (index MAX_INIT_ARGS).
// The whole vector is cleared because a word gathered into that last
// entry before init= would otherwise survive: the words that follow fill
// the entries below it, reach it and hand the dropped word to the program.
static void __init drop_init_args()
{
	for (unsigned int i = 1; i <= MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
}

static int __init init_setup(char *str)
{
	execute_command = str;
	drop_init_args();
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	drop_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

early_boot_flag("debug", console_loglevel, 10);

early_boot_flag("quiet", console_loglevel, 4);

static int __init loglevel(char *str)
{
	int newlevel;

	// Only a number that was found is taken: a bare "loglevel" or one
	// without digits keeps the level.
	if (str && get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

// The initcalls named by initcall_blacklist=; start-up data.
LIST_HEAD(blacklisted_initcalls);

// Each comma-separated piece (empty ones too) is copied out; the value is
// left whole, because the word goes on to the first program's environment.
static int __init initcall_blacklist(char *str)
{
	for (;;) {
		const char *comma = strchr(str, ',');
		size_t len = comma ? static_cast<size_t>(comma - str) : strlen(str);
		auto *entry = static_cast<blacklist_entry *>(
			memblock_virt_alloc(sizeof(blacklist_entry), 0));
		entry->buf = static_cast<char *>(memblock_virt_alloc(len + 1, 0));
		memcpy(entry->buf, str, len);
		entry->buf[len] = '\0';
		pr_debug("blacklisting initcall %s\n", entry->buf);
		list_add(&entry->next, &blacklisted_initcalls);
		if (!comma)
			return 0;
		str += len + 1;
	}
}
__setup("initcall_blacklist=", initcall_blacklist);

static unsigned int __init num_builtin_params()
{
	return static_cast<unsigned int>(__stop___param - __start___param);
}

// ------------------------------------------------------------ start_kernel

static void rest_init();

// Empty on this architecture.
extern "C" void __init smp_setup_processor_id(void)
{
}

extern "C" void __init thread_info_cache_init(void)
{
}

static void __init boot_cpu_init()
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
}

// The command-line copies, in boot memory (which stops the system when it
// has none).
static void __init setup_command_line(const char *command_line)
{
	size_t saved_len = strlen(boot_command_line) + 1;
	size_t static_len = strlen(command_line) + 1;

	saved_command_line = static_cast<char *>(memblock_virt_alloc(saved_len, 0));
	initcall_command_line = static_cast<char *>(memblock_virt_alloc(saved_len, 0));
	static_command_line = static_cast<char *>(memblock_virt_alloc(static_len, 0));
	memcpy(saved_command_line, boot_command_line, saved_len);
	memcpy(static_command_line, command_line, static_len);
}

static void __init check_initrd()
{
	if (initrd_start && !initrd_below_start_ok &&
	    (__pa(initrd_start) >> PAGE_SHIFT) < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
			__pa(initrd_start) >> PAGE_SHIFT, min_low_pfn);
		initrd_start = 0;
	}
}

extern "C" __attribute__((no_stack_protector)) void __init start_kernel(void)
{
	char *command_line;

	smp_setup_processor_id();
	boot_init_stack_canary();
	cgroup_init_early();

	local_irq_disable();
	early_boot_irqs_disabled = true;

	boot_cpu_init();
	pr_notice("%s", varno_banner);
	setup_arch(&command_line);
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();

	build_all_zonelists(nullptr, nullptr);
	page_alloc_init();
	pr_notice("Kernel command line: %s\n", boot_command_line);
	parse_early_param();
	char *after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
					num_builtin_params(), -1, -1, unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, set_init_arg);

	jump_label_init();

	setup_log_buf(0);
	pidhash_init();
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	mem_init();
	kmem_cache_init();
	percpu_init_late();
	vmalloc_init();
	boot_phases_memory_done();

	sched_init();

	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();
	idr_init_cache();
	rcu_init();
	radix_tree_init();
	early_irq_init();
	init_IRQ();
	tick_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	perf_event_init();
	profile_init();
	call_function_init();
	WARN(!irqs_disabled(), "Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	local_irq_enable();

	kmem_cache_init_late();
	console_init();
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	check_initrd();
	page_cgroup_init();
	setup_per_cpu_pageset();
	numa_policy_init();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();
	pidmap_init();
	anon_vma_init();
	acpi_early_init();
	if (efi_enabled(EFI_RUNTIME_SERVICES))
		efi_enter_virtual_mode();
	init_espfix_bsp();
	thread_info_cache_init();
	cred_init();
	fork_init(totalram_pages);
	proc_caches_init();
	buffer_init();
	key_init();
	security_init();
	vfs_caches_init(totalram_pages);
	signals_init();
	page_writeback_init();
	proc_root_init();
	cgroup_init();
	cpuset_init();
	taskstats_init_early();
	delayacct_init();
	check_bugs();
	sfi_init_late();
	if (efi_enabled(EFI_RUNTIME_SERVICES)) {
		efi_late_init();
		efi_free_boot_services();
	}
	ftrace_init();

	rest_init();
}

// --------------------------------------------------------------- initcalls

// Whether fn's "%pf" name was given to initcall_blacklist=. When the name
// cannot be allocated the check is skipped and the function runs.
static bool initcall_blacklisted(initcall_t fn)
{
	struct blacklist_entry *entry;
	void *addr = reinterpret_cast<void *>(fn);

	if (list_empty(&blacklisted_initcalls))
		return false;
	int len = snprintf(nullptr, 0, "%pf", addr);
	auto *fn_name = static_cast<char *>(kmalloc(static_cast<size_t>(len) + 1, GFP_KERNEL));
	if (!fn_name)
		return false;
	snprintf(fn_name, static_cast<size_t>(len) + 1, "%pf", addr);

	bool found = false;
	list_for_each_entry(entry, &blacklisted_initcalls, next) {
		if (!strcmp(fn_name, entry->buf)) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			found = true;
			break;
		}
	}
	kfree(fn_name);
	return found;
}

static int do_one_initcall_debug(initcall_t fn)
{
	printk(KERN_DEBUG "calling  %pF @ %i\n", reinterpret_cast<void *>(fn), task_pid_nr(current));
	s64 calltime = ktime_get();
	int ret = fn();
	s64 delta = ktime_get() - calltime;
	printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", reinterpret_cast<void *>(fn),
	       ret, static_cast<long long>(static_cast<u64>(delta) >> 10));
	return ret;
}

extern "C" int do_one_initcall(initcall_t fn)
{
	int count = preempt_count() & 0x7fffffff;
	char msgbuf[64];

	if (initcall_blacklisted(fn))
		return -EPERM;

	int ret = initcall_debug ? do_one_initcall_debug(fn) : fn();

	msgbuf[0] = 0;
	if ((preempt_count() & 0x7fffffff) != count) {
		strlcpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		__preempt_count_add(count - (preempt_count() & 0x7fffffff));
	}
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pF returned with %s\n", reinterpret_cast<void *>(fn), msgbuf);
	return ret;
}

// The start of each level and the end of the last, from the linker script.
static initcall_t *const initcall_levels[] __initconst = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
	__initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

// The names of the levels' parameter passes.
static const char *const initcall_level_names[] __initconst = {
	"early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};
static_assert(ARRAY_SIZE(initcall_levels) == ARRAY_SIZE(initcall_level_names) + 1);

static void __init do_initcall_level(int level)
{
	strcpy(initcall_command_line, saved_command_line);
	parse_args(initcall_level_names[level], initcall_command_line, __start___param,
		   num_builtin_params(), static_cast<s16>(level), static_cast<s16>(level),
		   repair_env_string);

	for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(*fn);
}

static void __init do_initcalls()
{
	for (int level = 0; level < static_cast<int>(ARRAY_SIZE(initcall_levels)) - 1; level++)
		do_initcall_level(level);
}

// The other processors are not up yet, and nothing else runs.
static void __init do_basic_setup()
{
	cpuset_init_smp();
	usermodehelper_init();
	shmem_init();
	driver_init();
	init_irq_proc();
	// Helpers may start from here on: the initcalls below may ask for
	// modules.
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	do_initcalls();
	random_int_secret_init();
}

static void __init do_pre_smp_initcalls()
{
	for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(*fn);
}

// ------------------------------------------------------------ boot phases

extern "C" {
u64 boot_entry_cycles;
u64 boot_memory_cycles;
u64 boot_wait_cycles;
u64 boot_memory_wait_cycles;
}

extern "C" void __init boot_phases_memory_done(void)
{
	boot_memory_cycles = get_cycles();
	boot_memory_wait_cycles = boot_wait_cycles;
}

extern "C" void __init boot_phases_print(void)
{
	pr_info("boot phases: entry at %llu, memory set up at %llu, start-up waits %llu (%llu before memory set-up) cycles\n",
		static_cast<unsigned long long>(boot_entry_cycles),
		static_cast<unsigned long long>(boot_memory_cycles),
		static_cast<unsigned long long>(boot_wait_cycles),
		static_cast<unsigned long long>(boot_memory_wait_cycles));
}

// ------------------------------------------------------------ process 1

extern "C" void load_default_modules(void)
{
	load_default_elevator_module();
}

extern "C" int run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	return kernel_execve(init_filename, argv_init, envp_init);
}

extern "C" int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);
	if (ret && ret != -ENOENT) {
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n",
		       init_filename, ret);
	}
	return ret;
}

static void __init kernel_init_freeable()
{
	wait_for_completion(&kthreadd_done);

	// Allocations may sleep and do I/O from here on.
	gfp_allowed_mask = GFP_BITS_MASK;
	// Process 1 inherits the boot task's node set, which predates the
	// memory set-up; it and its children may use every node with memory.
	set_mems_allowed(node_states[N_MEMORY]);
	set_cpus_allowed_ptr(current, cpu_all_mask);

	cad_pid = get_pid(task_pid(current));

	smp_prepare_cpus(setup_max_cpus);
	do_pre_smp_initcalls();
	lockup_detector_init();
	smp_init();
	sched_init_smp();

	do_basic_setup();

	{
		// The calls below take kernel strings.
		KernelAddrLimitGuard kernel_limit;
		if (sys_open("/dev/console", O_RDWR, 0) < 0)
			pr_err("Warning: unable to open an initial console.\n");
		(void)sys_dup(0);
		(void)sys_dup(0);

		if (!ramdisk_execute_command)
			ramdisk_execute_command = const_cast<char *>("/init");
		if (sys_access(ramdisk_execute_command, 0) != 0) {
			ramdisk_execute_command = nullptr;
			prepare_namespace();
		}
	}

	load_default_modules();

	// The in-kernel tests asked for on the command line run here, with
	// every initcall done and start-up memory still present.
	ktest_run_requested();
}

static int kernel_init(void *)
{
	kernel_init_freeable();
	async_synchronize_full();
	boot_phases_print();
	free_initmem();
	mark_rodata_ro();
	system_state = SYSTEM_RUNNING;
	numa_default_policy();
	flush_delayed_fput();

	if (ramdisk_execute_command) {
		int ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}

	if (execute_command) {
		int ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d).  Attempting defaults...\n",
		       execute_command, ret);
	}
	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Varno Documentation/init.txt for guidance.");
}

static noinline void rest_init()
{
	rcu_scheduler_starting();
	// Process 1 first, so that it gets pid 1.
	kernel_thread(kernel_init, nullptr, CLONE_FS);
	numa_default_policy();
	long pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	{
		RcuReadGuard guard;
		kthreadd_task = find_task_by_pid_ns(static_cast<int>(pid), &init_pid_ns);
	}
	complete(&kthreadd_done);

	// The boot task becomes this processor's idle task, which runs with
	// preemption disabled for good.
	preempt_disable();
	init_idle_bootup_task(current);
	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}
