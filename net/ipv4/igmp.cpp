// Multicast membership of IPv4 devices, in the form the address code
// needs until IGMP exists: no group is joined by anything yet, so there is
// nothing to record, and no report is ever sent.
#include <varno/inetdevice.h>

extern "C" {
void ip_mc_init_dev(struct in_device *in_dev) { in_dev->mc_list = nullptr; }
void ip_mc_up(struct in_device *) {}
void ip_mc_down(struct in_device *) {}
void ip_mc_destroy_dev(struct in_device *) {}
void ip_mc_unmap(struct in_device *) {}
void ip_mc_remap(struct in_device *) {}
}
