// SNMP-style counters of IPv4 and ICMP. The numbers are the counters'
// places in their tables and the columns of /proc/net/snmp and netstat.
#pragma once

#include <varno/atomic.h>
#include <varno/types.h>

enum ipstats_mib_field : int {
	IPSTATS_MIB_NUM = 0,
	IPSTATS_MIB_INPKTS = 1,        // InReceives
	IPSTATS_MIB_INOCTETS,          // InOctets
	IPSTATS_MIB_INDELIVERS,        // InDelivers
	IPSTATS_MIB_OUTFORWDATAGRAMS,  // ForwDatagrams
	IPSTATS_MIB_OUTPKTS,           // OutRequests
	IPSTATS_MIB_OUTOCTETS,         // OutOctets
	IPSTATS_MIB_INHDRERRORS,       // InHdrErrors
	IPSTATS_MIB_INTOOBIGERRORS,    // InTooBigErrors
	IPSTATS_MIB_INNOROUTES,        // InNoRoutes
	IPSTATS_MIB_INADDRERRORS,      // InAddrErrors
	IPSTATS_MIB_INUNKNOWNPROTOS,   // InUnknownProtos
	IPSTATS_MIB_INTRUNCATEDPKTS,   // InTruncatedPkts
	IPSTATS_MIB_INDISCARDS,        // InDiscards
	IPSTATS_MIB_OUTDISCARDS,       // OutDiscards
	IPSTATS_MIB_OUTNOROUTES,       // OutNoRoutes
	IPSTATS_MIB_REASMTIMEOUT,      // ReasmTimeout
	IPSTATS_MIB_REASMREQDS,        // ReasmReqds
	IPSTATS_MIB_REASMOKS,          // ReasmOKs
	IPSTATS_MIB_REASMFAILS,        // ReasmFails
	IPSTATS_MIB_FRAGOKS,           // FragOKs
	IPSTATS_MIB_FRAGFAILS,         // FragFails
	IPSTATS_MIB_FRAGCREATES,       // FragCreates
	IPSTATS_MIB_INMCASTPKTS,       // InMcastPkts
	IPSTATS_MIB_OUTMCASTPKTS,      // OutMcastPkts
	IPSTATS_MIB_INBCASTPKTS,       // InBcastPkts
	IPSTATS_MIB_OUTBCASTPKTS,      // OutBcastPkts
	IPSTATS_MIB_INMCASTOCTETS,     // InMcastOctets
	IPSTATS_MIB_OUTMCASTOCTETS,    // OutMcastOctets
	IPSTATS_MIB_INBCASTOCTETS,     // InBcastOctets
	IPSTATS_MIB_OUTBCASTOCTETS,    // OutBcastOctets
	IPSTATS_MIB_CSUMERRORS,        // InCsumErrors
	IPSTATS_MIB_NOECTPKTS,         // InNoECTPkts
	IPSTATS_MIB_ECT1PKTS,          // InECT1Pkts
	IPSTATS_MIB_ECT0PKTS,          // InECT0Pkts
	IPSTATS_MIB_CEPKTS,            // InCEPkts
	__IPSTATS_MIB_MAX
};

enum icmp_mib_field : int {
	ICMP_MIB_NUM = 0,
	ICMP_MIB_INMSGS = 1,
	ICMP_MIB_INERRORS = 2,
	ICMP_MIB_OUTMSGS = 14,
	ICMP_MIB_OUTERRORS = 15,
	ICMP_MIB_CSUMERRORS = 27,
	__ICMP_MIB_MAX = 28
};

// The columns of the Udp and UdpLite lines.
enum udp_mib_field : int {
	UDP_MIB_NUM = 0,
	UDP_MIB_INDATAGRAMS = 1, // InDatagrams
	UDP_MIB_NOPORTS,         // NoPorts
	UDP_MIB_INERRORS,        // InErrors
	UDP_MIB_OUTDATAGRAMS,    // OutDatagrams
	UDP_MIB_RCVBUFERRORS,    // RcvbufErrors
	UDP_MIB_SNDBUFERRORS,    // SndbufErrors
	UDP_MIB_CSUMERRORS,      // InCsumErrors
	__UDP_MIB_MAX
};

constexpr int ICMPMSG_MIB_MAX = 512; // received type n at n, sent at 0x100 + n

