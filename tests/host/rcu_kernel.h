// The tree RCU's records as the host tests see them, read after the C++
// library's own headers.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include "../../kernel/rcu/tree.h"
#include "kapi_rename_off.h"
