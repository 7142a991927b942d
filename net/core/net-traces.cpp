// The network core's trace events: packet buffers ("skb"), devices'
// transmit and receive paths ("net"), polls ("napi"), sockets ("sock")
// and UDP ("udp"). The tracepoints are defined here, except those of
// the packet buffers (net/core/skbuff.cpp) and sock_exceed_buf_limit
// (net/core/sock.cpp); the code that fires them
// includes the headers under include/trace/events/. Records start with the
// tracing header; user space reads their layouts from the format files,
// hence the asserts.
#include <trace/events/napi.h>
#include <trace/events/net.h>
#include <trace/events/skb.h>
#include <trace/events/sock.h>
#include <trace/events/udp.h>
#include <varno/byteorder.h>
#include <varno/export.h>
#include <varno/ftrace_event.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_net_dev_queue = tracepoint_init("net_dev_queue");
constinit struct tracepoint __tracepoint_netif_receive_skb = tracepoint_init("netif_receive_skb");
constinit struct tracepoint __tracepoint_netif_rx = tracepoint_init("netif_rx");
constinit struct tracepoint __tracepoint_net_dev_xmit = tracepoint_init("net_dev_xmit");
constinit struct tracepoint __tracepoint_net_dev_start_xmit = tracepoint_init("net_dev_start_xmit");
constinit struct tracepoint __tracepoint_napi_gro_frags_entry = tracepoint_init("napi_gro_frags_entry");
constinit struct tracepoint __tracepoint_napi_gro_receive_entry = tracepoint_init("napi_gro_receive_entry");
constinit struct tracepoint __tracepoint_netif_receive_skb_entry = tracepoint_init("netif_receive_skb_entry");
constinit struct tracepoint __tracepoint_netif_rx_entry = tracepoint_init("netif_rx_entry");
constinit struct tracepoint __tracepoint_netif_rx_ni_entry = tracepoint_init("netif_rx_ni_entry");
constinit struct tracepoint __tracepoint_napi_poll = tracepoint_init("napi_poll");
constinit struct tracepoint __tracepoint_sock_rcvqueue_full = tracepoint_init("sock_rcvqueue_full");
constinit struct tracepoint __tracepoint_udp_fail_queue_rcv_skb = tracepoint_init("udp_fail_queue_rcv_skb");
}
EXPORT_SYMBOL(__tracepoint_napi_poll);

namespace {

const char *dev_name_of(const struct sk_buff *skb) { return skb->dev ? skb->dev->name : nullptr; }

// ---- Records ----------------------------------------------------------------

struct consume_skb_record {
	struct trace_entry ent;
	void *skbaddr;

	void assign(struct sk_buff *skb) { skbaddr = skb; }
};
static_assert(__builtin_offsetof(consume_skb_record, skbaddr) == 8);

struct kfree_skb_record {
	struct trace_entry ent;
	void *skbaddr;
	void *location;
	unsigned short protocol;

	void assign(struct sk_buff *skb, void *loc)
	{
		skbaddr = skb;
		location = loc;
		protocol = ntohs(skb->protocol);
	}
};
static_assert(__builtin_offsetof(kfree_skb_record, location) == 16);
static_assert(__builtin_offsetof(kfree_skb_record, protocol) == 24);

struct skb_copy_datagram_iovec_record {
	struct trace_entry ent;
	const void *skbaddr;
	int len;

	void assign(const struct sk_buff *skb, int l)
	{
		skbaddr = skb;
		len = l;
	}
};
static_assert(__builtin_offsetof(skb_copy_datagram_iovec_record, len) == 16);

struct net_dev_template_record {
	struct trace_entry ent;
	void *skbaddr;
	unsigned int len;
	u32 name;

	static size_t dynamic_size(struct sk_buff *skb) { return ftrace_str_size(dev_name_of(skb)); }
	void assign(struct sk_buff *skb)
	{
		skbaddr = skb;
		len = skb->len;
		ftrace_str_packer(this, 24).assign(&name, dev_name_of(skb));
	}
};
static_assert(__builtin_offsetof(net_dev_template_record, len) == 16);
static_assert(__builtin_offsetof(net_dev_template_record, name) == 20);
static_assert(sizeof(net_dev_template_record) == 24);

struct net_dev_xmit_record {
	struct trace_entry ent;
	void *skbaddr;
	unsigned int len;
	int rc;
	u32 name;

