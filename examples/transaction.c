/*
 * The smallest host: one signed transaction with a terminal over TCP/IP or USB.
 *
 *   echo -n "$KEY" | transaction ip ADDRESS REQUEST [TIMEOUT_MS]
 *   echo -n "$KEY" | transaction usb REQUEST [TIMEOUT_MS]
 *
 * The key comes on standard input, not the command line, where the process list would show
 * it. Exit status: 0 with the verified reply on standard output, 1 when the library reports a
 * failure, 2 when no reply came in time, 64 for bad usage.
 *
 * Build it against the installed library with the Makefile beside it (pkg-config) or with
 * CMakeLists.txt (find_package): `make`, or `cmake -S . -B build && cmake --build build`.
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
  const int32_t code = QOV_GetErrorCode();
  fprintf(stderr, "%s: error %d: ", what, (int)code);
  print_bytes(stderr, QOV_GetErrorMessage());
  if (code == QOV_ERROR_INVALID_HASH) fputs(" (does the terminal hold this key?)", stderr);
  fputc('\n', stderr);
}

static int usage(const char* self) {
  fprintf(stderr, "usage: echo -n KEY | %s (ip ADDRESS | usb) REQUEST [TIMEOUT_MS]\n", self);
  return 64;
}

int main(int argc, char** argv) {
  const int usb = argc > 1 && strcmp(argv[1], "usb") == 0;
  if (argc < 2 || (!usb && strcmp(argv[1], "ip") != 0)) return usage(argv[0]);
  /* After the transport: ip's ADDRESS, then REQUEST and the optional time-out. */
  const int first = usb ? 2 : 3;
  if (argc < first + 1 || argc > first + 2) return usage(argv[0]);
  char key[256];
  size_t key_length = fread(key, 1, sizeof key - 1, stdin);
  key[key_length] = '\0';
  key[strcspn(key, "\r\n")] = '\0';
  const int timeout = argc == first + 2 ? atoi(argv[first + 1]) : 10000;

  wchar_t* address = widen(usb ? "" : argv[2]);
  wchar_t* wide_key = widen(key);
  wchar_t* request = widen(argv[first]);
  int status = 0;

  const int init = usb ? QOV_InitUsbConnection(wide_key) : QOV_InitIpConnection(address, wide_key);
  const int sent = init != 0 ? -1
                   : usb     ? QOV_SendDataByUsb(request, timeout)
                             : QOV_SendDataByIp(request, timeout);
  if (init != 0) {
    print_error("init");
    status = 1;
  } else if (sent != 0) {
    print_error("send");
    status = 1;
  } else {
    const wchar_t* reply = QOV_WaitForResponse();
    if (reply[0] != L'\0') {
      print_bytes(stdout, reply);
      fputc('\n', stdout);
    } else if (QOV_GetErrorCode() != QOV_OK) {
      print_error("wait");
      status = 1;
    } else {
      /* An answer of unknown form leaves the outcome awaited, and the next send would be
         dropped: the cancel clears it (and returns at once when nothing runs). */
      QOV_CancelWaitingPosTerminal();
      fprintf(stderr, "wait: no reply within %d ms (or an answer of unknown form)\n", timeout);
      status = 2;
    }
  }
  if (usb) {
    QOV_ReleaseUsbConnection();
  } else {
    QOV_ReleaseIpConnection();
  }
  free(address);
  free(wide_key);
  free(request);
  return status;
}