enum varno_mib_field : int {
	VARNO_MIB_NUM = 0,
	VARNO_MIB_SYNCOOKIESSENT = 1,
	VARNO_MIB_SYNCOOKIESRECV,
	VARNO_MIB_SYNCOOKIESFAILED,
	VARNO_MIB_EMBRYONICRSTS,
	VARNO_MIB_PRUNECALLED,
	VARNO_MIB_RCVPRUNED,
	VARNO_MIB_OFOPRUNED,
	VARNO_MIB_OUTOFWINDOWICMPS,
	VARNO_MIB_LOCKDROPPEDICMPS,
	VARNO_MIB_ARPFILTER,
	VARNO_MIB_TIMEWAITED,
	VARNO_MIB_TIMEWAITRECYCLED,
	VARNO_MIB_TIMEWAITKILLED,
	VARNO_MIB_PAWSPASSIVEREJECTED,
	VARNO_MIB_PAWSACTIVEREJECTED,
	VARNO_MIB_PAWSESTABREJECTED,
	VARNO_MIB_DELAYEDACKS,
	VARNO_MIB_DELAYEDACKLOCKED,
	VARNO_MIB_DELAYEDACKLOST,
	VARNO_MIB_LISTENOVERFLOWS,
	VARNO_MIB_LISTENDROPS,
	VARNO_MIB_TCPPREQUEUED,
	VARNO_MIB_TCPDIRECTCOPYFROMBACKLOG,
	VARNO_MIB_TCPDIRECTCOPYFROMPREQUEUE,
	VARNO_MIB_TCPPREQUEUEDROPPED,
	VARNO_MIB_TCPHPHITS,
	VARNO_MIB_TCPHPHITSTOUSER,
	VARNO_MIB_TCPPUREACKS,
	VARNO_MIB_TCPHPACKS,
	VARNO_MIB_TCPRENORECOVERY,
	VARNO_MIB_TCPSACKRECOVERY,
	VARNO_MIB_TCPSACKRENEGING,
	VARNO_MIB_TCPFACKREORDER,
	VARNO_MIB_TCPSACKREORDER,
	VARNO_MIB_TCPRENOREORDER,
	VARNO_MIB_TCPTSREORDER,
	VARNO_MIB_TCPFULLUNDO,
	VARNO_MIB_TCPPARTIALUNDO,
	VARNO_MIB_TCPDSACKUNDO,
	VARNO_MIB_TCPLOSSUNDO,
	VARNO_MIB_TCPLOSTRETRANSMIT,
	VARNO_MIB_TCPRENOFAILURES,
	VARNO_MIB_TCPSACKFAILURES,
	VARNO_MIB_TCPLOSSFAILURES,
	VARNO_MIB_TCPFASTRETRANS,
	VARNO_MIB_TCPFORWARDRETRANS,
	VARNO_MIB_TCPSLOWSTARTRETRANS,
	VARNO_MIB_TCPTIMEOUTS,
	VARNO_MIB_TCPLOSSPROBES,
	VARNO_MIB_TCPLOSSPROBERECOVERY,
	VARNO_MIB_TCPRENORECOVERYFAIL,
	VARNO_MIB_TCPSACKRECOVERYFAIL,
	VARNO_MIB_TCPSCHEDULERFAILED,
	VARNO_MIB_TCPRCVCOLLAPSED,
	VARNO_MIB_TCPDSACKOLDSENT,
	VARNO_MIB_TCPDSACKOFOSENT,
	VARNO_MIB_TCPDSACKRECV,
	VARNO_MIB_TCPDSACKOFORECV,
	VARNO_MIB_TCPABORTONDATA,
	VARNO_MIB_TCPABORTONCLOSE,
	VARNO_MIB_TCPABORTONMEMORY,
	VARNO_MIB_TCPABORTONTIMEOUT,
	VARNO_MIB_TCPABORTONLINGER,
	VARNO_MIB_TCPABORTFAILED,
	VARNO_MIB_TCPMEMORYPRESSURES,
	VARNO_MIB_TCPSACKDISCARD,
	VARNO_MIB_TCPDSACKIGNOREDOLD,
	VARNO_MIB_TCPDSACKIGNOREDNOUNDO,
	VARNO_MIB_TCPSPURIOUSRTOS,
	VARNO_MIB_TCPMD5NOTFOUND,
	VARNO_MIB_TCPMD5UNEXPECTED,
	VARNO_MIB_SACKSHIFTED,
	VARNO_MIB_SACKMERGED,
	VARNO_MIB_SACKSHIFTFALLBACK,
	VARNO_MIB_TCPBACKLOGDROP,
	VARNO_MIB_TCPMINTTLDROP,
	VARNO_MIB_TCPDEFERACCEPTDROP,
	VARNO_MIB_IPRPFILTER,
	VARNO_MIB_TCPTIMEWAITOVERFLOW,
	VARNO_MIB_TCPREQQFULLDOCOOKIES,
	VARNO_MIB_TCPREQQFULLDROP,
	VARNO_MIB_TCPRETRANSFAIL,
	VARNO_MIB_TCPRCVCOALESCE,
	VARNO_MIB_TCPOFOQUEUE,
	VARNO_MIB_TCPOFODROP,
	VARNO_MIB_TCPOFOMERGE,
	VARNO_MIB_TCPCHALLENGEACK,
	VARNO_MIB_TCPSYNCHALLENGE,
	VARNO_MIB_TCPFASTOPENACTIVE,
	VARNO_MIB_TCPFASTOPENACTIVEFAIL,
	VARNO_MIB_TCPFASTOPENPASSIVE,
	VARNO_MIB_TCPFASTOPENPASSIVEFAIL,
	VARNO_MIB_TCPFASTOPENLISTENOVERFLOW,
	VARNO_MIB_TCPFASTOPENCOOKIEREQD,
	VARNO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES,
	VARNO_MIB_BUSYPOLLRXPACKETS,
	VARNO_MIB_TCPAUTOCORKING,
	VARNO_MIB_TCPFROMZEROWINDOWADV,
	VARNO_MIB_TCPTOZEROWINDOWADV,
	VARNO_MIB_TCPWANTZEROWINDOWADV,
	VARNO_MIB_TCPSYNRETRANS,
	VARNO_MIB_TCPORIGDATASENT,
	__VARNO_MIB_MAX
};
static_assert(VARNO_MIB_ARPFILTER == 10 && VARNO_MIB_IPRPFILTER == 78 && __VARNO_MIB_MAX == 103);

