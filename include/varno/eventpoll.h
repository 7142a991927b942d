// What the rest of the kernel sees of epoll: the close path removes a
// file's registrations before the file goes.
#pragma once

#include <varno/fs.h>
#include <varno/list.h>
#include <uapi/varno/eventpoll.h>

extern "C" {
// Removes every registration of file from the instances watching it;
// called only when file is on some instance's list.
void eventpoll_release_file(struct file *file);
// The watch limit per user ("max_user_watches").
extern unsigned long max_user_watches;
}

// Called by the last fput of any file, before the file's own release.
static inline void eventpoll_release(struct file *file)
{
	// No reference is left, so no epoll_ctl can add the file now: an
	// empty list without the lock is final.
	if (list_empty_careful(&file->f_ep_links))
		return;
	eventpoll_release_file(file);
}
