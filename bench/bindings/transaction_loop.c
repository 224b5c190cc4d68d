/*
 * Times transactions with one connection kept open: WARMUP untimed (default 20), then N timed;
 * prints the median and the 90th percentile in microseconds. The key comes on standard input.
 *
 *   echo -n "$KEY" | transaction_loop ADDRESS N [WARMUP]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "qov_pos_sdk.h"

enum { TIMEOUT_MS = 5000 };

static wchar_t* widen(const char* text) {
  size_t n = strlen(text);
  wchar_t* wide = malloc((n + 1) * sizeof *wide);
  if (wide == NULL) exit(1);
  for (size_t i = 0; i < n; ++i) wide[i] = (unsigned char)text[i];
  wide[n] = L'\0';
  return wide;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* One transaction; 0 when the reply came. */
static int transact(const wchar_t* request) {
  if (QOV_SendDataByIp(request, TIMEOUT_MS) != 0) return -1;
  return QOV_WaitForResponse()[0] != L'\0' ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: echo -n KEY | %s ADDRESS N [WARMUP]\n", argv[0]);
    return 64;
  }
  char key[256];
  size_t length = fread(key, 1, sizeof key - 1, stdin);
  key[length] = '\0';
  const int n = atoi(argv[2]);
  const int warmup = argc == 4 ? atoi(argv[3]) : 20;
  double* times = malloc((size_t)(n > 0 ? n : 1) * sizeof *times);
  wchar_t* address = widen(argv[1]);
  wchar_t* wide_key = widen(key);
  wchar_t* request = widen("{\"amount\":1250,\"currency\":\"EUR\"}");
  if (times == NULL || n <= 0 || QOV_InitIpConnection(address, wide_key) != 0) return 1;
  for (int i = -warmup; i < n; ++i) {
    const double start = now_us();
    if (transact(request) != 0) {
      fprintf(stderr, "transaction failed: %d\n", (int)QOV_GetErrorCode());
      return 1;
    }
    if (i >= 0) times[i] = now_us() - start;
  }
  QOV_ReleaseIpConnection();
  qsort(times, (size_t)n, sizeof *times, compare);
  printf("%.0f %.0f\n", times[n / 2], times[(n * 9) / 10]);
  free(times);
  free(address);
  free(wide_key);
  free(request);
  return 0;
}
