// Running a program file.
#pragma once

struct filename;

extern "C" {
// Replaces the calling task's program; consumes filename (an error pointer
// is returned as its error).
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);
}
