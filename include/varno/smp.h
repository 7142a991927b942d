// Multiprocessor services.
#pragma once

extern "C" {
// Stops every other processor (panic, reboot); they stay stopped.
void smp_send_stop(void);
// Prepares the processors for start-up (architecture code).
void smp_prepare_cpus(unsigned int max_cpus);
}
