// What the console memory devices share with their in-kernel tests.
#pragma once

#include <varno/notifier.h>
#include <varno/wait.h>

struct fasync_struct;

// One per open file that polls or asks for signals, from the first such
// request until the file is released; file->private_data points at it.
struct vcs_poll_data {
	struct notifier_block notifier;
	unsigned int cons_num; // the minor's low 7 bits, 0 for the foreground
	// Set by each read of at least one byte, cleared by each update of the
	// console (both with the console lock held); poll reads it unlocked.
	bool seen_last_update;
	wait_queue_head_t waitq;
	struct fasync_struct *fasync;
};
