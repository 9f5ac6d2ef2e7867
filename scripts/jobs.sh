# The number of parallel jobs a build runs, for the scripts that source this file (bash 3.2 too):
# ZENTAVO_JOBS when the user sets it, else the CPUs this process may run on. nproc counts those
# (it honours CPU affinity, as a container's or taskset's limit); getconf, the fallback where nproc
# is missing (macOS), counts the machine's. A ZENTAVO_JOBS that is set, not empty, and not a
# positive whole number is refused: a typo must not silently turn into another count.
#
#   jobs="$(build_jobs)" || exit 1
build_jobs() {
  if [[ -n "${ZENTAVO_JOBS:-}" ]]; then
    if [[ ! "$ZENTAVO_JOBS" =~ ^[1-9][0-9]*$ ]]; then
      echo "ZENTAVO_JOBS=$ZENTAVO_JOBS is not a positive whole number of parallel jobs (unset it to use one per CPU)" >&2
      return 1
    fi
    echo "$ZENTAVO_JOBS"
    return 0
  fi
  nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2
}
