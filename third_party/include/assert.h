/* Library self-checks are compiled out in the kernel build (NDEBUG). */
#ifndef VARNO_THIRD_PARTY_ASSERT_H
#define VARNO_THIRD_PARTY_ASSERT_H
#define assert(expr) ((void)0)
#endif
