#!/usr/bin/env bash
# Builds webrtc-audio-processing 2.1, the series macOS ships and the tests use, from its pinned
# upstream commit into a private prefix under the user's cache, and prints that prefix (point
# CMake at it with -DCMAKE_PREFIX_PATH=PREFIX). Nothing is installed system-wide and nothing
# needs root. A finished prefix is reused: the second run prints it at once.
#
#   scripts/webrtc-audio-processing.sh            build when needed, print the prefix
#   scripts/webrtc-audio-processing.sh --cached   print the prefix of a finished build, or fail
#   scripts/webrtc-audio-processing.sh --prefix   print the prefix a build would use, build nothing
#   scripts/webrtc-audio-processing.sh --verify   check the sources a build would use (given, or
#       fetched), build nothing
#   scripts/webrtc-audio-processing.sh [--cached|--prefix|--verify] --cross NAME CMAKE_TOOLCHAIN MESON_CROSS_FILE
#       the same for another platform (scripts/cross-macos.sh uses it): abseil is always the
#       pinned one, built with the CMake toolchain file; the library with the meson cross file.
#
# The prefix also holds libzentavo-aec3.a (pkg-config module zentavo-aec3): the filter's factory
# for the library's echo canceller with a chosen configuration (aec-helper/module-extension),
# compiled with the library's own compile command for that canceller, so that the class it
# constructs has the layout the library was built with.
#
# 2.1 compiles with abseil from 20240722 up to, not including, 20250814 (that release removed the
# absl::Nullable templates 2.1 uses). The system's abseil (pkg-config absl_base) is used only when
# its version lies in that window; otherwise abseil 20240722.0, the release 2.1's own meson wrap
# names, is built from its pinned commit into the same prefix. Both are static libraries.
#
# Sources: ZENTAVO_WEBRTC_SOURCE and ZENTAVO_ABSEIL_SOURCE (a folder, or an archive such as a
# `git archive` tarball of the pinned commit) when set, else each upstream git, fetched at its
# pinned commit. Every source is checked before anything of it runs: an archive by its sha256
# (only the archives listed below are accepted), a folder by its git tree id, a fetch by its
# commit. A mismatch stops the build with one line naming what was expected.
#
# Exit statuses: 0 built or found; 3 a needed source cannot be reached; 1 anything else failed
# (a source that is not the pinned one included). Progress goes to standard error.
#
# Written for bash 3.2 too (macOS).
set -euo pipefail

WEBRTC_VERSION=2.1
WEBRTC_COMMIT=846fe90a289f58b7c9303a635142aa2c7caa93e5
WEBRTC_TREE=704db84e4285c0006ac8204dad2497fca3d27791
WEBRTC_GIT=https://gitlab.freedesktop.org/pulseaudio/webrtc-audio-processing.git
# sha256 of each accepted archive: `git archive --prefix=webrtc-audio-processing-2.1/` of the commit.
WEBRTC_ARCHIVES="28bbf24a2270b8b967fcf957b242b3647cb7ee00ee6d520d7da9d5f93c91b58a"

ABSEIL_VERSION=20240722.0
ABSEIL_COMMIT=4447c7562e3bc702ade25105912dce503f0c4010
ABSEIL_TREE=7d7c3f8f2c41ec3a809d9f7985116f485da48c5d
ABSEIL_GIT=https://github.com/abseil/abseil-cpp.git
# `git archive --prefix=abseil-cpp-20240722.0/` of the tag's commit.
ABSEIL_ARCHIVES="f3578f8a51e3980d76fb5f6b1950a055951191849eb10dc0d8a4ae79ee6a25ba"
# The system abseil versions 2.1 compiles with: from the first, up to but not including the second.
ABSEIL_WINDOW_FIRST=20240722
ABSEIL_WINDOW_END=20250814

say() { echo "webrtc-audio-processing: $*" >&2; }
usage() {
  echo "usage: scripts/webrtc-audio-processing.sh [--cached|--prefix|--verify] [--cross NAME CMAKE_TOOLCHAIN MESON_CROSS_FILE]" >&2
  exit 2
}

