// The single-record forms of event_channel_op and physdev_op that older
// hypervisors offer in place of the command-and-argument forms: the
// command and its whole argument travel in one record, and the output
// part of the argument is copied back for the commands that have one.
#include "fallback_rules.h"

#include <asm/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/xen/interface/event_channel.h>
#include <varno/xen/interface/physdev.h>

namespace {

using xen_fallback_rules::compat_call;

static_assert(sizeof(physdev_op::u) == xen_fallback_rules::PHYSDEV_ARG_BYTES);
static_assert(sizeof(evtchn_op) == 4 + xen_fallback_rules::EVTCHN_ARG_BYTES);

template <typename Record, typename Issue>
int compat_call_with(compat_call call, const char *name, int cmd, void *arg, Issue issue)
{
	Record op = {};
	op.cmd = static_cast<u32>(cmd);
	void *args = &op.u;
	memcpy(args, arg, xen_fallback_rules::copy_in_bytes(call, cmd));
	const int rc = issue(&op);
	const int bytes = xen_fallback_rules::copy_back_bytes(call, cmd);
	if (bytes > 0)
		memcpy(arg, args, static_cast<size_t>(bytes));
	else if (bytes == xen_fallback_rules::UNKNOWN_COMMAND && rc != -ENOSYS)
		pr_warn("xen: %s compat: unknown command %d\n", name, cmd);
	return rc;
}

} // namespace

extern "C" {

// arg is the command's own argument record: only its bytes are read and
// only its output part is written.
int xen_event_channel_op_compat(int cmd, void *arg)
{
	return compat_call_with<evtchn_op>(compat_call::event_channel, "event_channel_op", cmd, arg,
					   [](evtchn_op *op) { return HYPERVISOR_event_channel_op_compat(op); });
}
EXPORT_SYMBOL(xen_event_channel_op_compat);

int xen_physdev_op_compat(int cmd, void *arg)
{
	return compat_call_with<physdev_op>(compat_call::physdev, "physdev_op", cmd, arg,
					    [](physdev_op *op) { return HYPERVISOR_physdev_op_compat(op); });
}
EXPORT_SYMBOL(xen_physdev_op_compat);

} // extern "C"
