// Lock-up detectors. None runs yet, so there is no time stamp to refresh.
#include <varno/export.h>
#include <varno/nmi.h>

extern "C" {

void touch_softlockup_watchdog(void)
{
}
EXPORT_SYMBOL(touch_softlockup_watchdog);

void touch_nmi_watchdog(void)
{
	touch_softlockup_watchdog();
}
EXPORT_SYMBOL(touch_nmi_watchdog);

} // extern "C"

// Starts the lock-up detectors. None is built yet, so none starts.
extern "C" void lockup_detector_init(void)
{
}
