// The bit maps of the audit system-call classes: building one from a class
// list, and testing a call number against one.
#include <varno/audit.h>
#include <varno/errno.h>

extern "C" int audit_class_fill(u32 *mask, const u32 *list)
{
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		mask[i] = 0;
	for (; *list != AUDIT_CLASS_END; list++) {
		if (*list >= AUDIT_CLASS_MAX_CALL)
			return -EINVAL;
		mask[*list / 32] |= 1U << (*list % 32);
	}
	return 0;
}

extern "C" bool audit_class_has(const u32 *mask, u32 syscall)
{
	if (syscall >= static_cast<u32>(AUDIT_BITMASK_SIZE) * 32)
		return false;
	return (mask[syscall / 32] >> (syscall % 32)) & 1;
}
