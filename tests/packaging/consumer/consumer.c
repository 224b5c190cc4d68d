/* Calls the installed library through its installed header: no error before any call. Prints
 * the version the header declares. */
#include <qov_pos_sdk.h>
#include <stdio.h>

int main(void) {
  if (QOV_GetErrorCode() != 0 || QOV_GetErrorMessage()[0] != L'\0') return 1;
  if (QOV_InitIpConnection(L"", L"key") != -1 || QOV_GetErrorCode() != -10001) return 1;
  QOV_ReleaseIpConnection();
  printf("consumer: ok, header version %d.%d.%d\n", QOV_POS_SDK_VERSION_MAJOR,
         QOV_POS_SDK_VERSION_MINOR, QOV_POS_SDK_VERSION_PATCH);
  return 0;
}
