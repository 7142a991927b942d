// keyctl for 32-bit programs. Every argument arrives as a zero-extended
// 32-bit value, which the native dispatcher already reads correctly (key
// IDs as signed 32-bit values, pointers and lengths as they are); only the
// vector of command 20 has another layout.
#include "internal.h"

#include <varno/compat.h>

extern "C" long compat_sys_keyctl(u32 option, u32 arg2, u32 arg3, u32 arg4, u32 arg5)
{
	constexpr u32 keyctl_instantiate_iov = 20;
	if (option == keyctl_instantiate_iov)
		return compat_keyctl_instantiate_key_iov(static_cast<key_serial_t>(arg2),
							 static_cast<const struct compat_iovec __user *>(compat_ptr(arg3)),
							 arg4, static_cast<key_serial_t>(arg5));
	return sys_keyctl(static_cast<int>(option), arg2, arg3, arg4, arg5);
}
