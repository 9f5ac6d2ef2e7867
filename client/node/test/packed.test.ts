// The package as a host gets it: packed with `npm pack`, installed from the tarball into a
// scratch project with `npm install FILE`, a TypeScript host compiled against its published
// types and run: a capture through the filter. It finds the helpers as an installed package
// does, by ZENTAVO_HELPER_FOLDER, and as in Electron, in the resources folder.

import { strict as assert } from "node:assert";
import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { after, before, test } from "node:test";

import { HELPER_FOLDER, playingMachine, removeFolder, simulatedMachine, temporaryFolder } from "./support";

const PACKAGE_ROOT = path.resolve(__dirname, "..", "..");
const TSC = path.join(PACKAGE_ROOT, "node_modules", "typescript", "bin", "tsc");

let scratch: string;

before(() => {
  scratch = temporaryFolder();
  const tarball = execFileSync("npm", ["pack", "--silent", "--pack-destination", scratch], { cwd: PACKAGE_ROOT, encoding: "utf8" })
    .trim()
    .split("\n")
    .pop()!;
  const host = path.join(scratch, "host");
  fs.mkdirSync(host);
  fs.writeFileSync(path.join(host, "package.json"), JSON.stringify({ name: "host", version: "1.0.0", private: true }));
  execFileSync("npm", ["install", "--offline", "--no-audit", "--no-fund", "--silent", path.join(scratch, tarball)], { cwd: host, stdio: "inherit" });
  fs.copyFileSync(path.join(PACKAGE_ROOT, "test", "packed", "host.ts"), path.join(host, "host.ts"));
  const typeRoots = path.join(PACKAGE_ROOT, "node_modules", "@types");
  execFileSync(process.execPath, [TSC, "--strict", "--target", "es2022", "--module", "commonjs", "--moduleResolution", "node", "--typeRoots", typeRoots, "--types", "node", "host.ts"], { cwd: host, stdio: "inherit" });
});

after(() => removeFolder(scratch));

function runHost(environment: NodeJS.ProcessEnv, preload: string[] = []): Record<string, unknown> {
  const machine = simulatedMachine(playingMachine());
  try {
    const output = execFileSync(process.execPath, [...preload, "host.js", machine.file, "300"], {
      cwd: path.join(scratch, "host"),
      env: environment,
      encoding: "utf8",
    });
    return JSON.parse(output.trim().split("\n").pop()!) as Record<string, unknown>;
  } finally {
    machine.remove();
  }
}

function checkRun(result: Record<string, unknown>): void {
  assert.equal(result.captureStatus, 0);
  assert.equal(result.filterStatus, 0);
  assert.ok((result.pairs as number) >= 280, `pairs: ${result.pairs}`);
  assert.equal(result.cleaned, result.pairs, "one cleaned frame per pair");
  assert.equal(result.offsetNanoseconds, "5000000", "the default lead");
  assert.ok((result.cleanedEnergy as number) < (result.nearEnergy as number), "the filter took echo out");
}

test("the package installed from its tarball runs a capture through the filter", () => {
  const installed = path.join(scratch, "host", "node_modules", "zentavo-client");
  assert.ok(fs.existsSync(path.join(installed, "dist", "index.d.ts")), "its types are published");
  assert.ok(!fs.existsSync(path.join(installed, "src")) && !fs.existsSync(path.join(installed, "test")), "only what hosts need");
  checkRun(runHost({ ...process.env, ZENTAVO_HELPER_FOLDER: HELPER_FOLDER }));
});

test("in Electron the installed package finds the helpers in the resources folder", () => {
  const resources = temporaryFolder();
  try {
    fs.mkdirSync(path.join(resources, "zentavo-helpers"));
    for (const name of ["ZentavoAecHelper", "ZentavoMicHelper"]) {
      fs.copyFileSync(path.join(HELPER_FOLDER, name), path.join(resources, "zentavo-helpers", name));
      fs.chmodSync(path.join(resources, "zentavo-helpers", name), 0o755);
    }
    // What Electron sets in its main process, before the application's code runs.
    const preload = path.join(resources, "electron-like.js");
    fs.writeFileSync(preload, `process.resourcesPath = ${JSON.stringify(resources)};\n`);
    const environment = { ...process.env };
    delete environment.ZENTAVO_HELPER_FOLDER;
    checkRun(runHost(environment, ["--require", preload]));
  } finally {
    removeFolder(resources);
  }
});
