/* lwIP's DNS client, plus a way to drop the queries still pending when a
 * session's stack goes away (a later session must not wait on, or join,
 * a query that was sent into the old tunnel), and a way to take an answer
 * out of the table with its TTL (the netstack keeps answers itself). */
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

/* Called from a found callback with the name lwIP passed to it: the
 * answer's TTL in seconds; the entry is freed, so lwIP itself never
 * answers from its table. */
u32_t velmora_dns_take_ttl(const char *name)
{
  u8_t i;
  LWIP_ASSERT_CORE_LOCKED();
  for (i = 0; i < DNS_TABLE_SIZE; i++) {
    if (dns_table[i].name == name) {
      u32_t ttl = dns_table[i].ttl;
      if (dns_table[i].state == DNS_STATE_DONE) {
        dns_table[i].state = DNS_STATE_UNUSED;
        return ttl;
      }
      return 0;
    }
  }
  return 0;
}
