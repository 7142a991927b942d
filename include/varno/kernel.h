// Small helpers every subsystem uses: containment, bounds and rounding.
#pragma once

#include <cstddef>
#include <type_traits>
#include <varno/compiler.h>
#include <varno/minmax.h>
#include <varno/types.h>

// Recovers the record that embeds a member from a pointer to that member.
template <typename Container, typename Member>
static __always_inline Container *container_of_impl(Member *ptr, std::size_t offset)
{
	return reinterpret_cast<Container *>(reinterpret_cast<char *>(ptr) - offset);
}
#define container_of(ptr, type, member) \
	container_of_impl<type>((ptr), __builtin_offsetof(type, member))

template <typename T, std::size_t N>
constexpr std::size_t ARRAY_SIZE(const T (&)[N]) { return N; }

// Rounding to a power of two.
template <typename T, typename A>
constexpr T ALIGN(T x, A a) { return (x + (T(a) - 1)) & ~(T(a) - 1); }
template <typename T, typename A>
constexpr T ALIGN_DOWN(T x, A a) { return x & ~(T(a) - 1); }
template <typename T, typename A>
constexpr bool IS_ALIGNED(T x, A a) { return (x & (T(a) - 1)) == 0; }
template <typename T, typename A>
constexpr T round_up(T x, A a) { return ALIGN(x, a); }
template <typename T, typename A>
constexpr T round_down(T x, A a) { return ALIGN_DOWN(x, a); }

template <typename T, typename D>
constexpr T DIV_ROUND_UP(T n, D d) { return (n + T(d) - 1) / T(d); }

#define SZ_1K 0x400UL
#define SZ_4K 0x1000UL
#define SZ_1M 0x100000UL
#define SZ_2M 0x200000UL
#define SZ_1G 0x40000000UL

#define USHRT_MAX ((unsigned short)~0U)
#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (~0U)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define LLONG_MIN (-LLONG_MAX - 1)
#define ULLONG_MAX (~0ULL)

// Where the system is in its life; set by start-up and the shutdown paths.
enum system_states {
	SYSTEM_BOOTING = 0,
	SYSTEM_RUNNING = 1,
	SYSTEM_HALT = 2,
	SYSTEM_POWER_OFF = 3,
	SYSTEM_RESTART = 4,
};
extern "C" enum system_states system_state;
// True while start-up runs with interrupts off on the boot processor alone.
extern "C" bool early_boot_irqs_disabled;