mode=build
cross_name="" cmake_toolchain="" meson_cross=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --cached) mode=cached; shift ;;
    --prefix) mode=prefix; shift ;;
    --verify) mode=verify; shift ;;
    --cross)
      [[ $# -ge 4 ]] || usage
      cross_name="$2" cmake_toolchain="$3" meson_cross="$4"
      [[ "$cross_name" =~ ^[A-Za-z0-9._-]+$ && -f "$cmake_toolchain" && -f "$meson_cross" ]] || usage
      cmake_toolchain="$(cd "$(dirname "$cmake_toolchain")" && pwd)/$(basename "$cmake_toolchain")"
      meson_cross="$(cd "$(dirname "$meson_cross")" && pwd)/$(basename "$meson_cross")"
      shift 4 ;;
    -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
  esac
done

# The leading date of an abseil version ("20240722", "20240722.0", "20250814.1" → its first eight
# digits), or nothing when the text is not one.
abseil_date() { [[ "$1" =~ ^([0-9]{8}) ]] && echo "${BASH_REMATCH[1]}"; return 0; }

# The version of the system's abseil (pkg-config absl_base), or nothing; never for another platform.
installed_abseil() {
  [[ -z "$cross_name" ]] && command -v pkg-config >/dev/null 2>&1 && pkg-config --modversion absl_base 2>/dev/null
  return 0
}

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/zentavo"
installed="$(installed_abseil)"
system_abseil=""
installed_date="$(abseil_date "$installed")"
if [[ -n "$installed_date" && "$installed_date" -ge "$ABSEIL_WINDOW_FIRST" && "$installed_date" -lt "$ABSEIL_WINDOW_END" ]]; then
  system_abseil="$installed"
fi
# The prefix names the abseil it was built against: the system's (and its version) or the pinned one.
if [[ -n "$system_abseil" ]]; then
  abseil_name="system-abseil-$system_abseil"
else
  abseil_name="abseil-$ABSEIL_VERSION"
fi
prefix="$cache_root/webrtc-audio-processing-$WEBRTC_VERSION-${WEBRTC_COMMIT:0:12}-$abseil_name${cross_name:+-$cross_name}"
stamp="$prefix/.zentavo-complete"
extension_dir="$(cd "$(dirname "$0")/../aec-helper/module-extension" && pwd)"
extension_files="EchoCanceller3Factory.h EchoCanceller3Factory.cpp"
extension_hash="$(cd "$extension_dir" && cat $extension_files | { sha256sum 2>/dev/null || shasum -a 256; } | cut -c1-16)"
expected_stamp="commit=$WEBRTC_COMMIT abseil=${system_abseil:-$ABSEIL_COMMIT}${cross_name:+ target=$cross_name} aec3=$extension_hash"

finished() { [[ -f "$stamp" && "$(cat "$stamp")" == "$expected_stamp" ]]; }

case "$mode" in
  prefix) echo "$prefix"; exit 0 ;;
  cached) if finished; then echo "$prefix"; exit 0; fi; exit 1 ;;
esac
if [[ "$mode" == "build" ]] && finished; then
  echo "$prefix"
  exit 0
fi

if [[ -n "$installed" && -z "$system_abseil" && "$mode" == "build" ]]; then
  say "the system's abseil $installed is outside the window 2.1 compiles with ($ABSEIL_WINDOW_FIRST up to, not including, $ABSEIL_WINDOW_END): building abseil $ABSEIL_VERSION"
fi
. "$(dirname "$0")/jobs.sh"
jobs="$(build_jobs)" || exit 1
mkdir -p "$cache_root"
# One build at a time per cache; a second set-up waits for the first and then finds its prefix.
if [[ "$mode" == "build" ]] && command -v flock >/dev/null 2>&1; then
  exec 9>"$cache_root/.webrtc-build.lock"
  flock 9
  if finished; then
    echo "$prefix"
    exit 0
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zentavo-webrtc.XXXXXX")"
trap 'rm -rf "$work"' EXIT

sha256_of() {
  if command -v sha256sum >/dev/null 2>&1; then sha256sum "$1" | cut -d' ' -f1; else shasum -a 256 "$1" | cut -d' ' -f1; fi
}

# The git tree id of a folder's files as they are (ignored and untracked files included, a .git
# folder left out), computed in a private index: nothing of the folder runs.
tree_id_of() {
  local git_dir="$work/tree-check.git"
  rm -rf "$git_dir" "$work/tree-check.index"
  git init -q --bare "$git_dir"
  GIT_DIR="$git_dir" GIT_INDEX_FILE="$work/tree-check.index" git --work-tree="$1" -c core.autocrlf=false add -A -f . &&
    GIT_DIR="$git_dir" GIT_INDEX_FILE="$work/tree-check.index" git --work-tree="$1" write-tree
}