	static size_t dynamic_size(struct sk_buff *, int, struct net_device *dev, unsigned int)
	{
		return ftrace_str_size(dev ? dev->name : nullptr);
	}
	void assign(struct sk_buff *skb, int r, struct net_device *dev, unsigned int l)
	{
		skbaddr = skb;
		len = l;
		rc = r;
		ftrace_str_packer(this, 28).assign(&name, dev ? dev->name : nullptr);
	}
};
static_assert(__builtin_offsetof(net_dev_xmit_record, rc) == 20);
static_assert(__builtin_offsetof(net_dev_xmit_record, name) == 24);

// The tag and checksum fields both verbose classes show.
template <typename Record>
void assign_vlan_and_protocol(Record *r, const struct sk_buff *skb)
{
	r->vlan_tagged = skb_has_vlan_tag(skb);
	r->vlan_proto = ntohs(skb->vlan_proto);
	r->vlan_tci = skb_vlan_tag(skb);
	r->protocol = ntohs(skb->protocol);
	r->ip_summed = skb->ip_summed;
}

struct net_dev_start_xmit_record {
	struct trace_entry ent;
	u32 name;
	u16 queue_mapping;
	const void *skbaddr;
	bool vlan_tagged;
	u16 vlan_proto;
	u16 vlan_tci;
	u16 protocol;
	u8 ip_summed;
	unsigned int len;
	unsigned int data_len;
	int network_offset;
	bool transport_offset_valid;
	int transport_offset;
	u8 tx_flags;
	u16 gso_size;
	u16 gso_segs;
	u16 gso_type;

	static size_t dynamic_size(const struct sk_buff *, const struct net_device *dev)
	{
		return ftrace_str_size(dev ? dev->name : nullptr);
	}
	void assign(const struct sk_buff *skb, const struct net_device *dev)
	{
		ftrace_str_packer(this, 64).assign(&name, dev ? dev->name : nullptr);
		queue_mapping = skb->queue_mapping;
		skbaddr = skb;
		assign_vlan_and_protocol(this, skb);
		len = skb->len;
		data_len = skb->data_len;
		network_offset = skb_network_offset(skb);
		transport_offset_valid = skb->transport_header != SKB_HEADER_UNSET;
		transport_offset = skb_transport_offset(skb);
		tx_flags = skb_shinfo(skb)->tx_flags;
		gso_size = skb_shinfo(skb)->gso_size;
		gso_segs = skb_shinfo(skb)->gso_segs;
		gso_type = skb_shinfo(skb)->gso_type;
	}
};
static_assert(__builtin_offsetof(net_dev_start_xmit_record, queue_mapping) == 12);
static_assert(__builtin_offsetof(net_dev_start_xmit_record, skbaddr) == 16);
static_assert(__builtin_offsetof(net_dev_start_xmit_record, vlan_proto) == 26);
static_assert(__builtin_offsetof(net_dev_start_xmit_record, ip_summed) == 32);
static_assert(__builtin_offsetof(net_dev_start_xmit_record, len) == 36);
static_assert(__builtin_offsetof(net_dev_start_xmit_record, transport_offset_valid) == 48);
static_assert(__builtin_offsetof(net_dev_start_xmit_record, transport_offset) == 52);
static_assert(__builtin_offsetof(net_dev_start_xmit_record, tx_flags) == 56);
static_assert(__builtin_offsetof(net_dev_start_xmit_record, gso_type) == 62);
static_assert(sizeof(net_dev_start_xmit_record) == 64);

struct net_dev_rx_verbose_record {
	struct trace_entry ent;
	u32 name;
	unsigned int napi_id;
	u16 queue_mapping;
	const void *skbaddr;
	bool vlan_tagged;
	u16 vlan_proto;
	u16 vlan_tci;
	u16 protocol;
	u8 ip_summed;
	u32 hash;
	bool l4_hash;
	unsigned int len;
	unsigned int data_len;
	unsigned int truesize;
	bool mac_header_valid;
	int mac_header;
	unsigned char nr_frags;
	u16 gso_size;
	u16 gso_type;

