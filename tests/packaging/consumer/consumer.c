/* Calls the installed library through its installed header: no error before any call. */
#include <qov_pos_sdk.h>
#include <stdio.h>

int main(void) {
  if (QOV_GetErrorCode() != 0 || QOV_GetErrorMessage()[0] != L'\0') return 1;
  if (QOV_InitIpConnection(L"", L"key") != -1 || QOV_GetErrorCode() != -10001) return 1;
  QOV_ReleaseIpConnection();
  puts("consumer: ok");
  return 0;
}
