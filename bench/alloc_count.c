// Counts the heap allocations of a process: loaded with LD_PRELOAD, every
// malloc, calloc, realloc and aligned allocation (operator new calls malloc)
// adds one; SIGUSR2 writes the total so far, one line, to the file named by
// ALLOC_COUNT_FILE (appended). ./bench/alloc_per_line.sh divides two totals
// by the lines run between them.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ullong allocations;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12; /* ENOMEM */
  *out = p;
  return 0;
}

static void Tell(int sig) {
  (void)sig;
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (!path) return;
  char line[32];
  unsigned long long n = atomic_load(&allocations);
  int len = 0;
  char digits[24];
  do {
    digits[len++] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  for (int i = 0; i < len; ++i) line[i] = digits[len - 1 - i];
  line[len] = '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, (size_t)len + 1);
  (void)ignored;
  close(fd);
}

__attribute__((constructor)) static void Install(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Tell;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, NULL);
}