	static size_t dynamic_size(const struct sk_buff *skb) { return ftrace_str_size(dev_name_of(skb)); }
	void assign(const struct sk_buff *skb)
	{
		ftrace_str_packer(this, 78).assign(&name, dev_name_of(skb));
		napi_id = skb->napi_id;
		queue_mapping = skb->queue_mapping;
		skbaddr = skb;
		assign_vlan_and_protocol(this, skb);
		hash = skb->hash;
		l4_hash = skb->l4_hash;
		len = skb->len;
		data_len = skb->data_len;
		truesize = skb->truesize;
		mac_header_valid = skb_mac_header_was_set(skb);
		mac_header = static_cast<int>(skb_mac_header(skb) - skb->data);
		nr_frags = skb_shinfo(skb)->nr_frags;
		gso_size = skb_shinfo(skb)->gso_size;
		gso_type = skb_shinfo(skb)->gso_type;
	}
};
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, napi_id) == 12);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, queue_mapping) == 16);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, skbaddr) == 24);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, protocol) == 38);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, hash) == 44);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, len) == 52);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, mac_header_valid) == 64);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, mac_header) == 68);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, nr_frags) == 72);
static_assert(__builtin_offsetof(net_dev_rx_verbose_record, gso_type) == 76);

struct napi_poll_record {
	struct trace_entry ent;
	struct napi_struct *napi;
	u32 dev_name;

	static const char *name_of(const struct napi_struct *napi)
	{
		return napi->dev ? napi->dev->name : "(no_device)";
	}
	static size_t dynamic_size(struct napi_struct *napi) { return ftrace_str_size(name_of(napi)); }
	void assign(struct napi_struct *n)
	{
		napi = n;
		ftrace_str_packer(this, 20).assign(&dev_name, name_of(n));
	}
};
static_assert(__builtin_offsetof(napi_poll_record, dev_name) == 16);

struct sock_rcvqueue_full_record {
	struct trace_entry ent;
	int rmem_alloc;
	unsigned int truesize;
	int sk_rcvbuf;

	void assign(struct sock *sk, struct sk_buff *skb)
	{
		rmem_alloc = atomic_read(&sk->sk_rmem_alloc);
		truesize = skb->truesize;
		sk_rcvbuf = sk->sk_rcvbuf;
	}
};
static_assert(__builtin_offsetof(sock_rcvqueue_full_record, sk_rcvbuf) == 16);

struct sock_exceed_buf_limit_record {
	struct trace_entry ent;
	char name[32];
	long *sysctl_mem;
	long allocated;
	int sysctl_rmem;
	int rmem_alloc;

	void assign(struct sock *sk, struct proto *prot, long alloc)
	{
		strncpy(name, prot->name, sizeof(name));
		sysctl_mem = prot->sysctl_mem;
		allocated = alloc;
		sysctl_rmem = prot->sysctl_rmem ? prot->sysctl_rmem[0] : 0;
		rmem_alloc = atomic_read(&sk->sk_rmem_alloc);
	}
};
static_assert(__builtin_offsetof(sock_exceed_buf_limit_record, sysctl_mem) == 40);
static_assert(__builtin_offsetof(sock_exceed_buf_limit_record, sysctl_rmem) == 56);
static_assert(__builtin_offsetof(sock_exceed_buf_limit_record, rmem_alloc) == 60);

struct udp_fail_queue_rcv_skb_record {
	struct trace_entry ent;
	int rc;
	u16 lport;

	void assign(int r, struct sock *sk)
	{
		rc = r;
		lport = sk->skc_num;
	}
};
static_assert(__builtin_offsetof(udp_fail_queue_rcv_skb_record, lport) == 12);

// ---- Fields -----------------------------------------------------------------

