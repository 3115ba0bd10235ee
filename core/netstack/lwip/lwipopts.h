/* lwIP options for the tunnel's user-space stack: one interface per
 * session (IPv4, and IPv6 when the server gives the tunnel an address),
 * TCP with window scaling, UDP for the DNS client, threads with core
 * locking. No forwarding, no ARP, no DHCP. */
#ifndef VELMORA_LWIPOPTS_H
#define VELMORA_LWIPOPTS_H

/* Threads and locking: callers take the core lock instead of posting
 * messages, so a dial or a write never waits in the tcpip mailbox. */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 1
#define TCPIP_MBOX_SIZE 4096
#define TCPIP_THREAD_STACKSIZE 0
#define TCPIP_THREAD_PRIO 0
#define DEFAULT_THREAD_STACKSIZE 0
#define DEFAULT_RAW_RECVMBOX_SIZE 64
#define DEFAULT_UDP_RECVMBOX_SIZE 64
#define DEFAULT_TCP_RECVMBOX_SIZE 256
#define DEFAULT_ACCEPTMBOX_SIZE 64
#define LWIP_NETCONN 1
#define LWIP_NETCONN_FULLDUPLEX 1
#define LWIP_NETCONN_SEM_PER_THREAD 1
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 1

void velmora_lwip_assert_core_locked(void);
#define LWIP_ASSERT_CORE_LOCKED() velmora_lwip_assert_core_locked()

/* Memory: everything from the C heap, sized per use, so that a large
 * window never runs a fixed pool dry. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define PBUF_POOL_SIZE 1024
#define PBUF_POOL_BUFSIZE 1536
#define MEMP_NUM_PBUF 1024
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 16
#define MEMP_NUM_UDP_PCB 16
#define MEMP_NUM_NETCONN 1024
#define MEMP_NUM_NETBUF 256
#define MEMP_NUM_TCPIP_MSG_API 256
#define MEMP_NUM_TCPIP_MSG_INPKT 4096
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 8)

/* Protocols. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
/* The tunnel is point to point and its address is pushed: no neighbour or
 * router discovery, no autoconfiguration, no duplicate address detection,
 * no multicast listeners, no zones (link-local addresses are never used). */
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_ICMP6 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
/* Pointers are 8 bytes: the reassembly keeps its own copy of the header. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 128
#define IP_DEFAULT_TTL 64
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* TCP: the stack's MTU is 1400. Window scaling gives a 2 MiB receive
 * window, which the tunnel's round-trip times need for full speed. */
#define TCP_MSS 1360
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6
#define TCP_WND (2 * 1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT (0xFFFF - 4 * TCP_MSS - 1)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define TCP_QUEUE_OOSEQ 1
/* The window is announced again once it opened by an eighth: a reader
 * taking a few KiB at a time does not make a window update each time. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 8)
/* Acknowledgements are sent once per batch of packets from the tunnel
 * (and at least every few segments) rather than for every second segment:
 * each one is a packet the tunnel has to encrypt and send. The hook is
 * core/netstack/netstack.cc's. */
#define LWIP_HOOK_FILENAME "velmora_hooks.h"
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  velmora_tcp_inpacket((pcb), (p))
/* Selective acknowledgements let the far end resend only what the tunnel
 * lost instead of everything after it. */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
/* SYNs go out 1 s apart (core/netstack/netstack.cc); a dial gives up
 * after 12 of them, 13 s. */
#define TCP_SYNMAXRTX 12
#define TCP_OVERSIZE TCP_MSS
#define LWIP_TCP_TIMESTAMPS 0

/* DNS: up to four servers. Answers are taken out of lwIP's table as they
 * come (core/netstack/resolver.cc keeps them for their TTL, at most an
 * hour), so lwIP never answers a lookup without a query. */
#define LWIP_DNS 1
#define DNS_MAX_SERVERS 4
#define DNS_TABLE_SIZE 32
#define DNS_MAX_NAME_LENGTH 256
#define DNS_MAX_TTL 3600
#define DNS_MAX_RETRIES 4
#define LWIP_DNS_SECURE 7

unsigned int velmora_lwip_rand(void);
#define LWIP_RAND() velmora_lwip_rand()

/* Checksums are generated on output. On input the TCP checksum is not
 * checked: every packet came out of the tunnel authenticated (AEAD or HMAC),
 * and checking it again cost a pass over every byte received. */
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_UDP 1
#define LWIP_CHECKSUM_ON_COPY 0

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define LWIP_DEBUG_TIMERNAMES 0
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_PROVIDE_ERRNO 0

#endif
