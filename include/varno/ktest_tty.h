// In-kernel test helpers for terminals opened through descriptors.
#pragma once

#include <varno/file.h>
#include <varno/tty.h>

// The terminal behind descriptor fd of the running task, or none when fd
// is not open. The descriptor keeps the terminal alive; the reference taken
// to look is dropped before returning.
inline struct tty_struct *ktest_tty_of_fd(long fd)
{
	struct file *f = fget(static_cast<unsigned int>(fd));
	if (!f)
		return nullptr;
	struct tty_struct *tty = file_tty(f);
	fput(f);
	return tty;
}
