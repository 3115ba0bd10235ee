/* lwIP's DNS client, plus a way to drop the queries still pending when a
 * session's stack goes away: a later session must not wait on, or join,
 * a query that was sent into the old tunnel. */
#include VELMORA_LWIP_DNS_C

void velmora_dns_flush_pending(void)
{
  u8_t i;
  LWIP_ASSERT_CORE_LOCKED();
  for (i = 0; i < DNS_TABLE_SIZE; i++) {
    if (dns_table[i].state == DNS_STATE_NEW || dns_table[i].state == DNS_STATE_ASKING) {
      dns_call_found(i, NULL);
      dns_table[i].state = DNS_STATE_UNUSED;
    }
  }
}