# checked_source LABEL VARIABLE GIT_URL COMMIT TREE ARCHIVES DEST: the pinned source tree in DEST,
# from the folder or archive that VARIABLE names or from the upstream git, checked before use.
checked_source() {
  local label="$1" variable="$2" url="$3" commit="$4" tree="$5" archives="$6" dest="$7"
  local given="${!variable:-}"
  if [[ -n "$given" && -f "$given" ]]; then
    # The archive is read once, into a private copy that is then hashed and unpacked: a file put
    # in its place between the two (a symlink turned, say) is never what gets unpacked.
    local hash copy="$work/archive-$label"
    cp "$given" "$copy" || { say "cannot read $variable=$given"; exit 1; }
    hash="$(sha256_of "$copy")"
    if [[ " $archives " != *" $hash "* ]]; then
      say "$variable=$given has sha256 $hash; expected $archives ($label at $commit); not using it"
      exit 1
    fi
    mkdir "$work/unpacked-$label"
    tar -xf "$copy" -C "$work/unpacked-$label" || { say "cannot unpack $variable=$given"; exit 1; }
    rm -f "$copy"
    # An archive of one top folder (as `git archive --prefix` makes) or of the tree itself.
    local entries
    entries="$(ls -A "$work/unpacked-$label")"
    if [[ "$(echo "$entries" | wc -l)" -eq 1 && -d "$work/unpacked-$label/$entries" ]]; then
      mv "$work/unpacked-$label/$entries" "$dest"
    else
      mv "$work/unpacked-$label" "$dest"
    fi
    say "$label source: $given (sha256 checked)"
  elif [[ -n "$given" && -d "$given" ]]; then
    local found
    found="$(tree_id_of "$given")" || { say "cannot read the folder $variable=$given"; exit 1; }
    if [[ "$found" != "$tree" ]]; then
      say "$variable=$given holds tree $found; expected tree $tree ($label at $commit, nothing else in the folder); not using it"
      exit 1
    fi
    cp -R "$given" "$dest"
    rm -rf "$dest/.git"
    say "$label source: $given (tree id checked)"
  elif [[ -n "$given" ]]; then
    say "$variable=$given is neither a folder nor an archive"
    exit 3
  else
    say "fetching $url at $commit"
    mkdir "$dest"
    if ! (cd "$dest" && git init -q && git fetch -q --depth 1 "$url" "$commit" &&
          git -c advice.detachedHead=false checkout -q FETCH_HEAD) >"$work/git-$label.log" 2>&1; then
      say "the upstream git ($url) cannot be reached and $variable is not set: give the $label source as a folder or archive in $variable"
      exit 3
    fi
    local head
    head="$(cd "$dest" && git rev-parse HEAD)"
    if [[ "$head" != "$commit" ]]; then
      say "the upstream git gave commit $head instead of $commit; not building it"
      exit 1
    fi
  fi
}

