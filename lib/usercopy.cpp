// Reports of user copies caught writing past their kernel destination.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/uaccess.h>

// Reached from copy_from_user() when the size of the copy is above the
// size its caller was built to know for the destination; the copy itself
// is refused there, so this only has to make the caller's fault seen.
extern "C" void copy_from_user_overflow(void)
{
	WARN(1, "Buffer overflow detected!\n");
}
EXPORT_SYMBOL(copy_from_user_overflow);
