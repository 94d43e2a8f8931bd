/* The application the Windows examples update and start: writes its command
   line to C:\ProgramData\App\<its file name>.ran. */
#include <windows.h>

int wmain(void) {
  wchar_t szPath[MAX_PATH], szMark[MAX_PATH + 64];
  DWORD cch = GetModuleFileNameW(NULL, szPath, MAX_PATH);
  const wchar_t* tszName = szPath;
  for (DWORD i = 0; i < cch; ++i)
    if (szPath[i] == L'\\') tszName = szPath + i + 1;
  lstrcpyW(szMark, L"C:\\ProgramData\\App\\");
  lstrcatW(szMark, tszName);
  lstrcatW(szMark, L".ran");
  HANDLE h = CreateFileW(szMark, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  const wchar_t* tszLine = GetCommandLineW();
  DWORD cb = 0;
  WriteFile(h, tszLine, (DWORD)(lstrlenW(tszLine) * sizeof(wchar_t)), &cb, NULL);
  CloseHandle(h);
  return 0;
}
