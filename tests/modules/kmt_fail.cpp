// Test module: its initialisation fails, so the load fails and nothing of
// it stays behind.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>

static int __init kmt_fail_init(void)
{
	return -ENODEV;
}

module_init(kmt_fail_init);
