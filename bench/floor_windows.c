/* The floor of one replacement on Windows: the same steps as floor.c through
 * the bare Win32 calls. Moves OLD aside to TEMP, copies NEW to OLD, forces OLD
 * to disk, then deletes NEW and TEMP. No retries, no messages beyond a failure.
 * Imports KERNEL32 and the C runtime only.
 *
 *   floor.exe OLD NEW TEMP
 */
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  if (!MoveFileExW(argv[1], argv[3], MOVEFILE_REPLACE_EXISTING)) return fprintf(stderr, "move: %lu\n", GetLastError()), 3;
  if (!CopyFileW(argv[2], argv[1], TRUE)) return fprintf(stderr, "copy: %lu\n", GetLastError()), 4;
  HANDLE hOld = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hOld == INVALID_HANDLE_VALUE || !FlushFileBuffers(hOld)) return fprintf(stderr, "flush: %lu\n", GetLastError()), 5;
  CloseHandle(hOld);
  if (!DeleteFileW(argv[2]) || !DeleteFileW(argv[3])) return fprintf(stderr, "delete: %lu\n", GetLastError()), 6;
  return 0;
}
