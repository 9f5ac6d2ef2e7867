// How the package finds the helpers: the option, then the environment variable, then the
// folders an application ships them in; errors name every place looked at.

import { strict as assert } from "node:assert";
import * as fs from "node:fs";
import * as path from "node:path";
import { test } from "node:test";

import { DeviceHelper, EchoFilterSession, IncomingCaptureSession, findHelper, HELPER_FOLDER_VARIABLE, isZentavoError, outsideAsar } from "../src/index";
import { fakeHelper, removeFolder, temporaryFolder } from "./support";

const NAME = "ZentavoMicHelper";

test("the first place given decides, in the order option, variable, shipped folders", () => {
  const root = temporaryFolder();
  try {
    const folders = ["option", "variable", "resources/zentavo-helpers", "package/helpers"].map((name) => path.join(root, name));
    for (const folder of folders) {
      fs.mkdirSync(folder, { recursive: true });
      fakeHelper(folder, NAME, "exit 0");
    }
    const [option, variable, resources, packaged] = folders;
    const context = (environment: NodeJS.ProcessEnv, resourcesPath?: string) => ({
      environment,
      resourcesPath,
      packageRoot: path.join(root, "package"),
    });
    const withVariable = { [HELPER_FOLDER_VARIABLE]: variable };
    const cases: [object, NodeJS.ProcessEnv, string | undefined, string][] = [
      [{ helperPath: path.join(option, NAME) }, withVariable, path.join(root, "resources"), path.join(option, NAME)],
      [{ helperFolder: option }, withVariable, path.join(root, "resources"), path.join(option, NAME)],
      [{}, withVariable, path.join(root, "resources"), path.join(variable, NAME)],
      [{}, {}, path.join(root, "resources"), path.join(resources, NAME)],
      [{}, {}, undefined, path.join(packaged, NAME)],
      [{ helperFolder: "" }, { [HELPER_FOLDER_VARIABLE]: "" }, undefined, path.join(packaged, NAME)],
    ];
    for (const [options, environment, resourcesPath, expected] of cases) {
      assert.equal(findHelper(NAME, options, context(environment, resourcesPath)), expected, JSON.stringify(options));
    }
    // Electron's resources folder without the helpers: the package's own folder serves.
    fs.rmSync(path.join(resources, NAME));
    assert.equal(findHelper(NAME, {}, context({}, path.join(root, "resources"))), path.join(packaged, NAME));
  } finally {
    removeFolder(root);
  }
});

test("a place given that does not serve is not passed over, and the error says why", () => {
  const root = temporaryFolder();
  try {
    fs.writeFileSync(path.join(root, NAME), "not a program", { mode: 0o644 });
    fs.mkdirSync(path.join(root, "folder", NAME), { recursive: true });
    const context = { environment: {}, resourcesPath: "/nowhere/resources", packageRoot: "/nowhere/package" };
    const cases: [object, NodeJS.ProcessEnv, RegExp][] = [
      [{ helperFolder: root }, {}, /ZentavoMicHelper \(the option helperFolder: there, but not executable\)/],
      [{ helperPath: path.join(root, "missing") }, {}, /missing \(the option helperPath: not there\)/],
      [{ helperFolder: path.join(root, "folder") }, {}, /\(the option helperFolder: not a file\)/],
      [{}, { [HELPER_FOLDER_VARIABLE]: "/nowhere/variable" }, /\/nowhere\/variable\/ZentavoMicHelper \(ZENTAVO_HELPER_FOLDER: not there\)$|ZENTAVO_HELPER_FOLDER: not there/],
      [{}, {}, /\/nowhere\/resources\/zentavo-helpers\/ZentavoMicHelper \(Electron's resources folder: not there\); \/nowhere\/package\/helpers\/ZentavoMicHelper \(the package's own folder: not there\)/],
    ];
    for (const [options, environment, message] of cases) {
      assert.throws(
        () => findHelper(NAME, options, { ...context, environment }),
        (error: unknown) => isZentavoError(error, "StartFailed") && message.test(error.message),
        JSON.stringify(options),
      );
    }
  } finally {
    removeFolder(root);
  }
});

test("inside an asar archive the package looks in its unpacked twin", () => {
  const inside = path.join("/Applications/Call.app/Contents/Resources/app.asar/node_modules/zentavo-client");
  assert.equal(outsideAsar(inside), "/Applications/Call.app/Contents/Resources/app.asar.unpacked/node_modules/zentavo-client");
  assert.equal(outsideAsar("/opt/app/resources/app/node_modules/x"), "/opt/app/resources/app/node_modules/x");
  assert.equal(outsideAsar("/opt/my.asarfile/x"), "/opt/my.asarfile/x");
});

test("a command or session whose helper is missing fails at once with StartFailed, naming where it looked", async () => {
  const folder = temporaryFolder();
  try {
    const cases: [Promise<unknown>, string][] = [
      [new DeviceHelper({ helperFolder: folder }).listDevices(), NAME],
      [IncomingCaptureSession.start({ helperFolder: folder }), NAME],
      [EchoFilterSession.start({ helperFolder: folder }), "ZentavoAecHelper"],
    ];
    for (const [attempt, name] of cases) {
      await assert.rejects(attempt, (error: unknown) => isZentavoError(error, "StartFailed") && error.message.includes(path.join(folder, name)));
    }
  } finally {
    removeFolder(folder);
  }
});
