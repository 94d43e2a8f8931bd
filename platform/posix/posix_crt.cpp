// C runtime services that glibc does not offer under their Windows names.
#include "platform/posix/posix_internal.h"

wchar_t* wcstok_s(wchar_t* strToken, const wchar_t* strDelimit, wchar_t** context) {
  if (!strDelimit || !context || (!strToken && !*context)) {
    errno = EINVAL;
    return nullptr;
  }
  return wcstok(strToken, strDelimit, context);
}
