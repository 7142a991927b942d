// The kernel headers the forwarding-trie tests use, read after the C++
// library's own, with clashing names renamed while they are read.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/ip_fib.h>
#include <varno/inetdevice.h>
#include <varno/netlink.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include "../../net/ipv4/fib_lookup.h"
#include "kapi_rename_off.h"
