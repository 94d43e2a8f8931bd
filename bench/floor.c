/* The floor of one replacement: only the system calls the job needs. Moves
 * OLD aside to TEMP, copies NEW to OLD with the kernel's copy, forces OLD to
 * disk, then deletes NEW and TEMP. No retries, no messages beyond a failure.
 *
 *   floor OLD NEW TEMP
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (rename(argv[1], argv[3]) != 0) return perror("rename"), 3;
  int fdIn = open(argv[2], O_RDONLY | O_CLOEXEC);
  int fdOut = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fdIn < 0 || fdOut < 0) return perror("open"), 4;
  ssize_t n;
  while ((n = copy_file_range(fdIn, NULL, fdOut, NULL, 1u << 30, 0)) > 0) {
  }
  if (n < 0) return perror("copy_file_range"), 5;
  if (fsync(fdOut) != 0) return perror("fsync"), 5;
  close(fdOut);
  close(fdIn);
  if (unlink(argv[2]) != 0 || unlink(argv[3]) != 0) return perror("unlink"), 6;
  return 0;
}
