// In-kernel tests: a test policy written and loaded as the active policy.
#pragma once

#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/vmalloc.h>

#include "../../../tests/user/sevarno_policy.h"
#include "security.h"

namespace sevarno_ktest {

// Writes P into a buffer of the size it needs and loads it: the load's
// result, or -EINVAL (with the writer's complaint in the log) when the
// writer refuses the description.
inline int load_test_policy(const struct svp_policy &p)
{
	struct svp_result r = svp_write(&p, nullptr, 0);
	if (r.status != SVP_OK && r.status != SVP_ERR_OVERFLOW) {
		printk(KERN_ERR "sevarno test policy not written: %d %s\n", r.status, r.error ? r.error : "");
		return -EINVAL;
	}
	const size_t len = r.len;
	void *buf = vmalloc(len);
	if (!buf)
		return -ENOMEM;
	r = svp_write(&p, buf, len);
	const int rc = r.status == SVP_OK ? security_load_policy(buf, r.len) : -EINVAL;
	vfree(buf);
	return rc;
}

} // namespace sevarno_ktest
