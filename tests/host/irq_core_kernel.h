// The kernel headers the interrupt-core tests use, read after the C++
// library's own.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/radix-tree.h>
#include "../../kernel/irq/internals.h"
#include "kapi_rename_off.h"

// The radix tree's node cache, made once for the whole program.
inline void irq_test_radix_tree_init()
{
	static bool done;
	if (!done) {
		radix_tree_init();
		done = true;
	}
}
