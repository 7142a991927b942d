// The conversion of a directory-notification request into event bits,
// run by the kernel and checked by the host tests.
#pragma once

#include <uapi/varno/dnotify.h>
#include <varno/fsnotify_backend.h>

namespace dnotify_rules {

// Each request bit and the events it asks for; every converted mask also
// hears the directory's children. Other bits are ignored.
constexpr u32 convert_arg(u32 arg)
{
	u32 mask = FSN_EVENT_ON_CHILD;
	if (arg & DIRN_MULTISHOT)
		mask |= FSN_DN_MULTISHOT;
	if (arg & DIRN_ACCESS)
		mask |= FSN_ACCESS;
	if (arg & DIRN_MODIFY)
		mask |= FSN_MODIFY;
	if (arg & DIRN_CREATE)
		mask |= FSN_CREATE | FSN_MOVED_TO;
	if (arg & DIRN_DELETE)
		mask |= FSN_DELETE | FSN_MOVED_FROM;
	if (arg & DIRN_RENAME)
		mask |= FSN_DN_RENAME;
	if (arg & DIRN_ATTRIB)
		mask |= FSN_ATTRIB;
	return mask;
}

static_assert(convert_arg(DIRN_CREATE) == 0x08000180u);
static_assert(convert_arg(DIRN_DELETE | DIRN_MULTISHOT) == 0x28000240u);
static_assert(convert_arg(0x40) == FSN_EVENT_ON_CHILD);

} // namespace dnotify_rules
