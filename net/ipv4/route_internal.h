// Shared by the route resolution code and its observation surface (the
// route query message, the proc files and the route settings).
#pragma once

#include <varno/percpu.h>
#include <varno/route.h>

extern "C" {
// The processors' route statistics and realm accounting.
DECLARE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
extern struct ip_rt_acct *ip_rt_acct; // per-CPU, 256 records each
// Starts the per-namespace proc files and the route settings.
void ip_rt_proc_and_sysctl_init(void);
// Invalidates the namespace's cached routes and exception data.
void ipv4_rt_flush_all(struct net *net);
}
