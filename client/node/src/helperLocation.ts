// Where the helper programs are. In this order, the first that is given decides:
//   1. the option `helperPath` (the program itself) or `helperFolder` (the folder holding both);
//   2. the environment variable ZENTAVO_HELPER_FOLDER;
//   3. the folders an application ships them in: Electron's resources folder
//      (process.resourcesPath/zentavo-helpers, where `extraResources` puts files outside the asar
//      archive), then the folder `helpers` of this package (inside an asar archive, its unpacked
//      twin, app.asar.unpacked, since a program inside the archive cannot be run).
// An error says every place it looked and why each did not serve.

import * as fs from "node:fs";
import * as path from "node:path";

import { ZentavoError } from "./errors";

export const AEC_HELPER_NAME = "ZentavoAecHelper";
export const MIC_HELPER_NAME = "ZentavoMicHelper";
export const HELPER_FOLDER_VARIABLE = "ZENTAVO_HELPER_FOLDER";
// The folder under Electron's resources folder, and the one inside this package.
export const RESOURCES_FOLDER_NAME = "zentavo-helpers";
export const PACKAGE_FOLDER_NAME = "helpers";

export interface HelperLocationOptions {
  // The helper program itself (only for the one helper a session or command runs).
  helperPath?: string;
  // The folder holding ZentavoAecHelper and ZentavoMicHelper.
  helperFolder?: string;
}

// What findHelper looks at besides the options; the running process's, unless a test says.
export interface LookupContext {
  environment: NodeJS.ProcessEnv;
  resourcesPath: string | undefined;
  packageRoot: string | undefined;
}

// Why `file` cannot be run, or nothing when it can.
function unusable(file: string): string | undefined {
  let stat: fs.Stats;
  try {
    stat = fs.statSync(file);
  } catch {
    return "not there";
  }
  if (!stat.isFile()) return "not a file";
  try {
    fs.accessSync(file, fs.constants.X_OK);
  } catch {
    return "there, but not executable";
  }
  return undefined;
}

// The folder of this package: the nearest folder above this file that holds a package.json.
function ownPackageRoot(): string | undefined {
  for (let folder = __dirname; ; folder = path.dirname(folder)) {
    if (fs.existsSync(path.join(folder, "package.json"))) return folder;
    if (path.dirname(folder) === folder) return undefined;
  }
}

// A path inside an asar archive, moved to the archive's unpacked twin, where Electron's
// packagers put the files that must stay real files.
export function outsideAsar(folder: string): string {
  return folder
    .split(path.sep)
    .map((part) => (part.endsWith(".asar") ? `${part}.unpacked` : part))
    .join(path.sep);
}

export function processContext(): LookupContext {
  const resourcesPath = (process as { resourcesPath?: unknown }).resourcesPath;
  return {
    environment: process.env,
    resourcesPath: typeof resourcesPath === "string" && resourcesPath !== "" ? resourcesPath : undefined,
    packageRoot: ownPackageRoot(),
  };
}

// The path of the helper `name`, or a StartFailed error naming every place looked in.
export function findHelper(name: string, options: HelperLocationOptions = {}, context: LookupContext = processContext()): string {
  const places: { file: string; why: string }[] = [];
  if (options.helperPath !== undefined && options.helperPath !== "") {
    places.push({ file: options.helperPath, why: "the option helperPath" });
  } else if (options.helperFolder !== undefined && options.helperFolder !== "") {
    places.push({ file: path.join(options.helperFolder, name), why: "the option helperFolder" });
  } else if (context.environment[HELPER_FOLDER_VARIABLE]) {
    places.push({ file: path.join(context.environment[HELPER_FOLDER_VARIABLE] as string, name), why: HELPER_FOLDER_VARIABLE });
  } else {
    if (context.resourcesPath !== undefined) {
      places.push({ file: path.join(context.resourcesPath, RESOURCES_FOLDER_NAME, name), why: "Electron's resources folder" });
    }
    if (context.packageRoot !== undefined) {
      places.push({ file: path.join(outsideAsar(context.packageRoot), PACKAGE_FOLDER_NAME, name), why: "the package's own folder" });
    }
  }
  const looked: string[] = [];
  for (const place of places) {
    const problem = unusable(place.file);
    if (problem === undefined) return place.file;
    looked.push(`${place.file} (${place.why}: ${problem})`);
  }
  const hint =
    `give the option helperFolder or helperPath, set ${HELPER_FOLDER_VARIABLE}, or ship the helpers in ` +
    `${RESOURCES_FOLDER_NAME} of Electron's resources folder`;
  return fail(name, looked, hint);
}

function fail(name: string, looked: string[], hint: string): never {
  const where = looked.length === 0 ? "nowhere to look" : looked.join("; ");
  throw new ZentavoError("StartFailed", `${name} was not found: looked at ${where}; ${hint}`);
}
