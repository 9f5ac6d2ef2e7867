#!/usr/bin/env bash
# Builds the npm package (client/node) and runs its tests against the helpers of a build folder:
# its dev dependencies from the lock file (npm ci), the TypeScript compiler, then Node's own test
# runner, whose tests include the package packed and installed from its tarball into a scratch
# project. Node.js and npm come from scripts/setup.sh.
#   scripts/test-node-package.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
helpers="$(cd "$build/bin" 2>/dev/null && pwd)" || { echo "test-node-package: no $build/bin; build first (scripts/build.sh $build)" >&2; exit 1; }
for helper in ZentavoAecHelper ZentavoMicHelper; do
  [[ -x "$helpers/$helper" ]] || { echo "test-node-package: $helpers/$helper is missing; build first" >&2; exit 1; }
done
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "test-node-package: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
cd client/node
echo "test-node-package: node $(node --version), npm $(npm --version)"
# The dev dependencies come from the npm registry (or npm's cache). A machine that cannot reach it
# (offline, or behind a proxy whose certificate it does not trust) cannot run these tests: that is
# said, and the stage passes; any other failure of npm ci (a lock file whose hashes do not match,
# say) fails it.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! npm ci --prefer-offline --no-audit --no-fund >"$log" 2>&1; then
  cat "$log" >&2
  unreachable='E(NOTFOUND|AI_AGAIN|CONNREFUSED|CONNRESET|TIMEDOUT|NETUNREACH|HOSTUNREACH)|SELF_SIGNED_CERT|UNABLE_TO_(GET_ISSUER_CERT|VERIFY_LEAF_SIGNATURE)|CERT_(HAS_EXPIRED|UNTRUSTED|SIGNATURE_FAILURE)|DEPTH_ZERO_SELF_SIGNED'
  if grep -Eq "code ($unreachable)" "$log"; then
    echo "skipped: the npm package's dev dependencies cannot be fetched from the npm registry here ($(grep -Eo "code ($unreachable)" "$log" | head -n 1)); its tests did not run"
    exit 0
  fi
  exit 1
fi
cat "$log"
# Compiled afresh, so that no file of a test since removed is run.
rm -rf dist build-test
node_modules/.bin/tsc -p tsconfig.json
node_modules/.bin/tsc -p tsconfig.test.json
# Bounded: a test file whose helper outlived a failure would keep its process alive (they take
# about half a minute in all, a few minutes on a loaded machine).
guard=()
if command -v timeout >/dev/null; then guard=(timeout --kill-after=10 900); fi
ZENTAVO_TEST_HELPER_FOLDER="$helpers" ${guard[@]+"${guard[@]}"} node --test build-test/test/*.test.js </dev/null
