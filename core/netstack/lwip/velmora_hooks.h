/* Hooks into lwIP, implemented in core/netstack/netstack.cc. */
#ifndef VELMORA_LWIP_HOOKS_H
#define VELMORA_LWIP_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
struct pbuf;

/* Every TCP segment for a connection, before lwIP processes it. */
signed char velmora_tcp_inpacket(struct tcp_pcb *pcb, struct pbuf *p);

#ifdef __cplusplus
}
#endif

#endif
