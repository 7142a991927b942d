// Lock-up detector touches: a long legitimate busy wait tells the detectors
// that this processor is not stuck.
#pragma once

extern "C" {
// The hard lock-up (NMI) detector of this processor; also touches the soft one.
void touch_nmi_watchdog(void);
// The soft lock-up detector of this processor.
void touch_softlockup_watchdog(void);
}
