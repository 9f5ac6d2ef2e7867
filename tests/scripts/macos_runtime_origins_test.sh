#!/usr/bin/env bash
# Which runtime names the macOS cross-build's link stand-ins may export: against a tiny SDK of a
# few headers, a name a header declares is placed in that header, the compiler's own names and the
# C++ standard library's are kept, and a name no Mac has (a Linux-only call, a member's name, one
# declared unavailable, a C++ name outside std) is refused with one line naming it. A header that
# does not compile fails the look-up. Usage: macos_runtime_origins_test.sh REPOSITORY
set -uo pipefail
script="$1/scripts/macos-runtime-origins.sh"
for tool in clang llvm-cxxfilt; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

sdk="$scratch/MacOSX.sdk"
mkdir -p "$sdk/usr/include/dispatch" "$sdk/usr/include/sys" "$sdk/usr/include/c++/v1"
cat >"$sdk/usr/include/stdio.h" <<'EOF'
int fclose(void *);
extern void *__stderrp;
EOF
cat >"$sdk/usr/include/dispatch/dispatch.h" <<'EOF'
struct dispatch_source_type_s { int kind; };
#define SOURCE_TYPE_DECL(name) extern const struct dispatch_source_type_s _dispatch_source_type_##name
SOURCE_TYPE_DECL(signal);
EOF
cat >"$sdk/usr/include/sys/stat.h" <<'EOF'
struct stat { int epoll_create1; };
int fstat(int, struct stat *);
double old_call(double) __attribute__((availability(macos, unavailable)));
EOF
echo 'extern "C" void __cxa_throw(void *, void *, void (*)(void *));' >"$sdk/usr/include/c++/v1/cxxabi.h"

# symbol → the line printed for it (on stdout when kept, on stderr when refused); a variant name
# (fstat$INODE64) stands for the name before its "$".
kept=(
  "_fclose	libSystem	declared in stdio.h"
  "___stderrp	libSystem	declared in stdio.h"
  "__dispatch_source_type_signal	libSystem	declared in dispatch/dispatch.h"
  "_fstat\$INODE64	libSystem	declared in sys/stat.h"
  "___stack_chk_fail	libSystem	emitted by the compiler, exported by libSystem"
  "___isPlatformVersionAtLeast	libSystem	stands in for the compiler runtime (libclang_rt.osx.a), which a Mac link adds"
  "___cxa_throw	libc++	the C++ ABI, declared in c++/v1/cxxabi.h"
  "__ZNSt3__16thread4joinEv	libc++	the C++ standard library"
)
refused=(
  "_epoll_create1: refused: no header of the macOS SDK declares it, so no Mac exports it"
  "_epoll_wait\$INODE64: refused: no header of the macOS SDK declares it, so no Mac exports it"
  "_old_call: refused: the macOS SDK declares it unavailable on macOS"
  "___cxa_made_up: refused: the SDK's C++ ABI header (c++/v1/cxxabi.h) does not declare it"
  "__Z3foov (foo()): refused: not the C++ standard library's, so no Mac's libc++ exports it"
)
{ printf '%s\n' "${kept[@]}" | cut -f1; printf '%s\n' "${refused[@]}" | sed 's/[ :].*//'; } >"$scratch/symbols"
for arch in arm64 x86_64; do
  bash "$script" "$sdk" "$arch" "$scratch/symbols" >"$scratch/out" 2>"$scratch/err"
  status=$?
  [[ "$status" == "1" ]] || fail "$arch: status $status with names no Mac has, not 1"
  diff <(printf '%s\n' "${kept[@]}") "$scratch/out" >/dev/null || fail "$arch: kept names differ: $(diff <(printf '%s\n' "${kept[@]}") "$scratch/out")"
  diff <(printf '%s\n' "${refused[@]}") "$scratch/err" >/dev/null || fail "$arch: refusals differ: $(diff <(printf '%s\n' "${refused[@]}") "$scratch/err")"
done

# Only names a Mac has: status 0, nothing on stderr.
printf '%s\n' "${kept[@]}" | cut -f1 >"$scratch/good"
bash "$script" "$sdk" arm64 "$scratch/good" >/dev/null 2>"$scratch/err"
status=$?
[[ "$status" == "0" && ! -s "$scratch/err" ]] || fail "names a Mac has: status $status, stderr: $(cat "$scratch/err")"

# A header that does not compile fails the look-up, whatever the names.
echo 'int broken(' >>"$sdk/usr/include/stdio.h"
bash "$script" "$sdk" arm64 "$scratch/good" >/dev/null 2>"$scratch/err"
status=$?
[[ "$status" == "1" ]] || fail "a broken header: status $status, not 1"
grep -q 'does not compile' "$scratch/err" || fail "a broken header: not said: $(cat "$scratch/err")"

[[ "$failures" == "0" ]] && echo "PASS" || exit 1
