#!/usr/bin/env bash
# Says where on a Mac each runtime symbol a helper imports comes from, or that no Mac has it. The
# symbols are those left over once the SDK's frameworks have resolved theirs (scripts/cross-macos.sh
# writes link stand-ins for the C and C++ runtime from this script's answer, as the SDK copy from
# zig-build-macos-sdk has no libSystem or libc++ stubs). A stand-in that exported every left-over
# name would let a Linux-only call such as epoll_create1 link; here a name counts only when:
#   - a header of the SDK's usr/include declares it, and not as unavailable on macOS (libSystem);
#   - the compiler itself emits it, and libSystem exports it (stack protector, thread-local
#     bootstrap, checked copies, 128-bit division; the short list below);
#   - it is the compiler runtime's (libclang_rt.osx.a, which a Mac link adds and which Debian
#     does not ship): a stand-in, said so;
#   - it is C++: the standard library's (std::, operator new and delete) or the C++ ABI's (libc++).
# A name with a variant suffix (fstat$INODE64, which the SDK's headers make of fstat on x86_64 by
# an assembler label) counts as the name before the "$".
#
#   scripts/macos-runtime-origins.sh SDK_DIR ARCH SYMBOLS_FILE
#
# Prints one line per symbol: SYMBOL<TAB>STUB<TAB>ORIGIN, STUB being libSystem or libc++. Every
# refused name gets one line on stderr, "NAME: ...", and the exit status is 1; a probe that does
# not compile for another reason also fails (status 1), with its first errors.
set -euo pipefail
if [[ $# -ne 3 || ! -d "$1/usr/include" || ! -f "$3" ]]; then
  echo "usage: scripts/macos-runtime-origins.sh SDK_DIR ARCH SYMBOLS_FILE" >&2
  exit 2
fi
sdk="$(cd "$1" && pwd)"
arch="$2"
symbols="$3"
minimum=12.0

# Emitted by the compiler or the linker, not declared by any header; libSystem exports them.
emitted=(dyld_stub_binder ___stack_chk_fail ___stack_chk_guard __tlv_bootstrap ___bzero ___chkstk_darwin
         ___memcpy_chk ___memmove_chk ___memset_chk ___strcpy_chk ___strncpy_chk ___strcat_chk
         ___strncat_chk ___strlcpy_chk ___strlcat_chk ___stpcpy_chk ___snprintf_chk ___sprintf_chk
         ___vsnprintf_chk ___vsprintf_chk ___divti3 ___modti3 ___udivti3 ___umodti3 ___muloti4
         ___gxx_personality_v0 ___dynamic_cast)
# The compiler runtime's own (compiler-rt's builtins), which a Mac link takes from libclang_rt.osx.a.
compiler_runtime=(___isPlatformVersionAtLeast ___isOSVersionAtLeast)
# The C runtime's headers the probe reads (each only where the SDK has it).
headers=(Block.h dispatch/dispatch.h mach/mach.h mach/mach_time.h mach-o/dyld.h pthread.h sched.h
         signal.h stdio.h stdlib.h string.h strings.h time.h sys/time.h unistd.h fcntl.h poll.h
         sys/wait.h sys/stat.h sys/file.h sys/mman.h sys/socket.h sys/sysctl.h sys/types.h math.h
         locale.h xlocale.h errno.h unwind.h dlfcn.h execinfo.h)

for tool in clang llvm-cxxfilt; do
  command -v "$tool" >/dev/null 2>&1 || { echo "macos-runtime-origins: $tool is not installed" >&2; exit 2; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

in_list() {
  local name="$1" entry
  shift
  for entry in "$@"; do [[ "$entry" == "$name" ]] && return 0; done
  return 1
}

# The C names, each named in a probe; what the compiler says of each probe line decides.
{
  # An SDK newer than the compiler names the minimum system by a macro only newer clangs define;
  # without it the headers' version tests see 0 and hide what macOS 10.9 and later declare.
  echo '#if !defined(__ENVIRONMENT_OS_VERSION_MIN_REQUIRED__) && defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__)'
  echo '#define __ENVIRONMENT_OS_VERSION_MIN_REQUIRED__ __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__'
  echo '#endif'
  for header in "${headers[@]}"; do
    printf '#if __has_include(<%s>)\n#include <%s>\n#endif\n' "$header" "$header"
  done
} >"$scratch/headers.c"
cp "$scratch/headers.c" "$scratch/probe.c"
declare -A probe_line=()
line="$(wc -l <"$scratch/probe.c")"
c_names=()
while read -r symbol; do
  [[ -n "$symbol" ]] || continue
  case "$symbol" in
    __Z*|___cxa_*) continue ;;
  esac
  in_list "$symbol" "${emitted[@]}" "${compiler_runtime[@]}" && continue
  line=$((line + 1))
  base="${symbol%%\$*}"
  echo "void probe$line(void) { (void)&${base#_}; }" >>"$scratch/probe.c"
  probe_line[$line]="$symbol"
  c_names+=("$base")
done <"$symbols"
clang -target "$arch-apple-macos$minimum" -isysroot "$sdk" -x c -std=gnu11 -fblocks -fsyntax-only -ferror-limit=0 \
  -w "$scratch/probe.c" >"$scratch/probe.log" 2>&1 || true
declare -A refused=()
other_errors=()
while IFS= read -r message; do
  number="${message#*probe.c:}"
  number="${number%%:*}"
  symbol="${probe_line[$number]:-}"
  if [[ -n "$symbol" && "$message" == *"use of undeclared identifier"* ]]; then
    refused[$symbol]="no header of the macOS SDK declares it, so no Mac exports it"
  elif [[ -n "$symbol" && "$message" == *"unavailable"* ]]; then
    refused[$symbol]="the macOS SDK declares it unavailable on macOS"
  else
    other_errors+=("$message")
  fi
done < <(grep -E ': (fatal )?error: ' "$scratch/probe.log" || true)
if [[ "${#other_errors[@]}" -gt 0 ]]; then
  echo "macos-runtime-origins: the probe of the SDK's headers does not compile for $arch:" >&2
  printf '  %s\n' "${other_errors[@]:0:5}" >&2
  exit 1
fi

# Where each declared name is first named: the SDK header, from the preprocessed probe.
declare -A header_of=()
if [[ "${#c_names[@]}" -gt 0 ]]; then
  printf '%s\n' "${c_names[@]}" | sed 's/^_//' >"$scratch/wanted"
  clang -target "$arch-apple-macos$minimum" -isysroot "$sdk" -x c -std=gnu11 -fblocks -E "$scratch/headers.c" 2>/dev/null |
    awk -v root="$sdk/usr/include/" '
      FILENAME == ARGV[1] { wanted[$1] = 1; next }
      /^# [0-9]+ "/ { file = $3; gsub(/"/, "", file); next }
      index(file, root) == 1 {
        line = $0
        while (match(line, /[A-Za-z_][A-Za-z0-9_]*/)) {
          word = substr(line, RSTART, RLENGTH)
          if (word in wanted && !(word in found)) { found[word] = 1; print word "\t" substr(file, length(root) + 1) }
          line = substr(line, RSTART + RLENGTH)
        }
      }' "$scratch/wanted" - >"$scratch/found"
  while IFS=$'\t' read -r name header; do header_of[_$name]="$header"; done <"$scratch/found"
fi

unplaced="a header of the SDK"
failed=0
while read -r symbol; do
  [[ -n "$symbol" ]] || continue
  if [[ -n "${refused[$symbol]:-}" ]]; then
    echo "$symbol: refused: ${refused[$symbol]}" >&2
    failed=1
  elif in_list "$symbol" "${compiler_runtime[@]}"; then
    printf '%s\tlibSystem\tstands in for the compiler runtime (libclang_rt.osx.a), which a Mac link adds\n' "$symbol"
  elif in_list "$symbol" "${emitted[@]}"; then
    stub=libSystem
    [[ "$symbol" == ___gxx_personality_v0 || "$symbol" == ___dynamic_cast ]] && stub=libc++
    printf '%s\t%s\temitted by the compiler, exported by %s\n' "$symbol" "$stub" "$stub"
  elif [[ "$symbol" == ___cxa_* ]]; then
    if grep -qw "${symbol#_}" "$sdk/usr/include/c++/v1/cxxabi.h" 2>/dev/null; then
      printf '%s\tlibc++\tthe C++ ABI, declared in c++/v1/cxxabi.h\n' "$symbol"
    else
      echo "$symbol: refused: the SDK's C++ ABI header (c++/v1/cxxabi.h) does not declare it" >&2
      failed=1
    fi
  elif [[ "$symbol" == __Z* ]]; then
    readable="$(llvm-cxxfilt -_ "$symbol")"
    if [[ "$readable" =~ ^(((typeinfo\ name|typeinfo|vtable|VTT|guard\ variable)\ for\ )|([A-Za-z_\ ]+\ ))?(std::|__cxxabi|operator\ (new|delete)) ]]; then
      printf '%s\tlibc++\tthe C++ standard library\n' "$symbol"
    else
      echo "$symbol ($readable): refused: not the C++ standard library's, so no Mac's libc++ exports it" >&2
      failed=1
    fi
  else
    printf '%s\tlibSystem\tdeclared in %s\n' "$symbol" "${header_of[${symbol%%\$*}]:-$unplaced}"
  fi
done <"$symbols"
exit "$failed"
