/* The floor of one staged replacement: only the system calls the job needs.
 * Copies NEW to STAGED with the kernel's copy and forces it to disk, moves OLD
 * aside to TEMP, renames STAGED onto OLD without replacing, forces the folder
 * to disk, then deletes NEW and TEMP. No retries, no messages beyond a
 * failure. STAGED must be in OLD's folder.
 *
 *   floor OLD NEW TEMP STAGED
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char *pathOld = argv[1], *pathNew = argv[2], *pathTemp = argv[3], *pathStaged = argv[4];
  int fdIn = open(pathNew, O_RDONLY | O_CLOEXEC);
  int fdOut = open(pathStaged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fdIn < 0 || fdOut < 0) return perror("open"), 4;
  ssize_t n;
  while ((n = copy_file_range(fdIn, NULL, fdOut, NULL, 1u << 30, 0)) > 0) {
  }
  if (n < 0) return perror("copy_file_range"), 5;
  if (fsync(fdOut) != 0) return perror("fsync"), 5;
  close(fdOut);
  close(fdIn);
  if (rename(pathOld, pathTemp) != 0) return perror("rename"), 3;
  if (syscall(SYS_renameat2, AT_FDCWD, pathStaged, AT_FDCWD, pathOld, 1 /* RENAME_NOREPLACE */) != 0)
    return perror("renameat2"), 5;
  char folder[4096];
  strncpy(folder, pathOld, sizeof folder - 1);
  folder[sizeof folder - 1] = '\0';
  int fdFolder = open(dirname(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdFolder < 0 || fsync(fdFolder) != 0) return perror("fsync folder"), 5;
  close(fdFolder);
  if (unlink(pathNew) != 0 || unlink(pathTemp) != 0) return perror("unlink"), 6;
  return 0;
}
