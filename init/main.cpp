// The start-up sequence: from the entry code's hand-over to the first
// user program. What is not built yet stops the sequence honestly, in
// panic(), after the log and consoles are up.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/moduleparam.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/string.h>

extern "C" {
extern const char varno_banner[];
void start_kernel(void);
void console_init(void);
}

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern "C" {
char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char *saved_command_line;
bool early_boot_irqs_disabled;
enum system_states system_state = SYSTEM_BOOTING;
}

// Copies of the command line; start-up memory allocation does not exist
// yet, so they are static.
static char saved_command_line_buf[COMMAND_LINE_SIZE] __initdata;
static char static_command_line[COMMAND_LINE_SIZE] __initdata;

static const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
static const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=varno", nullptr};
static const char *panic_later, *panic_param;

// Puts back the '=' (and a leading quote's place) that the word splitter cut.
static int __init repair_env_string(char *param, char *val, const char * /*doing*/)
{
	if (val) {
		if (val == param + strlen(param) + 1) {
			val[-1] = '=';
		} else if (val == param + strlen(param) + 2) {
			val[-2] = '=';
			memmove(val - 1, val, strlen(val) + 1);
		}
	}
	return 0;
}

// Offers a word to the registered boot options. Returns 1 when one used it.
static int __init obsolete_checksetup(char *line)
{
	int had_early_param = 0;

	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = 1;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return 1;
		} else if (p->setup_func(line + n)) {
			return 1;
		}
	}
	return had_early_param;
}

// Words that are not parameters go to the boot options, or else to the
// first user program's arguments and environment.
static int __init unknown_bootoption(char *param, char *val, const char *doing)
{
	repair_env_string(param, val, doing);

	if (obsolete_checksetup(param))
		return 0;

	// A dotted name is a parameter of a module that is not built in.
	const char *dot = strchr(param, '.');
	if (dot && (!val || dot < val))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		unsigned int i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
			}
			if (!strncmp(param, envp_init[i], static_cast<size_t>(val - param)))
				break;
		}
		envp_init[i] = param;
	} else {
		unsigned int i;
		for (i = 0; argv_init[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				panic_later = "init";
				panic_param = param;
			}
		}
		argv_init[i] = param;
	}
	return 0;
}

static int __init set_init_arg(char *param, char *val, const char *doing)
{
	if (panic_later)
		return 0;

	repair_env_string(param, val, doing);

	unsigned int i;
	for (i = 0; argv_init[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			panic_later = "init";
			panic_param = param;
			return 0;
		}
	}
	argv_init[i] = param;
	return 0;
}

static int __init do_early_param(char *param, char *val, const char * /*doing*/)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

extern "C" void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, do_early_param);
}

extern "C" void __init parse_early_param(void)
{
	static bool done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;

	strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = true;
}

// The boot task's canary: random bytes plus the time-stamp counter t plus
// t << 32, in the task and in the per-CPU slot compiled code checks. Only
// functions entered afterwards may be protected.
static __always_inline void boot_init_stack_canary()
{
	u64 canary;
	get_random_bytes(&canary, sizeof(canary));
	u64 tsc = rdtsc();
	canary += tsc + (tsc << 32);
	current->stack_canary = canary;
	asm volatile("movq %0, %%gs:40" : : "r"(canary) : "memory");
}

extern "C" __attribute__((no_stack_protector)) void __init start_kernel(void)
{
	char *command_line;

	boot_init_stack_canary();

	local_irq_disable();
	early_boot_irqs_disabled = true;

	pr_notice("%s", varno_banner);
	setup_arch(&command_line);

	saved_command_line = saved_command_line_buf;
	strlcpy(saved_command_line_buf, boot_command_line, COMMAND_LINE_SIZE);
	strlcpy(static_command_line, command_line, COMMAND_LINE_SIZE);

	pr_notice("Kernel command line: %s\n", boot_command_line);
	parse_early_param();
	char *after_dashes = parse_args("Booting kernel", static_command_line, nullptr, 0, -1, -1,
					unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, set_init_arg);

	setup_log_buf(0);
	console_init();
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	ktest_run_requested();

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Varno Documentation/init.txt for guidance.");
}
