/* The floor of a list update: only the system calls the job needs, for every
 * file of the list in turn per step. Copies each download to its staging name
 * with the kernel's copy and forces it to disk, renames each old file aside,
 * renames each staged copy into place, forces the folder to disk once, then
 * deletes the downloads and the moved-aside files. All old files live in one
 * folder; no retries, no messages beyond a failure.
 *
 *   floor_list FOLDER DOWNLOADS N
 *
 * The old files are FOLDER/fI.bin, the downloads DOWNLOADS/fI.bin, I = 0..N-1.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void name(char* out, size_t cb, const char* folder, const char* prefix, int i) {
  snprintf(out, cb, "%s/%sf%d.bin", folder, prefix, i);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* folder = argv[1];
  const char* downloads = argv[2];
  int n = atoi(argv[3]);
  char old[4096], temp[4096], staged[4096], dl[4096];
  for (int i = 0; i < n; ++i) {
    name(dl, sizeof dl, downloads, "", i);
    name(staged, sizeof staged, folder, "__quastor_new__", i);
    int fdIn = open(dl, O_RDONLY | O_CLOEXEC);
    int fdOut = open(staged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fdIn < 0 || fdOut < 0) return perror("open"), 4;
    ssize_t r;
    while ((r = copy_file_range(fdIn, NULL, fdOut, NULL, 1u << 30, 0)) > 0) {
    }
    if (r < 0) return perror("copy_file_range"), 5;
    if (fsync(fdOut) != 0) return perror("fsync"), 5;
    close(fdOut);
    close(fdIn);
  }
  for (int i = 0; i < n; ++i) {
    name(old, sizeof old, folder, "", i);
    name(temp, sizeof temp, folder, "__quastor_temp__", i);
    if (rename(old, temp) != 0) return perror("rename"), 3;
  }
  for (int i = 0; i < n; ++i) {
    name(old, sizeof old, folder, "", i);
    name(staged, sizeof staged, folder, "__quastor_new__", i);
    if (rename(staged, old) != 0) return perror("rename"), 5;
  }
  int fdFolder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdFolder < 0 || fsync(fdFolder) != 0) return perror("fsync folder"), 5;
  close(fdFolder);
  for (int i = 0; i < n; ++i) {
    name(dl, sizeof dl, downloads, "", i);
    if (unlink(dl) != 0) return perror("unlink"), 6;
  }
  for (int i = 0; i < n; ++i) {
    name(temp, sizeof temp, folder, "__quastor_temp__", i);
    if (unlink(temp) != 0) return perror("unlink"), 6;
  }
  return 0;
}
