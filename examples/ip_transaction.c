/*
 * The smallest host: one signed transaction with a terminal over TCP/IP.
 *
 *   echo -n "$KEY" | ip_transaction ADDRESS REQUEST [TIMEOUT_MS]
 *
 * The key comes on standard input, not the command line, where the process list would show
 * it. Exit status: 0 with the verified reply on standard output, 1 when the library reports a
 * failure, 2 when no reply came in time, 64 for bad usage.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "qov_pos_sdk.h"

/* Each byte of text becomes one wide character, the form in which the library takes bytes. */
static wchar_t* widen(const char* text) {
  size_t n = strlen(text);
  wchar_t* wide = malloc((n + 1) * sizeof *wide);
  if (wide == NULL) exit(1);
  for (size_t i = 0; i < n; ++i) wide[i] = (unsigned char)text[i];
  wide[n] = L'\0';
  return wide;
}

/* The library returns one byte per wide character; print the bytes. */
static void print_bytes(FILE* out, const wchar_t* text) {
  for (; *text != L'\0'; ++text) fputc((int)(*text & 0xFF), out);
}

static void print_error(const char* what) {
  fprintf(stderr, "%s: error %d: ", what, (int)QOV_GetErrorCode());
  print_bytes(stderr, QOV_GetErrorMessage());
  fputc('\n', stderr);
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: echo -n KEY | %s ADDRESS REQUEST [TIMEOUT_MS]\n", argv[0]);
    return 64;
  }
  char key[256];
  size_t key_length = fread(key, 1, sizeof key - 1, stdin);
  key[key_length] = '\0';
  key[strcspn(key, "\r\n")] = '\0';
  const int timeout = argc == 4 ? atoi(argv[3]) : 10000;

  wchar_t* address = widen(argv[1]);
  wchar_t* wide_key = widen(key);
  wchar_t* request = widen(argv[2]);
  int status = 0;

  if (QOV_InitIpConnection(address, wide_key) != 0) {
    print_error("init");
    status = 1;
  } else if (QOV_SendDataByIp(request, timeout) != 0) {
    print_error("send");
    status = 1;
  } else {
    const wchar_t* reply = QOV_WaitForResponse();
    if (reply[0] != L'\0') {
      print_bytes(stdout, reply);
      fputc('\n', stdout);
    } else if (QOV_GetErrorCode() != 0) {
      print_error("wait");
      status = 1;
    } else {
      fprintf(stderr, "wait: no reply within %d ms\n", timeout);
      status = 2;
    }
  }
  QOV_ReleaseIpConnection();
  free(address);
  free(wide_key);
  free(request);
  return status;
}
