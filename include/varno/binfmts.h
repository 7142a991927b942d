// Running a program file.
#pragma once

struct filename;
struct mm_struct;

extern "C" {
// Replaces the calling task's program; consumes filename (an error pointer
// is returned as its error).
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);

// The dump mode of an address space (0 not dumpable, 1 as the user, 2 only
// as root into a controlled place), and the mode given to tasks whose
// credentials change (sysctl "suid_dumpable").
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
extern int suid_dumpable;
}
