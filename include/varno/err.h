// Error pointers: the top MAX_ERRNO addresses carry a negative error number.
#pragma once

#include <varno/compiler.h>
#include <varno/errno.h>

static __always_inline bool IS_ERR_VALUE(unsigned long x)
{
	return unlikely(x >= static_cast<unsigned long>(-MAX_ERRNO));
}

template <typename T = void>
static __always_inline T *ERR_PTR(long error)
{
	return reinterpret_cast<T *>(error);
}

static __always_inline long PTR_ERR(const void *ptr)
{
	return reinterpret_cast<long>(ptr);
}

static __always_inline bool IS_ERR(const void *ptr)
{
	return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr));
}

static __always_inline bool IS_ERR_OR_NULL(const void *ptr)
{
	return !ptr || IS_ERR(ptr);
}

// Passes an error pointer on under another pointer type.
template <typename T = void>
static __always_inline T *ERR_CAST(const void *ptr)
{
	return const_cast<T *>(reinterpret_cast<const T *>(ptr));
}

static __always_inline int PTR_ERR_OR_ZERO(const void *ptr)
{
	return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0;
}
