// What one wait costs this machine, with nothing of the daemon in it.
//
//   wait-probe wake [--count N] [--delay-ms D] [--work-k K] [--touch-kib M]
//                   [--stride B] [--random] [--spin] [--busy]
//       A thread hands a byte to a peer over a pipe and sleeps in poll() until
//       the peer answers D ms later (at once for 0), then does the work of a
//       reply: K thousand rounds of arithmetic on registers and one read every
//       B bytes (64, a cache line; 4096 reads one line per page) of M KiB, in
//       order or, with --random, in a fixed shuffled order the prefetcher
//       cannot follow (as code chasing pointers does). Prints, per wait, for
//       the waiting thread (with --busy it never sleeps and makes no system
//       call while it waits: it spins on a flag the peer sets beside its
//       write, so the core stays its own and only the time passes):
//         cpu_us        its CPU time (the scheduler's run time, what /proc shows)
//                       for the wait and one cold pass of the work
//         rusage_us     utime + stime as getrusage() reports them
//         work_us       wall time of the work alone, from the wake to its end
//         warm_work_us  wall time of the same work done again at once, warm
//         work_p50_us, work_p90_us, warm_p50_us
//                       the median and 9th decile of both: a shift of the whole
//                       spread is slower memory, a few long ones are the core
//                       taken away for a while
//         wake_us       cpu_us less the median cold pass: the CPU of the write,
//                       poll and read
//         nvcsw, nivcsw voluntary and involuntary switches
//         steal_ms      the machine's steal time over the run (all cores)
//       With --spin, one SCHED_IDLE thread per core keeps every core busy for
//       the run (they take the core only when nothing else wants it), so no
//       core halts while the thread waits.
//   wait-probe spin [--seconds S]
//       Only the spinners, until killed (or S seconds): run it beside another
//       program to see that program's figures with no idle core.
//   wait-probe pingpong [--count N] [--req B] [--rep B]
//       The least a client pays for N calls made strictly one after another
//       over loopback TCP: a client process writes B bytes of request with one
//       write and reads until B bytes of reply have come, a server process
//       reads the request whole and answers with one write; blocking sockets,
//       TCP_NODELAY on both ends, nothing else done. Prints for the N round
//       trips:
//         seconds                 wall time
//         us_per_round_trip       wall time of one
//         client_cpu_us, server_cpu_us
//                                 CPU of each side per round trip
//         cpu_seconds             CPU of both sides together
//
// Figures of wake are means over the waits; each line is key=value.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ns(clockid_t clk) {
  struct timespec ts;
  clock_gettime(clk, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static atomic_int stop_spin;

static void* spinner(void* arg) {
  (void)arg;
  struct sched_param sp = {0};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp) != 0) perror("SCHED_IDLE");
  while (!atomic_load_explicit(&stop_spin, memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return NULL;
}

static int start_spinners(pthread_t* ids, int n) {
  for (int i = 0; i < n; ++i) {
    if (pthread_create(&ids[i], NULL, spinner, NULL) != 0) return i;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(i, &set);
    pthread_setaffinity_np(ids[i], sizeof set, &set);
  }
  return n;
}

static void stop_spinners(pthread_t* ids, int n) {
  atomic_store(&stop_spin, 1);
  for (int i = 0; i < n; ++i) pthread_join(ids[i], NULL);
  atomic_store(&stop_spin, 0);
}

static long long steal_ticks(void) {
  FILE* f = fopen("/proc/stat", "r");
  if (!f) return 0;
  long long v[8] = {0};
  int got = fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  fclose(f);
  return got == 8 ? v[7] : 0;
}

struct peer_args {
  int ask, answer;
  long delay_ms;
  atomic_int answered;
};

static void* peer(void* p) {
  struct peer_args* a = p;
  char c;
  while (read(a->ask, &c, 1) == 1) {
    if (a->delay_ms > 0) {
      struct timespec ts = {a->delay_ms / 1000, (a->delay_ms % 1000) * 1000000L};
      nanosleep(&ts, NULL);
    }
    if (write(a->answer, &c, 1) != 1) break;
    atomic_store(&a->answered, 1);
  }
  return NULL;
}

// The work of a reply: arithmetic that stays in registers, then one load per
// cache line of the buffer. volatile keeps the compiler from folding it.
static unsigned work(long rounds, const volatile unsigned char* mem, const size_t* at, size_t n) {
  unsigned x = 1;
  for (long i = 0; i < rounds; ++i) x = x * 1664525u + 1013904223u;
  for (size_t k = 0; k < n; ++k) x += mem[at[k]];
  return x;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}
static double at_fraction(double* v, int n, double f) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return v[(int)(f * (n - 1))];
}

static const char* arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 2; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}
static int flag(int argc, char** argv, const char* name) {
  for (int i = 2; i < argc; ++i)
    if (strcmp(argv[i], name) == 0) return 1;
  return 0;
}

