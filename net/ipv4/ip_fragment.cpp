// IPv4 reassembly, in its smallest form: no fragment queue is kept yet, so
// every fragment handed over is counted as a request that failed and is
// dropped. The datagrams it belonged to are lost, as they would be after a
// reassembly time-out.
#include <varno/errno.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/snmp.h>

extern "C" int ip_defrag(struct sk_buff *skb, u32)
{
	struct net *net = dev_net(skb->dev);
	ip_inc_stats(net, IPSTATS_MIB_REASMREQDS);
	ip_inc_stats(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -ENOMEM;
}
