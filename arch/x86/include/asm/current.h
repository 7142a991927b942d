// The task running on this processor.
#pragma once

#include <varno/percpu.h>

struct task_struct;

DECLARE_PER_CPU(struct task_struct *, current_task);

static __always_inline struct task_struct *get_current()
{
	return this_cpu_read(current_task);
}

#define current get_current()