constexpr struct ftrace_field_desc consume_skb_fields[] = {
	{"void *", "skbaddr", 8, 8, 0},
};
constexpr struct ftrace_field_desc kfree_skb_fields[] = {
	{"void *", "skbaddr", 8, 8, 0},
	{"void *", "location", 16, 8, 0},
	{"unsigned short", "protocol", 24, 2, 0},
};
constexpr struct ftrace_field_desc skb_copy_datagram_iovec_fields[] = {
	{"const void *", "skbaddr", 8, 8, 0},
	{"int", "len", 16, 4, 1},
};
constexpr struct ftrace_field_desc net_dev_template_fields[] = {
	{"void *", "skbaddr", 8, 8, 0},
	{"unsigned int", "len", 16, 4, 0},
	{"__data_loc char[]", "name", 20, 4, 1},
};
constexpr struct ftrace_field_desc net_dev_xmit_fields[] = {
	{"void *", "skbaddr", 8, 8, 0},
	{"unsigned int", "len", 16, 4, 0},
	{"int", "rc", 20, 4, 1},
	{"__data_loc char[]", "name", 24, 4, 1},
};
constexpr struct ftrace_field_desc net_dev_start_xmit_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"u16", "queue_mapping", 12, 2, 0},
	{"const void *", "skbaddr", 16, 8, 0},
	{"bool", "vlan_tagged", 24, 1, 0},
	{"u16", "vlan_proto", 26, 2, 0},
	{"u16", "vlan_tci", 28, 2, 0},
	{"u16", "protocol", 30, 2, 0},
	{"u8", "ip_summed", 32, 1, 0},
	{"unsigned int", "len", 36, 4, 0},
	{"unsigned int", "data_len", 40, 4, 0},
	{"int", "network_offset", 44, 4, 1},
	{"bool", "transport_offset_valid", 48, 1, 0},
	{"int", "transport_offset", 52, 4, 1},
	{"u8", "tx_flags", 56, 1, 0},
	{"u16", "gso_size", 58, 2, 0},
	{"u16", "gso_segs", 60, 2, 0},
	{"u16", "gso_type", 62, 2, 0},
};
constexpr struct ftrace_field_desc net_dev_rx_verbose_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"unsigned int", "napi_id", 12, 4, 0},
	{"u16", "queue_mapping", 16, 2, 0},
	{"const void *", "skbaddr", 24, 8, 0},
	{"bool", "vlan_tagged", 32, 1, 0},
	{"u16", "vlan_proto", 34, 2, 0},
	{"u16", "vlan_tci", 36, 2, 0},
	{"u16", "protocol", 38, 2, 0},
	{"u8", "ip_summed", 40, 1, 0},
	{"u32", "hash", 44, 4, 0},
	{"bool", "l4_hash", 48, 1, 0},
	{"unsigned int", "len", 52, 4, 0},
	{"unsigned int", "data_len", 56, 4, 0},
	{"unsigned int", "truesize", 60, 4, 0},
	{"bool", "mac_header_valid", 64, 1, 0},
	{"int", "mac_header", 68, 4, 1},
	{"unsigned char", "nr_frags", 72, 1, 0},
	{"u16", "gso_size", 74, 2, 0},
	{"u16", "gso_type", 76, 2, 0},
};
constexpr struct ftrace_field_desc napi_poll_fields[] = {
	{"struct napi_struct *", "napi", 8, 8, 0},
	{"__data_loc char[]", "dev_name", 16, 4, 1},
};
constexpr struct ftrace_field_desc sock_rcvqueue_full_fields[] = {
	{"int", "rmem_alloc", 8, 4, 1},
	{"unsigned int", "truesize", 12, 4, 0},
	{"int", "sk_rcvbuf", 16, 4, 1},
};
constexpr struct ftrace_field_desc sock_exceed_buf_limit_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"long *", "sysctl_mem", 40, 8, 0},
	{"long", "allocated", 48, 8, 1},
	{"int", "sysctl_rmem", 56, 4, 1},
	{"int", "rmem_alloc", 60, 4, 1},
};
constexpr struct ftrace_field_desc udp_fail_queue_rcv_skb_fields[] = {
	{"int", "rc", 8, 4, 1},
	{"__u16", "lport", 12, 2, 0},
};

// ---- Printers ---------------------------------------------------------------

void print_napi_poll(struct trace_seq *s, struct trace_seq *, const napi_poll_record *r)
{
	trace_seq_printf(s, "napi poll on napi struct %p for device %s", static_cast<const void *>(r->napi),
			 ftrace_get_str(r, r->dev_name));
}
void print_sock_exceed_buf_limit(struct trace_seq *s, struct trace_seq *, const sock_exceed_buf_limit_record *r)
{
	// The thresholds are read through the pointer when printed.
	const long *mem = r->sysctl_mem;
	char name[33];
	memcpy(name, r->name, 32);
	name[32] = 0;
	trace_seq_printf(s, "proto:%s sysctl_mem=%ld,%ld,%ld allocated=%ld sysctl_rmem=%d rmem_alloc=%d", name,
			 mem ? mem[0] : 0, mem ? mem[1] : 0, mem ? mem[2] : 0, r->allocated, r->sysctl_rmem,
			 r->rmem_alloc);
}

