# The releases are reproducible: the committed source, packaged in two
# folders at once, gives the same programs (x64, x86, Linux), archives and
# packages, byte for byte. Prints the digests, for a user to compare with a
# download.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake ninja-build g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix \
  binutils-mingw-w64-i686 python3 libssl-dev libbearssl-dev dpkg || exit 1
cd "$QUASTOR_ROOT" || exit 1
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || exit 1
export SOURCE_DATE_EPOCH
commit=$(git rev-parse --short HEAD)

# Two builds of the same commit in two new folders, made at the same time,
# each from the committed source: neither reuses a build this checkout made
# earlier, perhaps with another tool chain.
work=$(mktemp -d /tmp/qr.XXXXXX)  # short paths
trap 'rm -rf "$work"' EXIT
fail=0
folders=("$work/s11" "$work/s22")
[ -z "$(git status --porcelain)" ] ||
  echo "note: the checkout has changes or files that are not committed; both builds are of $commit as committed"
for n in 0 1; do
  mkdir "${folders[n]}"
  git archive HEAD | tar -x -C "${folders[n]}" || exit 1
done
for n in 0 1; do
  (cd "${folders[n]}" && bash scripts/package >"$work/log$n" 2>&1) &
  pids[n]=$!
done
for n in 0 1; do
  wait "${pids[n]}" || {
    echo "FAILED: packaging in ${folders[n]}"
    tail -n 30 "$work/log$n"
    exit 1
  }
  (cd "${folders[n]}/build" && sha256sum release/*.zip release/*.tar.gz release/*.nupkg release/*.tgz release/*.deb \
    release-windows/quastor.exe release-windows-x86/quastor.exe release/programs/quastor.exe \
    release/programs/x86/quastor.exe release/programs/quastor) >"$work/sums$n"
done

echo "commit $commit, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
cat "$work/sums0"
if cmp -s "$work/sums0" "$work/sums1"; then
  echo "ok: two builds in ${folders[0]} and ${folders[1]} give the same bytes"
else
  echo "FAILED: the builds differ"
  diff "$work/sums0" "$work/sums1"
  fail=1
fi
# Debug information included: the native build keeps it until it is stripped.
for n in 0 1; do
  b=${folders[n]}/build
  programs=("$b/release-windows/quastor.exe" "$b/release-windows-x86/quastor.exe" "$b/release-native/quastor"
    "$b/release/programs/quastor.exe" "$b/release/programs/x86/quastor.exe" "$b/release/programs/quastor")
  if grep -alqF "${folders[n]}" "${programs[@]}"; then
    echo "FAILED: a build folder's path is in a program: $(grep -alF "${folders[n]}" "${programs[@]}" | tr '\n' ' ')"
    fail=1
  fi
done
exit $fail