static double rusage_us(const struct rusage* r) {
  return (double)(r->ru_utime.tv_sec + r->ru_stime.tv_sec) * 1e6 + (double)(r->ru_utime.tv_usec + r->ru_stime.tv_usec);
}

// Fills n bytes of buf from fd; 0 at the end of the stream or on an error.
static int read_full(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t k = read(fd, buf, n);
    if (k <= 0) return 0;
    buf += k;
    n -= (size_t)k;
  }
  return 1;
}

static int write_full(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, buf, n);
    if (k <= 0) return 0;
    buf += k;
    n -= (size_t)k;
  }
  return 1;
}

static int pingpong(int argc, char** argv) {
  long count = atol(arg(argc, argv, "--count", "100000"));
  size_t req = (size_t)atol(arg(argc, argv, "--req", "300"));
  size_t rep = (size_t)atol(arg(argc, argv, "--rep", "150"));
  if (count <= 0 || req == 0 || rep == 0) return 2;
  char* qbuf = malloc(req);
  char* rbuf = malloc(rep);
  if (!qbuf || !rbuf) return 1;
  memset(qbuf, 'q', req);
  memset(rbuf, 'r', rep);

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, (struct sockaddr*)&a, &len) != 0) {
    perror("listen");
    return 1;
  }
  int one = 1;
  pid_t server = fork();
  if (server < 0) return 1;
  if (server == 0) {
    int s = accept(ls, NULL, NULL);
    if (s < 0) _exit(1);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (read_full(s, qbuf, req) && write_full(s, rbuf, rep)) {
    }
    _exit(0);
  }
  close(ls);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0 || connect(c, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("connect");
    return 1;
  }
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // One call first, so the server is running before the clock starts.
  if (!write_full(c, qbuf, req) || !read_full(c, rbuf, rep)) return 1;

  struct rusage r0, r1, rs;
  getrusage(RUSAGE_SELF, &r0);
  double t0 = now_ns(CLOCK_MONOTONIC);
  for (long i = 0; i < count; ++i) {
    if (!write_full(c, qbuf, req) || !read_full(c, rbuf, rep)) {
      fprintf(stderr, "pingpong: the server went away\n");
      return 1;
    }
  }
  double wall = now_ns(CLOCK_MONOTONIC) - t0;
  getrusage(RUSAGE_SELF, &r1);
  close(c);
  int status = 0;
  if (wait4(server, &status, 0, &rs) != server) return 1;
  // The server's figure holds its accept and first call too: a few us in all.
  double client = rusage_us(&r1) - rusage_us(&r0), srv = rusage_us(&rs);
  printf("round_trips=%ld\nreq_bytes=%zu\nrep_bytes=%zu\n", count, req, rep);
  printf("seconds=%.3f\nus_per_round_trip=%.1f\nclient_cpu_us=%.1f\nserver_cpu_us=%.1f\ncpu_seconds=%.3f\n", wall / 1e9,
         wall / 1e3 / (double)count, client / (double)count, srv / (double)count, (client + srv) / 1e6);
  free(qbuf);
  free(rbuf);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: wait-probe wake|spin|pingpong [--opt value]...\n");
    return 2;
  }
  int cores = (int)sysconf(_SC_NPROCESSORS_ONLN);
  pthread_t spin_ids[256];
  if (cores > 256) cores = 256;

  if (strcmp(argv[1], "spin") == 0) {
    int n = start_spinners(spin_ids, cores);
    printf("spinning on %d cores\n", n);
    fflush(stdout);
    double secs = atof(arg(argc, argv, "--seconds", "0"));
    if (secs > 0) {
      struct timespec ts = {(time_t)secs, (long)((secs - (double)(time_t)secs) * 1e9)};
      nanosleep(&ts, NULL);
      stop_spinners(spin_ids, n);
      return 0;
    }
    for (;;) pause();
  }
  if (strcmp(argv[1], "pingpong") == 0) return pingpong(argc, argv);
  if (strcmp(argv[1], "wake") != 0) {
    fprintf(stderr, "unknown command %s\n", argv[1]);
    return 2;
  }

  int count = atoi(arg(argc, argv, "--count", "300"));
  long delay_ms = atol(arg(argc, argv, "--delay-ms", "0"));
  long rounds = atol(arg(argc, argv, "--work-k", "0")) * 1000;
  size_t bytes = (size_t)atol(arg(argc, argv, "--touch-kib", "0")) << 10;
  size_t stride = (size_t)atol(arg(argc, argv, "--stride", "64"));
  int random_order = flag(argc, argv, "--random");
  int spin = flag(argc, argv, "--spin");
  int busy = flag(argc, argv, "--busy");
  if (count <= 0 || stride == 0) return 2;

  unsigned char* mem = bytes ? malloc(bytes) : NULL;
  if (bytes && !mem) return 1;
  if (bytes) memset(mem, 1, bytes);
  size_t n = bytes / stride;
  size_t* at = malloc((n ? n : 1) * sizeof *at);
  if (!at) return 1;
  for (size_t k = 0; k < n; ++k) at[k] = k * stride;
  uint64_t seed = 88172645463325252ull;  // fixed, so every run reads in the same order
  for (size_t k = n; random_order && k > 1; --k) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    size_t j = (size_t)(seed % k), t = at[k - 1];
    at[k - 1] = at[j], at[j] = t;
  }

  int ask[2], answer[2];
  if (pipe(ask) != 0 || pipe(answer) != 0) return 1;
  struct peer_args pa = {ask[0], answer[1], delay_ms, 0};
  pthread_t peer_id;
  pthread_create(&peer_id, NULL, peer, &pa);
  int spinning = spin ? start_spinners(spin_ids, cores) : 0;

  unsigned sink = work(rounds, mem, at, n);  // fault the buffer in and warm everything once
  struct rusage ru0, ru1;
  getrusage(RUSAGE_THREAD, &ru0);
  long long steal0 = steal_ticks();
  double cpu0 = now_ns(CLOCK_THREAD_CPUTIME_ID), wall0 = now_ns(CLOCK_MONOTONIC);
  double work_ns = 0, warm_ns = 0;
  double* cold_each = malloc((size_t)count * sizeof(double));
  double* warm_each = malloc((size_t)count * sizeof(double));
  if (!cold_each || !warm_each) return 1;
  for (int i = 0; i < count; ++i) {
    char c = 'x';
    if (write(ask[1], &c, 1) != 1) return 1;
    if (busy) {
      while (!atomic_exchange(&pa.answered, 0)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    } else {
      struct pollfd p = {answer[0], POLLIN, 0};
      poll(&p, 1, -1);
      atomic_store(&pa.answered, 0);
    }
    if (read(answer[0], &c, 1) != 1) return 1;
    double t0 = now_ns(CLOCK_MONOTONIC);
    sink += work(rounds, mem, at, n);
    double t1 = now_ns(CLOCK_MONOTONIC);
    sink += work(rounds, mem, at, n);
    double t2 = now_ns(CLOCK_MONOTONIC);
    work_ns += t1 - t0;
    warm_ns += t2 - t1;
    cold_each[i] = t1 - t0;
    warm_each[i] = t2 - t1;
  }
  double cpu = now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0, wall = now_ns(CLOCK_MONOTONIC) - wall0;
  getrusage(RUSAGE_THREAD, &ru1);
  long long steal = steal_ticks() - steal0;
  if (spinning) stop_spinners(spin_ids, spinning);
  close(ask[1]);
  pthread_join(peer_id, NULL);

  // The warm repeat ran inside the measured CPU too: take its median out, so
  // cpu_us is one wait plus one cold pass of the work. Medians, because the
  // wall time of a pass holds any preemption in it and the CPU time does not.
  double cold50 = at_fraction(cold_each, count, 0.5), cold90 = at_fraction(cold_each, count, 0.9);
  double warm50 = at_fraction(warm_each, count, 0.5);
  cpu -= warm50 * count;
  double ru = (double)(ru1.ru_utime.tv_sec - ru0.ru_utime.tv_sec + ru1.ru_stime.tv_sec - ru0.ru_stime.tv_sec) * 1e6 +
              (double)(ru1.ru_utime.tv_usec - ru0.ru_utime.tv_usec + ru1.ru_stime.tv_usec - ru0.ru_stime.tv_usec);
  ru -= warm50 / 1e3 * count;
  printf("waits=%d\ndelay_ms=%ld\nwork_k=%ld\ntouch_kib=%zu\nstride=%zu\nrandom=%d\nspin=%d\nbusy=%d\n", count, delay_ms,
         rounds / 1000, bytes >> 10, stride, random_order, spinning, busy);
  printf("seconds=%.3f\ncpu_us=%.1f\nrusage_us=%.1f\nwork_us=%.1f\nwarm_work_us=%.1f\nwake_us=%.1f\n", wall / 1e9,
         cpu / 1e3 / count, ru / count, work_ns / 1e3 / count, warm_ns / 1e3 / count, (cpu - cold50 * count) / 1e3 / count);
  printf("work_p50_us=%.1f\nwork_p90_us=%.1f\nwarm_p50_us=%.1f\n", cold50 / 1e3, cold90 / 1e3, warm50 / 1e3);
  printf("nvcsw=%.2f\nnivcsw=%.2f\nsteal_ms=%lld\nsum=%u\n", (double)(ru1.ru_nvcsw - ru0.ru_nvcsw) / count,
         (double)(ru1.ru_nivcsw - ru0.ru_nivcsw) / count, steal * 1000 / sysconf(_SC_CLK_TCK), sink);
  free(cold_each);
  free(warm_each);
  free(at);
  free(mem);
  return 0;
}
