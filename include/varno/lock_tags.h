// What every lock guard shares: the tags of its constructors that adopt a
// held lock, defer the taking or only try it, the call with the lock let
// go, and the debug report of a misused guard.
// Kept apart from the lock headers so that the sleeping and the spinning
// guards can share them without including each other.
#pragma once

// Tag of the constructor that adopts a lock the caller already holds.
struct AdoptLock {
	explicit constexpr AdoptLock() = default;
};
inline constexpr AdoptLock adopt_lock{};
// Tag of the constructor that leaves the lock untaken until relock(): for
// a hold that begins only on some paths.
struct DeferLock {
	explicit constexpr DeferLock() = default;
};
inline constexpr DeferLock defer_lock{};
// Tag of the constructor that tries the lock once without waiting:
// owns_lock() then says whether it was had, and only a lock had is
// released.
struct TryToLock {
	explicit constexpr TryToLock() = default;
};
inline constexpr TryToLock try_to_lock{};

// The body of a guard's call_unlocked: runs fn with the guard's lock let
// go, and has the guard take it again before fn's result is returned.
template <typename Guard, typename Fn>
decltype(auto) guard_call_unlocked(Guard &guard, Fn &fn)
{
	struct Retake {
		Guard *guard;
		~Retake() { guard->relock(); }
	} retake{&guard};
	guard.unlock();
	return fn();
}

#if defined(VARNO_DEBUG_LOCKS) || defined(VARNO_HOST_TEST)
inline constexpr bool lock_guard_checks = true;
#else
inline constexpr bool lock_guard_checks = false;
#endif

extern "C" {
// Debug builds: an irqs_off guard found interrupts on, or a guard was
// released or retaken in the wrong state. Reports the caller with a
// warning (the host tests count the calls instead).
void lock_guard_misuse(const char *what);
}
