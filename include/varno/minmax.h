// The smaller and the larger of two values, for the kernel and for the
// socket-free rule headers that the host tests build: only the type traits
// and types.h are included here.
#pragma once

#include <type_traits>
#include <varno/types.h>

template <typename A, typename B>
constexpr auto min(A a, B b)
{
	static_assert(std::is_signed_v<A> == std::is_signed_v<B> || sizeof(A) < sizeof(int) ||
		      sizeof(B) < sizeof(int), "min() of mixed signedness");
	return a < b ? a : b;
}

template <typename A, typename B>
constexpr auto max(A a, B b)
{
	static_assert(std::is_signed_v<A> == std::is_signed_v<B> || sizeof(A) < sizeof(int) ||
		      sizeof(B) < sizeof(int), "max() of mixed signedness");
	return a > b ? a : b;
}

// v held within lo..hi.
template <typename T>
constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }

template <typename T>
constexpr T min_t_impl(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max_t_impl(T a, T b) { return a > b ? a : b; }
#define min_t(type, a, b) min_t_impl<type>((type)(a), (type)(b))
#define max_t(type, a, b) max_t_impl<type>((type)(a), (type)(b))
