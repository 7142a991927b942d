// What the log and the consoles need from the scheduler and the start-up
// code. Kept apart from the logic so that host tests can supply their own.
#include "internal.h"

#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/utsname.h>
#include <varno/workqueue.h>

// Interrupts print on behalf of the task they interrupted.
const void *printk_task(void)
{
	return current;
}

int printk_task_pid(void)
{
	return task_pid_nr(current);
}

const char *printk_task_comm(void)
{
	return current->comm;
}

void printk_worker_info(const char *log_lvl)
{
	print_worker_info(log_lvl, current);
}

// Only the boot processor runs so far, and it is online from the start.
bool printk_cpu_online(void)
{
	return true;
}

bool printk_booting(void)
{
	return system_state == SYSTEM_BOOTING;
}

// The release, and the first word of the version (up to its first blank).
void printk_release(const char **release, const char **version, int *version_len)
{
	const struct new_utsname *uts = utsname();
	*release = uts->release;
	*version = uts->version;
	*version_len = static_cast<int>(strcspn(uts->version, " "));
}

// The header of a register dump: the stack-dump header, then the task and
// its thread information (found through the stack pointer, and read from
// the task, so that a corrupted link shows).
extern "C" void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
	printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, static_cast<void *>(current),
	       static_cast<void *>(current_thread_info()), current->stack);
}
