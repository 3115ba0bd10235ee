/* Operating-system types for lwIP; implemented with the C++ standard
 * library in sys_arch.cc. */
#ifndef VELMORA_LWIP_ARCH_SYS_ARCH_H
#define VELMORA_LWIP_ARCH_SYS_ARCH_H

struct velmora_sys_sem;
struct velmora_sys_mutex;
struct velmora_sys_mbox;
struct velmora_sys_thread;

typedef struct velmora_sys_sem* sys_sem_t;
typedef struct velmora_sys_mutex* sys_mutex_t;
typedef struct velmora_sys_mbox* sys_mbox_t;
typedef struct velmora_sys_thread* sys_thread_t;
typedef int sys_prot_t;

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL

#define sys_mbox_valid_val(m) ((m) != NULL)
#define sys_mbox_set_invalid_val(m) ((m) = NULL)

/* One semaphore per thread for netconn calls. */
sys_sem_t* velmora_netconn_thread_sem(void);
void velmora_netconn_thread_sem_alloc(void);
void velmora_netconn_thread_sem_free(void);
#define LWIP_NETCONN_THREAD_SEM_GET() velmora_netconn_thread_sem()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() velmora_netconn_thread_sem_alloc()
#define LWIP_NETCONN_THREAD_SEM_FREE() velmora_netconn_thread_sem_free()

#endif
