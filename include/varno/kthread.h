// Kernel threads: every one is created by kthreadd, process 2.
#pragma once

struct task_struct;

extern "C" {
extern struct task_struct *kthreadd_task;
int kthreadd(void *unused);
}
