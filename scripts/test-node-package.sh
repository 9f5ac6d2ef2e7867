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
npm ci --prefer-offline --no-audit --no-fund
# Compiled afresh, so that no file of a test since removed is run.
rm -rf dist build-test
node_modules/.bin/tsc -p tsconfig.json
node_modules/.bin/tsc -p tsconfig.test.json
# Bounded: a test file whose helper outlived a failure would keep its process alive (they take
# about half a minute in all, a few minutes on a loaded machine).
guard=()
if command -v timeout >/dev/null; then guard=(timeout --kill-after=10 900); fi
ZENTAVO_TEST_HELPER_FOLDER="$helpers" ${guard[@]+"${guard[@]}"} node --test build-test/test/*.test.js </dev/null