// ---- Classes and events ----------------------------------------------------------

// The formats as published, the fields written as the record names them.
constexpr char fmt_consume_skb[] = "\"skbaddr=%p\", REC->skbaddr";
constexpr const auto &consume_skb_events =
	ftrace_event_kind_of<"skb", consume_skb_fields, fmt_consume_skb, consume_skb_record, struct sk_buff *>;
constexpr char fmt_kfree_skb[] = "\"skbaddr=%p protocol=%u location=%p\", REC->skbaddr, REC->protocol, REC->location";
constexpr const auto &kfree_skb_events =
	ftrace_event_kind_of<"skb", kfree_skb_fields, fmt_kfree_skb, kfree_skb_record, struct sk_buff *, void *>;
constexpr char fmt_skb_copy_datagram_iovec[] = "\"skbaddr=%p len=%d\", REC->skbaddr, REC->len";
constexpr const auto &skb_copy_datagram_iovec_events =
	ftrace_event_kind_of<"skb", skb_copy_datagram_iovec_fields, fmt_skb_copy_datagram_iovec,
		skb_copy_datagram_iovec_record, const struct sk_buff *, int>;
constexpr char fmt_net_dev_template[] = "\"dev=%s skbaddr=%p len=%u\", __get_str(name), REC->skbaddr, REC->len";
constexpr const auto &net_dev_template_events =
	ftrace_event_kind_of<"net", net_dev_template_fields, fmt_net_dev_template, net_dev_template_record,
		struct sk_buff *>;
constexpr char fmt_net_dev_xmit[] =
	"\"dev=%s skbaddr=%p len=%u rc=%d\", __get_str(name), REC->skbaddr, REC->len, REC->rc";
constexpr const auto &net_dev_xmit_events =
	ftrace_event_kind_of<"net", net_dev_xmit_fields, fmt_net_dev_xmit, net_dev_xmit_record, struct sk_buff *, int,
		struct net_device *, unsigned int>;
constexpr char fmt_net_dev_start_xmit[] =
	"\"dev=%s queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x protocol=0x%04x "
	"ip_summed=%d len=%u data_len=%u network_offset=%d transport_offset_valid=%d transport_offset=%d "
	"tx_flags=%d gso_size=%d gso_segs=%d gso_type=%#x\", __get_str(name), REC->queue_mapping, REC->skbaddr, "
	"REC->vlan_tagged, REC->vlan_proto, REC->vlan_tci, REC->protocol, REC->ip_summed, REC->len, "
	"REC->data_len, REC->network_offset, REC->transport_offset_valid, REC->transport_offset, REC->tx_flags, "
	"REC->gso_size, REC->gso_segs, REC->gso_type";
constexpr const auto &net_dev_start_xmit_events =
	ftrace_event_kind_of<"net", net_dev_start_xmit_fields, fmt_net_dev_start_xmit, net_dev_start_xmit_record,
		const struct sk_buff *, const struct net_device *>;
constexpr char fmt_net_dev_rx_verbose[] =
	"\"dev=%s napi_id=%#x queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x "
	"protocol=0x%04x ip_summed=%d hash=0x%08x l4_hash=%d len=%u data_len=%u truesize=%u mac_header_valid=%d "
	"mac_header=%d nr_frags=%d gso_size=%d gso_type=%#x\", __get_str(name), REC->napi_id, REC->queue_mapping, "
	"REC->skbaddr, REC->vlan_tagged, REC->vlan_proto, REC->vlan_tci, REC->protocol, REC->ip_summed, "
	"REC->hash, REC->l4_hash, REC->len, REC->data_len, REC->truesize, REC->mac_header_valid, "
	"REC->mac_header, REC->nr_frags, REC->gso_size, REC->gso_type";
