// Variable argument lists, without the hosted library.
#pragma once

using va_list = __builtin_va_list;
// The compiler's own <stdarg.h> (in host tests) defines the same macros.
#ifndef va_start
#define va_start(ap, last) __builtin_va_start(ap, last)
#define va_end(ap) __builtin_va_end(ap)
#define va_arg(ap, type) __builtin_va_arg(ap, type)
#define va_copy(d, s) __builtin_va_copy(d, s)
#endif
