# The releases are reproducible: the committed source, copied into two new
# folders and packaged in both at once, gives the same programs (x64, x86,
# Linux), archives and packages, byte for byte. Prints the digests, for a
# user to compare with a download.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake ninja-build g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix \
  binutils-mingw-w64-i686 python3 libssl-dev libbearssl-dev dpkg || exit 1
cd "$QUASTOR_ROOT" || exit 1
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || exit 1
export SOURCE_DATE_EPOCH
commit=$(git rev-parse --short HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "note: the worktree has changes that are not committed; this stage builds $commit as committed"

work=$(mktemp -d /tmp/qr.XXXXXX)  # short paths
trap 'rm -rf "$work"' EXIT
fail=0
for n in 1 2; do
  mkdir "$work/s$n$n"
  git archive HEAD | tar -x -C "$work/s$n$n" || exit 1
done
for n in 1 2; do
  (cd "$work/s$n$n" && bash scripts/package >"$work/log$n" 2>&1) &
  pids[n]=$!
done
for n in 1 2; do
  wait "${pids[n]}" || {
    echo "FAILED: packaging in $work/s$n$n"
    tail -n 30 "$work/log$n"
    exit 1
  }
  (cd "$work/s$n$n/build" && sha256sum release/*.zip release/*.tar.gz release/*.nupkg release/*.tgz release/*.deb \
    release-windows/quastor.exe release-windows-x86/quastor.exe release/programs/quastor.exe \
    release/programs/x86/quastor.exe release/programs/quastor) >"$work/sums$n"
done

echo "commit $commit, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
cat "$work/sums1"
if cmp -s "$work/sums1" "$work/sums2"; then
  echo "ok: two builds in $work/s11 and $work/s22 give the same bytes"
else
  echo "FAILED: the builds differ"
  diff "$work/sums1" "$work/sums2"
  fail=1
fi
# Debug information included: the native build keeps it until it is stripped.
for n in 1 2; do
  b=$work/s$n$n/build
  programs=("$b/release-windows/quastor.exe" "$b/release-windows-x86/quastor.exe" "$b/release-native/quastor"
    "$b/release/programs/quastor.exe" "$b/release/programs/x86/quastor.exe" "$b/release/programs/quastor")
  if grep -alq "$work" "${programs[@]}"; then
    echo "FAILED: a build folder's path is in a program: $(grep -al "$work" "${programs[@]}" | tr '\n' ' ')"
    fail=1
  fi
done
exit $fail
