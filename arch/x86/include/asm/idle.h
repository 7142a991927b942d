// The idle period of a processor's idle task: entered before it halts,
// ended by the first interrupt handler that runs on it.
#pragma once

extern "C" {
void enter_idle(void);
void exit_idle(void);

struct cpuinfo_x86;
void default_idle(void);
void mwait_idle(void);
void amd_e400_idle(void);
void init_amd_e400_c1e_mask(void);
void amd_e400_remove_cpu(int cpu);
bool xen_set_default_idle(void);
// The boot option "idle": 0 when not given, else the routine it forces
// (1 "halt", 2 "nomwait", 3 "poll").
extern unsigned long boot_option_idle_override;
// The idle routine select_idle_routine would choose for the processor.
void (*idle_routine_for(const struct cpuinfo_x86 *c))(void);
}
