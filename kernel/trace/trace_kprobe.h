// Kernel probe events: one probe event, and the commands of the
// "kprobe_events" file.
#pragma once

#include <varno/kprobes.h>
#include <varno/list.h>
#include "trace_probe.h"

struct notifier_block;

struct trace_kprobe {
	struct list_head list; // on probe_list, under probe_lock
	// Entry probes use only the embedded kprobe; return probes set the
	// handler.
	struct kretprobe rp;
	unsigned long nhit;
	char *symbol; // the probe point's symbol text ("MOD:SYM" or "SYM"), or none
	struct trace_probe tp; // last: its arguments follow
};

extern "C" {
// One command line of "kprobe_events", split into words.
int create_trace_kprobe(int argc, char **argv);
// Removes a probe that is not in use (else -EBUSY), under probe_lock; the
// caller frees it.
int unregister_trace_kprobe(struct trace_kprobe *tk);
int trace_kprobe_module_callback(struct notifier_block *nb, unsigned long val, void *data);
}
