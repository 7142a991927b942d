// Test stand-in, not part of the system: a watchdog timer that only counts
// what the framework asks of it, so that user programs can drive the
// watchdog device files (QEMU's PC machine has no watchdog of its own
// unless asked for one, and no driver here serves one).
//
// It registers one device with identity "kmt_wdt", the options
// WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING, the limits
// [1, 60] s and a timeout of 30 s. WDIOC_GETSTATUS reports
// stops * 0x10000 + pings, WDIOC_GETTIMELEFT half the timeout.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/watchdog.h>

namespace {

unsigned int pings, stops;

int kmt_wdt_start(struct watchdog_device *) { return 0; }

int kmt_wdt_stop(struct watchdog_device *)
{
	stops++;
	return 0;
}

int kmt_wdt_ping(struct watchdog_device *)
{
	pings++;
	return 0;
}

unsigned int kmt_wdt_status(struct watchdog_device *) { return stops * 0x10000 + pings; }

int kmt_wdt_set_timeout(struct watchdog_device *wdd, unsigned int t)
{
	wdd->timeout = t;
	return 0;
}

unsigned int kmt_wdt_timeleft(struct watchdog_device *wdd) { return wdd->timeout / 2; }

const struct watchdog_ops kmt_wdt_ops = {
	.owner = THIS_MODULE,
	.start = kmt_wdt_start,
	.stop = kmt_wdt_stop,
	.ping = kmt_wdt_ping,
	.status = kmt_wdt_status,
	.set_timeout = kmt_wdt_set_timeout,
	.get_timeleft = kmt_wdt_timeleft,
};

const struct watchdog_info kmt_wdt_info = {
	.options = WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING,
	.firmware_version = 1,
	.identity = "kmt_wdt",
};

struct watchdog_device kmt_wdt = {};

} // namespace

static int kmt_wdt_init(void)
{
	kmt_wdt.info = &kmt_wdt_info;
	kmt_wdt.ops = &kmt_wdt_ops;
	kmt_wdt.min_timeout = 1;
	kmt_wdt.max_timeout = 60;
	kmt_wdt.timeout = 30;
	return watchdog_register_device(&kmt_wdt);
}

static void kmt_wdt_exit(void) { watchdog_unregister_device(&kmt_wdt); }

module_init(kmt_wdt_init);
module_exit(kmt_wdt_exit);
