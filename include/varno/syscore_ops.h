// Callbacks for core hardware that is saved, restored or stopped with
// interrupts off, after every device.
#pragma once

#include <varno/list.h>

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void); // 0 or an error
	void (*resume)(void);
	void (*shutdown)(void);
};

extern "C" {
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
// On one processor with interrupts off: newest first for suspend (a
// failure resumes those already suspended), oldest first for resume.
int syscore_suspend(void);
void syscore_resume(void);
// After the devices are shut down, newest first.
void syscore_shutdown(void);
}
