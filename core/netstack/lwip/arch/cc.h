/* Compiler and platform glue for lwIP. */
#ifndef VELMORA_LWIP_ARCH_CC_H
#define VELMORA_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

/* The argument carries its own parentheses, as in ("n=%d", n), so `printf x` expands to a complete
   call. */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)

/* abort() need not flush open streams, so the message is flushed first or it could be lost. */
#define LWIP_PLATFORM_ASSERT(x)                                                        \
  do {                                                                                 \
    fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    fflush(stderr);                                                                    \
    abort();                                                                           \
  } while (0)

#define LWIP_RAND_NEEDS_DECL 0

#endif