for tool in meson ninja git; do
  command -v "$tool" >/dev/null 2>&1 || { say "$tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done
checked_source webrtc-audio-processing-$WEBRTC_VERSION ZENTAVO_WEBRTC_SOURCE "$WEBRTC_GIT" "$WEBRTC_COMMIT" \
  "$WEBRTC_TREE" "$WEBRTC_ARCHIVES" "$work/source"
if [[ -z "$system_abseil" || -n "${ZENTAVO_ABSEIL_SOURCE:-}" ]]; then
  checked_source abseil-$ABSEIL_VERSION ZENTAVO_ABSEIL_SOURCE "$ABSEIL_GIT" "$ABSEIL_COMMIT" \
    "$ABSEIL_TREE" "$ABSEIL_ARCHIVES" "$work/abseil"
fi
if [[ "$mode" == "verify" ]]; then
  say "the sources are the pinned ones"
  exit 0
fi
command -v cmake >/dev/null 2>&1 || [[ -n "$system_abseil" ]] || { say "cmake is not installed"; exit 1; }

started="$(date +%s)"
# abseil is kept from an earlier run that built it and then failed on the library.
abseil_stamp="$prefix/.zentavo-abseil"
if [[ -n "$system_abseil" || ! -f "$abseil_stamp" || "$(cat "$abseil_stamp")" != "$ABSEIL_COMMIT" ]]; then
  rm -rf "$prefix"
fi
if [[ -z "$system_abseil" && ! -f "$abseil_stamp" ]]; then
  say "building abseil $ABSEIL_VERSION into $prefix"
  toolchain=()
  [[ -z "$cross_name" ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$cmake_toolchain")
  cmake -S "$work/abseil" -B "$work/abseil-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=17 \
        -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DBUILD_TESTING=OFF -DABSL_BUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib ${toolchain[@]+"${toolchain[@]}"} >"$work/abseil.log" 2>&1 &&
    ninja -C "$work/abseil-build" -j "$jobs" install >>"$work/abseil.log" 2>&1 ||
    { tail -40 "$work/abseil.log" >&2; say "building abseil failed"; exit 1; }
  echo "$ABSEIL_COMMIT" >"$abseil_stamp"
fi

say "building $WEBRTC_VERSION into $prefix"
cross=()
if [[ -n "$cross_name" ]]; then
  # The abseil just built is the only one the target build may see.
  printf "[properties]\npkg_config_libdir = ['%s/lib/pkgconfig']\n" "$prefix" >"$work/pkg-config.ini"
  cross=(--cross-file "$meson_cross" --cross-file "$work/pkg-config.ini")
elif [[ -z "$system_abseil" ]]; then
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
fi
# Static libraries: the filter then carries the library in itself and needs nothing from this
# cache at run time. --wrap-mode=nofallback: abseil must come from above, never downloaded.
# Only what is installed is built: the library's example programs are not needed (and, built for
# another platform, could not be linked here).
installed_targets() {
  meson introspect --targets "$work/build" | python3 -c '
import json, os, sys
for target in json.load(sys.stdin):
    if target["installed"]:
        for name in target["filename"]:
            print(os.path.relpath(name, sys.argv[1]))' "$work/build"
}
meson setup "$work/build" "$work/source" --prefix="$prefix" --libdir=lib --buildtype=release \
      -Ddefault_library=static -Db_staticpic=true --wrap-mode=nofallback ${cross[@]+"${cross[@]}"} >"$work/meson.log" 2>&1 &&
  targets="$(installed_targets)" && [[ -n "$targets" ]] &&
  ninja -C "$work/build" -j "$jobs" $targets >>"$work/meson.log" 2>&1 &&
  meson install -C "$work/build" --no-rebuild >>"$work/meson.log" 2>&1 ||
  { tail -40 "$work/meson.log" >&2; say "building webrtc-audio-processing failed"; exit 1; }

# The AEC3 factory: the compile command meson wrote for the library's echo_canceller3.cc, with
# that file and its outputs swapped for the factory's.
extension_command() {
  python3 - "$work/build/compile_commands.json" "$extension_dir" "$work/EchoCanceller3Factory.o" <<'PYTHON'
import json, shlex, sys
commands, folder, out = sys.argv[1:4]
for entry in json.load(open(commands)):
    if entry["file"].replace("\\", "/").endswith("modules/audio_processing/aec3/echo_canceller3.cc"):
        words = entry.get("arguments") or shlex.split(entry["command"])
        kept, i = [], 0
        while i < len(words):
            if words[i] in ("-o", "-MF", "-MQ", "-MT"):
                i += 2
                continue
            if words[i] not in ("-c", "-MD", "-MMD") and not words[i].endswith("echo_canceller3.cc"):
                kept.append(words[i])
            i += 1
        kept += ["-I" + folder, "-c", folder + "/EchoCanceller3Factory.cpp", "-o", out]
        print(entry["directory"])
        print(json.dumps(kept))
        sys.exit(0)
sys.exit("no compile command for echo_canceller3.cc in " + commands)
PYTHON
}
archiver=ar
[[ -z "$cross_name" ]] || archiver=llvm-ar
extension="$(extension_command)" &&
  (cd "$(echo "$extension" | head -1)" &&
   python3 -c 'import json, subprocess, sys; sys.exit(subprocess.call(json.loads(sys.argv[1])))' "$(echo "$extension" | tail -1)") \
    >"$work/extension.log" 2>&1 &&
  rm -f "$prefix/lib/libzentavo-aec3.a" &&
  "$archiver" rcs "$prefix/lib/libzentavo-aec3.a" "$work/EchoCanceller3Factory.o" >>"$work/extension.log" 2>&1 ||
  { tail -40 "$work/extension.log" >&2; say "building the filter's AEC3 factory failed"; exit 1; }
mkdir -p "$prefix/include/zentavo-aec3"
cp "$extension_dir/EchoCanceller3Factory.h" "$prefix/include/zentavo-aec3/"
cat >"$prefix/lib/pkgconfig/zentavo-aec3.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zentavo-aec3
Description: The echo canceller of webrtc-audio-processing $WEBRTC_VERSION with a configuration of the filter's choosing
Version: $WEBRTC_VERSION
Requires: webrtc-audio-processing-2
Libs: -L\${libdir} -lzentavo-aec3
Cflags: -I\${includedir}/zentavo-aec3
PC
echo "$expected_stamp" >"$stamp"
say "built in $(( $(date +%s) - started )) s"
echo "$prefix"