// The TCP counters ("Tcp:" of the snmp file), numbered as shown there.
enum tcp_mib_field : int {
	TCP_MIB_NUM = 0,
	TCP_MIB_RTOALGORITHM = 1,
	TCP_MIB_RTOMIN = 2,
	TCP_MIB_RTOMAX = 3,
	TCP_MIB_MAXCONN = 4,
	TCP_MIB_ACTIVEOPENS = 5,
	TCP_MIB_PASSIVEOPENS = 6,
	TCP_MIB_ATTEMPTFAILS = 7,
	TCP_MIB_ESTABRESETS = 8,
	TCP_MIB_CURRESTAB = 9,
	TCP_MIB_INSEGS = 10,
	TCP_MIB_OUTSEGS = 11,
	TCP_MIB_RETRANSSEGS = 12,
	TCP_MIB_INERRS = 13,
	TCP_MIB_OUTRSTS = 14,
	TCP_MIB_CSUMERRORS = 15,
	__TCP_MIB_MAX = 16
};

// Tables of counters, one slot per processor folded when read.
struct ipstats_mib {
	u64 mibs[__IPSTATS_MIB_MAX];
};
struct icmp_mib {
	unsigned long mibs[__ICMP_MIB_MAX];
};
struct icmpmsg_mib {
	atomic_long_t mibs[ICMPMSG_MIB_MAX];
};
struct udp_mib {
	unsigned long mibs[__UDP_MIB_MAX];
};
struct varno_mib {
	unsigned long mibs[__VARNO_MIB_MAX];
};
struct tcp_mib {
	unsigned long mibs[__TCP_MIB_MAX];
};

struct net;
struct pernet_operations;
extern "C" {
// Counting: any context, any processor; each adds to this processor's
// copy without a lock (the ICMP message table is one shared atomic table).
void ip_stats_add(struct net *net, int field, u64 value);
void icmp_stats_inc(struct net *net, int field);
void icmpmsg_stats_inc(struct net *net, int index);
void net_stats_inc(struct net *net, int field);
// The UDP-Lite table when udplite, else the UDP one.
void udp_stats_inc(struct net *net, bool udplite, int field);
void net_stats_add(struct net *net, int field, int value);
// TCP counters; CurrEstab also goes down, hence the signed add.
void tcp_stats_add(struct net *net, int field, long value);
static inline void tcp_stats_inc(struct net *net, int field) { tcp_stats_add(net, field, 1); }
static inline void tcp_stats_dec(struct net *net, int field) { tcp_stats_add(net, field, -1); }
static inline void tcp_mib_inc(struct net *net, int field) { tcp_stats_add(net, field, 1); }
// Reading: one counter of a per-processor table (ip_statistics,
// icmp_statistics or net_statistics of the namespace) summed over every
// possible processor.
unsigned long snmp_fold_field(void *mib, int offt);
// The namespace's counter tables, set up with its IPv4 state.
int ipv4_mib_init_net(struct net *net);
void ipv4_mib_exit_net(struct net *net);
extern struct pernet_operations ipv4_mib_ops;
}
