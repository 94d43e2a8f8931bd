/* The floor of one replacement on Windows: the program's staged replacement
 * through the bare Win32 calls. Moves OLD aside to TEMP, copies NEW to STAGED
 * beside it, forces STAGED to disk and renames it to OLD, then deletes NEW and
 * TEMP. No retries, no messages beyond a failure. Imports KERNEL32 and the C
 * runtime only.
 *
 *   floor.exe OLD NEW TEMP STAGED
 */
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  const wchar_t* tszOld = argv[1];
  const wchar_t* tszNew = argv[2];
  const wchar_t* tszTemp = argv[3];
  const wchar_t* tszStaged = argv[4];
  if (!MoveFileExW(tszOld, tszTemp, MOVEFILE_REPLACE_EXISTING)) return fprintf(stderr, "move: %lu\n", GetLastError()), 3;
  if (!CopyFileW(tszNew, tszStaged, TRUE)) return fprintf(stderr, "copy: %lu\n", GetLastError()), 4;
  HANDLE hStaged = CreateFileW(tszStaged, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hStaged == INVALID_HANDLE_VALUE || !FlushFileBuffers(hStaged)) return fprintf(stderr, "flush: %lu\n", GetLastError()), 5;
  CloseHandle(hStaged);
  if (!MoveFileExW(tszStaged, tszOld, MOVEFILE_WRITE_THROUGH)) return fprintf(stderr, "rename: %lu\n", GetLastError()), 5;
  if (!DeleteFileW(tszNew) || !DeleteFileW(tszTemp)) return fprintf(stderr, "delete: %lu\n", GetLastError()), 6;
  return 0;
}
