/* The floor of a list update: only the system calls the job needs, for every
 * file of the list in turn per step. Copies each download to its staging name
 * with the kernel's copy and forces it to disk, renames each old file aside,
 * renames each staged copy into place, forces each folder to disk once, then
 * deletes the downloads and the moved-aside files. The old files live in one
 * folder; no retries, no messages beyond a failure.
 *
 *   floor_list FOLDER DOWNLOADS N [ADDS DELETES]
 *
 * Of the N files fI.bin (I = 0..N-1), the first N-ADDS-DELETES replace
 * FOLDER/fI.bin with DOWNLOADS/fI.bin; the next DELETES remove FOLDER/fI.bin
 * (moved aside with the others, deleted with them at the end); the last ADDS
 * install DOWNLOADS/fI.bin as FOLDER/new/fI.bin, the folder FOLDER/new made
 * first. ADDS and DELETES are 0 unless given.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void name(char* out, size_t cb, const char* folder, const char* prefix, int i) {
  int cch = snprintf(out, cb, "%s/%sf%d.bin", folder, prefix, i);
  if (cch < 0 || (size_t)cch >= cb) {
    fputs("a path too long\n", stderr);
    exit(2);
  }
}

static int sync_folder(const char* folder) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) return -1;
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) return 2;
  const char* folder = argv[1];
  const char* downloads = argv[2];
  int n = atoi(argv[3]);
  int adds = argc == 6 ? atoi(argv[4]) : 0;
  int deletes = argc == 6 ? atoi(argv[5]) : 0;
  int replaced = n - adds - deletes;
  if (replaced < 0) return 2;
  char added[4096], old[4096], temp[4096], staged[4096], dl[4096];
  int cchAdded = snprintf(added, sizeof added, "%s/new", folder);
  if (cchAdded < 0 || (size_t)cchAdded >= sizeof added) return 2;
  if (adds > 0 && mkdir(added, 0755) != 0) return perror("mkdir"), 5;
  for (int i = 0; i < n; ++i) {
    if (i >= replaced && i < replaced + deletes) continue;
    name(dl, sizeof dl, downloads, "", i);
    name(staged, sizeof staged, i < replaced ? folder : added, "__quastor_new__", i);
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
  for (int i = 0; i < replaced + deletes; ++i) {
    name(old, sizeof old, folder, "", i);
    name(temp, sizeof temp, folder, "__quastor_temp__", i);
    if (rename(old, temp) != 0) return perror("rename"), 3;
  }
  for (int i = 0; i < n; ++i) {
    if (i >= replaced && i < replaced + deletes) continue;
    const char* into = i < replaced ? folder : added;
    name(old, sizeof old, into, "", i);
    name(staged, sizeof staged, into, "__quastor_new__", i);
    if (rename(staged, old) != 0) return perror("rename"), 5;
  }
  if ((adds > 0 && sync_folder(added) != 0) || sync_folder(folder) != 0) return perror("fsync folder"), 5;
  for (int i = 0; i < n; ++i) {
    if (i >= replaced && i < replaced + deletes) continue;
    name(dl, sizeof dl, downloads, "", i);
    if (unlink(dl) != 0) return perror("unlink"), 6;
  }
  for (int i = 0; i < replaced + deletes; ++i) {
    name(temp, sizeof temp, folder, "__quastor_temp__", i);
    if (unlink(temp) != 0) return perror("unlink"), 6;
  }
  return 0;
}
