// Multiprocessor services.
#pragma once

extern "C" {
// Stops every other processor (panic, reboot); they stay stopped.
void smp_send_stop(void);
}