constexpr const auto &net_dev_rx_verbose_events =
	ftrace_event_kind_of<"net", net_dev_rx_verbose_fields, fmt_net_dev_rx_verbose, net_dev_rx_verbose_record,
		const struct sk_buff *>;
constexpr char fmt_napi_poll[] = "\"napi poll on napi struct %p for device %s\", REC->napi, __get_str(dev_name)";
constexpr char fmt_sock_rcvqueue_full[] =
	"\"rmem_alloc=%d truesize=%u sk_rcvbuf=%d\", REC->rmem_alloc, REC->truesize, REC->sk_rcvbuf";
constexpr const auto &sock_rcvqueue_full_events =
	ftrace_event_kind_of<"sock", sock_rcvqueue_full_fields, fmt_sock_rcvqueue_full, sock_rcvqueue_full_record,
		struct sock *, struct sk_buff *>;
constexpr char fmt_sock_exceed_buf_limit[] =
	"\"proto:%s sysctl_mem=%ld,%ld,%ld allocated=%ld sysctl_rmem=%d rmem_alloc=%d\", REC->name, "
	"REC->sysctl_mem[0], REC->sysctl_mem[1], REC->sysctl_mem[2], REC->allocated, REC->sysctl_rmem, "
	"REC->rmem_alloc";
constexpr char fmt_udp_fail_queue_rcv_skb[] = "\"rc=%d port=%hu\", REC->rc, REC->lport";
constexpr const auto &udp_fail_queue_rcv_skb_events =
	ftrace_event_kind_of<"udp", udp_fail_queue_rcv_skb_fields, fmt_udp_fail_queue_rcv_skb,
		udp_fail_queue_rcv_skb_record, int, struct sock *>;

constexpr ftrace_event_kind<print_napi_poll> napi_poll_events{
	ftrace_event_class_of<"napi", napi_poll_fields, napi_poll_record, struct napi_struct *>, fmt_napi_poll};
constexpr ftrace_event_kind<print_sock_exceed_buf_limit> sock_exceed_buf_limit_events{
	ftrace_event_class_of<"sock", sock_exceed_buf_limit_fields, sock_exceed_buf_limit_record, struct sock *,
			      struct proto *, long>,
	fmt_sock_exceed_buf_limit};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<consume_skb_events, __tracepoint_consume_skb>,
	ftrace_builtin_events<kfree_skb_events, __tracepoint_kfree_skb>,
	ftrace_builtin_events<skb_copy_datagram_iovec_events, __tracepoint_skb_copy_datagram_iovec>,
	ftrace_builtin_events<net_dev_template_events, __tracepoint_net_dev_queue, __tracepoint_netif_receive_skb,
		__tracepoint_netif_rx>,
	ftrace_builtin_events<net_dev_xmit_events, __tracepoint_net_dev_xmit>,
	ftrace_builtin_events<net_dev_start_xmit_events, __tracepoint_net_dev_start_xmit>,
	ftrace_builtin_events<net_dev_rx_verbose_events, __tracepoint_napi_gro_frags_entry,
		__tracepoint_napi_gro_receive_entry, __tracepoint_netif_receive_skb_entry, __tracepoint_netif_rx_entry,
		__tracepoint_netif_rx_ni_entry>,
	ftrace_builtin_events<napi_poll_events, __tracepoint_napi_poll>,
	ftrace_builtin_events<sock_rcvqueue_full_events, __tracepoint_sock_rcvqueue_full>,
	ftrace_builtin_events<sock_exceed_buf_limit_events, __tracepoint_sock_exceed_buf_limit>,
	ftrace_builtin_events<udp_fail_queue_rcv_skb_events, __tracepoint_udp_fail_queue_rcv_skb>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_net_dev_queue,
	&__tracepoint_netif_receive_skb,
	&__tracepoint_netif_rx,
	&__tracepoint_net_dev_xmit,
	&__tracepoint_net_dev_start_xmit,
	&__tracepoint_napi_gro_frags_entry,
	&__tracepoint_napi_gro_receive_entry,
	&__tracepoint_netif_receive_skb_entry,
	&__tracepoint_netif_rx_entry,
	&__tracepoint_netif_rx_ni_entry,
	&__tracepoint_napi_poll,
	&__tracepoint_sock_rcvqueue_full,
	&__tracepoint_udp_fail_queue_rcv_skb,
};
